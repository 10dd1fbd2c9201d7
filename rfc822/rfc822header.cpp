// Header lines of an Internet message: their names, values and senders.

#include <string_view>

#include "common/convhelp.h"
#include "rfc822/rfc822.h"

// Takes the text after the first colon, without leading blanks and tabs, up to the first CR or LF.
// The result is a view into `line`, so the caller's buffer must outlive it; a line without a colon
// gives an empty view.
std::string_view header_value(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    std::size_t start = colon + 1;
    while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
    const std::size_t end = line.find_first_of("\r\n", start);
    return line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
}

inet_row header_row(std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return INET_VERBATIM;
    // Blanks before the colon are dropped, so "Subject :" still matches its row.
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);

    struct named_row {
        std::string_view name;
        inet_row row;
    };
    // Names are compared whole and in any case, so "to" is a recipient but "Reply-To" stays
    // verbatim.
    static constexpr named_row ROWS[] = {
        {"Return-Path", INET_REPLYTO}, {"Path", INET_REPLYTO},          {"Date", INET_DATE},
        {"From", INET_SENDER},         {"Sender", INET_SENDER},         {"Subject", INET_SUBJECT},
        {"To", INET_RECIPIENT},        {"Message-ID", INET_MSGID},      {"In-Reply-To", INET_REPLYID},
    };
    for (const named_row& r : ROWS)
        if (ascii_iequal(name, r.name)) return r.row;
    // X-Apparently-To, X-Original-To and the like name a recipient. Only the
    // name counts (a value such as "Tool 2.0" does not), and only "To" in
    // this case.
    if (ascii_istarts_with(name, "X-") && name.find("To") != std::string_view::npos) return INET_RECIPIENT;
    return INET_VERBATIM;
}

// "ann@host (Ann Lee)" gives the address "ann@host" and the name "Ann Lee". Without " (" the whole
// value is the name.
inet_sender split_sender(std::string_view value) {
    inet_sender s;
    const std::size_t open = value.find(" (");
    if (open == std::string_view::npos) {
        s.name = value;
        return s;
    }
    s.has_address = true;
    s.address = value.substr(0, open);
    const std::string_view rest = value.substr(open + 2);
    // Without a closing parenthesis, find gives npos and the name runs to the end.
    s.name = rest.substr(0, rest.find(')'));
    return s;
}
