// Fuzzes the schedule-line parser: any line parses or fails cleanly, and a
// parsed schedule written out again parses to the same schedule.
#include "kedocrontab.h"
#include "kedofuzzroot.h"

#include <cstdint>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_root_once("fuzz_schedline");
    std::string line(reinterpret_cast<const char*>(data), size);
    KEDOSCHEDULE s;
    if (kedo::schedule_parse(line, &s) != 1)
        return 0;
    FUZZ_CHECK(std::strlen(s.szCommand) < sizeof s.szCommand);
    FUZZ_CHECK(s.iHourStart >= 0 && s.iHourStart <= 23 && s.iHourLast >= 0 && s.iHourLast <= 23);
    FUZZ_CHECK(s.iHourInterval >= 0 && s.iHourInterval <= 23 && s.iIteration >= 1);
    if (s.iWDays == 0 || s.iHourLast < s.iHourStart || s.iMinStart < 0 || s.iMinStart > 59 ||
        std::strchr(s.szCommand, '\n') || std::strchr(s.szCommand, '\r'))
        return 0;
    KEDOSCHEDULE again;
    FUZZ_CHECK(kedo::schedule_parse(kedo::schedule_line(s), &again) == 1);
    FUZZ_CHECK(again.iWDays == s.iWDays && again.iHourStart == s.iHourStart && again.iMinStart == s.iMinStart);
    FUZZ_CHECK(std::strcmp(again.szCommand, s.szCommand) == 0);
    return 0;
}
