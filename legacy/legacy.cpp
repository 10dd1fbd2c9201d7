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
// Files read ahead wait in a ring of this size.
constexpr std::size_t LEGACY_READ_AHEAD = 2u << 20;

// What a line read takes of b[0, n) (n already capped at what one read may
// take): through the first LF, or all n. *ended: an LF ended it.
std::size_t line_piece(const std::uint8_t* b, std::size_t n, bool* ended) {
    const void* lf = std::memchr(b, '\n', n);
    if (ended) *ended = lf != nullptr;
    return lf ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(lf) - b) + 1 : n;
}
}  // namespace

legacy_file legacy_open(const std::string& path, plat_file_info* info, bool entry) {
    int fd = -1;
    if ((entry ? plat_open_read_nolink(path, &fd, info) : plat_open_read(path, &fd, info)) != PLAT_OK) return {};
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
        store_why("", 0, "VELBBS is not set");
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
    store_why_failed(run.index_path, "unexpected end of file");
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

bool legacy_refused_name(const char* name) { return legacy_unsafe_name(name) || name[0] == '.'; }

std::string legacy_entry_name(const char (&line)[LEGACY_LINE_BUF]) {
    const void* nul = std::memchr(line, '\0', LEGACY_COL_ATTR);
    return std::string(line, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - line) : LEGACY_COL_ATTR);
}

std::string legacy_message_path(const std::string& folder, const std::string& name) {
    std::string path;
    path.reserve(folder.size() + name.size() + 4);
    return path.append(folder).append(name).append(".MSG");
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
        store_why_failed(path, "not a regular file");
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
    store_why_failed(path, "unexpected end of file");
    return LEGACY_FATAL;
}

// The index read a second time, on the read-ahead's thread, for the names of
// the message files: lines as legacy_read_line reads them, through a
// handle of its own that is opened at the first read. Its calls are the
// platform's thread-safe ones (open, positioned reads); the handle is closed
// on the caller's thread once the reading has stopped.
struct index_pass {
    std::string path, folder;
    std::int64_t off = 0;       // of the next read
    std::size_t entries = 0;    // still to give
    int fd = -1;
    std::unique_ptr<std::uint8_t[]> buf;
    std::size_t len = 0, at = 0;
    bool end = false;  // a short read showed the end

    bool fill() {
        if (end) return false;
        if (!buf) {
            if (plat_open_read(path, &fd) != PLAT_OK) return false;
            buf.reset(new std::uint8_t[LEGACY_READ_BUFFER]);
        }
        const long r = plat_pread_once(fd, buf.get(), LEGACY_READ_BUFFER, off);
        if (r < 0) return false;
        if (static_cast<std::size_t>(r) < LEGACY_READ_BUFFER) end = true;
        if (r == 0) return false;
        off += r;
        len = static_cast<std::size_t>(r);
        at = 0;
        return true;
    }
    // Up to 80 bytes through the first LF; false when there is none (at the
    // end, or a read failed: the names end there).
    bool line(char (&out)[LEGACY_LINE_BUF]) {
        std::memset(out, 0, sizeof out);
        std::size_t got = 0;
        while (got < LEGACY_LINE_LIMIT) {
            if (at == len && !fill()) return got > 0 && end;
            bool ended = false;
            const std::size_t take = line_piece(buf.get() + at, std::min(LEGACY_LINE_LIMIT - got, len - at), &ended);
            std::memcpy(out + got, buf.get() + at, take);
            got += take;
            at += take;
            if (ended) break;
        }
        return true;
    }
    // The next entry's file: its path, or "" for a refused name.
    bool next(std::string* file) {
        if (entries == 0) return false;
        char first[LEGACY_LINE_BUF], other[LEGACY_LINE_BUF];
        if (!line(first) || !line(other) || !line(other)) return false;
        --entries;
        const std::string name = legacy_entry_name(first);
        if (legacy_refused_name(name.c_str()))
            file->clear();
        else
            *file = legacy_message_path(folder, name);
        return true;
    }
};

}  // namespace

struct legacy_ahead {
    index_pass pass;
    plat_read_ahead* reader = nullptr;  // nullptr once out of step
};

legacy_ahead* legacy_ahead_start(const std::string& index_path, std::size_t skip, std::size_t entries,
                                 const std::string& folder) {
    auto* a = new legacy_ahead;
    a->pass.path = index_path;
    a->pass.folder = folder;
    a->pass.off = static_cast<std::int64_t>(skip);
    a->pass.entries = entries;
    index_pass* pass = &a->pass;
    a->reader = plat_read_ahead_start_found([pass](std::string* file) { return pass->next(file); },
                                            LEGACY_READ_BUFFER, LEGACY_READ_AHEAD);
    return a;
}

void legacy_ahead_stop(legacy_ahead* a) {
    if (!a) return;
    plat_read_ahead_stop(a->reader);
    if (a->pass.fd >= 0) (void)plat_close(a->pass.fd);  // read-only: nothing to lose
    delete a;
}

namespace {

// The next file read ahead, for the entry whose file is `path` ("" for a
// refused name): true when *mf holds its bytes. A file of another path means
// the second pass is out of step: reading ahead ends.
bool take_ahead(legacy_ahead* a, const std::string& path, legacy_message_file& mf, plat_file_info* info) {
    if (!a || !a->reader) return false;
    std::span<const std::uint8_t> bytes;
    const std::string* read = nullptr;
    const int rc = plat_read_ahead_next_found(a->reader, &bytes, &read, info);
    if (*read != path) {
        plat_read_ahead_stop(a->reader);
        a->reader = nullptr;
        return false;
    }
    if (rc != PLAT_OK) return false;  // read here, as without reading ahead
    mf.bytes = bytes;
    mf.read_ahead = true;
    return true;
}

}  // namespace

legacy_result legacy_open_message(const char* name, const std::string& path, legacy_missing missing,
                                  legacy_message_file& mf, legacy_ahead* ahead) {
    // A name the directory search never shows (a dot file) is no message file.
    const bool refused = legacy_refused_name(name);
    // The length and time come from the open itself.
    plat_file_info info;
    const bool taken = take_ahead(ahead, refused ? std::string() : path, mf, &info);
    if (refused) {
        const legacy_result r = legacy_cannot_open(path, missing);
        if (r == LEGACY_FATAL) store_why(path, 0, "a name that could lead outside the store");
        return r;
    }
    if (!taken) mf.file = legacy_open(path, &info, true);
    // A file that cannot be opened may still be listed: an empty one is told
    // as such, as its directory entry shows. A link is no ordinary file, so
    // the directory search never shows it: nothing is asked of its target.
    // (Read as the 32-bit length a directory entry holds.)
    const std::int32_t size = taken || mf.file ? static_cast<std::int32_t>(static_cast<std::uint32_t>(info.size))
                              : plat_path_kind(path) == PLAT_NOT_REGULAR ? -1
                                                                         : file_size(path.c_str());
    if (size == 0) {
        store_printf("invalid length (%ld) for %s\n", static_cast<long>(size), path.c_str());
        store_why(path, 0, "a message file of length 0");
        return LEGACY_FATAL;
    }
    if (!taken && !mf.file) return legacy_cannot_open(path, missing);
    mf.mtime = info.mtime;

    // The header lines' content is not used; only how far they reach counts.
    std::int64_t text_at = 0;
    if (taken) {
        // As legacy_read_line reads them, over the bytes read ahead.
        const std::size_t n = mf.bytes.size();
        std::size_t at = 0;
        for (int i = 0; i < HEADER_LINES && at < n; ++i)
            at += line_piece(mf.bytes.data() + at, std::min<std::size_t>(LEGACY_LINE_LIMIT, n - at), nullptr);
        mf.text_at = at;
        text_at = static_cast<std::int64_t>(at);
    } else {
        char line[LEGACY_LINE_BUF];
        for (int i = 0; i < HEADER_LINES; ++i) {
            const legacy_line_result r = legacy_read_line(mf.file.get(), line);
            if (r == LEGACY_LINE_FAILED) return read_error(path);
            if (r == LEGACY_LINE_NONE) break;
        }
        text_at = plat_stell(mf.file.get());
    }
    const std::int64_t text = static_cast<std::int64_t>(size) - text_at;
    // Below 0 only when the file grew since its directory entry was read.
    mf.length = static_cast<std::uint32_t>(std::max<std::int64_t>(text, 0) + 2);
    return LEGACY_OK;
}

namespace {

// The text of a file read ahead, as legacy_store_text's stream loop takes
// it: the same pieces from the same bytes (the whole file is there, so the
// end shows as the first short piece). While no piece loses a byte, the text
// is the file's own bytes, used where they lie; from the first that does,
// it is copied into `text`. False when that room could not be had.
bool ahead_text(const legacy_message_file& mf, std::uint32_t room, uninit_bytes& text, const std::uint8_t** stored,
                std::size_t* have) {
    const std::uint8_t* const b = mf.bytes.data();
    const std::size_t n = mf.bytes.size();
    const std::uint8_t* const start = b + mf.text_at;
    std::size_t at = mf.text_at, kept = 0;
    bool in_place = true;
    // Past `room` a piece keeps nothing more.
    for (std::size_t ask = FIRST_PIECE; kept < room; ask = PIECE) {
        const std::uint8_t* piece = b + at;
        const std::size_t got = std::min(ask, n - at);
        at += got;
        std::size_t k = got;
        while (k > 0 && piece[k - 1] == 0) --k;
        const bool last = got < ask;
        if (last && k >= 2 && piece[k - 2] == '\r' && piece[k - 1] == '\n') k -= 2;
        const std::size_t take = std::min<std::size_t>(k, room - kept);
        if (take > 0 && in_place && piece != start + kept) {
            if (!uninit_resize(text, room)) return false;
            std::memcpy(text.data(), start, kept);
            in_place = false;
        }
        if (take > 0 && !in_place) std::memcpy(text.data() + kept, piece, take);
        kept += take;
        if (last) break;
    }
    *stored = in_place ? start : text.data();
    *have = kept;
    return true;
}

legacy_result store_text(vel_message& msg, const legacy_message_file& mf, const std::uint8_t* stored,
                         std::size_t n, vel_status& status) {
    // What was written, not what the directory entry promised, is the field's
    // length: dropped NULs and a dropped final CR LF are not in the data file.
    const store_dfield dfields[] = {{DF_TEXT, stored, n}};
    store_request request;
    request.dfields = dfields;
    request.history = store_request::CRC_AFTER_DATA;
    request.crc = crc32_text(stored, n);
    request.alloc_length = mf.length;
    request.unit = "blocks";
    switch (store_message(msg, request, status)) {
        case STORE_STORED: return LEGACY_OK;
        case STORE_DUPLICATE: return LEGACY_SKIPPED;
        case STORE_FAILED: break;
    }
    return LEGACY_FATAL;
}

}  // namespace

legacy_result legacy_store_text(vel_message& msg, legacy_message_file& mf, const std::string& path,
                                vel_status& status) {
    // The text as the design copies it: in pieces of 256 bytes (the first
    // 254, so that with the lead word it fills the first block), each without
    // the NULs at its end, the last without a final CR LF, and never more
    // than the blocks allocated for the length the directory entry gave,
    // whatever the file does meanwhile.
    const std::uint32_t room = mf.length - 2;
    static uninit_bytes text;  // its room is kept from message to message
    if (mf.read_ahead) {
        const std::uint8_t* stored = nullptr;
        std::size_t have = 0;
        if (!ahead_text(mf, room, text, &stored, &have)) {
            store_alloc_error();
            return LEGACY_FATAL;
        }
        return store_text(msg, mf, stored, have, status);
    }
    plat_stream* file = mf.file.get();
    std::size_t have = 0;
    // Each piece is read straight behind the text so far, and what it keeps
    // stays there.
    if (!uninit_resize(text, std::size_t{room} + PIECE)) {
        store_alloc_error();
        return LEGACY_FATAL;
    }
    for (std::size_t ask = FIRST_PIECE; !plat_seof(file); ask = PIECE) {
        std::uint8_t* piece = text.data() + have;
        const std::size_t got = plat_sread(file, piece, ask);
        if (plat_serror(file)) return read_error(path);
        std::size_t n = got;
        while (n > 0 && piece[n - 1] == 0) --n;
        // The end of the file shows either as a short piece or, when the text
        // ends exactly with a piece, only on the next (empty) read: then the
        // final CR LF stays.
        if ((plat_seof(file) || got < ask) && n >= 2 && piece[n - 2] == '\r' && piece[n - 1] == '\n') n -= 2;
        have += std::min<std::size_t>(n, room - have);
    }
    text.resize(have);
    mf.file.reset();
    return store_text(msg, mf, text.data(), text.size(), status);
}
