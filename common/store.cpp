// The store steps shared by the importers.
#include "common/store.h"

#include <cstdio>
#include <string>

#include "platform/platform.h"

bool store_open_base(std::uint32_t max_crcs, vel_status& status) {
    const std::int16_t rc = vel_open(VEL_TIMEOUT);
    if (rc != 0) {
        std::printf("vel_open returned %d\n", rc);
        return false;
    }
    std::string problem;
    switch (vel_start(max_crcs, VEL_CREATE_SPARE_LIMIT, VEL_CREATE_SPARE_WORD, VEL_TIMEOUT, status, &problem)) {
        case 0:
            return true;
        case 1:
            std::printf("vel_open returned -1\n");
            return false;
        case 2:
            std::printf("error writing %s.VHD\n", vel_base.path.c_str());
            return false;
        case 3:
            std::printf("damaged base %s: %s\n", vel_base.path.c_str(), problem.c_str());
            return false;
        default:
            std::printf("error reading %s.VHD\n", vel_base.path.c_str());
            return false;
    }
}

store_crc_result store_check_crc(const vel_status& status, std::uint32_t crc) {
    const std::int16_t rc = vel_addcrc(status.max_crcs, crc, VEL_TIMEOUT);
    if (rc == 0) return STORE_CRC_NEW;
    if (rc == 1) {
        std::printf("\nDuplicate message\n");
        return STORE_CRC_DUPLICATE;
    }
    std::printf("vel_addcrc returned %d\n", rc);
    return STORE_CRC_FAILED;
}

store_crc_claim::~store_crc_claim() {
    // Nothing more can be done when this fails too: the run is ending on an
    // error already, and the next run reports the message as a duplicate.
    if (held_) (void)vel_delcrc(max_crcs_, crc_, VEL_TIMEOUT);
}

bool store_alloc_data(std::uint32_t length, const char* unit, std::uint32_t* offset) {
    if (vel_open_dataalloc(VEL_TIMEOUT) != 0) {
        std::printf("error opening %s.VDA\n", vel_base.path.c_str());
        return false;
    }
    *offset = vel_fastalloc_data(length, 1);
    plat_sclose(vel_base.dalloc_fp);
    vel_base.dalloc_fp = nullptr;
    if (*offset == VEL_ALLOC_FAIL) {
        std::printf("error %ld allocating %s\r\n", static_cast<long>(static_cast<std::int32_t>(*offset)), unit);
        return false;
    }
    return true;
}

namespace {

bool data_ok = true;

}  // namespace

void store_data_begin(std::uint32_t offset) {
    plat_sclearerr(vel_base.data_fp);
    data_ok = plat_sseek(vel_base.data_fp, offset, PLAT_SEEK_SET) == 0;
}

void store_data_put(const void* bytes, std::size_t n) {
    if (data_ok && n > 0) data_ok = plat_swrite(vel_base.data_fp, bytes, n) == n;
}

void store_data_field(const void* bytes, std::size_t n) {
    static const std::uint8_t lead[2] = {0, 0};
    store_data_put(lead, sizeof lead);
    store_data_put(bytes, n);
}

bool store_data_end() {
    if (plat_sflush(vel_base.data_fp) != 0) data_ok = false;
    if (!data_ok) std::printf("error writing %s.VDT\n", vel_base.path.c_str());
    return data_ok;
}

bool store_add_dfield(vel_message& msg, std::uint16_t type, std::uint32_t length) {
    if (vel_add_dfield(msg, type, length) == 0) return true;
    store_alloc_error();
    return false;
}

bool store_header(vel_message& msg, vel_status& status) {
    const std::int16_t rc = vel_addmsghdr(msg, status, 1, VEL_TIMEOUT);
    if (rc == 0) return true;
    std::printf("vel_addmsghdr returned %d\n", rc);
    return false;
}

void store_alloc_error() { std::printf("alloc error\n"); }
