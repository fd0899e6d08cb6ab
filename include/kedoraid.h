/* md RAID arrays, their member disks and the volumes on them.
 *
 * md0 holds the system (RAID1 over partition 1 of every disk), md1 the swap
 * (partition 2), md2 and above the data volumes (partition 3): volume index
 * i (0..3) is /dev/md(i+2) mounted at /volume(i+1).  The three modules do
 * not use the process-wide error code: they return 0 for success and 1 for
 * failure (a few -1) and keep their own last error, RAIDERR (arrays),
 * RAIDISKERR (member disks) and VOLERR (volumes). */
#ifndef KEDORAID_H
#define KEDORAID_H

#include "kedotype.h"
#include "kedovol.h"

#include <stdint.h>

struct statfs;

KEDO_BEGIN_DECLS

/* ------------------------------------------------------------------ arrays */

typedef enum {
    RAIDERR_NOERR = 0,
    RAIDERR_INVALID_PARAMETER = 1,
    RAIDERR_INSUFFICIENT_RESOURCE = 2,
    RAIDERR_PROGRAM_FAILED = 3,
    RAIDERR_NOT_FOUND = 4,
    RAIDERR_IO_FAILED = 5,
    RAIDERR_MOUNTING = 6,
    RAIDERR_UNMOUNTING = 7,
    RAIDERR_STOPMD = 8,
    RAIDERR_FORK_FAILED = 9,
    RAIDERR_PARTITION_NOT_EQUAL = 10,
    RAIDERR_PARTITION_NOT_FOUND = 11
} RAIDERR;

typedef enum {
    VS_STATUS_NORMAL = 0,
    VS_STATUS_DEGRADED = 1,
    VS_STATUS_CRASHED = 2,
    VS_STATUS_DEVERR = 4,
    VS_STATUS_NONE = 8
} VS_STATUS;

typedef enum {
    VS_REBUILD_NORMAL = 0,
    VS_REBUILD_REBUILD = 1,
    VS_REBUILD_REBUILD_DELAYED = 2
} VS_REBUILD;

/* One array's state.  Disk masks: bit i is disk i (0 = sda .. 3 = sdd). */
typedef struct _tag_KEDORaidVolumeStatus {
    int vs_id;                  /* md index */
    int vs_level;               /* 0, 1, 5; -1 linear */
    int vs_running;             /* 1 when the status was read */
    VS_STATUS vs_status;
    VS_REBUILD vs_rebuild;
    float vs_rebuildprogress;   /* percent */
    int vs_designeddisks;       /* member slots the array was built for */
    int vs_inusedisks;
    int vs_activedisks;
    int vs_diskmask;            /* every present member */
    int vs_faileddiskmask;
    int vs_crasheddiskmask;     /* never marked */
    int vs_activediskmask;
    char vs_devname[4096];
    int vs_mounted;
    char vs_mountp[4096];
    uint64_t vs_totalsize;      /* bytes */
    uint64_t vs_componentsize;  /* KiB used on each member */
} KEDORaidVolumeStatus, *PKEDORaidVolumeStatus;

KEDO_API RAIDERR KEDORaidErrGet(void);
KEDO_API void KEDORaidErrSet(RAIDERR err);
/* 1 for md indexes 0..5. */
KEDO_API int KEDORaidMDIdIsValid(int iMdId);
KEDO_API int KEDORaidVolStatusGet(int iMdId, PKEDORaidVolumeStatus pStatus);
KEDO_API int KEDORaidVolFindUnusedID(int *piMdId);
/* Creates an array over partition kind iPart (0 system, 1 swap, 2 data) of
 * the disks of the mask, "missing" filling up to iDevices: 0 with its index. */
KEDO_API int KEDORaidDevCreate(int iDiskMask, int iPart, int iLevel, int iDevices, int *piMdId);
KEDO_API int KEDORaidDataDevCreate(int iDiskMask, int iLevel, int iDevices, int *piMdId);
KEDO_API int KEDORaidVolDiskAdd(int iMdId, int iDisk, int iPart);
KEDO_API int KEDORaidDataDiskAdd(int iMdId, int iDisk);
KEDO_API int KEDORaidSystemDiskAdd(int iDisk);
KEDO_API int KEDORaidSwapDiskAdd(int iDisk);
KEDO_API int KEDORaidVolDiskRemove(int iMdId, int iDisk, int iPart);
KEDO_API int KEDORaidDataDiskRemove(int iMdId, int iDisk);
KEDO_API int KEDORaidVolDestroy(int iMdId);
/* Bit i: data array md(i+2) runs.  Any output may be NULL, not all. */
KEDO_API int KEDORaidDevEnum(int *piMask, int *piFirst, int *piCount);
KEDO_API int KEDORaidVolCount(int *piCount);
KEDO_API int KEDORaidComponentSize(int iMdId, uint32_t *pKiB);
/* The component size (KiB) the array could grow to, 0 when it cannot grow. */
KEDO_API int KEDORaidVolExpansible(int iMdId, uint32_t *pNewKiB);
KEDO_API int KEDORaidVolExpand(int iMdId);
KEDO_API int KEDORaidVolDiskCountChange(int iMdId, int iDisks);
KEDO_API int KEDORaidSystemInit(void);
KEDO_API int KEDORaidVolDiskSizeCalc(PKEDORaidVolumeStatus pStatus, uint64_t *pSectors);
KEDO_API BOOL BlKEDORaidSystemIsRebuilding(void);
KEDO_API int KEDORaidReservedSizeGet(uint32_t *pSectors);
KEDO_API int KEDORaidDiskMaskCount(int iDiskMask);
KEDO_API int KEDORaidMaxVolNumGet(void);
KEDO_API int KEDORaidMaxMDNumGet(void);
KEDO_API int KEDORaidMaxMDIDGet(void);

/* ------------------------------------------------------------ member disks */

typedef enum {
    RAIDISKERR_NOERR = 0,
    RAIDISKERR_INVALID_PARAMETER = 1,
    RAIDISKERR_INSUFFICIENT_RESOURCE = 2,
    RAIDISKERR_PROGRAM_FAILED = 3,
    RAIDISKERR_NOT_FOUND = 4,
    RAIDISKERR_HD_IDENTITY = 5,
    RAIDISKERR_HD_SIZE = 6,
    RAIDISKERR_STATUS = 7,
    RAIDISKERR_OPEN = 8
} RAIDISKERR;

typedef enum {
    RAID_DISK_INIT_SYSTEM = 1, /* partitions 1 and 2 */
    RAID_DISK_INIT_DATA = 2,   /* partition 3 */
    RAID_DISK_INIT_ALL = 3
} DISK_INIT_TYPE;

typedef enum {
    DS_NORMAL = 0,
    DS_NODISK = 1,
    DS_NEW = 2,
    DS_INITED = 3,
    DS_FAILED = 4,
    DS_SYSFAIL_INITED = 5,
    DS_SYSFAIL_NORMAL = 6,
    DS_DEVERR = 7
} DISK_STATUS;

typedef struct _tag_KEDORaidDiskdevStatus {
    int ds_id;                /* not filled */
    DISK_STATUS ds_status;
    char ds_devname[4096];
    char ds_model[128];
    int ds_volumemask;        /* bit i: member of data array md(i+2) */
    float ds_size;            /* GiB */
} KEDORaidDiskdevStatus, *PKEDORaidDiskdevStatus;

KEDO_API RAIDISKERR KEDORaidDiskErrGet(void);
KEDO_API void KEDORaidDiskErrSet(RAIDISKERR err);
KEDO_API int KEDORaidDiskIdIsValid(int iDisk);
KEDO_API int KEDORaidPartIdIsValid(int iPart);
/* /dev/sda .. /dev/sdd, /sys/block/sda .., /dev/sdb3 ..; NULL for bad indexes. */
KEDO_API const char *SzKEDORaidDiskPath(int iDisk);
KEDO_API const char *SzKEDORaidDiskSysPath(int iDisk);
KEDO_API const char *SzKEDORaidPartPath(int iDisk, int iPart);
/* The model's number of disk bays, 0 when it cannot be read. */
KEDO_API int KEDORaidDiskMaxNumGet(void);
KEDO_API int KEDORaidDiskAllMaskGet(void);
KEDO_API int KEDORaidDiskInit(int iDisk, DISK_INIT_TYPE type);
/* 1 when the disk's partition table matches the member layout. */
KEDO_API BOOL BlKEDORaidDiskCheckPartitions(const char *szDisk);
KEDO_API int KEDORaidDiskStatusGet(int iDisk, PKEDORaidDiskdevStatus pStatus);
/* Data state: 0 healthy member of a data array, 1 member of none, 2 faulty. */
KEDO_API int KEDORAIDStatusGetDATA(int *piState, int *piVolMask, int iDisk);
/* System state: 0 member of md0 and md1, 1 of neither, 2 of one or faulty. */
KEDO_API int KEDORAIDStatusGetSYS(int *piState, int iDisk);
KEDO_API int KEDORaidDiskUnused(void);
KEDO_API int KEDORaidDiskModelGet(const char *szDev, char *szBuf, int cbBuf);
/* Sizes in 512-byte sectors; iPart -1 is the whole disk. */
KEDO_API int KEDORaidDiskPartSizeGet(int iDisk, int iPart, uint32_t *pSectors);
KEDO_API int KEDORaidPartUsableSizeGet(int iDisk, int iPart, uint32_t *pSectors);
KEDO_API int KEDORaidDiskDataSizeGet(int iDisk, uint32_t *pSectors);
KEDO_API int KEDORaidDiskMinSizeGet(int iDiskMask, uint32_t *pSectors);

/* ----------------------------------------------------------------- volumes */

typedef enum {
    VOLERR_NOERR = 0,
    VOLERR_INVALID_PARAMETER = 1,
    VOLERR_PROGRAM_FAILED = 2,
    VOLERR_NOTMOUNTED = 3,
    VOLERR_MOUNTED = 4,
    VOLERR_MOUNTING = 5,
    VOLERR_MKFS = 6,
    VOLERR_LIBC_ERROR = 7,
    VOLERR_NOTFOUND = 8,
    VOLERR_NOTSPACE = 9,
    VOLERR_MKDIR = 10,
    VOLERR_FSSTAT = 11
} VOLERR;

typedef enum {
    FS_NONE = 0,
    FS_FAT16 = 1,
    FS_FAT32 = 2,
    FS_EXT2 = 3,
    FS_EXT3 = 4,
    FS_REISERFS = 5,
    FS_XFST = 6,
    FS_JFS = 7
} FS_TYPE;

KEDO_API VOLERR KEDOVolErrGet(void);
KEDO_API void KEDOVolErrSet(VOLERR err);
/* 1 for volume indexes 0..3. */
KEDO_API int KEDOVolIndexIsValid(int iIndex);
KEDO_API int KEDOVolIsRaidSupported(void);
/* svi_id holds the index. */
KEDO_API int KEDOVolRaidInfoGet(int iIndex, PKEDOVOLInfo pInfo);
KEDO_API int KEDOVolRaidStatfs(int iIndex, struct statfs *pStat);
/* Makes an ext2 or ext3 file system on /dev/md(index+2) and mounts it. */
KEDO_API int KEDOVolRaidMkfs(int iIndex, FS_TYPE type, const char *szProgressFile);
/* Percent 0..100 of the file-system creation on the volume, -1. */
KEDO_API int KEDOVolMkfsProgressGet(int iIndex);
KEDO_API int KEDOVolRaidUmount(int iIndex);
KEDO_API int KEDOVolRaidEnum(int *piMask, int *piFirst, int *piCount);
/* 0 ordinary, 1 single-disk RAID0, 2 single-disk RAID1, 3 special kind. */
KEDO_API int KEDOVolRaidKindGet(PKEDORaidVolumeStatus pStatus);
/* 0 remounted read-only, -1. */
KEDO_API int KEDORemountCrashRaidRo(const char *szDev);
/* Reacts to arrays that lost disks; the number of volumes removed. */
KEDO_API int KEDOVolRaidCheckAll(void);

KEDO_END_DECLS

#endif /* KEDORAID_H */
