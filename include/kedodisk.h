/* The internal disk: its standby time, sleep and wake-up, write cache,
 * summary (model, sizes, temperature), the whole disks of the machine, the
 * health bits the boot scripts leave, /etc/fstab lines, the remote-control
 * power switch, and the SMART temperature of a disk.
 *
 * Drive commands go to /dev/hda and, when the eSATA disk is present, to
 * /dev/ plus the "esatadiskname" of /etc.defaults/kedoinfo.conf ("hdc" when
 * the key is missing).  Settings live in /etc/kedoinfo.conf (standbytimer,
 * diskcache, enableRCPower).  Failures set the process-wide error code
 * (kedoerr.h): 0xd00 bad argument, 0x3400 disk not opened, 0x2700 disk not
 * stat'ed, 22 not an IDE or SCSI disk node, 0x6100 no such disk, 0x6c00
 * disk size not read, 0x400/0x500 lock, 0xb00 write failed. */
#ifndef KEDODISK_H
#define KEDODISK_H

#include "kedotype.h"

#include <stdint.h>

KEDO_BEGIN_DECLS

/* The internal disk's summary; szDevice is the caller's. */
typedef struct _tag_KEDOLNXDISKINFO {
    char szDevice[128];
    char szModel[128];
    float usedSize;  /* GB */
    float totalSize; /* GB */
    int temperature; /* degrees Celsius, -1 unknown */
} KEDOLNXDISKINFO, *PKEDOLNXDISKINFO;

typedef enum {
    DISK_STATE_EMPTY = 0,
    DISK_STATE_ABSENT = 1,
    DISK_STATE_INIT = 2,
    DISK_STATE_STATIC = 3,
    DISK_STATE_FAILED = 4,
    DISK_STATE_NORMAL = 5,
    DISK_STATE_REBUILT = 6,
    DISK_STATE_HEALTHY = 7
} DISK_STATE;

/* A free extent of a disk, in MB. */
typedef struct _tag_KEDODISKFREE {
    int64_t offset;
    int64_t size;
} KEDODISKFREE;

#define KEDO_DISK_FREE_MAX 16

/* One whole disk. */
typedef struct _tag_KEDODISKINFO1 {
    int id;           /* device number: (major << 8) | (minor & 0xFF) | ((minor >> 8) << 20) */
    char szName[64];  /* kernel name, such as "hda" or "sda" */
    DISK_STATE state;
    int64_t size;     /* MB */
    int nFree;        /* entries of rgFreeList in use (0 here) */
    KEDODISKFREE rgFreeList[KEDO_DISK_FREE_MAX];
} KEDODISKINFO1, *PKEDODISKINFO1;

/* Health bits kept in /tmp/hdhealth. */
typedef enum {
    HDHealth_OK = 0,
    HDHealth_VOL_RO_DATA = 1,             /* hda3mount="ro" */
    HDHealth_VOL_FAIL_DATA = 2,           /* hda3mount="fail" */
    HDHealth_VOL_FAIL_SYSTEM = 4,         /* hda1mount="fail" */
    HDHealth_PARTITION_FAIL_DATA = 8,     /* hda3partition="fail" */
    HDHealth_PARTITION_FAIL_SYSTEM = 16,  /* hda1partition="fail" */
    HDHealth_DEV_FAIL_HDA = 1024,         /* hda="fail" */
    HDHealth_UI_SKIP = 2048               /* skipui="yes" */
} HDHealth;

/* Fills model, sizes and temperature: 0; -1 on failure, and also when no
 * volume is mounted (the sizes are then those of the raw disks). */
KEDO_API int KEDOLnxDiskInfoGet(PKEDOLNXDISKINFO pInfo);
/* Device numbers of every whole disk (IDE first, then SCSI, each in
 * /proc/partitions order) in a malloc'd array: their count (0: no array);
 * -1.  type must be 1. */
KEDO_API int KEDODiskEnum(int type, int **ppIds);
/* A malloc'd record of one whole disk (type 1): 0; -1. */
KEDO_API int KEDODiskInfoByNum(int type, int id, PKEDODISKINFO1 *ppInfo);

/* Standby time in minutes: 0 to 20, 21, multiples of 30 up to 330, 480
 * (0 never); other values are refused (0xd00): 0; -1. */
KEDO_API int KEDODiskStandbyTimeSet(int minutes);
/* The stored standby time (0 when unset) through pMinutes when given: 0;
 * -1 when the stored value is negative. */
KEDO_API int KEDODiskStandbyTimeGet(int *pMinutes);
/* The stored standby time, 0 when unset. */
KEDO_API int KEDODiskStandbyConfGet(void);
/* Stores the standby time: 0; -1. */
KEDO_API int KEDODiskStandbyConfSet(int minutes);
/* Non-null: the disks go to sleep now; null: they wake up.  The result of
 * the last command: 0; -1. */
KEDO_API int KEDODiskSleepSet(void *pSleep);

/* Switches the disks' write cache and stores the setting: 0; -1. */
KEDO_API int KEDODCacheEnableWrite(int on);
/* 1 when the internal disk reports its write cache enabled, else 0. */
KEDO_API int KEDODCacheIsWriteEnabled(void);
/* The stored write cache setting: 0 for "off" or none, else 1. */
KEDO_API int KEDODCacheConfGet(void);
/* Stores the write cache setting ("on" or "off"): 0; -1. */
KEDO_API int KEDODCacheConfSet(int on);

/* The OR of the health bits set. */
KEDO_API int KEDOHDHealthGet(void);
/* Sets (set non-zero) or clears one health bit: 0; -1 (another bit). */
KEDO_API int KEDOHDHealthSet(int bit, int set);

/* Stores the remote-control power switch (0 "no", 1 "yes"): 0; -1. */
KEDO_API int KEDOSetRCPowerConfig(int on);

/* Adds the line "<device> <mount point> <type> defaults 0 0" to /etc/fstab
 * unless a line with that device and mount point is there: 0; -1.  Fields
 * must be non-empty without blanks or control characters (0xd00). */
KEDO_API int KEDOFstabAdd(const char *szDevice, const char *szMountPoint, const char *szType);
/* Removes every /etc/fstab line that mounts something at the mount point: 0; -1. */
KEDO_API int KEDOFstabRemove(const char *szMountPoint);

/* The SMART temperature of a disk ("/dev/hda"): degrees Celsius; -1. */
KEDO_API int KEDODiskTemperatureGet(const char *szDevice);
/* The same for a RAID member disk, logging a failure: degrees; -1. */
KEDO_API int KEDORAIDTemperatureGet(const char *szDevice);
/* SMART through an open disk: operation 0 enables SMART, 1 reads the
 * 512-byte values block into data: 0; -1. */
KEDO_API int ata_command_interface(int fd, int op, char *data);

KEDO_END_DECLS

#endif /* KEDODISK_H */
