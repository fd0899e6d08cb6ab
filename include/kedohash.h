/* String hash: a string-to-string table kept in one heap block.
 *
 * Open addressing with linear probing; the block holds the header, the slot
 * array and the string area.  Pairs are enumerated (and written to section
 * files) in slot order, which follows from the key hash and the slot counts
 * 31, 119, 471, 1879, ...  Functions that may rebuild the table take the
 * address of the caller's pointer.  Free a hash with KLIBSzHashFree. */
#ifndef KEDOHASH_H
#define KEDOHASH_H

#include "kedotype.h"
#include "kedolist.h"

KEDO_BEGIN_DECLS

typedef struct _tag_KLIBSZPAIR {
    char *szKey;  /* null in free and removed slots */
    char *szVal;  /* null in free slots only */
} KLIBSZPAIR, *PKLIBSZPAIR;

typedef struct _tag_KLIBSZHASH {
    int nSize;           /* size of the string area in bytes */
    int nFree;           /* bytes of the string area not yet used */
    int nHash;           /* number of slots */
    int nPair;           /* number of live pairs */
    char *pNextFree;     /* first unused byte of the string area */
    KLIBSZPAIR pPairs[]; /* nHash slots; the string area follows them */
} KLIBSZHASH, *PKLIBSZHASH;

KEDO_API PKLIBSZHASH PshKLIBSzHashAlloc(int cbSize);
KEDO_API void KLIBSzHashFree(PKLIBSZHASH pHash);
KEDO_API char *SzKLIBSzHashGetValue(PKLIBSZHASH pHash, const char *szKey);
KEDO_API int KLIBSzHashSetValue(PKLIBSZHASH *ppHash, const char *szKey, const char *szValue);
KEDO_API char *SzKLIBSzHashRemoveKey(PKLIBSZHASH pHash, const char *szKey);
KEDO_API int KLIBSzHashEnumKey(PKLIBSZHASH pHash, PKLIBSZLIST *ppList);
KEDO_API void KLIBSzHashClear(PKLIBSZHASH pHash);
KEDO_API int KLIBSzHashGetCount(PKLIBSZHASH pHash);
KEDO_API int KLIBSzHashCount(PKLIBSZHASH pHash);

KEDO_END_DECLS

#endif /* KEDOHASH_H */
