// FidoNet packets and bundles written by the tests themselves: every layout
// of the header, netmail and echomail texts, and the endings real writers
// leave.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "msgbase/msgbase.h"
#include "tests/testutil.h"

struct test_packed {
    std::uint16_t orig_node = 25, dest_node = 10, orig_net = 250, dest_net = 250;
    std::uint16_t attr = 0, cost = 0;
    std::string date = "14 Mar 94  21:05:33";
    std::string to = "All", from = "Marta Lindqvist", subject = "Node list update";
    std::string text;  // lines ended by CR; the NUL is added
};

enum class test_pkt_type { two, two_plus, two_two };

struct test_packet {
    test_pkt_type type = test_pkt_type::two_plus;
    vel_netaddr orig{2, 250, 25, 0}, dest{2, 250, 10, 0};
    std::vector<test_packed> messages;
    // NULs after the last message's own: 2 the end word, 0 none, more padding.
    int end_nuls = 2;
};

bytes_t make_packet(const test_packet& p);

// An echomail text: its AREA line, a MSGID line (none when `msgid` is
// empty), `body` (lines separated by '\n', written with CR ends), tear and
// origin lines with `origin`, SEEN-BY and PATH.
std::string echo_text(const std::string& area, const std::string& msgid, const std::string& body,
                      const std::string& origin = "2:250/25");
// A netmail text: INTL, FMPT and TOPT where given (empty: none), a MSGID,
// then `body`.
std::string net_text(const std::string& intl, int fmpt, int topt, const std::string& msgid, const std::string& body);

// A zip archive of the members (name, bytes); empty without libarchive.
bytes_t zip_of(const std::vector<std::pair<std::string, bytes_t>>& members);
// Whether zip_of can write archives in this build.
bool can_zip();
