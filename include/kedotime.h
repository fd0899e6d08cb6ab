/* Date, time, the board clock, time servers and the time zone.
 *
 * The system time is set through settimeofday and mirrored into the board
 * clock of /dev/kedobios; time servers are asked by ntpdate from a crontab
 * line; the zone is a zone file copied to /etc/localtime, its short name in
 * /etc/TZ, /etc/sysconfig/clock and the key timezone of
 * /etc/kedoinfo.conf.  Failures set the process-wide error code. */
#ifndef KEDOTIME_H
#define KEDOTIME_H

#include "kedotype.h"

#include <time.h>

KEDO_BEGIN_DECLS

/* A calendar date and time. */
typedef struct _tag_KEDOTIME1 {
    unsigned int year;
    unsigned int mon;   /* 1..12 */
    unsigned int mday;
    unsigned int hour;
    unsigned int min;
    unsigned int sec;
} KEDOTIME1, *PKEDOTIME1;

/* Time-server settings. */
typedef struct _tag_KEDONTP {
    int runNtp;                     /* 1 on */
    char szPeriod[10];              /* "weekly", "daily" or "monthly" */
    char szNtpdateServer[64];
    char szNtpdateServerBk[64];     /* backup server */
} KEDONTP, *PKEDONTP;

/* The board clock record: BCD bytes; the hour on a 12-hour clock with 0x20
 * for PM (midnight 0x12, noon 0x32); the year after 2000. */
typedef struct _tag_KEDORTCTIMEPKT {
    unsigned char sec;
    unsigned char min;
    unsigned char hour;
    unsigned char weekday;  /* 0 Sunday .. 6 */
    unsigned char day;
    unsigned char month;    /* 1..12 */
    unsigned char year;
} KEDORTCTIMEPKT, *PKEDORTCTIMEPKT;

/* The current local time: 0, or -1 with 0x8100. */
KEDO_API int KEDOTimeGet(KEDOTIME1 *pTime);
/* Sets the system time and the board clock: 0, or -1 (0xd00 bad date,
 * 0x2a00 not set). */
KEDO_API int KEDOTimeSet(const KEDOTIME1 *pTime);
/* Writes t (0: now) to the board clock: 0, also when there is no board
 * device or the year is after 2099; -1 when t cannot be broken down. */
KEDO_API int KEDORtcTimeSet(time_t t);
/* The local calendar date of day number iDays after 1970-01-01: 0, or -1
 * (0xd00 for a day number below 1, 0x8100). */
KEDO_API int KEDODaysToDate(int iDays, KEDOTIME1 *pDate);
/* The day number of the calendar date (days since 1970-01-01): 0, or -1. */
KEDO_API int KEDODateToDays(int *piDays, const KEDOTIME1 *pDate);
/* Time-server settings: 1, or -1. */
KEDO_API int KEDONtpGet(KEDONTP *pNtp);
/* Stores the settings and their crontab line (NULL: off): 1; -1 (bad
 * server name, or the line not set when turning on), -3 (the line not
 * removed when turning off), -4 (lock). */
KEDO_API int KEDONtpSet(const KEDONTP *pNtp);
/* The key timezone: 0 (a NULL buffer with size 0 only fills *pcbNeeded,
 * the value's length + 1), or -1 (0x100 buffer too small). */
KEDO_API int KEDOZoneGet(char *szBuf, int cbBuf, int *pcbNeeded);
/* *pFlag 1 when UTC of /etc/sysconfig/clock is "true" (any case): 0, or -1. */
KEDO_API int KEDOZoneIsDayLightSaving(int *pFlag);
/* Sets the time zone (dst 1: daylight saving): 1, or -1. */
KEDO_API int KEDOZoneSet(const char *szZone, int dst);
/* The zone's description: 1 copied, 0 size query, -1 (0x100, 0xd00). */
KEDO_API int KEDOZoneTableGet(const char *szZone, char *szBuf, int cbBuf, int *pcbNeeded);
/* Every zone name: a pointer array ended by NULL, then the names; the
 * count, 0 on a size query, -1 (0x100, 0x900, 0xd00). */
KEDO_API int KEDOZoneEnum(char **pszList, int cbList, int *pcbNeeded);

KEDO_END_DECLS

#endif /* KEDOTIME_H */
