// Helpers of the clock and zone settings: the board clock record of a
// time, the check of a zone name and whether its zone file is installed.
#ifndef KEDOCLOCK_H
#define KEDOCLOCK_H

#include "kedotime.h"

#include <ctime>

namespace kedo {

// The board clock record of t (broken down in UTC).  False when t cannot
// be broken down or its year lies after 2099 (the BCD year byte holds
// 00..99): nothing is to be sent then.
bool rtc_packet(time_t t, KEDORTCTIMEPKT* pkt);

// A zone name as the zone settings take it: 1 to 64 bytes of ASCII letters,
// digits, '_', '+', '-' and '.', not beginning with '-' or '.' (so no "..",
// no '/', no quote, blank or control byte).
bool zone_name_ok(const char* zone);

// Where the zone files are installed, one file a zone name.
inline constexpr const char* kZoneDir = "/usr/share/zoneinfo/Timezone/";

// Whether a zone can be set here: its name passes zone_name_ok and its
// zone file is installed (a regular file, no link).
bool zone_installed(const char* zone);

}  // namespace kedo

#endif  // KEDOCLOCK_H
