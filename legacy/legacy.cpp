// Reading the legacy store and storing its messages, for subs2vel and mail2vel.
#include "legacy/legacy.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/convhelp.h"
#include "common/store.h"

namespace {
constexpr std::size_t LEGACY_READ_BUFFER = 1 << 16;
}  // namespace

legacy_file legacy_open(const std::string& path, plat_file_info* info) {
    int fd = -1;
    if (plat_open_read(path, &fd, info) != PLAT_OK) return {};
    // A buffer the size of most message files: one read takes all of it, and
    // shows the end as well.
    plat_stream* s = plat_sopen_source(fd, LEGACY_READ_BUFFER);
    if (!s) (void)plat_close(fd);  // read-only: nothing to lose
    return legacy_file(s);
}

bool legacy_install_dir(std::string* install) {
    const char* env = plat_getenv("VELBBS");
    if (!env) {
        store_printf("VELBBS environment variable must be set.\r\n");
        store_printf("example: SET VELBBS=C:\\VELBBS\r\n");
        return false;
    }
    *install = env;
    ascii_upper_in_place(*install);
    return true;
}

legacy_line_result legacy_read_line(plat_stream* file, char (&line)[LEGACY_LINE_BUF]) {
    std::memset(line, 0, sizeof line);
    const bool got = plat_sgets(file, line, LEGACY_LINE_LIMIT + 1) != nullptr;
    // A failure inside a line leaves only its first part: the rest would be
    // read as the next line.
    if (plat_serror(file)) return LEGACY_LINE_FAILED;
    return got ? LEGACY_LINE_READ : LEGACY_LINE_NONE;
}

legacy_entry legacy_index_line(legacy_run& run, char (&line)[LEGACY_LINE_BUF]) {
    switch (legacy_read_line(run.index, line)) {
        case LEGACY_LINE_READ:
            return LEGACY_ENTRY_NEXT;
        case LEGACY_LINE_NONE:
            return LEGACY_ENTRY_END;
        case LEGACY_LINE_FAILED:
            break;
    }
    store_printf("error reading %s\n", run.index_path.c_str());
    return LEGACY_ENTRY_FATAL;
}

const char* legacy_split_sender(char* text) {
    trim_field(text);
    char* at = std::strrchr(text, '@');
    if (!at) return nullptr;
    *at = '\0';
    trim_field(text);
    return at + 1;
}

bool legacy_unsafe_name(const char* name) {
    return std::strpbrk(name, "/\\:") != nullptr || std::strstr(name, "..") != nullptr;
}

bool legacy_add_field(vel_message& msg, std::uint16_t type, const void* data, std::size_t length) {
    // Index fields are shorter than a line, so the record never fills up.
    if (vel_add_hfield(msg, type, static_cast<std::uint16_t>(length), data) == 0) return true;
    store_alloc_error();
    return false;
}

legacy_result legacy_cannot_open(const std::string& path, legacy_missing missing) {
    if (missing == LEGACY_MISSING_FATAL) {
        store_printf("Error opening %s for read\n", path.c_str());
        return LEGACY_FATAL;
    }
    store_printf("\nError opening %s for read\n", path.c_str());
    return LEGACY_SKIPPED;
}

namespace {

constexpr int HEADER_LINES = 4;
constexpr std::size_t FIRST_PIECE = 254;
constexpr std::size_t PIECE = 256;

legacy_result read_error(const std::string& path) {
    store_printf("error reading %s\n", path.c_str());
    return LEGACY_FATAL;
}

}  // namespace

legacy_result legacy_open_message(const char* name, const std::string& path, legacy_missing missing,
                                  legacy_message_file& mf) {
    // A name the directory search never shows (a dot file) is no message file.
    if (legacy_unsafe_name(name) || name[0] == '.') return legacy_cannot_open(path, missing);
    // The length and time come from the open itself.
    plat_file_info info;
    mf.file = legacy_open(path, &info);
    // A file that cannot be opened may still be listed: an empty one is told
    // as such, as its directory entry shows.
    // (Read as the 32-bit length a directory entry holds.)
    const std::int32_t size = mf.file ? static_cast<std::int32_t>(static_cast<std::uint32_t>(info.size))
                                      : file_size(path.c_str());
    if (size == 0) {
        store_printf("invalid length (%ld) for %s\n", static_cast<long>(size), path.c_str());
        return LEGACY_FATAL;
    }
    if (!mf.file) return legacy_cannot_open(path, missing);
    mf.mtime = info.mtime;

    // The header lines' content is not used; only how far they reach counts.
    char line[LEGACY_LINE_BUF];
    for (int i = 0; i < HEADER_LINES; ++i) {
        const legacy_line_result r = legacy_read_line(mf.file.get(), line);
        if (r == LEGACY_LINE_FAILED) return read_error(path);
        if (r == LEGACY_LINE_NONE) break;
    }
    const std::int64_t text = static_cast<std::int64_t>(size) - plat_stell(mf.file.get());
    // Below 0 only when the file grew since its directory entry was read.
    mf.length = static_cast<std::uint32_t>(std::max<std::int64_t>(text, 0) + 2);
    return LEGACY_OK;
}

legacy_result legacy_store_text(vel_message& msg, legacy_message_file& mf, const std::string& path,
                                vel_status& status) {
    // The text as the design copies it: in pieces of 256 bytes (the first
    // 254, so that with the lead word it fills the first block), each without
    // the NULs at its end, the last without a final CR LF, and never more
    // than the blocks allocated for the length the directory entry gave,
    // whatever the file does meanwhile.
    const std::uint32_t room = mf.length - 2;
    static uninit_bytes text;  // its room is kept from message to message
    plat_stream* file = mf.file.get();
    std::size_t have = 0;
    try {
        if (!plat_alloc_ok()) throw std::bad_alloc();
        // Each piece is read straight behind the text so far, and what it
        // keeps stays there.
        text.resize(std::size_t{room} + PIECE);
        for (std::size_t ask = FIRST_PIECE; !plat_seof(file); ask = PIECE) {
            std::uint8_t* piece = text.data() + have;
            const std::size_t got = plat_sread(file, piece, ask);
            if (plat_serror(file)) return read_error(path);
            std::size_t n = got;
            while (n > 0 && piece[n - 1] == 0) --n;
            // The end of the file shows either as a short piece or, when the
            // text ends exactly with a piece, only on the next (empty) read:
            // then the final CR LF stays.
            if ((plat_seof(file) || got < ask) && n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n') n -= 2;
            have += std::min<std::size_t>(n, room - have);
        }
    } catch (const std::bad_alloc&) {
        store_alloc_error();
        return LEGACY_FATAL;
    }
    text.resize(have);
    mf.file.reset();

    // What was written, not what the directory entry promised, is the field's
    // length: dropped NULs and a dropped final CR LF are not in the data file.
    const store_dfield dfields[] = {{DF_TEXT, text.data(), text.size()}};
    store_request request;
    request.dfields = dfields;
    request.history = store_request::CRC_AFTER_DATA;
    request.crc = crc32_text(text.data(), text.size());
    request.alloc_length = mf.length;
    request.unit = "blocks";
    switch (store_message(msg, request, status)) {
        case STORE_STORED: return LEGACY_OK;
        case STORE_DUPLICATE: return LEGACY_SKIPPED;
        case STORE_FAILED: break;
    }
    return LEGACY_FATAL;
}
