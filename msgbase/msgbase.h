// The VEL message base: file formats, records and the operations on one open base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

struct plat_stream;

// ---- the format ------------------------------------------------------------
//
// A base is six files sharing one path and differing by extension. Integers
// are little-endian; texts are plain bytes with no terminator. Header and data
// files are divided into 256-byte blocks; a length needs length / 256 blocks,
// rounded up. vel_check_base enforces every rule below that a file can break.
//
//  file  content                                  entry / record
//  .VHD  base header, status, header records      see below
//  .VDT  message data in data blocks              fields back to back
//  .VID  one index record per message             20 bytes at 20 * position
//  .VDA  data-allocation table                    u16 reference count per data block, 0 free
//  .VHA  header-allocation table                  u8 per header block: 0 free, 1 in use
//  .VCH  CRC history                              u32 text checksum, oldest first
//
// .VHD
//   0  8   vel_basehdr   0 id "VEL" 0x1A | 4 u16 version >= 0x0110 | 6 u16 length = 32
//   8  24  vel_status    0 u32 last_msg (highest number given) | 4 u32 total_msgs
//                        (index records that count) | 8 u32 header_offset = 32 |
//                        12 u32 max_crcs <= 16383 | 16 u32 spare_limit |
//                        20 u16 spare_word | 22 u16 reserved
//   32 header block k at header_offset + 256 * k; a record starts on a block
//      boundary and takes blocks(length) blocks:
//        vel_msghdr (70)   0 id "VHD" 0x1A | 4 u16 reserved1 | 6 u16 version >= 0x0110 |
//                          8 u16 length = 70 + 10 * total_dfields + sum(4 + field length) |
//                          10 u16 attr | 12 u32 xattr | 16 u32 reserved2 |
//                          20 vel_when written | 26 vel_when imported |
//                          32 u32 number | 36 28 bytes reserved3 |
//                          64 u32 data_offset (multiple of 256) | 68 u16 total_dfields
//        vel_when (6)      0 u32 time (seconds since 1970 UTC) | 4 u16 zone
//        total_dfields x vel_dfield (10): 0 u16 type | 2 u32 offset from data_offset
//                          (the sum of the lengths before it) | 6 u32 length (lead word included)
//        header fields up to `length`: vel_hfield (4) 0 u16 type | 2 u16 length,
//                          then exactly `length` data bytes
//        zero bytes to the end of the record's last block
// .VDT  data field k of a message at data_offset + offset: u16 lead word 0, then
//       length - 2 bytes of text; the message takes blocks(sum of lengths)
//       blocks from data_offset.
// .VID  vel_index: 0 u16 to_key | 2 u16 from_key | 4 u16 subj_crc | 6 u16 attr (= msghdr
//       attr) | 8 u32 offset (absolute, of the header record) | 12 u32 number (= msghdr
//       number) | 16 u32 time (= imported time). Numbers ascend strictly with position
//       and never exceed last_msg. Only the first total_msgs records count: an
//       interrupted store may leave one more, which the next store overwrites.
// .VDA  entry i (byte 2 * i) counts the references to data block i; the table
//       grows only at its end and covers every block of the data file. A block
//       of a stored message has a count of at least the number of messages
//       using it.
// .VHA  entry i (byte i) for header block i; it covers every header block of the
//       header file. A block of a stored record is 1 and belongs to one record.
// .VCH  at most max_crcs whole entries (none when max_crcs is 0).
// Blocks allocated but used by no counted record (what a store that did not
// finish, or a duplicate found after its data was written, leaves behind) are
// lost space, not an error.
//
// Lock order: the CRC history (exclusive open) and the data-allocation file
// (exclusive open) are each taken and released on their own; the base-header
// lock (bytes 0-31 of .VHD) is taken before the header-allocation file
// (exclusive open), never after it. Releasing a message holds the
// data-allocation file, then takes the base-header lock, then the
// header-allocation file: nobody waits for the data-allocation file while
// holding either of the others. A store writes the data, then the header
// record, the index record and the status record last, so a reader that takes
// the status first sees only complete messages. A message's fixed header
// (70 bytes at its index offset) may be locked by readers on their own.

// ---- constants -------------------------------------------------------------

constexpr std::uint32_t VEL_BLOCK = 256;
constexpr std::uint16_t VEL_VERSION = 0x0110;
constexpr std::uint32_t VEL_ALLOC_FAIL = 0xFFFFFFFFu;

constexpr std::size_t VEL_BASEHDR_SIZE = 8;
constexpr std::size_t VEL_STATUS_SIZE = 24;
constexpr std::size_t VEL_MSGHDR_SIZE = 70;
constexpr std::size_t VEL_DFIELD_SIZE = 10;
constexpr std::size_t VEL_HFIELD_SIZE = 4;
constexpr std::size_t VEL_INDEX_SIZE = 20;
constexpr std::size_t VEL_NETADDR_SIZE = 8;
constexpr std::uint32_t VEL_HEADER_OFFSET = 32;  // base header plus status record

// The base-header lock covers the base header and the status record.
constexpr std::uint32_t VEL_BASEHDR_LOCK_OFF = 0;
constexpr std::uint32_t VEL_BASEHDR_LOCK_LEN = 32;

// The largest header record vel_msghdr.length can describe.
constexpr std::uint32_t VEL_MAX_HDR_LENGTH = 0xFFFF;
// Blocks a table may cover: block VEL_MAX_BLOCKS would start at an offset
// that 32 bits cannot hold, in the data file and the header file alike. A
// table of that many entries is full (allocation fails); a longer one is
// damaged.
constexpr std::uint64_t VEL_MAX_BLOCKS = (std::uint64_t{1} << 32) / VEL_BLOCK;
// The CRC history is read whole into a buffer of max_crcs x 4 bytes that once
// had to fit in 65535 bytes; a larger capacity marks a damaged status record.
constexpr std::uint32_t VEL_MAX_CRCS_LIMIT = 16383;

// What every importer passes: each wait is at most 10 seconds, and a new base
// is created with a CRC history of 2000 entries (mail2vel: 0), a second limit
// of 2000 and a spare word of 0.
constexpr unsigned VEL_TIMEOUT = 10;
constexpr std::uint32_t VEL_CREATE_MAX_CRCS = 2000;
constexpr std::uint32_t VEL_CREATE_SPARE_LIMIT = 2000;
constexpr std::uint16_t VEL_CREATE_SPARE_WORD = 0;

// Header field types.
enum : std::uint16_t {
    HF_SENDER = 0,
    HF_SENDER_CODE = 1,
    HF_SENDER_NETTYPE = 2,
    HF_SENDER_NETADDR = 3,
    HF_SENDER_USER = 4,
    HF_REPLYTO = 32,
    HF_REPLYTO_CODE = 33,
    HF_REPLYTO_NETTYPE = 34,
    HF_REPLYTO_NETADDR = 35,
    HF_REPLYTO_USER = 36,
    HF_RECIPIENT = 48,
    HF_RECIPIENT_CODE = 49,
    HF_RECIPIENT_NETTYPE = 50,
    HF_RECIPIENT_NETADDR = 51,
    HF_RECIPIENT_USER = 52,
    HF_SUBJECT = 96,
    HF_FIDO_KLUDGE = 160,
    HF_FIDO_SEENBY = 162,
    HF_FIDO_PATH = 163,
    HF_FIDO_MSGID = 164,
    HF_FIDO_REPLY = 165,
    HF_FIDO_PID = 166,
    HF_FIDO_FLAGS = 167,
    HF_RFC822_HEADER = 176,
    HF_RFC822_MSGID = 177,
    HF_RFC822_REPLYID = 178,
};
// What readers make of each header field type: its name ("sender",
// "rfc822-header", ...) and the slot of vel_message it fills (the last field
// of a type wins). One row per type above; a type not in it is kept and shown
// by its number.
enum vel_hslot : std::uint8_t {
    VEL_SLOT_NONE,
    VEL_SLOT_FROM, VEL_SLOT_FROM_CODE, VEL_SLOT_FROM_NETTYPE, VEL_SLOT_FROM_NETADDR, VEL_SLOT_FROM_USER,
    VEL_SLOT_REPLYTO, VEL_SLOT_REPLYTO_CODE, VEL_SLOT_REPLYTO_NETTYPE, VEL_SLOT_REPLYTO_NETADDR, VEL_SLOT_REPLYTO_USER,
    VEL_SLOT_TO, VEL_SLOT_TO_CODE, VEL_SLOT_TO_NETTYPE, VEL_SLOT_TO_NETADDR, VEL_SLOT_TO_USER,
    VEL_SLOT_SUBJ,
};
struct vel_hfield_kind {
    std::uint16_t type;
    const char* name;
    vel_hslot slot;
};
inline constexpr vel_hfield_kind VEL_HFIELD_KINDS[] = {
    {HF_SENDER, "sender", VEL_SLOT_FROM},
    {HF_SENDER_CODE, "sender-code", VEL_SLOT_FROM_CODE},
    {HF_SENDER_NETTYPE, "sender-nettype", VEL_SLOT_FROM_NETTYPE},
    {HF_SENDER_NETADDR, "sender-netaddr", VEL_SLOT_FROM_NETADDR},
    {HF_SENDER_USER, "sender-user", VEL_SLOT_FROM_USER},
    {HF_REPLYTO, "replyto", VEL_SLOT_REPLYTO},
    {HF_REPLYTO_CODE, "replyto-code", VEL_SLOT_REPLYTO_CODE},
    {HF_REPLYTO_NETTYPE, "replyto-nettype", VEL_SLOT_REPLYTO_NETTYPE},
    {HF_REPLYTO_NETADDR, "replyto-netaddr", VEL_SLOT_REPLYTO_NETADDR},
    {HF_REPLYTO_USER, "replyto-user", VEL_SLOT_REPLYTO_USER},
    {HF_RECIPIENT, "recipient", VEL_SLOT_TO},
    {HF_RECIPIENT_CODE, "recipient-code", VEL_SLOT_TO_CODE},
    {HF_RECIPIENT_NETTYPE, "recipient-nettype", VEL_SLOT_TO_NETTYPE},
    {HF_RECIPIENT_NETADDR, "recipient-netaddr", VEL_SLOT_TO_NETADDR},
    {HF_RECIPIENT_USER, "recipient-user", VEL_SLOT_TO_USER},
    {HF_SUBJECT, "subject", VEL_SLOT_SUBJ},
    {HF_FIDO_KLUDGE, "fido-kludge", VEL_SLOT_NONE},
    {HF_FIDO_SEENBY, "fido-seenby", VEL_SLOT_NONE},
    {HF_FIDO_PATH, "fido-path", VEL_SLOT_NONE},
    {HF_FIDO_MSGID, "fido-msgid", VEL_SLOT_NONE},
    {HF_FIDO_REPLY, "fido-reply", VEL_SLOT_NONE},
    {HF_FIDO_PID, "fido-pid", VEL_SLOT_NONE},
    {HF_FIDO_FLAGS, "fido-flags", VEL_SLOT_NONE},
    {HF_RFC822_HEADER, "rfc822-header", VEL_SLOT_NONE},
    {HF_RFC822_MSGID, "rfc822-msgid", VEL_SLOT_NONE},
    {HF_RFC822_REPLYID, "rfc822-replyid", VEL_SLOT_NONE},
};
// The row of `type`, or nullptr.
const vel_hfield_kind* vel_hfield_kind_of(std::uint16_t type);
// Its name, or nullptr for a type not in the table.
const char* vel_hfield_name(std::uint16_t type);

// Data field types.
enum : std::uint16_t {
    DF_TEXT = 0,
    DF_TAIL = 2,
};

// Network types.
enum : std::uint16_t {
    NET_NONE = 0,
    NET_FIDO = 2,
    NET_P = 3,
    NET_Q = 4,
    NET_INTERNET = 5,
};

// Attribute bits of vel_msghdr.attr and vel_index.attr, and of xattr.
enum : std::uint16_t {
    MSG_PRIVATE = 0x0001,
    MSG_READ = 0x0002,
    MSG_ATTR_0004 = 0x0004,
    MSG_ATTR_0020 = 0x0020,
};
constexpr std::uint32_t MSG_XATTR_0002 = 0x00000002u;

// Zone codes of vel_when.zone.
enum : std::uint16_t {
    ZONE_UTC = 0x0000,
    ZONE_US_STD = 0x4000,  // plus minutes west
    ZONE_US_DST = 0xC000,  // plus minutes west
    ZONE_EST = 0x412C,
    ZONE_CST = 0x4168,
    ZONE_MST = 0x41A4,
    ZONE_PST = 0x41E0,
    ZONE_EDT = 0xC12C,
    ZONE_CDT = 0xC168,
    ZONE_MDT = 0xC1A4,
    ZONE_PDT = 0xC1E0,
};

// ---- records ---------------------------------------------------------------

struct vel_basehdr {
    std::uint8_t id[4] = {};
    std::uint16_t version = 0;
    std::uint16_t length = 0;
};

struct vel_status {
    std::uint32_t last_msg = 0;
    std::uint32_t total_msgs = 0;
    std::uint32_t header_offset = 0;
    std::uint32_t max_crcs = 0;
    std::uint32_t spare_limit = 0;
    std::uint16_t spare_word = 0;
    std::uint16_t reserved = 0;
};

struct vel_when {
    std::uint32_t time = 0;
    std::uint16_t zone = 0;
};

struct vel_msghdr {
    std::uint8_t id[4] = {};
    std::uint16_t reserved1 = 0;
    std::uint16_t version = 0;
    std::uint16_t length = 0;
    std::uint16_t attr = 0;
    std::uint32_t xattr = 0;
    std::uint32_t reserved2 = 0;
    vel_when written;
    vel_when imported;
    std::uint32_t number = 0;
    std::uint8_t reserved3[28] = {};
    std::uint32_t data_offset = 0;
    std::uint16_t total_dfields = 0;
};

struct vel_dfield {
    std::uint16_t type = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
};

struct vel_hfield {
    std::uint16_t type = 0;
    std::uint16_t length = 0;
};

struct vel_index {
    std::uint16_t to_key = 0;
    std::uint16_t from_key = 0;
    std::uint16_t subj_crc = 0;
    std::uint16_t attr = 0;
    std::uint32_t offset = 0;
    std::uint32_t number = 0;
    std::uint32_t time = 0;
};

struct vel_netaddr {
    std::uint16_t zone = 0;
    std::uint16_t net = 0;
    std::uint16_t node = 0;
    std::uint16_t point = 0;
};

inline constexpr std::uint8_t VEL_BASE_ID[4] = {'V', 'E', 'L', 0x1A};
inline constexpr std::uint8_t VEL_MSG_ID[4] = {'V', 'H', 'D', 0x1A};

// ---- little-endian coding --------------------------------------------------

inline void vel_put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void vel_put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}
inline std::uint16_t vel_get16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t vel_get32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Each encoder writes exactly the record's size; each decoder reads it.
void vel_encode_basehdr(const vel_basehdr& r, std::uint8_t* out);
void vel_decode_basehdr(const std::uint8_t* in, vel_basehdr& r);
void vel_encode_status(const vel_status& r, std::uint8_t* out);
void vel_decode_status(const std::uint8_t* in, vel_status& r);
void vel_encode_when(const vel_when& r, std::uint8_t* out);
void vel_decode_when(const std::uint8_t* in, vel_when& r);
void vel_encode_msghdr(const vel_msghdr& r, std::uint8_t* out);
void vel_decode_msghdr(const std::uint8_t* in, vel_msghdr& r);
void vel_encode_dfield(const vel_dfield& r, std::uint8_t* out);
void vel_decode_dfield(const std::uint8_t* in, vel_dfield& r);
void vel_encode_hfield(const vel_hfield& r, std::uint8_t* out);
void vel_decode_hfield(const std::uint8_t* in, vel_hfield& r);
void vel_encode_index(const vel_index& r, std::uint8_t* out);
void vel_decode_index(const std::uint8_t* in, vel_index& r);
void vel_encode_netaddr(const vel_netaddr& r, std::uint8_t* out);
void vel_decode_netaddr(const std::uint8_t* in, vel_netaddr& r);

// Blocks of 256 bytes that `length` bytes need.
std::uint32_t vel_hdr_blocks(std::uint32_t length);
std::uint32_t vel_data_blocks(std::uint32_t length);

// ---- the open base -----------------------------------------------------------

struct vel_base_state {
    std::string path;  // without extension; the importers store it upper-cased
    plat_stream* hdr_fp = nullptr;
    plat_stream* data_fp = nullptr;
    plat_stream* index_fp = nullptr;
    plat_stream* dalloc_fp = nullptr;
    plat_stream* halloc_fp = nullptr;
};

// The one open base of the program.
extern vel_base_state vel_base;

// Every `timeout` is in whole seconds, measured from the start of the call; a
// refused open or lock is retried (with short sleeps) until it has passed, 0
// makes one attempt.

// Opens the header, data and index files of vel_base.path, shared, creating
// missing ones; checks the base header under the base-header lock when the
// header file holds 8 bytes or more. A header file that holds a base (32
// bytes or more) gets no new data or index file: a missing one is not opened.
// None of the three is opened or created through a symbolic link, nor when
// any of them is something other than a regular file or what it is cannot
// be told (plat_path_kind's PLAT_FAILED: a folder listing failed). A missing
// header file is not created while another file of the base holds bytes
// (vel_may_create).
// 0 opened; 2 header file not opened; -1 base-header lock not obtained; -2 not
// "VEL"+0x1A; -3 version below VEL_VERSION; 1 data file not opened; 3 index
// file not opened. On failure no stream of vel_base is left open, and a
// refusal for a non-regular file has created nothing.
std::int16_t vel_open(unsigned timeout);
// Exclusive opens of the data-allocation and header-allocation files into
// dalloc_fp / halloc_fp. REQUIRES: vel_open. The caller closes dalloc_fp as
// soon as its allocation is done.
// 0 opened; -1 refused for another reason than a sharing conflict (access
// rights included); -2 still held by another process at the time-out; -3 no
// stream (the file is closed again).
std::int16_t vel_open_dataalloc(unsigned timeout);
std::int16_t vel_open_hdralloc(unsigned timeout);
// Cuts the header file to 0 bytes. 0 done; -1 failed; -2 time-out.
std::int16_t vel_trunc_hdrfile(unsigned timeout);
// The base-header lock (bytes 0-31 of the header file). REQUIRES: vel_open.
// 0 locked; -1 not obtained within `timeout`.
std::int16_t vel_lock_basehdr(unsigned timeout);
// 0 released; -1 the region was not locked (callers may ignore it).
std::int16_t vel_unlock_basehdr();
// The 24-byte status record at offset 8. Neither takes a lock: a writer holds
// the base-header lock. 0 all 24 bytes transferred; 1 not (a failed seek
// included).
std::int16_t vel_read_status(vel_status& status);
std::int16_t vel_write_status(const vel_status& status);
// Makes the open base a new empty one (32-byte header file, empty data and
// index files, no allocation or history files), under the base-header lock
// when the header file already holds 32 bytes or more. 0 done; 1 lock not
// obtained. The writes, cuts and deletions are not checked.
std::int16_t vel_create(std::uint32_t max_crcs, std::uint32_t spare_limit,
                        std::uint16_t spare_word, unsigned timeout);

// Whether a new base may be made at `path` (no extension): none of its data
// file, index, tables and history holds a byte. 0 yes; 3 no, *problem (when
// given) names the first such file, with `header_state` the word for the
// header file ("header file empty but AREA.VDT holds 512 bytes"); 4 a file
// could not be measured. Opens nothing.
std::int16_t vel_may_create(const std::string& path, const char* header_state, std::string* problem);

// An empty header file is initialised with vel_create, decided under the
// base-header lock so that two programs starting on a new base at once never
// empty each other's work, and only when no other file of the base holds a
// byte. 0 done (or nothing to do); 1 the lock was not obtained; 3 not done:
// the header file is empty but another file of the base is not; 4 not done:
// a file could not be measured.
std::int16_t vel_create_if_empty(std::uint32_t max_crcs, std::uint32_t spare_limit,
                                 std::uint16_t spare_word, unsigned timeout);

// Whether the status record agrees with the files, before anything is written
// to them: header_offset 32, an index of at least total_msgs records (a longer
// one is what a store stopped after its index write leaves), max_crcs at most
// VEL_MAX_CRCS_LIMIT, a last_msg below 0xFFFFFFFF and not below total_msgs,
// a data-allocation table of even length covering the data file, a
// header-allocation table covering the header file from header_offset, and
// neither table above VEL_MAX_BLOCKS entries. REQUIRES: vel_open and the
// base-header lock (other writers change these files only under it or, for
// the data file, after growing its table). 0 sound; 1 not, with what is wrong in *problem; 2 a file's length
// could not be had.
std::int16_t vel_check_status(const vel_status& status, std::string* problem);

// Start-up of every importer, all under one hold of the base-header lock:
// vel_create when the header file is empty and no other file of the base
// holds a byte, then the status record read into `status` and checked with
// vel_check_status. REQUIRES: vel_open.
// 0 ready; 1 base-header lock not obtained; 2 a new base's header could not be
// written (the header file is left empty again); 3 damaged, *problem says how
// (no file was changed), an empty header file beside a data file, index or
// table with bytes in it included ("header file empty but AREA.VDT holds 512
// bytes"); 4 the status record could not be read or the files not measured.
std::int16_t vel_start(std::uint32_t max_crcs, std::uint32_t spare_limit, std::uint16_t spare_word,
                       unsigned timeout, vel_status& status, std::string* problem);
// Whether vel_start also enters the index keys of the counted messages, in
// the same pass over the index, into the table the duplicate test of
// vel_hold_addcrc uses (a program that checks the history asks for it, when
// the base keeps one). Without it the first hold that checks reads the index
// for the table itself. Off at first.
void vel_start_keys(bool on);
// Whether vel_close keeps the duplicate test's table of keys of the base it
// closes (a few of the bases closed last), and vel_start takes it back when
// the same base is opened again and its pass over the index finds every
// position's keys as the table holds them: a program that moves between
// bases (pkt2vel, a base an area) then reads a stored message's header for
// its text length once a run, not once a visit. Off at first; turning it off
// forgets what is kept.
void vel_keep_keys(bool on);

// Closes the three streams of vel_open (those that are open), after calling
// the hook set with vel_set_close_hook (a writer's last batch).
void vel_close();
void vel_set_close_hook(void (*hook)());

// ---- building and storing a message -----------------------------------------

struct vel_net {
    std::uint16_t type = 0;
    const std::uint8_t* addr = nullptr;
};

struct vel_message {
    vel_index idx;
    vel_msghdr hdr;
    const char* to = nullptr;
    const char* to_user = nullptr;
    const char* from = nullptr;
    const char* from_user = nullptr;
    const char* replyto = nullptr;
    const char* replyto_user = nullptr;
    const char* subj = nullptr;
    std::uint16_t to_code = 0;
    std::uint16_t from_code = 0;
    std::uint16_t replyto_code = 0;
    vel_net to_net;
    vel_net from_net;
    vel_net replyto_net;
    std::uint16_t total_hfields = 0;
    std::vector<vel_hfield> hfield;
    std::vector<std::vector<std::uint8_t>> hfield_dat;  // empty for a length-0 field
    std::vector<vel_dfield> dfield;
    std::uint32_t idx_pos = 0;
};

// A cleared message with id and version set, as every importer starts one.
void vel_init_message(vel_message& msg);

// Appends a header field with a copy of `length` bytes of `data`.
// 0 added; 1 the field list could not grow; 2 the buffer list could not grow;
// 4 no buffer for the data; 5 the header record would pass VEL_MAX_HDR_LENGTH.
// On failure the message is unchanged.
std::int16_t vel_add_hfield(vel_message& msg, std::uint16_t type, std::uint16_t length,
                            const void* data);
// Appends a data field (length with its lead word) at the end of the others.
// 0 added; 1 no memory; 2 the header record would pass VEL_MAX_HDR_LENGTH.
std::int16_t vel_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length);
// A data field as a writer has it: its type and its bytes, to which the
// store adds the lead word.
struct vel_dfield_bytes {
    std::uint16_t type = DF_TEXT;
    const void* bytes = nullptr;
    std::size_t n = 0;
};
// The data length of `fields` laid out back to back, each with its lead word
// (n + 2 bytes each).
std::uint32_t vel_dfields_length(std::span<const vel_dfield_bytes> fields);
// vel_add_dfield for each of `fields` in order, with its length n + 2; 0, or
// the first non-zero result (the fields before it stay added).
std::int16_t vel_add_dfields(vel_message& msg, std::span<const vel_dfield_bytes> fields);
// Length of the message's header record, in 16 bits.
std::uint16_t vel_hdr_length(const vel_message& msg);
// How many bytes the header record can still grow before passing
// VEL_MAX_HDR_LENGTH.
std::uint32_t vel_hdr_room(const vel_message& msg);
std::uint32_t vel_data_length(const vel_message& msg);
// Block count of `length` entries appended at the end of the data-allocation
// (REQUIRES: dalloc_fp open) or header-allocation (REQUIRES: halloc_fp open)
// table, flushed. The byte offset of the first block (data file; header file
// counted from header_offset), or VEL_ALLOC_FAIL when the entries could not
// be written (the table is cut back to its old length) or the blocks would
// pass VEL_MAX_BLOCKS (nothing written).
std::uint32_t vel_fastalloc_data(std::uint32_t length, std::uint16_t refs);
std::uint32_t vel_fastalloc_hdr(std::uint32_t length);
// Searched allocation: the first run of free entries that is long enough, else
// at the end of the table. Same requirements and results as the fast ones.
std::uint32_t vel_alloc_data(std::uint32_t length, std::uint16_t refs);
std::uint32_t vel_alloc_hdr(std::uint32_t length);
// Stores the message's header and index records and counts it in the status,
// under the base-header lock held for the whole call. Writes the header
// record, then the index record, then the status record, each flushed before
// the next, so a failure at any point leaves the status as it was unless the
// message is complete. REQUIRES: vel_open; the message's data already in the
// data file. `status` comes back as stored.
//  0 stored;
//  1 base-header lock not obtained (nothing changed), or the index record not
//    written (header record written, not counted);
//  2 status record not read (nothing changed);
//  3 status record not written (header and index records written, not
//    counted: the next store takes the same number and position);
//  -1, -2, -3 header-allocation file not opened (vel_open_hdralloc), or -1
//    header blocks not allocated;
//  -1 to -6 from vel_write_msghdr (the record is incomplete, not counted).
// After a failure the header blocks taken stay allocated and unreferenced.
std::int16_t vel_addmsghdr(vel_message& msg, vel_status& status, std::uint16_t fast,
                           unsigned timeout);
// vel_write_msghdr, then vel_write_index; the first non-zero result, or 0.
std::int16_t vel_write_msg(const vel_message& msg);
// The header record at idx.offset, padded to whole blocks, as the one encoder
// lays it out, written part by part. 0; -1 seek failed; -2 fixed header (or
// no memory for the record), -3 a data field record (also: fewer records in
// dfield than hdr.total_dfields), -4 a header field record, -5 a header
// field's data, -6 the padding not written.
std::int16_t vel_write_msghdr(const vel_message& msg);
// The index record at 20 x idx_pos. 0 written; 1 not (a failed seek included).
std::int16_t vel_write_index(const vel_message& msg);
void vel_free_msgmem(vel_message& msg);

// ---- duplicate detection ----------------------------------------------------

// Whether `crc` is in the history (.VCH, held open exclusively for the call);
// a new one is appended after the last whole entry (over a partial one),
// dropping the oldest entry when max_crcs are held.
//  0 not there, now recorded (also with max_crcs 0, which touches nothing);
//  1 a duplicate (file unchanged);
//  -1 the file could not be opened (not a sharing conflict);
//  -2 still held by another process at the time-out;
//  -3 no memory; -4 its length unknown;
//  -5 it could not be read or written (nothing was recorded).
std::int16_t vel_addcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout);
// Takes back the newest entry equal to `crc`, for a message whose store failed
// after vel_addcrc accepted it; an entry that the addition pushed out of a
// full history stays out.
//  0 taken back (also with max_crcs 0, which touches nothing); 1 not there;
//  -1, -2, -3, -4, -5 as for vel_addcrc.
std::int16_t vel_delcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout);

// ---- releasing blocks ---------------------------------------------------------

// REQUIRES: dalloc_fp open (vel_open_dataalloc). Takes `refs` from the count of
// each of the blocks(length) data blocks from the one holding byte `offset`; a
// count never goes below 0. 0 done; 1 seeking to an entry failed; 2 an entry
// could not be read (also past the end of the table); 3 seeking back failed;
// 4 an entry could not be written. Entries changed before a failure stay.
std::int16_t vel_free_data(std::uint32_t offset, std::uint32_t length, std::uint16_t refs);
// REQUIRES: dalloc_fp open. Adds `refs` to the same counts (wrapping at 16
// bits). 0 done; 1 an entry could not be read; 2 an entry could not be written.
std::int16_t vel_addref_data(std::uint32_t offset, std::uint32_t length, std::uint16_t refs);
// REQUIRES: halloc_fp open, under the base-header lock. Frees the blocks(length)
// header blocks from the one holding `offset` (counted from header_offset).
// 0 done; 1 an entry could not be written.
std::int16_t vel_free_hdr(std::uint32_t offset, std::uint32_t length);
// REQUIRES: dalloc_fp and halloc_fp open, under the base-header lock. Releases
// the message's data blocks once, as one run from hdr.data_offset over the sum
// of its data field lengths (the fields lie back to back, so a block two
// fields share is counted down once and the last block is never left), then
// its header blocks from idx.offset - status.header_offset. 0, or the first
// non-zero result of vel_free_data or vel_free_hdr (after a data failure the
// header blocks stay allocated). The index record is not touched.
std::int16_t vel_free_msg(const vel_message& msg, const vel_status& status);

// ---- reading -------------------------------------------------------------------

// Opens the base named by vel_base.path for reading only: nothing is created,
// locked or written, so a base on a read-only medium or in use by others can be
// looked at. Results as vel_open: 0 opened; 2 the header file could not be
// opened (also when missing); -2 its first 4 bytes are not "VEL" 0x1A; -3 its
// version is below VEL_VERSION; 1 the data file, 3 the index file could not be
// opened. A header file shorter than 8 bytes is not checked. Close with
// vel_close.
std::int16_t vel_open_read();

// REQUIRES: an open base. With msg.hdr.number 0 reads the record at position
// msg.idx_pos; otherwise searches the index for that number (the index is in
// ascending order). 0 found: msg.idx holds the record, msg.idx_pos its
// position; 1 not found or not read (also a search that stops making progress
// on an index out of order).
std::int16_t vel_find_index(vel_message& msg);
// REQUIRES: an open base. The last 20 bytes of the index file. 0 read; -1 the
// index file is shorter than 20 bytes; -2 a short read.
std::int16_t vel_last_index(vel_index& idx);
// REQUIRES: a base opened with vel_open. Locks the 70-byte fixed header at
// msg.idx.offset against other handles, retrying until `timeout` seconds have
// passed (0: one attempt). 0 locked; -1 not locked.
std::int16_t vel_lock_msghdr(const vel_message& msg, unsigned timeout);
// 0 released; -1 the region was not locked through this base.
std::int16_t vel_unlock_msghdr(const vel_message& msg);
// REQUIRES: an open base; msg.idx.offset set (msg.idx and msg.idx_pos are kept).
// Reads the header record into msg: fixed header, data field records, every
// header field (each buffer is length + 1 bytes, zero-terminated) and the
// slots from `to` to `replyto_net`, which point into those buffers (the last
// field of a type wins; a u16 taken from a field shorter than 2 bytes counts
// the missing bytes as 0). Field memory the message held before is released.
// Takes no lock.
// 0 read; -1 short read of the fixed header; -2 not "VHD" 0x1A; -9 version
// below VEL_VERSION; -3 no memory; -4 short read of a data field record; -8
// `length` ended before all total_dfields records; -5 short read of a header
// field record; -6 short read of a header field's data; -7 no sender,
// recipient or subject field. On -3 to -8 the message holds no field memory
// and empty slots; idx, idx_pos and the bytes of hdr read so far stay.
std::int16_t vel_read_msghdr(vel_message& msg);
// REQUIRES: an open base; msg read by vel_read_msghdr. The text of data field
// k (the bytes after its lead word) into `text`. 0 read; 1 no field k; 2 the
// field is shorter than its lead word; 3 it lies past the end of the data file
// or could not be read; 4 read, but its lead word is not 0; -3 no memory.
std::int16_t vel_read_dfield(const vel_message& msg, std::uint16_t k, std::vector<std::uint8_t>& text);
// What a result of vel_read_msghdr or vel_read_dfield other than 0 means, in
// words, for the lines of the checker and of a reader.
const char* vel_read_msghdr_cause(std::int16_t rc);
const char* vel_read_dfield_cause(std::int16_t rc);

// ---- checking a base -----------------------------------------------------------

struct vel_check_report {
    std::vector<std::string> problems;  // one line each, without a line end
    std::uint32_t messages = 0;         // index records checked
    std::uint64_t unused_hdr_blocks = 0;   // allocated, used by no counted record
    std::uint64_t unused_data_blocks = 0;  // counted, used by no counted message
    std::uint64_t extra_index_records = 0; // whole records after the first total_msgs
    bool sound() const { return problems.empty(); }
};

// Checks every rule of the format (see the table above) on the base at `path`
// (no extension), through read-only handles of its own: vel_base is neither
// used nor changed, nothing is locked or written, and memory stays in
// proportion to the files' sizes whatever they hold. 0 checked (see
// report.problems); 2 the header file, 1 the data file, 3 the index file
// could not be opened.
std::int16_t vel_check_base(const std::string& path, vel_check_report& report);

// ---- storing a batch under one hold ---------------------------------------------
//
// An importer stores many messages in batches. For each batch it holds, in
// this order, the CRC history (when max_crcs is not 0), the data-allocation
// file, the base-header lock and the header-allocation file, builds the
// batch in memory, and writes it with one call per file: the data-table
// entries, the data, the header-table entries, the header records, the index
// records, the history, and last the status record, which counts the batch.
// A writer killed before the status write leaves uncounted records; the next
// hold counts those whose CRCs the history already holds (they are complete),
// and writes over the others. With VEL_SYNC=1 in the environment each file is
// made durable (fdatasync) in that order before the next is written. A hold
// that checks the history (max_crcs not 0) brings the index keys it keeps of
// the base (vel_start_keys) up to the status it reads, and adds the batch's
// messages as they are stored, for the duplicate test of vel_hold_addcrc;
// closing the base, or opening another, forgets them (but for what
// vel_keep_keys keeps).
// REQUIRES for every call: vel_open; the streams of vel_base are not used
// while the hold lasts (only through these calls).

// A batch ends after this many messages, milliseconds or data bytes.
constexpr std::size_t VEL_HOLD_MAX_MESSAGES = 256;
constexpr std::int64_t VEL_HOLD_MAX_MS = 100;
// Half a megabyte: the batch's data (copied in, or kept where its maker put
// it) is written out while it is still in the processor's cache.
constexpr std::size_t VEL_HOLD_MAX_DATA = 1u << 19;
// A long writer lets the others in: after a hold that lasted longer than
// VEL_HOLD_MAX_MS (a slow disk or source), or once it has held the base for
// VEL_SHARE_AFTER_MS since it last left it free, its next hold waits until
// the base has been free for VEL_SHARE_GAP_MS. A program waiting for the
// base tries more often than that and gets its turn, also when a busy
// machine wakes it a few milliseconds late. Without one a fast run loses 16
// ms a second at most, and one on a slow disk 8 ms a batch.
constexpr std::int64_t VEL_SHARE_AFTER_MS = 500;
constexpr unsigned VEL_SHARE_GAP_MS = 8;

enum vel_hold_step {
    VEL_STEP_NONE,
    VEL_STEP_HISTORY_OPEN,  // code: as vel_addcrc (-1, -2, -3, -4, -5)
    VEL_STEP_DALLOC_OPEN,   // code: as vel_open_dataalloc
    VEL_STEP_LOCK,          // code 1, as vel_addmsghdr
    VEL_STEP_HALLOC_OPEN,   // code: as vel_open_hdralloc
    VEL_STEP_STATUS,        // code 2: the status record not read
    VEL_STEP_DALLOC_WRITE,  // code -1: the data-table entries not written
    VEL_STEP_DATA_WRITE,    // the data not written
    VEL_STEP_HALLOC_WRITE,  // code -1: the header-table entries not written
    VEL_STEP_HEADER_WRITE,  // code -2: a header record not written
    VEL_STEP_INDEX_WRITE,   // code 1: an index record not written
    VEL_STEP_HISTORY_WRITE, // code -5: the history not written
    VEL_STEP_STATUS_WRITE,  // code 3: the status record not written
    VEL_STEP_SYNC,          // a file not made durable
    VEL_STEP_THREAD,        // code VEL_NOT_OWN_THREAD: asked on a worker thread
};
struct vel_hold_failure {
    vel_hold_step step = VEL_STEP_NONE;
    std::int16_t code = 0;
    std::size_t item = 0;  // the first batch item not stored
    // The base file the step failed on (its extension, ".VDT"), and the
    // system's error number of the call that failed there (0: none, as for
    // a wait that ran out on a refusal of no error of its own).
    const char* file = "";
    int err = 0;
};

// The ways writers compute the CRC a message's history entry holds, for
// recognising what a killed writer left (any writer may come next): of the
// text alone (every importer but mbox2vel and pkt2vel), of the whole message
// as stored, its header fields, written time and text (mbox2vel, whose
// messages may differ in their header lines only), or of the message's
// identity, what makes it the same message whatever route it came by
// (pkt2vel: the area it is kept under and its MSGID, or its text). A rule
// left null is not tried.
struct vel_crc_rules {
    std::uint32_t (*text)(const void* bytes, std::size_t n) = nullptr;
    std::uint32_t (*message)(const vel_message& msg, const void* text, std::size_t n) = nullptr;
    std::uint32_t (*identity)(const vel_message& msg, const void* text, std::size_t n) = nullptr;
};

// vel_hold_begin's refusal of a worker thread (a plat_thread): the base is
// written only on the program's own thread, in the one order.
constexpr std::int16_t VEL_NOT_OWN_THREAD = 2;

// Takes the hold, first counting the complete records a killed writer left
// whose CRC (by any rule) the history holds. 0 held; 1 not, *why says
// which file; VEL_NOT_OWN_THREAD on a plat_thread, with nothing looked at or
// held (why->step VEL_STEP_THREAD).
std::int16_t vel_hold_begin(std::uint32_t max_crcs, const vel_crc_rules& crcs, unsigned timeout,
                            vel_hold_failure* why);
bool vel_hold_active();
// The status as it will be once the batch is counted.
const vel_status& vel_hold_status();
std::size_t vel_hold_items();
// Items no longer being built (stored, or ended without a header).
std::size_t vel_hold_closed_items();
std::int64_t vel_hold_age_ms();
std::size_t vel_hold_data_bytes();
// A message as the duplicate test compares it when its CRC is not in the
// history: a twin is a counted message (or one of the batch) with the same
// index keys (msg->idx to_key, from_key, subj_crc) whose first data field is
// a text of exactly these bytes, and with `whole` (the CRC is of the whole
// message as stored: mbox2vel) the same header fields, in order, and the same
// written time as well.
struct vel_dup_probe {
    const vel_message* msg = nullptr;
    const void* text = nullptr;
    std::size_t n = 0;
    bool whole = false;
    // With `same_identity` (the CRC is of the message's identity: pkt2vel),
    // a twin must also be the same message by it: called with the header
    // fields of the candidate and of the probe, each as a record holds them
    // (type, length, bytes, ...).
    bool (*same_identity)(const std::uint8_t* a, std::size_t an, const std::uint8_t* b, std::size_t bn) = nullptr;
};
// Within the batch, for its current item (a message being built): the CRC
// check against the history and the batch, then, when the CRC is not there
// and a probe is given, against the messages the base and the batch hold with
// the same keys (each read once for its text length, and whole only when
// that length matches): 0 new (the CRC recorded), 1 a duplicate by the
// history, 2 a duplicate by a twin (nothing recorded), -5 a message with the
// same keys could not be read (nothing recorded; `why`, when given, gets the
// file and error number of the read). With max_crcs 0 always 0.
// Data blocks (the offset, or VEL_ALLOC_FAIL past VEL_MAX_BLOCKS; they are
// taken when the batch is written), data bytes at an offset inside them
// (false when outside, before the end of the bytes put before, or no memory:
// then *no_memory).
std::int16_t vel_hold_addcrc(std::uint32_t crc, const vel_dup_probe* probe = nullptr,
                             vel_hold_failure* why = nullptr);
std::uint32_t vel_hold_alloc_data(std::uint32_t length);
bool vel_hold_put_data(std::uint32_t offset, const void* bytes, std::size_t n, bool* no_memory = nullptr);
// The message's data fields at `offset` (its data offset), as the format lays
// them out: back to back, each a lead word of 0 and then its bytes. False as
// vel_hold_put_data at the first part that could not be put (no hold
// included), *no_memory telling which; nothing after that part is put.
bool vel_hold_put_dfields(std::uint32_t offset, std::span<const vel_dfield_bytes> fields, bool* no_memory = nullptr);
// The same, with the fields' bytes written from where they are when the
// batch is written, never copied: REQUIRES that they stay as they are until
// then, which `owner` (may be null), held by the batch until vel_hold_end,
// can see to.
bool vel_hold_put_dfields_kept(std::uint32_t offset, std::span<const vel_dfield_bytes> fields,
                               std::shared_ptr<const void> owner, bool* no_memory = nullptr);
// Gives the message its number, index position and header offset, and queues
// its records as the current item; *item_no is its place in the batch.
// After a failure nothing is counted: the next message gets the number and
// blocks this one would have.
enum : std::int16_t {
    VEL_HOLD_QUEUED = 0,
    VEL_HOLD_NO_MEMORY = 1,
    VEL_HOLD_PAST_BLOCKS = 2,  // its header blocks would pass VEL_MAX_BLOCKS
    VEL_HOLD_NO_DFIELDS = 3,   // fewer records in dfield than hdr.total_dfields
};
std::int16_t vel_hold_store(vel_message& msg, std::size_t* item_no);
// Ends the current item without a header: a duplicate whose data was
// written, or (with `abandon`) a message that failed, whose CRC is then left
// out. False when no item is open.
bool vel_hold_close_item(std::size_t* item_no, bool abandon);
// Writes the batch and releases the hold. 0 every item stored; 1 the items
// before why->item were (*committed of them), that one and those after not.
// On 1, before the hold is released, the blocks taken after those of the last
// message the status in the file counts are given back (table entries and
// the bytes written into them cut off again, each file before its table),
// unless the history file holds other than the CRCs of the messages counted
// or a cut fails: then the rest stays allocated, which is sound.
std::int16_t vel_hold_end(vel_hold_failure* why, std::size_t* committed);
