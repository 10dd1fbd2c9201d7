// Stored times shown as readers expect them: the instant in the zone the
// message carries.
#pragma once

#include <cstdint>
#include <string>

#include "msgbase/msgbase.h"

// What a zone code says. Codes that no writer makes (a United States code or
// a number a day or more from UTC, or neither) are `known` false: their times
// are shown in UTC.
struct zone_view {
    bool known = false;
    int east = 0;      // minutes east of UTC
    std::string name;  // "EST", ... "US-standard", "US-daylight"; "" for UTC and numbers; "zone-XXXX" unknown
};
zone_view zone_of(std::uint16_t code);

// "1994-03-20T08:30:00-05:00 EST", "1994-03-14T21:05:33Z" (code 0),
// "1994-04-05T17:45:10+02:00" (a number), "1970-01-01T00:00:00Z zone-2000"
// (unknown code); "no date" for time 0.
std::string when_text(const vel_when& w);
// The same without the name: "1994-03-20T08:30:00-05:00"; "" for time 0.
std::string rfc3339_time(const vel_when& w);
// RFC 5322: "Sun, 20 Mar 1994 08:30:00 -0500 (EST)"; "" for time 0.
std::string rfc5322_date(const vel_when& w);
// The C library's asctime form of a UTC time, without line end:
// "Sun Mar 20 13:30:00 1994".
std::string asctime_utc(std::uint32_t t);
