// pkt2vel: FidoNet packets and bundles, alone or in folders, tossed into one
// VEL base per area.
//
// The run goes in rounds of whole inputs (a packet file, or a bundle with
// all its packets): each packet is read and checked whole first (a round
// ahead of the store, on a reader of its own), then the round's messages,
// read again from their files, are stored base by base, and only then,
// their bases made durable, are the inputs tossed removed and those with a
// bad packet put aside. A kill at any moment so leaves every packet whose
// messages are not all stored where it was; the next run stores what is
// missing and finds the rest duplicates.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "archive/archive.h"
#include "common/cli.h"
#include "common/convhelp.h"
#include "common/store.h"
#include "fido/fido.h"
#include "pktimport/pkt.h"
#include "platform/platform.h"

namespace {

// Progress lines come at most this often.
constexpr std::int64_t PROGRESS_MS = 100;
// A round checks whole inputs until their packets hold this many bytes: its
// messages are then stored with few changes of base. Their files stay open
// until then (at most ROUND_FILES), a bundle's packets in memory (a round
// ends once they hold ROUND_HELD bytes).
constexpr std::size_t ROUND_BYTES = std::size_t{32} << 20;
// The first round is smaller, and each after it twice the one before up to
// ROUND_BYTES: the store begins after a few packets are checked, not a
// round of them.
constexpr std::size_t ROUND_FIRST_BYTES = std::size_t{8} << 20;
constexpr std::size_t ROUND_FILES = 64;
constexpr std::size_t ROUND_HELD = std::size_t{4} << 20;
// A packet file's messages of a base other than the one most of them go to
// lie far apart, each read again with a call of its own: up to this many
// bytes of them a round are held from the check instead.
constexpr std::size_t ROUND_KEPT = std::size_t{512} << 10;
// The archive formats a bundle may be in (libarchive's that FidoNet used).
constexpr unsigned BUNDLE_FORMATS = ARC_ZIP | ARC_LHA | ARC_RAR | ARC_7ZIP;

const char* const NETMAIL = "NETMAIL";
const char* const BAD = "BAD";

// What a PATH, or an entry of a folder, is.
struct input {
    std::string path;     // as shown: the PATH typed, or FOLDER/NAME
    bool bundle = false;
    bool listed = false;  // found by a listing: never read through a link
    // What became of it in its round.
    bool bad = false;       // a packet of it was bad: it is put aside
    bool unread = false;    // it could not be read or unpacked: left alone
    bool tossed_any = false;
};

// A packet checked whole, of the round: its file held open (its messages are
// read again as they are stored) or, out of a bundle, its bytes.
struct packet {
    std::size_t input = 0;  // index into the round's inputs
    std::string name;       // as lines show it: the path, or BUNDLE: MEMBER
    plat_fd_guard file;     // read-only: closing it loses nothing
    std::vector<std::uint8_t> bytes;
    pkt_header header;
};

// Where a message goes.
struct route {
    std::size_t base = 0;  // index into the run's bases
    std::size_t area = 0;  // index into the run's areas
    bool keep_tag = false; // its area field is kept (BAD)
};

struct run_state {
    bool keep = false;  // -k
    bool terminal = false;
    bool progress_shown = false;
    std::int64_t last_progress_ms = 0;
    vel_status status;
    std::string open_base;  // upper-cased; empty before the first
    // Bases and areas met so far, each by its name.
    std::vector<std::string> bases;  // upper-cased
    std::vector<std::string> areas;  // upper-cased tags, NETMAIL, BAD
    std::vector<unsigned long long> stored_in;  // per area
    unsigned long long stored = 0, duplicates = 0, packets = 0, bad = 0;
    bool failed = false;  // something the exit code must tell
};

// A line on standard error, after what standard output has so far.
void tell_line(const std::string& text) {
    std::fflush(stdout);
    std::fprintf(stderr, "pkt2vel: %s\n", text.c_str());
    std::fflush(stderr);
}
void tell(const std::string& path, const std::string& what) { tell_line(path + ": " + what); }

void progress(run_state& run) {
    if (!run.terminal) return;
    const std::int64_t now = plat_clock_ms();
    if (now - run.last_progress_ms < PROGRESS_MS) return;
    run.last_progress_ms = now;
    store_printf("%llu messages tossed from %llu packets, %llu duplicates, %llu bad packets\r", run.stored,
                 run.packets, run.duplicates, run.bad);
    run.progress_shown = true;
    std::fflush(stdout);
}

// A line of our own after a progress line begins on a line of its own.
void end_progress(run_state& run) {
    if (run.progress_shown) store_printf("\n");
    run.progress_shown = false;
}

std::size_t index_of(std::vector<std::string>& names, const std::string& name) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it != names.end()) return static_cast<std::size_t>(it - names.begin());
    names.push_back(name);
    return names.size() - 1;
}

std::size_t area_index(run_state& run, const std::string& area) {
    const std::size_t k = index_of(run.areas, area);
    if (run.stored_in.size() < run.areas.size()) run.stored_in.resize(run.areas.size(), 0);
    return k;
}

std::string upper(std::string_view s) {
    std::string r(s);
    ascii_upper_in_place(r);
    return r;
}

// What routes a message: the areas file, if any.
struct routing {
    bool have_areas = false;
    std::vector<pkt_area_entry> areas_file;
};

// The base the areas file gives a tag (upper-cased), or nullptr.
const std::string* listed_base(const routing& rt, const std::string& tag) {
    for (const pkt_area_entry& e : rt.areas_file)
        if (e.tag == tag) return &e.base;
    return nullptr;
}

// The base of NETMAIL or BAD: the areas file's, or the name itself.
std::string own_base(const routing& rt, const char* which) {
    const std::string* b = listed_base(rt, which);
    return upper(b ? *b : which);
}

// The base and area of a message, as indexes into `bases` and `areas`
// (names upper-cased, added as they are met).
route route_of(const routing& rt, std::vector<std::string>& bases, std::vector<std::string>& areas, bool echomail,
               std::string_view tag) {
    route r;
    if (!echomail) {
        r.base = index_of(bases, own_base(rt, NETMAIL));
        r.area = index_of(areas, NETMAIL);
        return r;
    }
    const std::string t = upper(tag);
    const bool own_name = t == NETMAIL || t == BAD;
    if (rt.have_areas && !own_name) {
        if (const std::string* b = listed_base(rt, t)) {
            r.base = index_of(bases, upper(*b));
            r.area = index_of(areas, t);
            return r;
        }
    } else if (!rt.have_areas && pkt_safe_tag(tag)) {
        r.base = index_of(bases, t);
        r.area = index_of(areas, t);
        return r;
    }
    r.base = index_of(bases, own_base(rt, BAD));
    r.area = index_of(areas, BAD);
    r.keep_tag = true;
    return r;
}

// ---- reading ----------------------------------------------------------------------

bool ends_with_nocase(std::string_view name, std::string_view ext) {
    return name.size() > ext.size() && ascii_iequal(name.substr(name.size() - ext.size()), ext);
}

// A bundle's name: the day of the week and one more character (.MO0, .TU1 ...
// .SU9, the last character sometimes a letter).
bool bundle_name(std::string_view name) {
    if (name.size() < 5 || name[name.size() - 4] != '.') return false;
    const std::string day = upper(name.substr(name.size() - 3, 2));
    const char last = ascii_upper(name.back());
    static constexpr std::string_view days[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    return std::find(std::begin(days), std::end(days), day) != std::end(days) &&
           ((last >= '0' && last <= '9') || (last >= 'A' && last <= 'Z'));
}

// An archive's first bytes: zip, LHA, RAR, 7z.
bool archive_bytes(std::span<const std::uint8_t> b) {
    auto at = [&](std::size_t off, std::string_view magic) {
        return b.size() >= off + magic.size() && std::memcmp(b.data() + off, magic.data(), magic.size()) == 0;
    };
    return at(0, "PK\x03\x04") || at(2, "-lh") || at(0, "Rar!") || at(0, "7z\xBC\xAF");
}

enum read_result { READ_OK, READ_MISSING, READ_FAILED, READ_TOO_LARGE };

// The whole file, at most `max` bytes; a listed one is never read through a link.
read_result read_whole(const std::string& path, bool listed, std::size_t max, std::vector<std::uint8_t>& out,
                       int* err) {
    plat_fd_guard f;  // read-only: closing it loses nothing
    plat_file_info info;
    const int opened = listed ? plat_open_read_nolink(path, &f.fd, &info) : plat_open_read(path, &f.fd, &info);
    if (opened == PLAT_MISSING) return READ_MISSING;
    if (opened != PLAT_OK) {
        *err = opened == PLAT_NOT_REGULAR ? 0 : plat_last_failure().err;
        return READ_FAILED;
    }
    if (info.size < 0 || static_cast<std::uint64_t>(info.size) > max) return READ_TOO_LARGE;
    if (!plat_alloc_ok()) throw std::bad_alloc();
    out.resize(static_cast<std::size_t>(info.size));
    std::size_t have = 0;
    while (have < out.size()) {
        const long got = plat_pread(f.fd, out.data() + have, out.size() - have, static_cast<std::int64_t>(have));
        if (got < 0) {
            *err = plat_last_failure().err;
            return READ_FAILED;
        }
        if (got == 0) break;  // shorter now than when it was opened
        have += static_cast<std::size_t>(got);
    }
    out.resize(have);
    return READ_OK;
}

std::string why_text(int err, const char* otherwise) { return err ? std::strerror(err) : otherwise; }

// A message of the round, where the check found it.
struct placed {
    std::size_t packet = 0;  // in the round
    std::uint64_t offset = 0;
    std::size_t len = 0;
    std::uint32_t number = 0;  // in its packet, from 1
    route where;               // into the round's names, then the run's
    std::size_t kept_at = SIZE_MAX;  // where its bytes are in the round's `kept`, when held
};

// A line for standard error: "pkt2vel: " and `text`.
struct told {
    std::string text;
    bool bad = false;    // it counts a bad packet
    bool fails = false;  // the run's exit code tells it
};

// What a round holds: its inputs, its packets and their messages, in order,
// and the lines its reading told.
struct round_state {
    std::size_t first = 0;  // its inputs are the run's [first, first + inputs.size())
    std::vector<input> inputs;
    std::deque<packet> packets;
    std::vector<placed> messages;
    std::vector<std::string> bases, areas;  // the names its routes index
    std::vector<told> lines;
    std::uint64_t checked = 0;  // bytes of its packets
    std::size_t files = 0;      // packet files it holds open
    std::size_t held = 0;       // bytes of bundles' packets it holds
    std::vector<std::uint8_t> kept;  // messages held from the check (ROUND_KEPT)
    bool last = false;          // no input is left after it

    void clear() {
        inputs.clear();
        packets.clear();
        messages.clear();
        bases.clear();
        areas.clear();
        lines.clear();
        checked = 0;
        files = 0;
        held = 0;
        kept.clear();
        last = false;
    }
    void tell(std::string text, bool bad, bool fails) { lines.push_back({std::move(text), bad, fails}); }
};

// The reading of the inputs into rounds: on a worker of its own, or on the
// program's thread.
struct reading {
    const routing* rt = nullptr;
    std::vector<input> inputs;  // every input, listed
    std::size_t next = 0;       // the first not yet read
    unsigned rounds = 0;        // read so far
    pkt_bytes bytes;            // its window kept from packet to packet
};

// Checks the packet in `b` whole, its messages routed; a good one joins the
// round, a bad one is told and marks its input. False when it could not be
// read (nothing told).
bool take_packet(reading& rd, round_state& round, std::size_t k, std::string name, pkt_bytes& b,
                 plat_fd_guard* file, std::vector<std::uint8_t>* bytes) {
    std::string why;
    pkt_header header;
    std::vector<placed> found;
    const std::size_t kept_before = round.kept.size();
    // The messages of the packet so far by base, and the base most went to.
    std::vector<std::size_t> count;
    std::size_t most = 0;
    pkt_step step = pkt_read_header(b, header, why);
    std::uint64_t pos = PKT_HEADER_LEN;
    while (step == PKT_MESSAGE) {
        pkt_place at;
        step = pkt_next(b, pos, found.size() + 1, at, why);
        if (step != PKT_MESSAGE) break;
        const std::uint8_t* text = b.get(at.text, static_cast<std::size_t>(at.end - at.text));
        if (!text) {
            step = PKT_UNREADABLE;
            break;
        }
        std::string_view tag;
        std::span<const std::uint8_t> body;
        const bool echomail = pkt_area({text, static_cast<std::size_t>(at.end - at.text)}, tag, body);
        placed m;
        m.packet = round.packets.size();
        m.offset = at.offset;
        m.len = static_cast<std::size_t>(at.end - at.offset);
        m.number = static_cast<std::uint32_t>(found.size() + 1);
        m.where = route_of(*rd.rt, round.bases, round.areas, echomail, tag);
        if (file) {
            if (count.size() <= m.where.base) count.resize(m.where.base + 1);
            if (++count[m.where.base] > (count.size() > most ? count[most] : 0)) most = m.where.base;
            const std::uint8_t* bytes = nullptr;
            if (m.where.base != most && round.kept.size() + m.len <= ROUND_KEPT &&
                (bytes = b.in_window(at.offset, m.len))) {
                if (round.kept.capacity() < ROUND_KEPT) round.kept.reserve(ROUND_KEPT);
                m.kept_at = round.kept.size();
                round.kept.insert(round.kept.end(), bytes, bytes + m.len);
            }
        }
        found.push_back(m);
        pos = at.end;
    }
    if (step != PKT_END) round.kept.resize(kept_before);
    if (step == PKT_UNREADABLE) return false;
    if (step == PKT_DAMAGED) {
        round.tell(name + ": bad packet: " + why, true, false);
        round.inputs[k].bad = true;
        return true;
    }
    packet& p = round.packets.emplace_back();
    p.input = k;
    p.name = std::move(name);
    p.header = header;
    if (file) {
        p.file.fd = file->fd;
        file->fd = -1;
        ++round.files;
    } else {
        p.bytes.swap(*bytes);
        round.held += p.bytes.size();
    }
    round.checked += b.size();
    round.messages.insert(round.messages.end(), found.begin(), found.end());
    return true;
}

// Reads the round's input k: its packets, each checked.
void read_input(reading& rd, round_state& round, std::size_t k) {
    input& in = round.inputs[k];
    if (!in.bundle) {
        plat_fd_guard f;
        plat_file_info info;
        const int opened =
            in.listed ? plat_open_read_nolink(in.path, &f.fd, &info) : plat_open_read(in.path, &f.fd, &info);
        if (opened == PLAT_MISSING) {  // gone since the listing (another tosser)
            in.unread = true;
            return;
        }
        if (opened != PLAT_OK) {
            round.tell(in.path + ": " +
                           why_text(opened == PLAT_NOT_REGULAR ? 0 : plat_last_failure().err, "not a regular file"),
                       false, true);
            in.unread = true;
            return;
        }
        if (info.size < 0 || static_cast<std::uint64_t>(info.size) > PKT_MAX) {
            round.tell(in.path + ": bad packet: larger than " + std::to_string(PKT_MAX >> 20) + " MiB", true, false);
            in.bad = true;
            return;
        }
        if (!plat_alloc_ok()) throw std::bad_alloc();
        pkt_bytes& b = rd.bytes;
        b.from_file(f.fd, static_cast<std::uint64_t>(info.size));
        // A file named like no bundle may still be one.
        bool is_bundle = false;
        if (!in.listed && b.size() > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(b.size(), 8));
            const std::uint8_t* head = b.get(0, n);
            is_bundle = head && archive_bytes({head, n});
        }
        if (is_bundle) {
            in.bundle = true;
        } else {
            const bool read = !b.failed() && take_packet(rd, round, k, in.path, b, &f, nullptr);
            b.release();
            if (!read) {
                round.tell(in.path + ": " + why_text(b.err(), "cut short while it was read"), false, true);
                in.unread = true;
            }
            return;
        }
    }
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> members;
    const auto want = [](const arc_member& m) { return m.regular && ends_with_nocase(arc_last_part(m.name), ".pkt"); };
    const auto take = [&](const arc_member& m, std::vector<std::uint8_t>& b) {
        members.emplace_back(std::string(m.name), std::move(b));
        return true;
    };
    std::string why, member;
    const arc_result got =
        arc_read(in.path, BUNDLE_FORMATS | (in.listed ? ARC_NO_LINK : 0u), want, take, PKT_MAX, PKT_MAX, why, &member);
    if (got == ARC_NO_MEMORY) throw std::bad_alloc();
    // What cannot be unpacked at all is left as it is, for the sysop.
    if (got == ARC_UNOPENED) {
        round.tell(in.path + ": " + why_text(plat_last_failure().err, "not a regular file"), false, true);
        in.unread = true;
        return;
    }
    if (got == ARC_NOT_ARCHIVE || got == ARC_NO_LIBRARY || got == ARC_UNSUPPORTED ||
        (got == ARC_OK && members.empty())) {
        round.tell("cannot unpack " + in.path + ": " +
                       (got == ARC_OK            ? std::string("no packets in it")
                        : got == ARC_UNSUPPORTED ? std::string("bundles are not supported by this build")
                                                 : why),
                   true, false);
        in.unread = true;
        return;
    }
    for (auto& [name, bytes] : members) {
        pkt_bytes b;
        b.from_memory(bytes);
        (void)take_packet(rd, round, k, in.path + ": " + name, b, nullptr, &bytes);
    }
    if (got == ARC_DAMAGED || got == ARC_TOO_LARGE) {
        round.tell(in.path + ": " +
                       (got == ARC_DAMAGED ? "damaged bundle: " + why
                                           : "bundle refused: " + member + " unpacks to more than " +
                                                 std::to_string(PKT_MAX >> 20) + " MiB"),
                   true, false);
        in.bad = true;
    }
}

// The next round: whole inputs, until their packets hold its share (from
// ROUND_FIRST_BYTES to ROUND_BYTES), or it holds ROUND_FILES files open or
// ROUND_HELD bytes of bundles' packets.
// REQUIRES: an input is left. Throws std::bad_alloc.
void read_round(reading& rd, round_state& round) {
    round.clear();
    round.first = rd.next;
    const std::uint64_t bytes = std::min<std::uint64_t>(ROUND_BYTES, std::uint64_t{ROUND_FIRST_BYTES}
                                                                         << std::min(rd.rounds++, 8u));
    while (rd.next < rd.inputs.size() &&
           (rd.next == round.first ||
            (round.checked < bytes && round.files < ROUND_FILES && round.held < ROUND_HELD))) {
        round.inputs.push_back(std::move(rd.inputs[rd.next++]));
        read_input(rd, round, round.inputs.size() - 1);
    }
    round.last = rd.next == rd.inputs.size();
}

// The rounds read ahead on a worker while the program's thread stores the
// one before: two in flight, the one being stored and the next.
struct round_ahead {
    reading* rd = nullptr;
    // Last: the worker is joined before the rest goes.
    std::unique_ptr<plat_handover<round_state>> handover;

    void work() {
        plat_handover<round_state>& h = *handover;
        for (std::uint64_t n = 0;; ++n) {
            round_state* r = h.claim(0, n);
            if (!r) return;
            read_round(*rd, *r);
            h.publish(0, n);
            if (r->last) return;
        }
    }
};

round_ahead* round_ahead_start(reading& rd) {
    if (!plat_threads_allowed()) return nullptr;
    auto* a = new (std::nothrow) round_ahead;
    if (!a) return nullptr;
    a->rd = &rd;
    try {
        plat_handover_core::shape shape;
        shape.slots = 2;
        shape.batch = 1;  // a round is many packets
        shape.producers = 1;
        a->handover = std::make_unique<plat_handover<round_state>>(shape);
        plat_threads_tune_memory();
        if (a->handover->start([a](unsigned) { a->work(); })) return a;
    } catch (const std::exception&) {
    }
    // No room or no thread: the rounds are read on the program's thread.
    delete a;
    return nullptr;
}

void round_ahead_stop(round_ahead* a) { delete a; }

// ---- storing ----------------------------------------------------------------------

bool open_base(run_state& run, const std::string& name) {
    if (run.open_base == name) return true;
    // The batch of the base before is written while it is open.
    if (!run.open_base.empty()) {
        if (store_finish(0) != 0) return false;
        vel_close();
    }
    run.open_base = name;
    return store_open_base(name, VEL_CREATE_MAX_CRCS, run.status);
}

// The round's messages, base by base: the base open now first, then the
// others in the order of their first message; each base's messages in the
// order of the packets. Each is read again from its packet file as it is
// stored; one whose packet cannot be read again, or changed, is told and
// its input left where it is. False when a store failed (its line printed).
bool store_round(run_state& run, round_state& round) {
    std::vector<input>& inputs = round.inputs;
    std::vector<std::size_t> order;  // bases, in the order they are stored
    for (const placed& m : round.messages)
        if (std::find(order.begin(), order.end(), m.where.base) == order.end()) order.push_back(m.where.base);
    if (!run.open_base.empty()) {
        const auto it = std::find(order.begin(), order.end(), index_of(run.bases, run.open_base));
        if (it != order.end()) std::rotate(order.begin(), it, it + 1);
    }
    // The messages in the order they are stored, made ready (and converted)
    // ahead where threads may be had.
    std::vector<std::size_t> sequence;
    sequence.reserve(round.messages.size());
    for (const std::size_t base : order)
        for (std::size_t k = 0; k < round.messages.size(); ++k)
            if (round.messages[k].where.base == base) sequence.push_back(k);
    std::vector<pkt_job> jobs(sequence.size());
    for (std::size_t q = 0; q < sequence.size(); ++q) {
        const placed& m = round.messages[sequence[q]];
        const packet& pk = round.packets[m.packet];
        pkt_job& j = jobs[q];
        j.fd = m.kept_at == SIZE_MAX ? pk.file.fd : -1;
        j.memory = m.kept_at != SIZE_MAX ? round.kept.data() + m.kept_at
                   : j.fd >= 0          ? nullptr
                                        : pk.bytes.data() + m.offset;
        j.offset = m.offset;
        j.len = m.len;
        j.header = &pk.header;
        j.keep_tag = m.where.keep_tag;
    }
    const plat_stop_guard<pkt_converter, pkt_convert_stop> ahead(pkt_convert_start(jobs));
    std::string name;
    std::size_t at_base = SIZE_MAX;
    for (std::size_t q = 0; q < sequence.size(); ++q) {
        const placed& m = round.messages[sequence[q]];
        if (m.where.base != at_base) {
            at_base = m.where.base;
            if (!open_base(run, run.bases[at_base])) return false;
        }
        const packet& pk = round.packets[m.packet];
        const pkt_ready* r = pkt_convert_next(ahead.get(), q);
        input& in = inputs[pk.input];
        if (r->state != pkt_ready::READY) {
            // Its packet stays where it is, for the next run.
            if (!in.unread) {
                end_progress(run);
                tell(pk.name, r->state == pkt_ready::CHANGED ? "changed while it was tossed"
                                                             : why_text(r->err, "cut short while it was tossed"));
            }
            in.unread = true;
            run.failed = true;
            continue;
        }
        name.assign("message ").append(std::to_string(m.number)).append(" of ").append(pk.name);
        const fido_import_result got =
            r->made_ok ? fido_message_toss_made(r->hdr, r->body, r->area_field, r->made, name, run.status, r->texts)
                       : fido_message_toss(r->hdr, r->body, r->area_field, name, run.status);
        switch (got) {
            case FIDO_STORED:
                ++run.stored;
                ++run.stored_in[m.where.area];
                break;
            case FIDO_DUPLICATE:
                ++run.duplicates;
                break;
            default:
                return false;
        }
        progress(run);
    }
    for (const packet& pk : round.packets) inputs[pk.input].tossed_any = true;
    run.packets += round.packets.size();
    // The round's last batch is written before anything is removed.
    return store_finish(0) == 0;
}

// Makes the bases written durable: every file of each, and its folder (a
// base created this round).
bool sync_bases(run_state& run, const std::vector<std::size_t>& written) {
    static const char* const exts[] = {".VHD", ".VDT", ".VID", ".VDA", ".VHA", ".VCH"};
    for (const std::size_t b : written) {
        const std::string& base = run.bases[b];
        for (const char* ext : exts) {
            const int rc = plat_sync_path(base + ext);
            if (rc != PLAT_OK && rc != PLAT_MISSING) {
                end_progress(run);
                tell(base + ext, "cannot make it durable: " + why_text(plat_last_failure().err, "not a regular file"));
                return false;
            }
        }
        const std::size_t sep = base.find_last_of("/\\");
        const std::string folder = sep == std::string::npos ? "." : sep == 0 ? "/" : base.substr(0, sep);
        if (plat_sync_path(folder) != PLAT_OK) {
            end_progress(run);
            tell(folder, "cannot make it durable: " + why_text(plat_last_failure().err, "not a folder"));
            return false;
        }
    }
    return true;
}

// Puts a bad input aside as NAME.bad (NAME.1.bad, ... when that is taken).
void put_aside(run_state& run, const input& in) {
    for (int k = 0; k < 1000; ++k) {
        const std::string to = k == 0 ? in.path + ".bad" : in.path + "." + std::to_string(k) + ".bad";
        const int rc = plat_rename_new(in.path, to);
        if (rc == PLAT_OK || rc == PLAT_MISSING) return;
        const int err = plat_last_failure().err;
        if (err == EEXIST) continue;
        end_progress(run);
        tell(in.path, "cannot rename it to " + to + ": " + why_text(err, "failed"));
        run.failed = true;
        return;
    }
}

// After a round: the inputs tossed whole are removed and those with a bad
// packet put aside, once the bases are durable; with -k nothing moves.
void finish_inputs(run_state& run, std::vector<input>& inputs, const std::vector<std::size_t>& written) {
    if (run.keep) return;
    bool synced = false;
    for (input& in : inputs) {
        if (in.unread) continue;
        // A removed packet's messages must survive a power cut.
        if (in.tossed_any && !synced) {
            if (!sync_bases(run, written)) {
                run.failed = true;
                return;
            }
            synced = true;
        }
        if (in.bad) {
            put_aside(run, in);
            continue;
        }
        const int rc = plat_delete(in.path);
        if (rc != PLAT_OK) {
            const plat_failure& f = plat_last_failure();
            end_progress(run);
            tell(in.path, std::string("cannot remove it: ") + (f.err ? std::strerror(f.err) : "still in use"));
            run.failed = true;
        }
    }
}

// ---- the run ----------------------------------------------------------------------

// The inputs a PATH gives: itself, or a folder's packets and bundles in name
// order. False with its line told when it is neither.
bool list_path(const std::string& path, std::vector<input>& out) {
    if (plat_is_folder(path)) {
        std::string root = path;
        while (root.size() > 1 && (root.back() == '/' || root.back() == '\\')) root.pop_back();
        int listed = PLAT_OK;
        // Names only; a link is no file of a listing, whatever it points to.
        const std::vector<plat_dirent> found = plat_find(root + "/*", false, &listed);
        if (listed != PLAT_OK) {
            tell(path, why_text(plat_last_failure().err, "cannot be read"));
            return false;
        }
        for (const plat_dirent& e : found) {
            const bool bundle = bundle_name(e.name);
            if (!bundle && !ends_with_nocase(e.name, ".pkt")) continue;
            input in;
            in.path = root + "/" + e.name;
            in.bundle = bundle;
            in.listed = true;
            out.push_back(std::move(in));
        }
        return true;
    }
    const std::int64_t length = plat_path_length(path);
    if (length < 0) {
        tell(path, length == -1 && plat_path_kind(path) == PLAT_MISSING ? std::strerror(ENOENT)
                                                                        : "not a regular file or folder");
        return false;
    }
    input in;
    in.path = path;
    in.bundle = bundle_name(path);
    out.push_back(std::move(in));
    return true;
}

int pkt2vel_run(int argc, char** argv) {
    static const cli_program program = {
        "pkt2vel", "usage: pkt2vel [-a AREAS] [-k] PATH...",
        "Tosses FidoNet mail as it arrives, packets (*.pkt) and bundles of them, into\n"
        "one VEL message base per area, each message stored as fido2vel stores the\n"
        "*.MSG file a tosser writes from it; a message a base already holds is\n"
        "counted as a duplicate.\n"
        "  PATH      a packet, a bundle (a zip archive such as 0000FFFE.MO0), or a\n"
        "            folder: its *.pkt files and bundles, in name order\n"
        "  -a AREAS  a file of lines TAG BASE: the base of each area ('#' begins a\n"
        "            comment; NETMAIL and BAD name those bases); an area it does\n"
        "            not list goes to BAD. Without it an area's base is named after\n"
        "            its tag, in the current folder\n"
        "  -k        keep every packet and bundle where it is\n"
        "  --        end of the options\n"
        "  -h, --help, --version  this help, or the version of vel\n"
        "Netmail goes to the base NETMAIL. A packet is checked whole before any of it\n"
        "is stored; a bad one is renamed NAME.bad. A packet or bundle whose messages\n"
        "are all stored is removed, once the bases are durable.\n"
        "Exit status: 0 when every packet was tossed, 1 when one was bad or a store\n"
        "failed, 2 for a command line that cannot be run. See pkt2vel(1).\n",
    };
    static const cli_option options[] = {{'a', "areas", true}, {'k', "keep", false}};
    std::vector<cli_arg> args;
    if (const int rc = cli_parse(argc, argv, program, options, args); rc != CLI_GO) return rc;
    run_state run;
    routing rt;
    std::string areas_path;
    std::vector<std::string> paths;
    for (const cli_arg& a : args) {
        if (!a.option)
            paths.push_back(a.value);
        else if (a.option->letter == 'k')
            run.keep = true;
        else {
            areas_path = a.value;
            rt.have_areas = true;
        }
    }
    if (paths.empty()) return cli_usage_error(program, "missing packet, bundle or folder");
    run.terminal = plat_stdout_is_terminal();
    run.last_progress_ms = plat_clock_ms();

    if (rt.have_areas) {
        std::vector<std::uint8_t> text;
        int err = 0;
        const read_result got = read_whole(areas_path, false, std::size_t{16} << 20, text, &err);
        if (got != READ_OK) {
            tell(areas_path, got == READ_MISSING ? std::strerror(ENOENT)
                             : got == READ_TOO_LARGE ? "larger than 16 MiB"
                                                     : why_text(err, "not a regular file"));
            return 1;
        }
        std::string why;
        if (!pkt_parse_areas(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()),
                             rt.areas_file, why)) {
            tell(areas_path, why);
            return 1;
        }
    }

    // The run moves between its areas' bases: each keeps what its duplicate
    // test learnt of the stored messages from visit to visit.
    vel_keep_keys(true);
    struct forget_keys {
        ~forget_keys() { vel_keep_keys(false); }
    } forget;

    // Every PATH is listed before anything is read or stored.
    std::vector<input> inputs;
    for (const std::string& p : paths)
        if (!list_path(p, inputs)) run.failed = true;

    reading rd;
    rd.rt = &rt;
    rd.inputs = std::move(inputs);
    // The next round is read and checked while this one is stored.
    const plat_stop_guard<round_ahead, round_ahead_stop> ahead(rd.inputs.empty() ? nullptr : round_ahead_start(rd));
    round_state own;
    for (std::uint64_t n = 0; !rd.inputs.empty(); ++n) {
        round_state* round = &own;
        if (ahead) {
            round = ahead->handover->take(n);
            // The reader ran out of memory.
            if (!round) throw std::bad_alloc();
        } else {
            read_round(rd, own);
        }
        for (const told& t : round->lines) {
            end_progress(run);
            tell_line(t.text);
            run.bad += t.bad;
            run.failed |= t.fails;
        }
        // The round's names are the run's.
        std::vector<std::size_t> base_of, area_of;
        for (const std::string& b : round->bases) base_of.push_back(index_of(run.bases, b));
        for (const std::string& a : round->areas) area_of.push_back(area_index(run, a));
        for (placed& m : round->messages) {
            m.where.base = base_of[m.where.base];
            m.where.area = area_of[m.where.area];
        }
        if (!store_round(run, *round)) return 1;
        round->packets.clear();  // their files closed before any is removed
        // The bases this round wrote.
        std::vector<std::size_t> written;
        for (const placed& m : round->messages)
            if (std::find(written.begin(), written.end(), m.where.base) == written.end())
                written.push_back(m.where.base);
        finish_inputs(run, round->inputs, written);
        if (round->last) break;
    }

    end_progress(run);
    std::size_t areas = 0;
    for (const unsigned long long n : run.stored_in) areas += n > 0;
    store_printf("%llu messages tossed from %llu packets (%zu areas), %llu duplicates, %llu bad packets\n", run.stored,
                 run.packets, areas, run.duplicates, run.bad);
    std::vector<std::size_t> by_name;
    for (std::size_t a = 0; a < run.areas.size(); ++a)
        if (run.stored_in[a] > 0) by_name.push_back(a);
    std::sort(by_name.begin(), by_name.end(), [&](std::size_t x, std::size_t y) { return run.areas[x] < run.areas[y]; });
    for (const std::size_t a : by_name) store_printf("  %s: %llu\n", run.areas[a].c_str(), run.stored_in[a]);
    return run.failed || run.bad > 0 ? 1 : 0;
}

}  // namespace

// The last batch is written (or its failure told) before the program ends.
int pkt2vel_main(int argc, char** argv) { return store_main("pkt2vel", pkt2vel_run, argc, argv); }
