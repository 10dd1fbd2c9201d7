// Archives read in memory through the archive library, loaded on first use.
//
// The archive library parses the archive; every byte of the file still comes
// through the platform layer's stream, so paths follow its rules and a read
// failure is a read failure like any other. The archive is read as a stream,
// member by member from its start, without the directory at its end: an
// archive with millions of members then costs time in proportion to its size
// but no memory, and only the members wanted are ever held.

#include "archive/archive.h"

std::string_view arc_last_part(std::string_view name) {
    const std::size_t sep = name.find_last_of("/\\");
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
}

#ifndef VEL_HAVE_LIBARCHIVE

bool arc_supported() { return false; }

arc_result arc_read(const std::string&, unsigned, const std::function<bool(const arc_member&)>&,
                    const std::function<bool(const arc_member&, std::vector<std::uint8_t>&)>&, std::size_t,
                    std::size_t, std::string& why, std::string*) {
    why = "not supported by this build";
    return ARC_UNSUPPORTED;
}

#else

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <new>
#include <type_traits>

#include "platform/platform.h"

namespace {

// The archive library's calls, loaded on the first archive.
struct archive_api {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_format_zip) read_support_format_zip;
    decltype(&::archive_read_support_format_lha) read_support_format_lha;
    decltype(&::archive_read_support_format_rar) read_support_format_rar;
    decltype(&::archive_read_support_format_7zip) read_support_format_7zip;
    decltype(&::archive_read_set_read_callback) read_set_read_callback;
    decltype(&::archive_read_set_callback_data) read_set_callback_data;
    decltype(&::archive_read_open1) read_open1;
    decltype(&::archive_read_next_header) read_next_header;
    decltype(&::archive_read_data) read_data;
    decltype(&::archive_set_error) set_error;
    decltype(&::archive_error_string) error_string;
    decltype(&::archive_entry_pathname) entry_pathname;
    decltype(&::archive_entry_filetype) entry_filetype;
    decltype(&::archive_entry_size_is_set) entry_size_is_set;
    decltype(&::archive_entry_size) entry_size;
};

const archive_api* A = nullptr;

// nullptr when the library or one of its calls is not there.
const archive_api* load_archive_api() {
    static const archive_api* const loaded = []() -> const archive_api* {
        void* lib = plat_library_open(VEL_ARCHIVE_SONAME);
        if (!lib) return nullptr;
        static archive_api api;
        bool ok = true;
        auto get = [&](auto& fn, const char* name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(plat_library_symbol(lib, name));
            ok = ok && fn != nullptr;
        };
        get(api.read_new, "archive_read_new");
        get(api.read_free, "archive_read_free");
        get(api.read_support_format_zip, "archive_read_support_format_zip");
        get(api.read_support_format_lha, "archive_read_support_format_lha");
        get(api.read_support_format_rar, "archive_read_support_format_rar");
        get(api.read_support_format_7zip, "archive_read_support_format_7zip");
        get(api.read_set_read_callback, "archive_read_set_read_callback");
        get(api.read_set_callback_data, "archive_read_set_callback_data");
        get(api.read_open1, "archive_read_open1");
        get(api.read_next_header, "archive_read_next_header");
        get(api.read_data, "archive_read_data");
        get(api.set_error, "archive_set_error");
        get(api.error_string, "archive_error_string");
        get(api.entry_pathname, "archive_entry_pathname");
        get(api.entry_filetype, "archive_entry_filetype");
        get(api.entry_size_is_set, "archive_entry_size_is_set");
        get(api.entry_size, "archive_entry_size");
        return ok ? &api : nullptr;
    }();
    return loaded;
}

struct stream_closer {
    void operator()(plat_stream* s) const {
        // The archive is only read: closing it cannot lose anything.
        (void)plat_sclose(s);
    }
};

struct archive_freer {
    void operator()(archive* a) const {
        // Frees the reader; it wrote nothing that a failure could lose.
        (void)A->read_free(a);
    }
};

// The archive file as the archive library sees it.
struct source {
    plat_stream* stream;
    std::uint8_t buf[64 * 1024];
};

la_ssize_t source_read(archive* a, void* client, const void** buffer) {
    auto* src = static_cast<source*>(client);
    const std::size_t got = plat_sread(src->stream, src->buf, sizeof src->buf);
    if (plat_serror(src->stream)) {
        A->set_error(a, EIO, "read error");
        return -1;
    }
    *buffer = src->buf;
    return static_cast<la_ssize_t>(got);
}

// The archive library's words for what went wrong, made one line of
// printable text: they may quote names out of the archive.
std::string reason(archive* a, const char* fallback) {
    const char* text = A->error_string(a);
    std::string out;
    for (const char* p = text; p && *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        out += c < 0x20 ? ' ' : c < 0x7F ? static_cast<char>(c) : '?';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? fallback : out;
}

// The member the archive stands at, whole into `out`, whose bytes may grow
// to `room` at most: false with ARC_TOO_LARGE or ARC_DAMAGED in *rc beyond.
bool read_member(archive* a, std::vector<std::uint8_t>& out, std::size_t room, arc_result* rc, std::string& why) {
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const la_ssize_t got = A->read_data(a, chunk, sizeof chunk);
        if (got == 0) return true;
        if (got < 0) {
            why = reason(a, "damaged archive");
            *rc = ARC_DAMAGED;
            return false;
        }
        const auto n = static_cast<std::size_t>(got);
        // The declared size may lie; what comes out is what counts.
        if (n > room - out.size()) {
            *rc = ARC_TOO_LARGE;
            return false;
        }
        if (out.size() + n > out.capacity() && !plat_alloc_ok()) throw std::bad_alloc();
        out.insert(out.end(), chunk, chunk + n);
    }
}

}  // namespace

bool arc_supported() { return true; }

arc_result arc_read(const std::string& path, unsigned formats, const std::function<bool(const arc_member&)>& want,
                    const std::function<bool(const arc_member&, std::vector<std::uint8_t>&)>& take,
                    std::size_t limit, std::size_t total_limit, std::string& why, std::string* too_large) {
    A = load_archive_api();
    if (!A) {
        why = "the archive library " VEL_ARCHIVE_SONAME " is not installed";
        return ARC_NO_LIBRARY;
    }
    int fd;
    const int opened = (formats & ARC_NO_LINK) ? plat_open_read_nolink(path, &fd) : plat_open_read(path, &fd);
    std::unique_ptr<plat_stream, stream_closer> stream(opened == PLAT_OK ? plat_sopen(fd, false) : nullptr);
    if (!stream) {
        if (opened == PLAT_OK) plat_close(fd);
        return ARC_UNOPENED;
    }
    const char* not_one = (formats & ~ARC_NO_LINK) == ARC_ZIP ? "not a zip archive" : "not an archive";
    try {
        auto src = std::make_unique<source>();
        src->stream = stream.get();
        std::unique_ptr<archive, archive_freer> a(A->read_new());
        bool set = a != nullptr;
        if (set && (formats & ARC_ZIP)) set = A->read_support_format_zip(a.get()) == ARCHIVE_OK;
        if (set && (formats & ARC_LHA)) set = A->read_support_format_lha(a.get()) == ARCHIVE_OK;
        if (set && (formats & ARC_RAR)) set = A->read_support_format_rar(a.get()) == ARCHIVE_OK;
        if (set && (formats & ARC_7ZIP)) set = A->read_support_format_7zip(a.get()) == ARCHIVE_OK;
        if (!set || A->read_set_read_callback(a.get(), source_read) != ARCHIVE_OK ||
            A->read_set_callback_data(a.get(), src.get()) != ARCHIVE_OK) {
            why = "the archive reader cannot be set up";
            return ARC_DAMAGED;
        }
        if (A->read_open1(a.get()) != ARCHIVE_OK) {
            why = reason(a.get(), not_one);
            return ARC_NOT_ARCHIVE;
        }
        std::size_t total = 0;
        std::vector<std::uint8_t> bytes;
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = A->read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) return ARC_OK;
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                why = reason(a.get(), "damaged archive");
                return ARC_DAMAGED;
            }
            const char* name = A->entry_pathname(entry);
            arc_member m;
            m.name = name ? std::string_view(name) : std::string_view();
            m.regular = name && A->entry_filetype(entry) == AE_IFREG;
            m.size_known = A->entry_size_is_set(entry) != 0;
            m.size = m.size_known ? A->entry_size(entry) : 0;
            if (!want(m)) continue;
            const std::size_t room = std::min(limit, total_limit - total);
            if (m.size_known && (m.size < 0 || static_cast<std::uint64_t>(m.size) > room)) {
                if (too_large) too_large->assign(m.name);
                return ARC_TOO_LARGE;
            }
            bytes.clear();
            arc_result failed = ARC_OK;
            if (!read_member(a.get(), bytes, room, &failed, why)) {
                if (failed == ARC_TOO_LARGE && too_large) too_large->assign(m.name);
                return failed;
            }
            total += bytes.size();
            if (!take(m, bytes)) return ARC_OK;
        }
    } catch (const std::bad_alloc&) {
        return ARC_NO_MEMORY;
    }
}

#endif
