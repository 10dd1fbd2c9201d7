// pkt2vel: FidoNet mail as it arrives, packets (*.pkt) and bundles of them,
// tossed straight into VEL bases, each packed message stored as fido2vel
// stores the *.MSG file a tosser writes from it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

// A message to toss: its stored-message header, its body, the length of the
// area field it keeps (0: none).
struct pkt_job {
    const std::uint8_t* hdr = nullptr;
    std::span<const std::uint8_t> body;
    std::size_t area_len = 0;
};
// The jobs converted ahead on worker threads, a bounded number in flight,
// taken in their order by the caller. nullptr when no thread may or can be
// had: the caller converts each itself. `jobs` stays as it is until
// pkt_convert_stop.
struct pkt_converter;
pkt_converter* pkt_convert_start(std::span<const pkt_job> jobs);
// Job k's conversion (k counting up from 0, one after the other), good until
// the next call; nullptr when the worker ran out of memory for it.
const fido_toss_ahead* pkt_convert_next(pkt_converter* c, std::size_t k);
// Stops the workers wherever they are; nullptr is ignored.
void pkt_convert_stop(pkt_converter* c);

// The longest area field kept of a message put in BAD ("AREA:" and its tag):
// a tag no real area has is cut there.
constexpr std::size_t PKT_AREA_FIELD_MAX = 1024;

// ---- the program ------------------------------------------------------------------

int pkt2vel_main(int argc, char** argv);
