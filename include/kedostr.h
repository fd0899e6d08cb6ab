/* String utilities and string helpers of the core library.
 *
 * Every function works on NUL-terminated byte strings (UTF-8 passes through
 * as bytes).  Output convention of the helpers that take `out` and `size`:
 * with `out` NULL (or equal to the source) the result replaces the input in
 * place and `size` is the size of the buffer holding the input; sizes count
 * bytes, terminating NUL included.  Failures set the process-wide error code
 * (0xd00 bad argument, 0x100 result does not fit, 0x200 out of memory).
 */
#ifndef KEDOSTR_H
#define KEDOSTR_H

#include "kedolist.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* ---- string utilities ---- */

/* Next non-empty token of *cursor (terminated in place; the cursor moves on),
 * or NULL when the string is used up. */
KEDO_API char* SzKLIBStrNextToken(char** cursor, const char* separators);
/* Cuts a copy of s at every separator character and pushes every token,
 * empty ones included, in order.  Number pushed, or -1. */
KEDO_API int KLIBStrSep(const char* s, const char* separators, PKLIBSZLIST* ppList);
/* Splits key=value at the first '=', trims both and pushes key then value.
 * 0, or -1 (0xd00 without '=' or with an empty key: nothing is pushed). */
KEDO_API int KLIBStrSplitKeyValue(const char* line, PKLIBSZLIST* ppList);
/* ':' is stored as ";," and ';' as ";;": decodes that escape.  Output
 * length, or -1 (0xd00, 0x100). */
KEDO_API int KLIBStrDecodeColon(const char* src, char* out, int size);
/* A backslash before every character; needs 2 * strlen + 1 bytes.  0, or -1
 * (the output then holds what fitted, terminated). */
KEDO_API int KLIBStrBackslashEscape(const char* src, char* out, int size);
/* Replaces the HTML 4 Latin-1 entities (&nbsp; .. &yuml;) by their bytes
 * 0xA0..0xFF, in place.  0, or -1 for NULL. */
KEDO_API int KLIBStrHtmlLatin1Decode(char* s);
/* Remaps the vendor double-byte codes of Shift-JIS text to CP932 and back.
 * The output (or the input itself when `out` is NULL) has the same length. */
KEDO_API char* KLIBStrSJISVendorToCP932(char* s, char* out);
KEDO_API char* KLIBStrCP932ToSJISVendor(char* s, char* out);

/* ---- string helpers ---- */

/* Lower-cases through the C library's tolower table.  `reserved` is ignored.
 * Returns `out`, or `src` when converted in place; NULL on failure. */
KEDO_API char* KLIBStrToLower(char* src, int reserved, char* out, int size);
/* Replaces the first occurrence of `find` (an empty `find` matches at the
 * start).  1 replaced, 0 not found (nothing touched), -1 failure. */
KEDO_API int KLIBStrReplace(char* s, const char* find, const char* replacement, char* out, int size);
/* KLIBStrReplace with an empty replacement. */
KEDO_API int KLIBStrRemove(char* s, const char* find, char* out, int size);
/* Inserts `text` at `pos`, which must point into `s` (its terminator
 * included).  1, or -1. */
KEDO_API int KLIBStrInsert(char* s, char* pos, const char* text, char* out, int size);
/* Inserts before / after the first occurrence of `find`: 1, 0 not found, -1. */
KEDO_API int KLIBStrInsertBefore(char* s, const char* find, const char* text, char* out, int size);
KEDO_API int KLIBStrInsertAfter(char* s, const char* find, const char* text, char* out, int size);
/* Pushes the non-empty fields of s split at any separator character.
 * Number pushed, or -1 (fields pushed before a failure stay). */
KEDO_API int KLIBStrSplit(const char* s, const char* separators, PKLIBSZLIST* ppList);
/* Upper-case hex digits of every byte; returns 2 * strlen(src), or -1. */
KEDO_API int KLIBStrHexEncode(const char* src, char* out, int size);
/* Decodes pairs of upper-case hex digits (an 'x' where a pair starts is
 * skipped; anything else stops).  Number of bytes stored, or -1. */
KEDO_API int KLIBStrHexDecode(const char* src, char* out, int size);
/* ':' becomes ";," and ';' becomes ";;".  Output length, or -1 (0x100 when
 * it does not fit: the output then holds the part that fitted, terminated). */
KEDO_API int KLIBStrEncodeColon(const char* src, char* out, int size);

KEDO_END_DECLS

#endif /* KEDOSTR_H */
