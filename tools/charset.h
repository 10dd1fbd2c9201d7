// veldump's view of texts: as stored (control and non-ASCII bytes escaped) or
// as UTF-8, converted from the message's own character set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "msgbase/msgbase.h"
#include "platform/platform.h"

// The C library's name for the character set of a message's texts: the one
// its first FidoNet "CHRS: <name> <level>" control line names (IBMPC and
// CP437 give CP437; CP850, CP866, LATIN-1, UTF-8), otherwise, and for any
// other name, CP437, the usual set of FidoNet and QWK.
const char* message_charset(const vel_message& m);

// A text for a line of output: printable ASCII as it is; the backslash, the
// quote (when `quote`, which also puts the text in quotes) and every other
// byte escaped as \xNN. With a converter the text is first made UTF-8: only
// bytes that do not convert are then escaped as \xNN, control characters as
// \xNN (C0 and DEL) or \uNNNN (U+0080 to U+009F).
std::string shown_text(const std::uint8_t* p, std::size_t n, bool quote, plat_charconv* conv = nullptr);

// Converters opened once per character set, closed with the table.
class charset_table {
public:
    charset_table() = default;
    charset_table(const charset_table&) = delete;
    charset_table& operator=(const charset_table&) = delete;
    ~charset_table();
    // nullptr when the C library cannot convert from `charset`.
    plat_charconv* get(const char* charset);

private:
    std::map<std::string, plat_charconv*> open_;
};
