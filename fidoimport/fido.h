// fido2vel: FidoNet stored messages (*.MSG) into a VEL base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <span>
#include <string>
#include <vector>

#include "common/convhelp.h"
#include "msgbase/msgbase.h"

struct plat_stream;

constexpr std::size_t FIDO_HDR_LEN = 190;
// Highest message-file number the driver tries.
constexpr std::uint32_t FIDO_MAX_NUMBER = 65535;

// ---- date_time text ------------------------------------------------------------

// Seconds since 1970 UTC of a FidoNet date_time field (NUL-terminated, at most
// 20 bytes are looked at), taken as local time of the TZ zone.
std::uint32_t fido_date_to_time(const char* date_time);

// ---- body conversion -----------------------------------------------------------

using fido_bytes = uninit_bytes;

struct fido_body_out {
    fido_bytes text;  // CR LF lines, long lines broken
    fido_bytes tail;  // from the tear or origin line on
    bool origin_seen = false;
    bool cut = false;  // header fields left out because the record was full
};

// One pass over the body: text and tail into `out`, control and SEEN-BY lines as
// header fields of `msg`, addresses corrected from INTL, FMPT, TOPT and the
// origin line. A field that would leave the header record less than `reserve`
// bytes of room is left out and sets out.cut; the fields after it that fit are
// still added. 0, or the first non-zero result of vel_add_hfield (the message
// then holds the fields added before it).
int convert_fido_body(std::span<const std::uint8_t> body, vel_message& msg,
                      vel_netaddr& sender, vel_netaddr& recipient, fido_body_out& out,
                      std::uint32_t reserve = 0);

// ---- one message file ----------------------------------------------------------

// The FIDO_HDR_LEN-byte header of a message file into `msg` (a message just
// made by vel_init_message): the private bit, the written time, the sender,
// recipient and subject fields with their index keys; the two parties'
// addresses into `sender` and `recipient`. False when a field could not be
// added (no memory); the message then holds the fields added before it.
bool fido_map_header(const std::uint8_t* hdr, vel_message& msg, vel_netaddr& sender, vel_netaddr& recipient);

enum fido_import_result {
    FIDO_STORED = 0,
    FIDO_DUPLICATE = 1,
    FIDO_SHORT = 2,  // shorter than its header: reported and skipped
    FIDO_FATAL = 3,  // its line is printed; the program ends with exit code 1
};

// Imports the message file whose bytes are `raw` into the open base.
// `upper_path` is the file's path as the driver printed it.
// REQUIRES: store_open_base succeeded.
fido_import_result fido_message_import_bytes(std::span<const std::uint8_t> raw, const std::string& upper_path,
                                             vel_status& status);

// ---- the program ---------------------------------------------------------------

int fido2vel_main(int argc, char** argv);
