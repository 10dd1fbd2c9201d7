// FidoNet stored-message files for the tests.
#pragma once

#include <string>

#include "msgbase/msgbase.h"
#include "tests/testutil.h"

// A FidoNet stored message: the 190-byte header followed by `body`.
struct fido_fixture {
    std::string from = "Ann", to = "Bob", subject = "Hi";
    std::string date = "01 Jan 86  02:34:56";
    std::uint16_t attr = 0;
    vel_netaddr orig{2, 5020, 52, 0}, dest{2, 5020, 1, 0};
    std::string body = "Hello\r";
};
bytes_t fido_msg(const fido_fixture& f);

// A message file that differs from the default fixture only by its body.
bytes_t fido_msg_body(const std::string& body);
