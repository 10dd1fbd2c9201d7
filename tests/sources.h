// Source stores of every importer, written from a list of texts, for the
// tests that run many importers or run them many times.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// What one importer needs to import `texts` into the base `base` (a name in
// the folder the program runs in; for qwk2vel a conference number, for
// mail2vel always MAIL, for pkt2vel the tag of the area its packets are
// echomail of): the program, its arguments, its environment. pkt2vel's
// packets (PKT_PER_PACKET messages each) are removed as they are tossed.
struct import_job {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::string> env;
};

enum source_kind { SRC_FIDO, SRC_QWK, SRC_INET, SRC_SUBS, SRC_MAIL, SRC_MBOX, SRC_PKT };
const char* source_kind_name(source_kind k);

// Writes the source of `kind` under `dir` (made if missing) holding `texts`,
// one message each, and gives the job that imports it. Paths in the job are
// absolute, so it runs from any folder.
constexpr std::size_t PKT_PER_PACKET = 100;

import_job write_source(source_kind kind, const std::string& dir, const std::string& base,
                        const std::vector<std::string>& texts);
