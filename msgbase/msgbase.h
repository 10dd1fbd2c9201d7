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

std::int16_t vel_open(unsigned timeout);
std::int16_t vel_open_dataalloc(unsigned timeout);
std::int16_t vel_open_hdralloc(unsigned timeout);
std::int16_t vel_trunc_hdrfile(unsigned timeout);
std::int16_t vel_lock_basehdr(unsigned timeout);
std::int16_t vel_unlock_basehdr();
std::int16_t vel_read_status(vel_status& status);
std::int16_t vel_write_status(const vel_status& status);
std::int16_t vel_create(std::uint32_t max_crcs, std::uint32_t spare_limit,
                        std::uint16_t spare_word, unsigned timeout);

// Start-up of every importer: an empty header file is initialised with
// vel_create, decided under the base-header lock so that two programs starting
// on a new base at once never empty each other's work. 0 done (or nothing to
// do), 1 the lock was not obtained.
std::int16_t vel_create_if_empty(std::uint32_t max_crcs, std::uint32_t spare_limit,
                                 std::uint16_t spare_word, unsigned timeout);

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

std::int16_t vel_add_hfield(vel_message& msg, std::uint16_t type, std::uint16_t length,
                            const void* data);
std::int16_t vel_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length);
std::uint16_t vel_hdr_length(const vel_message& msg);
std::uint32_t vel_data_length(const vel_message& msg);
std::uint32_t vel_fastalloc_data(std::uint32_t length, std::uint16_t refs);
std::uint32_t vel_fastalloc_hdr(std::uint32_t length);
// Searched allocation: the first run of free entries that is long enough, else
// at the end of the table.
std::uint32_t vel_alloc_data(std::uint32_t length, std::uint16_t refs);
std::uint32_t vel_alloc_hdr(std::uint32_t length);
std::int16_t vel_addmsghdr(vel_message& msg, vel_status& status, std::uint16_t fast,
                           unsigned timeout);
std::int16_t vel_write_msg(const vel_message& msg);
std::int16_t vel_write_msghdr(const vel_message& msg);
std::int16_t vel_write_index(const vel_message& msg);
void vel_free_msgmem(vel_message& msg);

// ---- duplicate detection ----------------------------------------------------

std::int16_t vel_addcrc(std::uint32_t max_crcs, std::uint32_t crc, unsigned timeout);
