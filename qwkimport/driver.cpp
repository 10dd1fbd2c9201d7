// qwk2vel: a QWK packet's MESSAGES.DAT into one VEL base per conference.

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "msgbase/msgbase.h"
#include "platform/platform.h"
#include "qwkimport/qwk.h"

namespace {

struct stream_closer {
    void operator()(plat_stream* s) const {
        // The packet is only read: closing it cannot lose anything.
        (void)plat_sclose(s);
    }
};
using packet_stream = std::unique_ptr<plat_stream, stream_closer>;


enum step_result { STEP_STORED, STEP_DUPLICATE, STEP_FATAL };

// MESSAGES.DAT, read from its open file or from the copy a packet file gave.
struct packet_reader {
    plat_stream* stream = nullptr;
    std::vector<std::uint8_t> bytes;  // without a stream
    std::size_t pos = 0;

    std::int64_t length() { return stream ? plat_slength(stream) : static_cast<std::int64_t>(bytes.size()); }
    bool seek(std::int64_t off) {
        if (stream) return plat_sseek(stream, off, PLAT_SEEK_SET) == 0;
        pos = static_cast<std::size_t>(std::clamp<std::int64_t>(off, 0, static_cast<std::int64_t>(bytes.size())));
        return true;
    }
    std::size_t read(void* buf, std::size_t n) {
        if (stream) return plat_sread(stream, buf, n);
        n = std::min(n, bytes.size() - pos);
        std::copy_n(bytes.data() + pos, n, static_cast<std::uint8_t*>(buf));
        pos += n;
        return n;
    }
    bool error() const { return stream && plat_serror(stream); }
};

struct run_state {
    packet_reader packet;
    std::string packet_path;
    std::int64_t packet_length = 0;
    std::string current;  // the open base's path; empty before the first message
    std::uint16_t conference = 0;  // the open base's conference, when `current` is set
    vel_status status;
    // Message about to be imported, counted from 1 in the conference and in
    // the whole run. Wide enough for any packet.
    std::uint32_t in_conference = 1;
    std::uint32_t total = 1;
    uninit_bytes text;  // the message being converted; its room is kept
};

// `err`: the failed read's error number; by default that of the last failed call.
void read_error(const run_state& run, int err = -1) {
    store_printf("error reading %s\n", run.packet_path.c_str());
    store_why(run.packet_path, err < 0 ? plat_last_failure().err : err, "unexpected end of file");
}

void no_memory() {
    store_printf("memory allocation error\n");
    store_why("", ENOMEM, "");
}

void open_error(const run_state& run) {
    store_printf("error opening %s\n", run.packet_path.c_str());
    store_why_failed(run.packet_path, "not a regular file");
}

bool switch_conference(run_state& run, std::uint16_t conference) {
    // Each conference has a name of its own: the number tells.
    if (!run.current.empty() && conference == run.conference) return true;
    std::string name = qwk_base_name(conference);
    // The batch of the conference before is written while its base is open.
    if (store_finish(0) != 0) return false;
    vel_close();
    run.current = name;
    run.conference = conference;
    store_printf("\nConference #%s\n", name.c_str());
    run.in_conference = 1;
    return store_open_base(name, VEL_CREATE_MAX_CRCS, run.status);
}

// The text of the message whose header record lies at `offset`: the bytes of
// its text records that the file really holds, converted into `text`, whose
// length afterwards is the converted length before trimming.
step_result read_text(run_state& run, std::int64_t offset, std::uint16_t blocks, uninit_bytes& text) {
    const std::int64_t first = offset + static_cast<std::int64_t>(QWK_RECORD);
    const std::int64_t wanted = static_cast<std::int64_t>(blocks - 1) * static_cast<std::int64_t>(QWK_RECORD);
    const std::int64_t present = std::clamp<std::int64_t>(run.packet_length - first, 0, wanted);
    // Room for every byte becoming CR LF.
    if (!uninit_resize(text, static_cast<std::size_t>(2 * present))) {
        no_memory();
        return STEP_FATAL;
    }
    // The packet stands right after the header record.
    std::uint8_t chunk[16 * QWK_RECORD];
    std::size_t n = 0;
    for (std::int64_t left = present; left > 0;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, sizeof chunk));
        const std::size_t got = run.packet.read(chunk, want);
        if (run.packet.error()) {
            read_error(run);
            return STEP_FATAL;
        }
        if (got == 0) break;
        n += qwk_convert_text(std::span<const std::uint8_t>(chunk, got), text.data() + n);
        left -= static_cast<std::int64_t>(got);
    }
    text.resize(n);
    return STEP_STORED;
}

// The steps of a message before its names and text: its base, the status,
// the progress line. False (line printed) when the base cannot be had.
bool open_message(run_state& run, std::uint16_t conference) {
    if (!switch_conference(run, conference)) return false;
    // A failed read leaves the record as it was; the store reads it again
    // under the base-header lock in any case.
    store_read_status(run.status);
    // "N (total=M)\r", made without a format: a line a message.
    char line[48];
    char* p = std::to_chars(line, line + 16, run.in_conference).ptr;
    std::memcpy(p, " (total=", 8);
    p = std::to_chars(p + 8, p + 24, run.total).ptr;
    *p++ = ')';
    *p++ = '\r';
    store_print(std::string_view(line, static_cast<std::size_t>(p - line)));
    return true;
}

// The converted and trimmed text stored with the message, imported now.
// With `keep_fields`, the message's field memory is its owner's to release.
step_result store_text(run_state& run, vel_message& msg, const std::uint8_t* text, std::size_t length,
                       std::uint32_t crc, bool keep_fields = false) {
    msg.hdr.imported = {static_cast<std::uint32_t>(plat_time()), ZONE_PST};
    const store_dfield text_field[] = {{DF_TEXT, text, length}};
    store_request request;
    request.keep_fields = keep_fields;
    request.dfields = text_field;
    request.history = store_request::CRC_BEFORE_DATA;
    request.crc = crc;
    request.unit = "blocks";
    switch (store_message(msg, request, run.status)) {
        case STORE_DUPLICATE: return STEP_DUPLICATE;
        case STORE_FAILED: return STEP_FATAL;
        case STORE_STORED: break;
    }
    ++run.in_conference;
    ++run.total;
    return STEP_STORED;
}

// One message: its header record `rec` at `offset`, covering `blocks` records.
step_result import_message(run_state& run, qwk_record rec, std::int64_t offset, std::uint16_t blocks) {
    if (!open_message(run, qwk_conference(rec))) return STEP_FATAL;
    vel_message msg;
    if (!qwk_begin_message(msg, rec)) {
        store_alloc_error();
        return STEP_FATAL;
    }

    uninit_bytes& text = run.text;
    if (read_text(run, offset, blocks, text) == STEP_FATAL) return STEP_FATAL;
    const std::size_t length = qwk_trimmed_length(text.data(), text.size());
    return store_text(run, msg, text.data(), length, crc32_text(text.data(), length));
}


// One message the reader prepared, with the steps and lines of
// import_message; its fields are the reader's to release.
step_result import_item(run_state& run, qwk_item& item) {
    if (!open_message(run, item.conference)) return STEP_FATAL;
    vel_message& msg = item.msg;
    if (item.fields_failed) {
        store_alloc_error();
        return STEP_FATAL;
    }
    if (item.kind != qwk_item::MESSAGE) {
        if (item.kind == qwk_item::NO_MEMORY)
            no_memory();
        else
            read_error(run, item.err);
        return STEP_FATAL;
    }
    return store_text(run, msg, item.text, item.length, item.crc, true);
}

// The packet's messages as the reader hands them over, stored in turn.
int import_prepared(run_state& run, qwk_reader* reader) {
    for (;;) {
        qwk_item& item = qwk_reader_next(reader);
        switch (item.kind) {
            case qwk_item::END: return 0;
            case qwk_item::HEADER_UNREAD: read_error(run, item.err); return 1;
            case qwk_item::FAILED:
                if (item.err == ENOMEM)
                    no_memory();
                else
                    read_error(run, item.err);
                return 1;
            default:
                if (import_item(run, item) == STEP_FATAL) return 1;
        }
    }
}

// The command line: CLI_GO with the packet's folder or file in `packet`, or
// the exit code.
int read_command_line(int argc, char** argv, std::string& packet) {
    static const cli_program program = {
        "qwk2vel", "usage: qwk2vel <qwk_dir>",
        "Imports the messages of a QWK packet into one VEL base per conference, in the\n"
        "current folder (conference 5 into 5.VHD, ...); a text a base already holds is\n"
        "skipped.\n"
#ifdef VEL_HAVE_LIBARCHIVE
        "  qwk_dir  the folder of an unpacked packet (its MESSAGES.DAT), or the packet\n"
        "           file itself, a zip archive such as HARBOUR.QWK\n"
#else
        "  qwk_dir  the folder of an unpacked packet (its MESSAGES.DAT); this build\n"
        "           does not read packet files (*.QWK), unpack them first\n"
#endif
        "Dates are local time by TZ (unset: EST5EDT).\n"
        "Exit status: 0 after a complete run, 1 after an error. See qwk2vel(1).\n",
    };
    if (const int rc = cli_answer(argc, argv, program); rc >= 0) return rc;
    if (argc < 2) {
        store_printf("%s\r\n", program.usage);
        return 1;
    }
    cli_warn_ignored(argc, argv, 2, program);
    packet = argv[1];
    return CLI_GO;
}

// What reads the packet: its reader's thread, or this one through a stream
// or from memory (run.packet). Destroyed in turn: the reader stops before
// the handle it reads is closed.
struct packet_source {
    packet_stream stream;
    plat_fd_guard fd;  // the packet read ahead
    plat_stop_guard<qwk_reader, qwk_reader_stop> reader;
};

// The packet file or the MESSAGES.DAT of the folder `packet` opened, and
// read ahead where threads may be used. False when it cannot be had (its
// line printed).
bool open_packet(run_state& run, const std::string& packet, packet_source& source) {
    // The packet is read and converted on a thread of its own where threads
    // may be used; otherwise here, a message at a time.
    const bool ahead = plat_threads_allowed();
    if (ahead) plat_threads_tune_memory();
    if (plat_path_length(packet) >= 0) {
        // A packet file, a zip archive: its MESSAGES.DAT is read into memory.
        run.packet_path = packet;
        std::string why;
        const qwk_packet_result got = qwk_read_packet_file(run.packet_path, run.packet.bytes, why);
        if (got == QWK_PACKET_UNSUPPORTED) {
            store_printf("packet files are not supported by this build: unpack %s and give its folder\n",
                        run.packet_path.c_str());
            store_why(run.packet_path, 0, "packet files are not supported by this build");
            return false;
        }
        if (got == QWK_PACKET_UNOPENED) {
            open_error(run);
            return false;
        }
        if (got != QWK_PACKET_OK) {
            store_printf("error reading %s: %s\n", run.packet_path.c_str(), why.c_str());
            store_why(run.packet_path, 0, why);
            return false;
        }
        if (ahead) {
            qwk_packet_source memory;
            memory.memory = run.packet.bytes;
            memory.length = static_cast<std::int64_t>(run.packet.bytes.size());
            source.reader.reset(qwk_reader_start(memory));
        }
        return true;
    }
    run.packet_path = packet;
    run.packet_path += "\\MESSAGES.DAT";
    // A file of the packet's folder, which whoever unpacked it could
    // have made a link to a file only the user may read: never followed.
    int fd;
    if (ahead) {
        // The length comes with the open.
        plat_file_info info;
        if (plat_open_read_nolink(run.packet_path, &fd, &info) != PLAT_OK) {
            open_error(run);
            return false;
        }
        source.fd.fd = fd;
        qwk_packet_source file;
        file.fd = fd;
        file.length = info.size;
        source.reader.reset(qwk_reader_start(file));
        // Without a thread to be had it is read here, through a stream.
        if (!source.reader) source.fd.fd = -1;
    } else if (plat_open_read_nolink(run.packet_path, &fd) != PLAT_OK) {
        open_error(run);
        return false;
    }
    if (!source.reader) {
        // The packet is read from start to end: large reads make few calls.
        source.stream.reset(plat_sopen_source(fd, 1 << 18));
        if (!source.stream) {
            plat_close(fd);
            open_error(run);
            return false;
        }
        run.packet.stream = source.stream.get();
    }
    return true;
}

// The packet's header records read here, one after another, and each
// message stored in turn.
int import_records(run_state& run) {
    run.packet_length = run.packet.length();
    if (run.packet_length < 0) {
        read_error(run);
        return 1;
    }

    // 64 bits: a block count can move the offset far past the end of any
    // packet without wrapping back into it.
    std::int64_t offset = static_cast<std::int64_t>(QWK_RECORD);
    while (offset < run.packet_length) {
        // A record cut short at the end of the file reads as zeros beyond
        // the bytes it has.
        std::uint8_t rec[QWK_RECORD] = {};
        if (!run.packet.seek(offset)) {
            read_error(run);
            return 1;
        }
        const std::size_t got = run.packet.read(rec, QWK_RECORD);
        if (run.packet.error()) {
            read_error(run);
            return 1;
        }
        if (got == 0) break;
        const std::uint16_t blocks = qwk_block_count(rec);
        if (blocks >= 2 && import_message(run, rec, offset, blocks) == STEP_FATAL) return 1;
        offset += static_cast<std::int64_t>(std::max<std::uint16_t>(blocks, 1)) * static_cast<std::int64_t>(QWK_RECORD);
    }
    return 0;
}

int qwk2vel_run(int argc, char** argv) {
    std::string packet;
    if (const int rc = read_command_line(argc, argv, packet); rc != CLI_GO) return rc;
    run_state run;
    packet_source source;
    if (!open_packet(run, packet, source)) return 1;
    return source.reader ? import_prepared(run, source.reader.get()) : import_records(run);
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int qwk2vel_main(int argc, char** argv) { return store_main("qwk2vel", qwk2vel_run, argc, argv); }
