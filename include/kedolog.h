/* The event log: binary circular log files, one per event class.
 *
 * Records hold a level, the time, the writing program, the user, a 32-bit
 * event number and up to four text arguments; the readable sentence is
 * attached only when a log is dumped, from the texts file of a language.
 * Configuration: /etc/kedolog.conf (file and size keys of each class).
 */
#ifndef KEDOLOG_H
#define KEDOLOG_H

#include <stdint.h>

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Event classes; class 4 has no log. */
typedef enum {
    KEDO_LOG_SYSTEM = 1,
    KEDO_LOG_MANAGEMENT = 2,
    KEDO_LOG_CONNECTION = 3,
    KEDO_LOG_BACKUP = 5,
    KEDO_LOG_COPY = 6,
    KEDO_LOG_NETBACKUP = 7
} KEDO_LOG_CLASS;

/* Levels written by the callers of this system. */
#define KEDO_LOG_INFO 1
#define KEDO_LOG_ERR 3

/* Appends one record to the log of the class (1, 2, 3, 5, 6, 7), dropping the
 * oldest records when the log is full.  A null argument is recorded as empty,
 * an empty one as a single blank.  Arguments too long for the log's area (or
 * for the 16-bit record length) are cut on UTF-8 character boundaries.
 * 0, or -1 on failure. */
KEDO_API int KEDOLogSet1(int logClass, int level, uint32_t event, const char* arg1, const char* arg2,
                         const char* arg3, const char* arg4);

/* Shrinks the class's log file, dropping its oldest records, when it is larger
 * than size bytes.  0 when nothing needed doing or the shrink succeeded. */
KEDO_API int KEDOLogChangeSize(int size, int logClass);

/* Stores the class's size limit (at least 1024 bytes) in the configuration and
 * applies it at once.  0, or -1 (0xd00 for a bad size or class). */
KEDO_API int KEDOLogSetMaxSize(int size, int logClass);

/* Writes count bytes to the descriptor; a short write is a failure.  Returns
 * count, or -1. */
KEDO_API int KEDOLogWriteByte(int fd, const void* bytes, int count);

/* Debugging aid: appends the number as a line to the file "wasting" in the
 * current directory.  0, or -1. */
KEDO_API int KEDOLogIWasting(long number);

/* Writes the class's log as text lines, oldest record first, to the output
 * file (null: "./output"), with the sentences of the language (null: "enu";
 * letters, digits, '_' and '-', at most 15).  0, or -1. */
KEDO_API int KEDOLogDump(int logClass, const char* output, const char* language);

KEDO_END_DECLS

#endif /* KEDOLOG_H */
