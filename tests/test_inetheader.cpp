// Header lines of Internet messages: which row a line falls in, its value, and
// the sender split.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "rfc822/rfc822.h"

using namespace std::string_literals;

namespace {

TEST(InetHeader, RowsByTheWholeName) {
    const std::pair<const char*, inet_row> cases[] = {
        {"Return-Path: <ann@example.org>\r\n", INET_REPLYTO},
        {"Path: news.example.org!ann\r\n", INET_REPLYTO},
        {"return-path:<x>\r\n", INET_REPLYTO},
        {"Date: Tue, 15 Nov 1994 08:12:31 -0500\r\n", INET_DATE},
        {"From: ann@example.org (Ann)\r\n", INET_SENDER},
        {"Sender: list@example.org\r\n", INET_SENDER},
        {"FROM : x\r\n", INET_SENDER},  // blanks before the colon do not count
        {"From\t: x\r\n", INET_SENDER},
        {"Subject: Hello\r\n", INET_SUBJECT},
        {"To: bob@example.org\r\n", INET_RECIPIENT},
        {"to:bob\n", INET_RECIPIENT},
        {"Message-ID: <1@example.org>\r\n", INET_MSGID},
        {"message-id: <1@example.org>\r\n", INET_MSGID},
        {"In-Reply-To: <0@example.org>\r\n", INET_REPLYID},
        // X- names that hold "To" name a recipient.
        {"X-Apparently-To: bob\r\n", INET_RECIPIENT},
        {"X-To: bob\r\n", INET_RECIPIENT},
        {"x-Original-To: bob\r\n", INET_RECIPIENT},
        // A name that only begins like one of the names is another header.
        {"Topic: cars\r\n", INET_VERBATIM},
        {"Toll: 5\r\n", INET_VERBATIM},
        {"Pathology: none\r\n", INET_VERBATIM},
        {"Date-Received: Tue, 15 Nov 1994\r\n", INET_VERBATIM},
        {"From-Address: x\r\n", INET_VERBATIM},
        {"Subjects: x\r\n", INET_VERBATIM},
        {"Message-IDs: x\r\n", INET_VERBATIM},
        // "To" only in the name and only in this case.
        {"X-Mailer: Tool 2.0\r\n", INET_VERBATIM},
        {"X-Priority: 3 (To be read)\r\n", INET_VERBATIM},
        {"x-to: bob\r\n", INET_VERBATIM},
        {"X-TO: bob\r\n", INET_VERBATIM},
        {"Reply-To: ann@example.org\r\n", INET_VERBATIM},  // not an X- name
        // Lines that are not a name and a colon.
        {"From ann@example.org Tue Nov 15 08:12:31 1994\r\n", INET_VERBATIM},
        {"Subject\r\n", INET_VERBATIM},
        {"To\r\n", INET_VERBATIM},
        {" To: bob\r\n", INET_VERBATIM},  // a continuation line
        {"\tFrom: x\r\n", INET_VERBATIM},
        {"\r\n", INET_VERBATIM},
        {"", INET_VERBATIM},
        {": x\r\n", INET_VERBATIM},
        {"Resent-From: x\r\n", INET_VERBATIM},
    };
    for (const auto& [line, row] : cases) EXPECT_EQ(header_row(line), row) << "\"" << line << "\"";
}

TEST(InetHeader, ValueAfterTheFirstColon) {
    const std::pair<std::string, std::string> cases[] = {
        {"Subject: Hello\r\n", "Hello"},
        {"Subject:Hello\n", "Hello"},
        {"Subject: \t Hello there  \r\n", "Hello there  "},  // trailing blanks stay
        {"Subject: a: b\r\n", "a: b"},
        {"Subject: cut at the first\rline end\r\n", "cut at the first"},
        {"Subject: no line end", "no line end"},
        {"Subject:\r\n", ""},
        {"Subject:   ", ""},
        {"Subject", ""},
        {"From ann Tue Nov 15 08:12:31 1994\r\n", "12:31 1994"},
        {"Subject: a\0b\r\n"s, "a\0b"s},  // a NUL is a byte like any other
    };
    for (const auto& [line, value] : cases) EXPECT_EQ(header_value(line), value) << "\"" << line << "\"";
}

TEST(InetHeader, SenderSplitAtBlankParenthesis) {
    struct sender_case {
        const char* value;
        bool has_address;
        const char* address;
        const char* name;
    };
    const sender_case cases[] = {
        {"ann@example.org (Ann Smith)", true, "ann@example.org", "Ann Smith"},
        {"ann@example.org (Ann Smith) more", true, "ann@example.org", "Ann Smith"},
        {"x (y)", true, "x", "y"},
        {"ann@example.org (Ann (the first))", true, "ann@example.org", "Ann (the first"},
        {"ann@example.org (Ann Smith", true, "ann@example.org", "Ann Smith"},  // no ")": to the end
        {"ann@example.org ()", true, "ann@example.org", ""},
        {" (Ann)", true, "", "Ann"},
        {"a b (c) (d)", true, "a b", "c"},
        {"Ann Smith <ann@example.org>", false, "", "Ann Smith <ann@example.org>"},
        {"ann@example.org(Ann)", false, "", "ann@example.org(Ann)"},
        {"ann@example.org", false, "", "ann@example.org"},
        {"", false, "", ""},
    };
    for (const sender_case& c : cases) {
        SCOPED_TRACE(c.value);
        const inet_sender s = split_sender(c.value);
        EXPECT_EQ(s.has_address, c.has_address);
        EXPECT_EQ(s.address, c.address);
        EXPECT_EQ(s.name, c.name);
    }
}

}  // namespace
