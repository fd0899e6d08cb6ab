/* Key-value configuration files, the shared line reader and the file lock
 * service.
 *
 * Key files hold key=value lines; '#' and ';' start comment lines.  Every
 * rewrite goes through a complete copy "<file>.tmp" that takes the original's
 * mode and owner, is synced and then renamed over the original, so a reader
 * never sees a half-written file.  Failures set the process-wide error code
 * (kedoerr.h) and return -1 (or 0 with 0x2000 for "not found").
 */
#ifndef KEDOFILE_H
#define KEDOFILE_H

#include <stdio.h>

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* ------------------------------------------------------------ line reading */

/* Reads the next line of the stream into one buffer shared by the whole
 * process.  Returns its bytes (no terminating NUL; the newline, when
 * present, is included and counted in *len), or NULL at end of file, on an
 * error, or when memory runs out.
 * The line stays valid until the next call by any caller. */
KEDO_API char* fgetln(FILE* fp, size_t* len);
/* realloc that frees the block when it fails; size 0 frees and gives NULL. */
KEDO_API void* reallocf(void* ptr, size_t size);
/* Removes blanks, tabs, CR and LF at both ends, then one pair of enclosing
 * double quotes.  The result goes to out, or to the start of s when out is
 * NULL; returns its length, -1 (0xd00) for a NULL string. */
KEDO_API int KLIBStrTrimSpace(char* s, char* out);

/* -------------------------------------------------------------- key files */

/* Flags of the getters and line functions. */
/*   0x1   use the last matching line instead of the first
 *   0x2   line match: the line starts with the keyword
 *   0x4   line match: the line ends with the keyword (before its newline)
 *   0x200 KLIBFileAddLine: insert after the matching line
 *   0x400 line match: compare the UTF-8 upper-cased forms */

/* Value of a key: value length + 1; a NULL buffer with size 0 asks for the
 * size.  0 with 0x2000 when no value was found; -1 on error (0x100 buffer too
 * small, 0x900 open, 0xa00 read, 0xd00 arguments). */
KEDO_API int KLIBFileGetKeyValue(const char* szFile, const char* szKey, char* szBuf, int cbBuf, int flags);
/* Sets a key: replaces its first line in place, drops later duplicates,
 * appends it when missing, creates a missing file.  The format (default
 * "%s=%s\n") holds exactly two %s (key, value) and no other conversion but
 * %%.  Keys and values holding CR or LF, and keys that could not be read
 * back (holding '=', empty, starting with '#' or ';', blanks or quotes
 * around them) are refused (0xd00).  1, or -1. */
KEDO_API int KLIBFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat);
/* The first (or with 0x1 the last) line matching the keyword, without its
 * newline: length + 1; 0 with 0x2000; -1. */
KEDO_API int KLIBFileGetLine(const char* szFile, const char* szKeyword, char* szBuf, int cbBuf, int flags);
/* Replaces the matching line by szNewLine, or deletes it when szNewLine is
 * NULL: 1; 0 with 0x2000 when no line matches; -1. */
KEDO_API int KLIBFileSetLine(const char* szFile, const char* szKeyword, const char* szNewLine, int flags);
/* Inserts szNewLine before (with 0x200 after) the matching line; with no
 * keyword, as first line (with 0x200 appended): 1; 0 with 0x2000; -1. */
KEDO_API int KLIBFileAddLine(const char* szFile, const char* szKeyword, const char* szNewLine, int flags);
/* 1 when the line matches the keyword under the flags, else 0. */
KEDO_API BOOL BlKLIBILineMatch(const char* szLine, const char* szKeyword, int flags);
/* 1 when the line is a key line of the key (the line is cut at its first
 * '='), else 0. */
KEDO_API BOOL BlKLIBIKeyMatch(char* szLine, const char* szKey);
/* Empties a file: 0, or -1 (0xd00 NULL path, 0x900 open, 0xb00 sync or close). */
KEDO_API int KLIBFileTruncate(const char* szFile);
/* Appends the text and a newline: 0, or -1. */
KEDO_API int KLIBFileAppend(const char* szFile, const char* szText);
/* Sets one key of /etc/kedoinfo.conf under its lock: 0, or -1. */
KEDO_API int KEDOINFOSetKeyValue(const char* szKey, const char* szValue);

/* Thin wrappers, returning what the wrapped call returns. */
KEDO_API int KLIBSysRename(const char* szFrom, const char* szTo);
KEDO_API int KLIBSysUnlink(const char* szPath);
KEDO_API int KLIBSysRemove(const char* szPath);
KEDO_API int KLIBSysRmdir(const char* szPath);
/* Runs a command line split into words (quotes group words), without a
 * shell: shell operators are refused (-1, EINVAL).  Returns a wait status
 * as system(3) does; a NULL command returns 0 without running anything. */
KEDO_API int KLIBSysSystem(const char* szCommand);
KEDO_API FILE* KLIBSysFopen(const char* szPath, const char* szMode);
KEDO_API FILE* KLIBSysFdopen(int fd, const char* szMode);
KEDO_API FILE* KLIBSysFreopen(const char* szPath, const char* szMode, FILE* fp);

/* -------------------------------------------------------- file lock service */

/* Lock bits; a request word ORs them with the flock mode in its low four
 * bits: 5 shared or 6 exclusive, always without blocking. */
#define KLIB_LOCK_PW        0x10
#define KLIB_LOCK_GR        0x20
#define KLIB_LOCK_SMB       0x40
#define KLIB_LOCK_RC        0x80
#define KLIB_LOCK_HOST      0x100
#define KLIB_LOCK_EXPORTS   0x200   /* settings import */
#define KLIB_LOCK_NW        0x400   /* /etc/crontab */
#define KLIB_LOCK_KEDOINFO  0x800
#define KLIB_LOCK_APPLE     0x1000
#define KLIB_LOCK_SNMP      0x2000
#define KLIB_LOCK_WIN       0x4000
#define KLIB_LOCK_TAPEBKP   0x8000  /* network-backup records */
#define KLIB_LOCK_CONNECT   0x10000
#define KLIB_LOCK_USBIDMAP  0x20000
#define KLIB_LOCK_DUSERUID  0x40000
#define KLIB_LOCK_DUSERGID  0x80000
#define KLIB_LOCK_FSTAB     0x100000
#define KLIB_LOCK_HOTSWAP   0x200000

/* One entry of the process's lock table. */
typedef struct _tag_KLIBLOCK_ {
    FILE* pfFile;       /* the lock file while this process holds the lock */
    const char* szFile; /* path of the lock file */
    int idFile;         /* the lock's bit */
    int cLock;          /* holds of this process, 0 when not held */
    int type;           /* flock mode it was taken with: 5 or 6 */
} KLIBLOCK, *PKLIBLOCK;

/* Takes every requested lock (request = bits | 5 or 6), retrying every 50 ms
 * up to the time-out in seconds.  0, or -1 with 0x400 (not obtained, or a
 * shared hold asked to become exclusive), 0xc00 (lock directory), 0x900
 * (lock file), 0xd00 (a request without the non-blocking bit). */
KEDO_API int ErrKLIBFileLock(int request, int timeout);
/* Releases one hold of every requested lock held: 0, or -1 (0x500). */
KEDO_API int KLIBErrKLIBFileUnlock(int mask);
/* Closes every lock file of this process without unlocking: 0, or -1.
 * Lock files are opened close-on-exec, so a program started by exec never
 * inherits them.  A forked child never holds its parent's locks: its first
 * lock call closes the inherited files without unlocking them. */
KEDO_API int KLIBFileLockCloseAll(void);
/* Keeps the held locks of the mask (count 1) and closes the others: 0, or -1.
 * In a forked child the kept locks become the child's own. */
KEDO_API int KLIBFileLockCloseOthers(int mask);

KEDO_END_DECLS

#endif /* KEDOFILE_H */
