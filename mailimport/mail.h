// mail2vel: the legacy private-mail store into the VEL base MAIL.
#pragma once

#include <cstdint>
#include <string>

// The user number three characters of a message file name stand for (at most
// three are read, fewer when a NUL comes first): 000 to FFF in hexadecimal,
// and a first character above F (G to Z, case folded, and any later code)
// opens a further range of 256 per step: G00 is 4096, H00 4352, Z00 8960.
std::uint32_t mail_user_number(const char* code);

// The time a DOS directory entry holds for the file at `path` (ordinary
// files only): its modification time as local calendar time by the TZ rule,
// seconds dropped, converted back by the same rule. 0 when there is none.
std::uint32_t mail_file_time(const std::string& path);
// The same for a file whose modification time (seconds since 1970 UTC) its
// open gave.
std::uint32_t mail_stamp_time(std::int64_t mtime);

int mail2vel_main(int argc, char** argv);
