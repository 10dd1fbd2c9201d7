// An HTML part as the text a reader of plain text reads, parsed with
// libxml2's HTML parser (loaded on the first HTML part): paragraphs and other
// blocks on lines of their own, line breaks kept, list items as "* " or
// "1. ", a link's address after its text ("text <https://...>"), block
// quotes as "> ", preformatted text as it is; scripts, styles and the head
// left out; blanks run together as a browser runs them.
#pragma once

#include <string>
#include <string_view>

// `html` in UTF-8 (`utf8`), or in the set its own <meta> names (ISO-8859-1
// without one); the text in UTF-8 with LF line ends into `out`. False when
// this build or this machine has no HTML parser: *why says which.
bool html_to_text(std::string_view html, bool utf8, std::string& out, std::string* why);
