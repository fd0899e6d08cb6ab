/* File helpers: whole-file operations beside the key-file and section-file
 * functions.
 *
 * Every function that rewrites a file writes a complete copy beside it,
 * syncs it and renames it over the file, so that a reader never sees a
 * half-written file (KLIBFileAddKeyValue and the append road of
 * KLIBFileSetFieldLine append in place).  No function takes a lock: callers
 * hold the lock bit that guards the file.  Failures set the process-wide
 * error code (kedoerr.h).
 */
#ifndef KEDOFILEHELP_H
#define KEDOFILEHELP_H

#include "kedotype.h"
#include "kedohash.h"
#include "kedolist.h"

KEDO_BEGIN_DECLS

/* File-system index of KEDOGetFSType. */
#ifndef KEDO_FSTYPE_DEFINED
#define KEDO_FSTYPE_DEFINED
typedef enum { FSTYPE_REISER = 0, FSTYPE_FAT = 1, FSTYPE_EXT3 = 2, FSTYPE_NTFS = 3 } FSTYPE;
#endif

/* Flags of KLIBFileEnumDir: list sub-directories (0x40; 0x80 selects
 * nothing more); the name test takes the line-match flags 0x2 (starts with),
 * 0x4 (ends with) and 0x400 (UTF-8 upper-cased compare), else "contains". */
#define KLIB_ENUM_DIR 0x40
#define KLIB_ENUM_OTHER 0x80

/* Pushes the names of the sub-directories of szDir (matching szPattern when
 * given) to the list (allocated when *ppList is NULL).  The list's item
 * count, or -1 (0xd00, 0x900). */
KEDO_API int KLIBFileEnumDir(const char* szDir, const char* szPattern, PKLIBSZLIST* ppList, int flags);

/* Removes every line that defines the key: the number removed (0 with
 * 0x2000 when none), -1. */
KEDO_API int KLIBFileRemoveKey(const char* szFile, const char* szKey);

/* Appends the key line (format default "%s=%s\n") unless the key is present
 * (0 with 0x2100); a missing file is created.  1, 0 or -1. */
KEDO_API int KLIBFileAddKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat);

/* KLIBFileSetKeyValue under another name: 1 or -1. */
KEDO_API int KLIBFileSetKeyValueEx(const char* szFile, const char* szKey, const char* szValue, const char* szFormat);

/* Replaces every occurrence of szFind (not empty) by szReplace, line by
 * line, without rescanning replaced text: the number of replacements, -1. */
KEDO_API int KLIBFileReplaceSubStr(const char* szFile, const char* szFind, const char* szReplace);

/* Compares the first fields of the line (split at any of szSep, empty fields
 * skipped) with the items of the list, an empty item matching any field.
 * Comment lines (';', '#') never match; a NULL or empty list matches every
 * line.  1, 0, or -1 (0xd00). */
KEDO_API BOOL BlKLIBIFieldLineMatch(const char* szLine, PKLIBSZLIST pList, const char* szSep);

/* Replaces every matching line by szLine, or drops it when szLine is NULL
 * or empty: the number of matching lines, -1. */
KEDO_API int KLIBFileRemoveFieldLine(const char* szFile, PKLIBSZLIST pList, const char* szLine, const char* szSep);

/* Flag of KLIBFileSetFieldLine: keep the matching line and put the new line
 * after it. */
#define KLIB_FIELD_LINE_AFTER 0x200

/* Replaces the first matching line by szLine (with 0x200: inserts szLine
 * after it); with a NULL or empty list and nonzero flags, appends szLine.
 * 1 a line matched, 0 none (and after an append), -1. */
KEDO_API int KLIBFileSetFieldLine(const char* szFile, PKLIBSZLIST pList, const char* szLine, int flags,
                                  const char* szSep);

/* Pushes every matching line (newline included) to *ppResult (allocated
 * when NULL): the result's item count, -1. */
KEDO_API int KLIBFileGetFieldLines(const char* szFile, PKLIBSZLIST pList, PKLIBSZLIST* ppResult,
                                   const char* szSep);

/* Flags of ErrKLIBFileComment. */
#define KLIB_COMMENT_LAST 0x1   /* with 0x100: the last matching line */
#define KLIB_COMMENT_PREFIX 0x2 /* the line begins with the text (after blanks) */
#define KLIB_COMMENT_ON 0x100   /* comment a line out; else uncomment one */

/* Turns one line containing szText into a ';' comment, or back.  1 a line
 * changed, 0 with 0x2000 none matched, -1 (0xd00, 0xa00, 0xc00, 0x2800). */
KEDO_API int ErrKLIBFileComment(const char* szFile, const char* szText, int flags);

/* Writes the pairs of the hash, in slot order, as the whole file (format
 * default "%s=%s\n").  0, -1 (0xd00 bad format or hash, 0x900, 0xb00). */
KEDO_API int KLIBFileWriteHash(const char* szFile, PKLIBSZHASH pHash, const char* szFormat);

/* Prints every pair of the hash to standard output (debugging aid). */
KEDO_API void KLIBSzHashDump(PKLIBSZHASH pHash);

/* A unique name: szBase followed by the process id, '-' and a process-wide
 * counter.  0, or -1 when it does not fit cbBuf bytes (no error code). */
KEDO_API int KLIBFileTmpName(const char* szBase, char* szBuf, int cbBuf);

/* Writes the lines of the file in reverse order.  0, -1. */
KEDO_API int KLIBFileReverseLines(const char* szFile);

/* Pushes every line of the file (newline kept; lines longer than 1023 bytes
 * arrive as several pieces) to *ppList (allocated when NULL).  0, -1. */
KEDO_API int KLIBFileReadLines(const char* szFile, PKLIBSZLIST* ppList);

/* The 1-based number of the first line equal to szLine (without its
 * newline), 0 when none, -1. */
KEDO_API int KLIBFileFindLine(const char* szFile, const char* szLine);

/* The file system under the path (NULL, or a missing path with blFallBack
 * set: the current directory): FSTYPE_REISER..FSTYPE_NTFS, or -1. */
KEDO_API int KEDOGetFSType(const char* szPath, int blFallBack);

KEDO_END_DECLS

#endif /* KEDOFILEHELP_H */
