// qwk2vel: MESSAGES.DAT read straight out of a packet file, the zip archive a
// QWK packet travels as, without unpacking anything to disk.

#include <string>
#include <vector>

#include "archive/archive.h"
#include "common/convhelp.h"
#include "qwkimport/qwk.h"

namespace {

std::string too_large(std::size_t limit) {
    return "MESSAGES.DAT is larger than " + std::to_string(limit >> 20) + " MiB";
}

}  // namespace

qwk_packet_result qwk_read_packet_file(const std::string& path, std::vector<std::uint8_t>& out, std::string& why,
                                       std::size_t limit) {
    out.clear();
    bool found = false;
    // The first MESSAGES.DAT, in any folder of the archive, its name in any case.
    const auto want = [](const arc_member& m) {
        return m.regular && ascii_iequal(arc_last_part(m.name), "MESSAGES.DAT");
    };
    const auto take = [&](const arc_member&, std::vector<std::uint8_t>& bytes) {
        out.swap(bytes);
        found = true;
        return false;
    };
    const arc_result got = arc_read(path, ARC_ZIP, want, take, limit, limit, why);
    switch (got) {
        case ARC_OK:
            if (found) return QWK_PACKET_OK;
            why = "no MESSAGES.DAT in the packet";
            return QWK_PACKET_FAILED;
        case ARC_UNOPENED: return QWK_PACKET_UNOPENED;
        case ARC_UNSUPPORTED:
            why = "packet files are not supported by this build";
            return QWK_PACKET_UNSUPPORTED;
        case ARC_TOO_LARGE: why = too_large(limit); break;
        case ARC_NO_MEMORY: why = "out of memory"; break;
        default: break;
    }
    out.clear();
    return QWK_PACKET_FAILED;
}
