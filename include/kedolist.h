/* String list: a growable list of strings kept in one heap block.
 *
 * The block holds the header, the item pointers (growing upward from the
 * header) and the characters of every item (packed downward from the end of
 * the block).  The block's last byte is always a NUL; items that point at it
 * are empty items (gaps left by an insertion past the end of the list).
 * Functions that may grow a list take the address of the caller's pointer,
 * since growing moves the list to a new block.  Free a list with
 * KLIBSzListFree. */
#ifndef KEDOLIST_H
#define KEDOLIST_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

typedef enum {
    OP_UNSORTED = 0,        /* insertion order */
    OP_SORTED = 1,          /* byte order, as strcmp */
    OP_UNICODE_SORTED = 16  /* case-insensitive collation order */
} LIST_SORT_OP;

/* Flag of the set operations: build a new result list instead of changing
 * the first list in place. */
#define KLIB_LIST_NEW_RESULT 0x1000

typedef struct _tag_KLIBSZLIST {
    int nSize;           /* size of the whole block in bytes */
    int nItem;           /* number of items */
    int nFree;           /* bytes free between the item array and the strings */
    LIST_SORT_OP fMode;  /* sort mode */
    char *pchEndOfFree;  /* lowest byte of the packed strings */
    char *pchEnd;        /* the block's last byte, a NUL: the shared empty string */
    char *pszItem[];     /* nItem item pointers */
} KLIBSZLIST, *PKLIBSZLIST;

KEDO_API PKLIBSZLIST PslKLIBSzListAlloc(int cbSize);
KEDO_API void KLIBSzListFree(PKLIBSZLIST pList);
KEDO_API void KLIBSzListClear(PKLIBSZLIST pList);
KEDO_API int KLIBSzListPush(PKLIBSZLIST *ppList, const char *szItem);
KEDO_API int KLIBSzListInsert(PKLIBSZLIST *ppList, int nIndex, const char *szItem);
KEDO_API int KLIBSzListUnshift(PKLIBSZLIST *ppList, const char *szItem);
KEDO_API int KLIBSzListSet(PKLIBSZLIST *ppList, int nIndex, const char *szItem);
KEDO_API char *SzKLIBSzListGet(PKLIBSZLIST pList, int nIndex);
KEDO_API char *SzKLIBSzListRemove(PKLIBSZLIST pList, int nIndex);
KEDO_API char *SzKLIBSzListShift(PKLIBSZLIST pList);
KEDO_API char *SzKLIBSzListPop(PKLIBSZLIST pList);
/* Bisection over the items low..high; flag non-zero compares by collation.
 * Returns the index of an equal item or -(insertion point) - 1. */
KEDO_API int KLIBSzListBSearch(PKLIBSZLIST pList, int nHigh, int nLow, const char *szItem, int blCollate);
KEDO_API int KLIBSzListFind(PKLIBSZLIST pList, const char *szItem);
KEDO_API int KLIBSzListFindNoCase(PKLIBSZLIST pList, const char *szItem);
KEDO_API void KLIBSzListSort(PKLIBSZLIST pList, int flags);
KEDO_API void KLIBSzListRemoveEmpty(PKLIBSZLIST pList);
KEDO_API int KLIBSzListGetMode(PKLIBSZLIST pList);
KEDO_API PKLIBSZLIST PslKLIBSzListUnion(PKLIBSZLIST *ppList, PKLIBSZLIST pList2, int flags);
KEDO_API PKLIBSZLIST PslKLIBSzListIntersect(PKLIBSZLIST pList, PKLIBSZLIST pList2, int flags);
KEDO_API PKLIBSZLIST PslKLIBSzListSubtract(PKLIBSZLIST pList, PKLIBSZLIST pList2, int flags);
KEDO_API void KLIBSzListDump(PKLIBSZLIST pList);

KEDO_END_DECLS

#endif /* KEDOLIST_H */
