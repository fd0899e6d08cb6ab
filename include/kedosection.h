/* Section files: "[name]" header lines, each followed by the key=value lines
 * of its section (as in the SMB configuration), and the functions that move
 * a whole hash of keys into a key file in one pass.
 *
 * A header line begins with '[' and its last character other than white
 * space is ']'; it names a section when the text right after '[' is exactly
 * the name, followed at once by ']' and then only white space.  A section's
 * body runs up to the next line whose first byte is '['.  Pairs are written
 * in the hash's slot order with a pair format holding "%s", '=', "%s" and a
 * newline in that order (default "%s=%s\n").  Rewrites go through a complete
 * copy renamed over the file; the caller holds the file's lock bit. */
#ifndef KEDOSECTION_H
#define KEDOSECTION_H

#include <stdio.h>

#include "kedotype.h"
#include "kedohash.h"
#include "kedolist.h"

KEDO_BEGIN_DECLS

/* Reads the first section of that name into the hash (which may grow):
 * the hash's pair count afterwards; -1 (0xd00, 0x900, 0xa00, 0x200). */
KEDO_API int KLIBFileGetSection(const char *szFile, const char *szSection, PKLIBSZHASH *ppHash);
/* Pushes every section name, in file order: the list's item count; -1. */
KEDO_API int KLIBFileEnumSection(const char *szFile, PKLIBSZLIST *ppList);
/* Appends a section: 1 added, 0 it exists already, -1 (nothing is left
 * behind on failure). */
KEDO_API int ErrKLIBFileAddSection(const char *szFile, const char *szSection, PKLIBSZHASH pHash, const char *szFormat);
/* Replaces every section of that name (renamed when szNewName is given);
 * its comment lines follow the new pairs: 1 replaced, 0 none, -1. */
KEDO_API int ErrKLIBFileSetSection(const char *szFile, const char *szSection, const char *szNewName, PKLIBSZHASH pHash,
                                   const char *szFormat);
/* Removes every section of that name, leaving its comment lines: 1, 0, -1. */
KEDO_API int ErrKLIBFileRemoveSection(const char *szFile, const char *szSection);
/* The worker of the three above: 1 found, 0 not found, -1. */
KEDO_API int ErrKLIBIFileModifySection(const char *szFile, const char *szSection, const char *szNewName,
                                       PKLIBSZHASH pHash, int blWrite, const char *szFormat);
/* Sets one key of a section, adding the section when it is missing. */
KEDO_API int KLIBFileSetSectionValue(const char *szFile, const char *szSection, const char *szKey,
                                     const char *szValue, const char *szFormat);
/* Reads every key line of the file into the hash: its pair count; -1. */
KEDO_API int KLIBFileGetKeys(const char *szFile, PKLIBSZHASH *ppHash);
/* Writes every key of the hash into a key file in one pass (first line of
 * each key replaced, missing keys appended in slot order).  Written keys are
 * removed from the hash.  The number of lines written; -1. */
KEDO_API int KLIBFileSetKeys(const char *szFile, PKLIBSZHASH pHash, const char *szFormat);
/* Sets each key of the hash with KLIBFileSetKeyValue: 0; -1. */
KEDO_API int KLIBFileSetKeyValues(const char *szFile, PKLIBSZHASH pHash, const char *szFormat);
/* Prints the line with the hash's value when its key is in the hash, and
 * removes the key: 1 written, 0 not a key of the hash, -1. */
KEDO_API int KLIBILineKeyMoveHash2File(FILE *pfOut, const char *szLine, PKLIBSZHASH pHash, const char *szFormat);
/* Prints "[name]" (when given) and the hash's pairs in slot order: 0; -1. */
KEDO_API int KLIBIHashWriteSection(FILE *pfOut, const char *szName, PKLIBSZHASH pHash, const char *szFormat);

KEDO_END_DECLS

#endif /* KEDOSECTION_H */
