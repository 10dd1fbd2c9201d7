// pkt2vel: FidoNet mail as it arrives, packets (*.pkt) and bundles of them,
// tossed straight into VEL bases, each packed message stored as fido2vel
// stores the *.MSG file a tosser writes from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/convhelp.h"
#include "fido/fido.h"
#include "msgbase/msgbase.h"

// ---- packets ---------------------------------------------------------------------
//
// A packet is a 58-byte header, then packed messages one after another, each
// a 34-byte fixed part (its type word 2, the two nodes and nets, attribute,
// cost, a 20-byte date text) and four NUL-ended texts: recipient name (36
// bytes at most with its NUL), sender name (36), subject (72) and the text.
// A word of 0 where the next type would stand ends the packet.

constexpr std::size_t PKT_HEADER_LEN = 58;
constexpr std::size_t PKT_FIXED_LEN = 34;
// The largest packet read, alone or out of a bundle: far beyond any real
// one, small enough to hold in memory.
constexpr std::size_t PKT_MAX = std::size_t{256} << 20;

enum pkt_type { PKT_TYPE_2, PKT_TYPE_2PLUS, PKT_TYPE_22 };

struct pkt_header {
    pkt_type type = PKT_TYPE_2;
    // The systems the packet goes between; zone and point 0 where the type
    // does not carry them (or carries 0, "not given").
    vel_netaddr orig, dest;
};

// A packed message, its texts pointing into the packet's bytes.
struct pkt_message {
    std::size_t offset = 0;  // of its type word in the packet
    std::uint16_t orig_node = 0, dest_node = 0, orig_net = 0, dest_net = 0, attr = 0, cost = 0;
    const std::uint8_t* date = nullptr;  // the 20-byte date field
    std::string_view to, from, subject;  // without their NULs
    std::span<const std::uint8_t> text;  // with its NUL
};

// ---- a packet's bytes, and the check over them ---------------------------------

// A packet whole in memory (a bundle's), or a file read through a window of
// PKT_WINDOW bytes that moves along it: a packet that fits is read with one
// call, a larger one in pieces, and a packed message larger than the window
// widens it (a message is stored whole).
constexpr std::size_t PKT_WINDOW = std::size_t{512} << 10;
class pkt_bytes {
public:
    void from_memory(std::span<const std::uint8_t> bytes);
    // REQUIRES: fd stays open while the bytes are read (they do not own it).
    void from_file(int fd, std::uint64_t size);
    std::uint64_t size() const { return size_; }
    // Bytes [at, at + n) in memory, good until the next call; nullptr when
    // the file could not be read (err() its error number) or ends before them
    // now (err() 0). REQUIRES: at + n <= size(). Throws std::bad_alloc.
    const std::uint8_t* get(std::uint64_t at, std::size_t n);
    // The bytes from `at` on that are in memory, *n of them (at least one),
    // good until the next call; nullptr as get gives it. REQUIRES: at <
    // size(). Throws std::bad_alloc.
    const std::uint8_t* peek(std::uint64_t at, std::size_t* n);
    // Where the first NUL of [at, at + limit) is (limit 0: up to the end);
    // false when there is none there, or when a read failed (failed()).
    // Throws std::bad_alloc.
    bool find_nul(std::uint64_t at, std::uint64_t limit, std::uint64_t* nul);
    // Bytes [at, at + n) where they are in memory now, without a read;
    // nullptr when they are not all there.
    const std::uint8_t* in_window(std::uint64_t at, std::size_t n) const;
    bool failed() const { return failed_; }
    int err() const { return err_; }
    // The window's memory, kept for the next packet.
    void release();

private:
    std::span<const std::uint8_t> memory_;
    bool in_memory_ = true;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    uninit_bytes window_;
    std::uint64_t window_at_ = 0;
    bool failed_ = false;
    int err_ = 0;
};

// Where a packed message lies in its packet: `offset` is its type word,
// `text` its text, `end` past the text's NUL.
struct pkt_place {
    std::uint64_t offset = 0, text = 0, end = 0;
};

enum pkt_step {
    PKT_MESSAGE,     // the next message, checked whole
    PKT_END,         // what follows the last whole message is a taken ending
    PKT_DAMAGED,     // `why` says what is wrong
    PKT_UNREADABLE,  // a read failed (pkt_bytes::failed)
};
// The packet header: the type word checked, the three layouts told apart.
// PKT_MESSAGE (the messages begin at PKT_HEADER_LEN), PKT_DAMAGED or
// PKT_UNREADABLE. Throws std::bad_alloc.
pkt_step pkt_read_header(pkt_bytes& b, pkt_header& header, std::string& why);
// The packed message at `pos` (PKT_HEADER_LEN, or a message's end), number
// `msg_no` (from 1) in its packet: its fixed part and four texts checked,
// its place in `out`. Throws std::bad_alloc.
pkt_step pkt_next(pkt_bytes& b, std::uint64_t pos, std::size_t msg_no, pkt_place& out, std::string& why);
// The fields and texts of a packed message checked by pkt_next, from its
// bytes (its type word to its text's NUL), views into them; false when they
// are not a whole packed message (they changed since).
bool pkt_message_of(std::span<const std::uint8_t> bytes, pkt_message& out);

// The whole packet, checked before any of it is used: the header, then
// every message's fixed part and four texts. What follows the last whole
// message may be the end word, more NULs, or nothing (a writer that leaves
// the end word out); anything else is damage. True with the header and
// every message in `messages` (views into `packet`, which must outlive
// them); false with what is wrong in `why`, a phrase ("cut short in message
// 3, in its text").
bool pkt_check(std::span<const std::uint8_t> packet, pkt_header& header, std::vector<pkt_message>& messages,
               std::string& why);

// The stored-message header a tosser writes for the message (the 190 bytes
// of a *.MSG file, FIDO_HDR_LEN): names, subject, date, nodes and nets of the
// packed message, attribute and cost; the zone of each side from the packet
// header, and its point where the message's net and node are the packet's
// own side (a point's packet gives its point; a message it carries from
// elsewhere keeps point 0). The INTL, FMPT and TOPT lines of the text
// correct them further when the message is stored.
void pkt_stored_header(const pkt_header& header, const pkt_message& m, std::uint8_t* out);

// Echomail: the text begins with "AREA:" (never after a 0x01); its tag is
// the rest of that line, blanks around it dropped. `body` is then the text
// after the line's CR (an LF right after it too), else the whole text.
// False for netmail.
bool pkt_area(std::span<const std::uint8_t> text, std::string_view& tag, std::span<const std::uint8_t>& body);

// Whether an area tag may name a base file in the current folder: 1 to 100
// letters, digits and the punctuation ! # $ % & ' ( ) + , - . ; = @ [ ] ^ _
// ` { } ~, not beginning with '.' or '-', and not NETMAIL or BAD (any case),
// the names of the tosser's own two bases.
bool pkt_safe_tag(std::string_view tag);

// ---- the areas file --------------------------------------------------------------

// Lines "TAG BASE": blanks (spaces, tabs) between, '#' begins a comment, empty
// lines are passed over. Tags compare without regard to case.
struct pkt_area_entry {
    std::string tag;   // upper-cased
    std::string base;  // as written
};
// The lines of `text` into `out`; false with "line N: what is wrong" in `why`
// for a line of one word or of more than two, or a tag given twice.
bool pkt_parse_areas(std::string_view text, std::vector<pkt_area_entry>& out, std::string& why);

// ---- converting ahead -------------------------------------------------------------

// A message to toss, found by the check: where its bytes are (its type word
// to its text's NUL), in an open packet file or in memory (a bundle's
// packet), the header of its packet, whether its area field is kept (BAD).
struct pkt_job {
    int fd = -1;                          // -1: the bytes are at `memory`
    const std::uint8_t* memory = nullptr;
    std::uint64_t offset = 0;
    std::size_t len = 0;
    const pkt_header* header = nullptr;
    bool keep_tag = false;
};
// A message made ready to store from its job: read again (from a file),
// its stored-message header, body and area field, and (ahead) converted.
struct pkt_ready {
    enum state_t {
        READY,
        UNREADABLE,  // the read failed (`err`), or the file is shorter now
        CHANGED,     // its bytes are no longer the packed message checked
    } state = READY;
    int err = 0;
    std::uint8_t hdr[FIDO_HDR_LEN] = {};
    std::span<const std::uint8_t> body;
    std::string area_field;
    bool made_ok = false;  // converted ahead
    fido_toss_ahead made;
    // Converted ahead: the owner of the memory its texts are in, which stays
    // as it is while held (the batch keeps it until it is written).
    std::shared_ptr<const void> texts;
};
// The room a job's conversion needs.
inline std::size_t pkt_convert_room(const pkt_job& j) { return fido_toss_room(j.len); }
// Makes `r` ready from `j`, its message's bytes at `bytes` (read again from
// its file, or in memory), converted into `out` (pkt_convert_room bytes)
// where it is not nullptr, else made_ok is false. Touches nothing but `r`
// and `out`; `r` points into both and `bytes`.
void pkt_make_ready(const pkt_job& j, const std::uint8_t* bytes, std::uint8_t* out, pkt_ready& r);
// The jobs made ready in chunks, the messages of a file that lie close
// together read again with one call: converted ahead on a worker thread, a
// bounded number in flight, where a thread may and can be had; else (or
// from where the worker ran out of memory) each chunk as it is asked for,
// on the caller's thread, unconverted. `jobs` stays as it is until
// pkt_convert_stop. Throws std::bad_alloc.
struct pkt_converter;
pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs);
// Job k's message (k counting up from 0, one after the other), good until
// the call for the next chunk's first. Throws std::bad_alloc.
pkt_ready* pkt_convert_next(pkt_converter* c, std::size_t k);
// Stops the workers wherever they are; nullptr is ignored.
void pkt_convert_stop(pkt_converter* c);

// The longest area field kept of a message put in BAD ("AREA:" and its tag):
// a tag no real area has is cut there.
constexpr std::size_t PKT_AREA_FIELD_MAX = 1024;

// ---- the program ------------------------------------------------------------------

int pkt2vel_main(int argc, char** argv);
