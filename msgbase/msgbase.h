// The VEL message base: file formats, records and the operations on one open base.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct plat_stream;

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
// header file holds 8 bytes or more.
// 0 opened; 2 header file not opened; -1 base-header lock not obtained; -2 not
// "VEL"+0x1A; -3 version below VEL_VERSION; 1 data file not opened; 3 index
// file not opened. On failure no stream of vel_base is left open.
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

// An empty header file is initialised with vel_create, decided under the
// base-header lock so that two programs starting on a new base at once never
// empty each other's work. 0 done (or nothing to do); 1 the lock was not
// obtained.
std::int16_t vel_create_if_empty(std::uint32_t max_crcs, std::uint32_t spare_limit,
                                 std::uint16_t spare_word, unsigned timeout);

// Whether the status record agrees with the files, before anything is written
// to them: header_offset 32, an index of at least total_msgs records (a longer
// one is what a store stopped after its index write leaves), max_crcs at most
// VEL_MAX_CRCS_LIMIT, a data-allocation table of even length covering the data
// file, a header-allocation table covering the header file from
// header_offset. REQUIRES: vel_open and the base-header lock (other writers
// change these files only under it or, for the data file, after growing its
// table). 0 sound; 1 not, with what is wrong in *problem; 2 a file's length
// could not be had.
std::int16_t vel_check_status(const vel_status& status, std::string* problem);

// Start-up of every importer, all under one hold of the base-header lock:
// vel_create when the header file is empty, then the status record read into
// `status` and checked with vel_check_status. REQUIRES: vel_open.
// 0 ready; 1 base-header lock not obtained; 2 a new base's header could not be
// written (the header file is left empty again); 3 damaged, *problem says how
// (no file was changed); 4 the status record could not be read or the files
// not measured.
std::int16_t vel_start(std::uint32_t max_crcs, std::uint32_t spare_limit, std::uint16_t spare_word,
                       unsigned timeout, vel_status& status, std::string* problem);

// Closes the three streams of vel_open (those that are open).
void vel_close();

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
// be written (the table is cut back to its old length).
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
// The header record at idx.offset, padded to whole blocks. 0; -1 seek failed;
// -2 fixed header, -3 a data field record, -4 a header field record, -5 a
// header field's data, -6 the padding not written.
std::int16_t vel_write_msghdr(const vel_message& msg);
// The index record at 20 x idx_pos. 0 written; 1 not (a failed seek included).
std::int16_t vel_write_index(const vel_message& msg);
void vel_free_msgmem(vel_message& msg);

// ---- duplicate detection ----------------------------------------------------

// Whether `crc` is in the history (.VCH, held open exclusively for the call);
// a new one is appended, dropping the oldest entry when max_crcs are held.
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
