/* Upper-casing and case-insensitive ordering of UTF-8 text (ICU). */
#ifndef KEDOUNICASE_H
#define KEDOUNICASE_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Upper-cases UTF-8 text.  Returns the length of the result without its
 * NUL.  With size 0 (out may be NULL) only the length is reported; when the
 * length is not below the size, out is set to "" and the length returned
 * (the caller tests result >= size); otherwise the result is copied with its
 * NUL.  -1 with 0xd00 (NULL source, negative size, NULL out with a size),
 * 0x200 (memory), 0x8000 (not valid UTF-8, case mapping failed). */
KEDO_API int KLIBUnicodeUTF8StrUpper(const char* szSrc, char* szOut, int cbOut);
/* Compares two UTF-8 strings without regard to case by the collator:
 * -1, 0 or 1; -2 on error (0xd00, 0x900, 0x200, 0x8000). */
KEDO_API int KLIBUnicodeUTF8StrCaseCmp(const char* sz1, const char* sz2);

KEDO_END_DECLS

#endif /* KEDOUNICASE_H */
