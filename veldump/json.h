// JSON for veldump --json: valid for any stored bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "veldump/charset.h"

// A JSON string (quotes included) of UTF-8 text.
std::string json_string(std::string_view utf8);

// A stored text as JSON: a string when every byte reads as a character
// (`how`), else an object {"text": ..., "base64": ...} whose text has U+FFFD
// for each byte that did not read and whose base64 holds the stored bytes.
std::string json_text(const std::uint8_t* p, std::size_t n, const text_reading& how);
