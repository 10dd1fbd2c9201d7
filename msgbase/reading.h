// The record reader, on any stream: vel_read_msghdr uses the open base's, the
// checker its own read-only one.
#pragma once

#include "msgbase/msgbase.h"

struct plat_stream;

namespace vel_detail {

// vel_read_msghdr on `hdr`, with the same results. When `consumed` is given it
// receives the bytes of the record the fields took (which differs from
// hdr.length when the last field runs past it).
std::int16_t read_msghdr(plat_stream* hdr, vel_message& msg, std::uint32_t* consumed = nullptr);

}  // namespace vel_detail
