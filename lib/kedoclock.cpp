// The board clock record, the zone name check and the installed zones.
#include "kedoclock.h"

#include "kedoseam.h"

#include <sys/stat.h>

#include <cstring>
#include <string>

namespace kedo {

namespace {

unsigned char bcd(int v)
{
    return static_cast<unsigned char>(((v / 10) << 4) | (v % 10));
}

}  // namespace

bool rtc_packet(time_t t, KEDORTCTIMEPKT* pkt)
{
    struct tm tm;
    if (!gmtime_r(&t, &tm))
        return false;
    int year = tm.tm_year + 1900;
    if (year > 2099)
        return false;
    pkt->sec = bcd(tm.tm_sec);
    pkt->min = bcd(tm.tm_min);
    int h = tm.tm_hour;
    if (h == 0)
        pkt->hour = 0x12;  // 12 AM
    else if (h < 12)
        pkt->hour = bcd(h);
    else if (h == 12)
        pkt->hour = 0x32;  // 12 PM
    else
        pkt->hour = static_cast<unsigned char>(bcd(h - 12) | 0x20);
    pkt->weekday = bcd(tm.tm_wday);
    pkt->day = bcd(tm.tm_mday);
    pkt->month = bcd(tm.tm_mon + 1);
    pkt->year = year > 2000 ? bcd(year - 2000) : 0;
    return true;
}

bool zone_name_ok(const char* zone)
{
    if (!zone)
        return false;
    size_t n = std::strlen(zone);
    if (n == 0 || n > 64 || zone[0] == '-' || zone[0] == '.')
        return false;
    for (size_t i = 0; i < n; ++i) {
        char c = zone[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '+' || c == '-' || c == '.';
        if (!ok)
            return false;
    }
    return true;
}

bool zone_installed(const char* zone)
{
    if (!zone_name_ok(zone))
        return false;
    struct stat st;
    return sys_lstat((std::string(kZoneDir) + zone).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kedo
