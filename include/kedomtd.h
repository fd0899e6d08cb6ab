/* MTD partition access and the RedBoot FIS directory.
 *
 * The flash is a NOR flash cut into MTD partitions, one character device
 * each; the FIS directory in the last partition describes them.  Every
 * function takes a device path, opens the device, makes its request and
 * closes it again; 0 is success and -1 failure (KEDOMTDGetPartitionInfo
 * returns the entry count).  Failures go to syslog with the function's name;
 * these functions do not set the SDK error code.
 *
 * Byte order: the FIS directory entries on the flash and the FIS update
 * record handed to the kernel are big-endian (the appliance's order).  The
 * records below hold their integers in this machine's order; the functions
 * convert at the flash and at the request.
 */
#ifndef KEDOMTD_H
#define KEDOMTD_H

#include <stdint.h>

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Request numbers of the MTD character device. */
#define KEDO_MTD_MEMGETINFO 0x80204d01UL /* geometry, KEDO_MTD_INFO_USER */
#define KEDO_MTD_MEMERASE 0x40084d02UL   /* KEDO_MTD_ERASE_REGION */
#define KEDO_MTD_MEMLOCK 0x40084d05UL    /* KEDO_MTD_ERASE_REGION */
#define KEDO_MTD_MEMUNLOCK 0x40084d06UL  /* KEDO_MTD_ERASE_REGION */
/* The appliance kernel's own requests ('M' 22 and 'M' 23). */
#define KEDO_MTD_RESIZE 0x40084d16UL   /* KEDO_MTD_WINDOW: move and resize the window */
#define KEDO_MTD_FISENTRY 0x401c4d17UL /* 28-byte big-endian FIS update record */

#define KEDO_MTD_INFO_SIZE 32
#define KEDO_MTD_FIS_DESC_SIZE 256
#define KEDO_MTD_FIS_ENTRY_SIZE 28
#define KEDO_MTD_FIS_NAME_SIZE 16

/* Flash type reported by MEMGETINFO for a NOR flash. */
#define KEDO_MTD_NORFLASH 3
#define KEDO_MTD_CAP_NORFLASH 0xc00u /* writeable, bit-writeable */

/* Geometry of a device (MEMGETINFO), 32 bytes; size and erasesize are used. */
typedef struct _tag_KEDO_MTD_INFO_USER {
    uint8_t type;
    uint32_t flags;
    uint32_t size;      /* bytes of the device (its partition window) */
    uint32_t erasesize; /* bytes of one erase block */
    uint32_t writesize;
    uint32_t oobsize;
    uint64_t padding;
} KEDO_MTD_INFO_USER;

/* Region of an erase, lock or unlock request, relative to the device. */
typedef struct _tag_KEDO_MTD_ERASE_REGION {
    uint32_t start;
    uint32_t length;
} KEDO_MTD_ERASE_REGION;

/* Argument of the resize request: the window's flash address and size. */
typedef struct _tag_KEDO_MTD_WINDOW {
    uint32_t start;
    uint32_t size;
} KEDO_MTD_WINDOW;

/* One FIS directory entry (RedBoot's image descriptor, 256 bytes on the
 * flash: name at 0, then big-endian words flash_base 16, mem_base 20, size
 * 24, entry_point 28, data_length 32, padding 36..247, desc_cksum 248,
 * file_cksum 252).  The checksums are carried, never computed or checked. */
typedef struct _tag_KEDO_MTD_FIS_DESC {
    char name[KEDO_MTD_FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t mem_base;
    uint32_t size;
    uint32_t entry_point;
    uint32_t data_length;
    unsigned char padding[212];
    uint32_t desc_cksum;
    uint32_t file_cksum;
} KEDO_MTD_FIS_DESC;

/* The FIS update record: the entry named `name` (at most 15 characters)
 * gets the new base, size and data length.  On the request it is 28 bytes:
 * name[16], then big-endian flash_base, size, data_length. */
typedef struct _tag_KEDO_MTD_FIS_ENTRY {
    char name[KEDO_MTD_FIS_NAME_SIZE];
    uint32_t flash_base;
    uint32_t size;
    uint32_t data_length;
} KEDO_MTD_FIS_ENTRY;

/* Reads the geometry of a device into pInfo (cbInfo >= 32; that many bytes
 * are cleared first). */
KEDO_API int KEDOMTDGetDeviceInfo(const char* szDev, KEDO_MTD_INFO_USER* pInfo, int cbInfo);
/* Reads the FIS directory from the start of szDev up to the first entry
 * whose first byte is 0xFF.  With pDesc NULL and cbBuf 0 it only counts;
 * with a buffer of cbBuf bytes it copies the entries (a buffer without a
 * size, or a size without a buffer, is a parameter error).  Returns the
 * count and stores 256 times it in *pcbNeeded; -1 leaves *pcbNeeded
 * untouched. */
KEDO_API int KEDOMTDGetPartitionInfo(const char* szDev, KEDO_MTD_FIS_DESC* pDesc, int cbBuf, int* pcbNeeded);
/* Moves the device's partition window to flash address ulStart, ulSize bytes. */
KEDO_API int KEDOMTDModifyPartitionSize(const char* szDev, uint32_t ulStart, uint32_t ulSize);
/* Rewrites the FIS directory entry named in pEntry (szDev: the directory's device). */
KEDO_API int KEDOMTDModifyFISEntry(const char* szDev, const KEDO_MTD_FIS_ENTRY* pEntry);
/* Erases the whole device. */
KEDO_API int KEDOMTDErasePartition(const char* szDev);
/* Write-protects the whole device when lock is 1, else removes the protection. */
KEDO_API int KEDOMTDILock(const char* szDev, int lock);
KEDO_API int KEDOMTDLockPartition(const char* szDev);
KEDO_API int KEDOMTDUnlockPartition(const char* szDev);

KEDO_END_DECLS

#endif /* KEDOMTD_H */
