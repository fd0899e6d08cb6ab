/* Weekly schedules on the system cron table /etc/crontab, and the one
 * editor through which the system replaces, adds or removes a crontab line.
 *
 * A schedule's line is "<min>\t<hours>\t*\t*\t<weekdays>\troot\t<command>",
 * found again by its command.  Every change of /etc/crontab is one rewrite
 * under the lock bit KLIB_LOCK_NW, after which cron is told to reread it.
 * Keys, lines and commands holding CR or LF, and commands with a '%' that
 * is not escaped (cron would make the rest standard input), are refused
 * with 0xd00. */
#ifndef KEDOSCHED_H
#define KEDOSCHED_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* A weekly schedule (the caller owns it). */
typedef struct _tag_KEDOSCHEDULE {
    int iWDays;          /* bit d: weekday d (0 Sunday .. 6 Saturday); 127 every day */
    int iHourStart;      /* 0..23 */
    int iHourInterval;   /* 0..23; 0 one run a day */
    int iHourLast;       /* 0..23, not below iHourStart */
    int iMinStart;       /* 0..59 */
    int iIteration;      /* runs a day, filled on reading */
    char szCommand[1024];/* the command, the key of its line */
} KEDOSCHEDULE, *PKEDOSCHEDULE;

/* Writes the schedule's line, keyed by its command: 0, or -1. */
KEDO_API int KEDOScheduleSet(const KEDOSCHEDULE *pSchedule);
/* Reads the schedule whose command is szCommand: 1 found, 0 no such line
 * (0x2000), -1 error. */
KEDO_API int KEDOScheduleGet(const char *szCommand, KEDOSCHEDULE *pSchedule);
/* Removes the schedule whose command is szCommand: 0 (also when it had no
 * line), or -1. */
KEDO_API int KEDOScheduleRemove(const char *szCommand);
/* Replaces the first job line containing szKey by szLine, appends szLine
 * when none does, or with szLine NULL removes that line; then tells cron:
 * 0, or -1. */
KEDO_API int KEDOCrontabLineSet(const char *szKey, const char *szLine);

KEDO_END_DECLS

#endif /* KEDOSCHED_H */
