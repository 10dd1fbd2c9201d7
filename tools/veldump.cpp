// veldump <vel_name>: prints the status record and every message of a base,
// read straight from its files, for looking at what an importer stored.

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"

namespace {

std::vector<std::uint8_t> slurp(const std::string& path) {
    std::vector<std::uint8_t> data;
    int fd;
    if (plat_open_read(path, &fd) != PLAT_OK) return data;
    const std::int64_t len = plat_length(fd);
    if (len > 0) {
        data.resize(static_cast<std::size_t>(len));
        data.resize(static_cast<std::size_t>(std::max(0L, plat_pread(fd, data.data(), data.size(), 0))));
    }
    plat_close(fd);
    return data;
}

const char* field_name(std::uint16_t type) {
    switch (type) {
        case HF_SENDER: return "from";
        case HF_SENDER_NETTYPE: return "from-nettype";
        case HF_SENDER_NETADDR: return "from-addr";
        case HF_SENDER_USER: return "from-user";
        case HF_REPLYTO: return "reply-to";
        case HF_RECIPIENT: return "to";
        case HF_RECIPIENT_NETTYPE: return "to-nettype";
        case HF_RECIPIENT_NETADDR: return "to-addr";
        case HF_RECIPIENT_USER: return "to-user";
        case HF_SUBJECT: return "subject";
        case HF_FIDO_KLUDGE: return "kludge";
        case HF_FIDO_SEENBY: return "seen-by";
        case HF_FIDO_PATH: return "path";
        case HF_FIDO_MSGID: return "msgid";
        case HF_FIDO_REPLY: return "reply";
        case HF_FIDO_PID: return "pid";
        case HF_FIDO_FLAGS: return "flags";
        case HF_RFC822_HEADER: return "rfc822";
        case HF_RFC822_MSGID: return "message-id";
        case HF_RFC822_REPLYID: return "in-reply-to";
        default: return nullptr;
    }
}

// Text with CR LF shown as line ends and other control bytes escaped.
void print_text(const std::uint8_t* p, std::size_t n, const char* indent) {
    std::fputs(indent, stdout);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t c = p[i];
        if (c == '\r' && i + 1 < n && p[i + 1] == '\n') {
            std::printf("\n%s", indent);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            std::printf("\\x%02X", c);
        } else {
            std::putchar(c);
        }
    }
    std::putchar('\n');
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::printf("usage: veldump <vel_name>\n");
        return 1;
    }
    std::string base = argv[1];
    ascii_upper_in_place(base);
    const auto vhd = slurp(base + ".VHD");
    const auto vdt = slurp(base + ".VDT");
    const auto vid = slurp(base + ".VID");
    if (vhd.size() < VEL_HEADER_OFFSET) {
        std::printf("%s.VHD: not a base\n", base.c_str());
        return 1;
    }
    vel_status st;
    vel_decode_status(vhd.data() + VEL_BASEHDR_SIZE, st);
    std::printf("%s: %u messages, last number %u, CRC history of %u\n", base.c_str(), st.total_msgs, st.last_msg,
                st.max_crcs);

    for (std::size_t pos = 0; pos + VEL_INDEX_SIZE <= vid.size(); pos += VEL_INDEX_SIZE) {
        vel_index ix;
        vel_decode_index(vid.data() + pos, ix);
        if (std::size_t{ix.offset} + VEL_MSGHDR_SIZE > vhd.size()) {
            std::printf("\nindex record %zu points past the header file\n", pos / VEL_INDEX_SIZE);
            continue;
        }
        const std::uint8_t* rec = vhd.data() + ix.offset;
        vel_msghdr h;
        vel_decode_msghdr(rec, h);
        const std::size_t avail = vhd.size() - ix.offset;
        std::printf("\n#%u  attr %04X  written %u (zone %04X)  imported %u  keys %04X/%04X/%04X\n", h.number,
                    h.attr, h.written.time, h.written.zone, h.imported.time, ix.from_key, ix.to_key,
                    ix.subj_crc);
        std::size_t p = VEL_MSGHDR_SIZE;
        std::vector<vel_dfield> dfs;
        for (unsigned i = 0; i < h.total_dfields && p + VEL_DFIELD_SIZE <= avail; ++i, p += VEL_DFIELD_SIZE) {
            vel_dfield d;
            vel_decode_dfield(rec + p, d);
            dfs.push_back(d);
        }
        while (p + VEL_HFIELD_SIZE <= std::min<std::size_t>(h.length, avail)) {
            vel_hfield f;
            vel_decode_hfield(rec + p, f);
            p += VEL_HFIELD_SIZE;
            const std::size_t len = std::min<std::size_t>(f.length, avail - p);
            const char* name = field_name(f.type);
            if (name)
                std::printf("  %-12s ", name);
            else
                std::printf("  type %-7u ", f.type);
            if ((f.type == HF_SENDER_NETADDR || f.type == HF_RECIPIENT_NETADDR) && len == VEL_NETADDR_SIZE) {
                vel_netaddr a;
                vel_decode_netaddr(rec + p, a);
                std::printf("%u:%u/%u.%u\n", a.zone, a.net, a.node, a.point);
            } else if ((f.type == HF_SENDER_NETTYPE || f.type == HF_RECIPIENT_NETTYPE) && len == 2) {
                std::printf("%u\n", vel_get16(rec + p));
            } else {
                print_text(rec + p, len, "");
            }
            p += len;
        }
        for (const vel_dfield& d : dfs) {
            const std::size_t at = std::size_t{h.data_offset} + d.offset;
            if (d.length < 2 || at + d.length > vdt.size()) {
                std::printf("  data field past the data file\n");
                continue;
            }
            std::printf("  --- %s (%u bytes)\n", d.type == DF_TEXT ? "text" : d.type == DF_TAIL ? "tail" : "data",
                        d.length - 2);
            print_text(vdt.data() + at + 2, d.length - 2, "  | ");
        }
    }
    return 0;
}
