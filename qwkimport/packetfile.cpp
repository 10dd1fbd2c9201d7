// qwk2vel: MESSAGES.DAT read straight out of a packet file, the zip archive a
// QWK packet travels as, without unpacking anything to disk.
//
// The archive library parses the zip; every byte of the file still comes
// through the platform layer's stream, so paths follow its rules and a read
// failure is a read failure like any other. The archive is read as a stream,
// member by member from its start, without the directory at its end: an
// archive with millions of members then costs time in proportion to its size
// but no memory, and only MESSAGES.DAT is ever held.

#include <string>
#include <vector>

#include "qwkimport/qwk.h"

#ifndef VEL_HAVE_LIBARCHIVE

qwk_packet_result qwk_read_packet_file(const std::string&, std::vector<std::uint8_t>&, std::string& why,
                                       std::size_t) {
    why = "packet files are not supported by this build";
    return QWK_PACKET_UNSUPPORTED;
}

#else

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "common/convhelp.h"
#include "platform/platform.h"

namespace {

// The archive library's calls, loaded on the first packet file.
struct archive_api {
    decltype(&::archive_read_new) read_new;
    decltype(&::archive_read_free) read_free;
    decltype(&::archive_read_support_format_zip) read_support_format_zip;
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
        // The packet file is only read: closing it cannot lose anything.
        (void)plat_sclose(s);
    }
};

struct archive_freer {
    void operator()(archive* a) const {
        // Frees the reader; it wrote nothing that a failure could lose.
        (void)A->read_free(a);
    }
};

// The packet file as the archive library sees it.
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

// The last part of an archive member's name.
std::string_view last_part(std::string_view name) {
    const std::size_t sep = name.find_last_of("/\\");
    return sep == std::string_view::npos ? name : name.substr(sep + 1);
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

std::string too_large(std::size_t limit) {
    return "MESSAGES.DAT is larger than " + std::to_string(limit >> 20) + " MiB";
}

qwk_packet_result read_member(archive* a, std::vector<std::uint8_t>& out, std::string& why, std::size_t limit) {
    std::uint8_t chunk[64 * 1024];
    for (;;) {
        const la_ssize_t got = A->read_data(a, chunk, sizeof chunk);
        if (got == 0) return QWK_PACKET_OK;
        if (got < 0) {
            why = reason(a, "damaged archive");
            return QWK_PACKET_FAILED;
        }
        const auto n = static_cast<std::size_t>(got);
        // The declared size may lie; what comes out is what counts.
        if (n > limit - out.size()) {
            why = too_large(limit);
            return QWK_PACKET_FAILED;
        }
        if (out.size() + n > out.capacity() && !plat_alloc_ok()) throw std::bad_alloc();
        out.insert(out.end(), chunk, chunk + n);
    }
}

}  // namespace

qwk_packet_result qwk_read_packet_file(const std::string& path, std::vector<std::uint8_t>& out, std::string& why,
                                       std::size_t limit) {
    out.clear();
    A = load_archive_api();
    if (!A) {
        why = "the archive library " VEL_ARCHIVE_SONAME " is not installed";
        return QWK_PACKET_FAILED;
    }
    int fd;
    const int opened = plat_open_read(path, &fd);
    std::unique_ptr<plat_stream, stream_closer> stream(opened == PLAT_OK ? plat_sopen(fd, false) : nullptr);
    if (!stream) {
        if (opened == PLAT_OK) plat_close(fd);
        return QWK_PACKET_UNOPENED;
    }
    try {
        auto src = std::make_unique<source>();
        src->stream = stream.get();
        std::unique_ptr<archive, archive_freer> a(A->read_new());
        if (!a || A->read_support_format_zip(a.get()) != ARCHIVE_OK ||
            A->read_set_read_callback(a.get(), source_read) != ARCHIVE_OK ||
            A->read_set_callback_data(a.get(), src.get()) != ARCHIVE_OK) {
            why = "the archive reader cannot be set up";
            return QWK_PACKET_FAILED;
        }
        if (A->read_open1(a.get()) != ARCHIVE_OK) {
            why = reason(a.get(), "not a zip archive");
            return QWK_PACKET_FAILED;
        }
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = A->read_next_header(a.get(), &entry);
            if (r == ARCHIVE_EOF) {
                why = "no MESSAGES.DAT in the packet";
                return QWK_PACKET_FAILED;
            }
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                why = reason(a.get(), "damaged archive");
                return QWK_PACKET_FAILED;
            }
            const char* name = A->entry_pathname(entry);
            if (!name || A->entry_filetype(entry) != AE_IFREG ||
                !ascii_iequal(last_part(name), "MESSAGES.DAT"))
                continue;
            if (A->entry_size_is_set(entry) &&
                (A->entry_size(entry) < 0 || static_cast<std::uint64_t>(A->entry_size(entry)) > limit)) {
                why = too_large(limit);
                return QWK_PACKET_FAILED;
            }
            const qwk_packet_result got = read_member(a.get(), out, why, limit);
            if (got != QWK_PACKET_OK) out.clear();
            return got;
        }
    } catch (const std::bad_alloc&) {
        out.clear();
        why = "out of memory";
        return QWK_PACKET_FAILED;
    }
}

#endif
