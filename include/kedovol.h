/* Data volumes: volume numbers and the volume a path lies on, one volume's
 * mount record, the list of mounted volumes with their sizes, a volume's
 * health, the first writable volume, growing a volume's file system and its
 * progress, a block device's size, and the state of the volume creation,
 * repair and expansion runs of the RAID volume tools.
 *
 * Volume N (1..4) is mounted at /volumeN and lives on /dev/md(N+1).  Every
 * call reads the mount table, statfs and the progress files afresh.
 * Failures set the process-wide error code (kedoerr.h): 0xd00 bad argument,
 * 0x900 mount table not opened, 0xa00 statfs failed, 0x9900 path not under
 * a volume. */
#ifndef KEDOVOL_H
#define KEDOVOL_H

#include "kedotype.h"

#include <stdint.h>

KEDO_BEGIN_DECLS

/* One mounted data volume. */
typedef struct _tag_KEDOVOLInfo {
    int svi_id;               /* volume number (0-based index where the RAID volume module fills it) */
    char svi_devpath[16];     /* device, such as /dev/md2 */
    int svi_mounted;          /* 1 mounted, 0 not */
    char svi_mountpoint[32];
    uint64_t svi_freesize;    /* bytes available to ordinary users */
    uint64_t svi_totalsize;   /* bytes */
    int svi_writeable;        /* 1 writable, 0 mounted read-only */
} KEDOVOLInfo, *PKEDOVOLInfo;

/* A list of mounted volumes, sorted by svi_id; freed with KEDOMountVolInfoFree. */
typedef struct _tag_KEDOVOLINFOLIST {
    KEDOVOLInfo sInfo;
    struct _tag_KEDOVOLINFOLIST *next;
} KEDOVOLINFOLIST, *PKEDOVOLINFOLIST;

typedef enum {
    VOLUME_NOT_FOUND = 0,
    VOLUME_MOUNTED_RO = 1,
    VOLUME_MOUNTED_RW = 2
} VOLUME_HEALTH;

/* Steps of a volume creation run, named in its progress file as "START",
 * "FINISH", "ERROR", "DISKINIT", "MDSYNC", "VOLINIT", "DEFINIT". */
typedef enum {
    VOLINIT_START = 0,
    VOLINIT_FINISH = 1,
    VOLINIT_ERROR = 2,
    VOLINIT_DISKINIT = 3,
    VOLINIT_MDSYNC = 4,
    VOLINIT_VOLINIT = 5,
    VOLINIT_DEFINIT = 6
} VOLINIT_STEP;

typedef enum {
    MDSYNC_NONE = 0,
    MDSYNC_BACKGROUND = 1,
    MDSYNC_FOREGROUND = 2
} MDSYNC_TYPE;

/* Progress of a volume creation run. */
typedef struct _tag_VSTATUS {
    VOLINIT_STEP vsStep;
    int iPercentDisk;
    float fPercentSync;
    int iPercentVol;
    int iPercentDef;
    MDSYNC_TYPE enumSyncType; /* not filled here */
} VSTATUS, *PVSTATUS;

/* 1 when the number lies in 1..4, else 0. */
KEDO_API int KEDOVolIdIsValid(int iVolId);
/* The number N of a path "/volumeN/<rest>" (as parsed, even outside 1..4);
 * -1 with 0xd00 (not under /volume, too short or longer than 485 bytes) or
 * 0x9900 (no number, no rest, or a negative number). */
KEDO_API int KEDOVolIdGetByPath(const char *szPath);
/* Fills the record of volume N from the first mount entry at /volumeN or
 * below it (zeroed first; svi_mounted 0 when none): 0, -1. */
KEDO_API int KEDOVolInfoGet(int iVolId, PKEDOVOLInfo pInfo);
KEDO_API int KEDOVolHealthCheck(int iVolId, VOLUME_HEALTH *pHealth);
/* The mounted volumes sorted by number (entries with the same number in
 * mount-table order); a nonzero flag stops after the first one.  NULL when
 * none is mounted or on failure. */
KEDO_API PKEDOVOLINFOLIST KEDOMountVolInfoGet(int blFirstOnly);
KEDO_API void KEDOMountVolInfoFree(PKEDOVOLINFOLIST pList);
/* The first volume 1..4 mounted writable, 0 when none. */
KEDO_API int KEDOVolFirstWritableGet(void);
KEDO_API BOOL BlKEDOVolNoneWritable(void);
/* The first writable mounted volume under which the path is a directory;
 * 0 none; -1. */
KEDO_API int KEDOVolAllVolumeScan(const char *szPath);
/* A block device's size in 512-byte sectors: 0, -1. */
KEDO_API int KEDOVolDevSizeGet(const char *szDev, uint64_t *pSectors);
/* Grows the file system of a device ("/dev/" followed by letters and
 * digits) to the device's size: 0, -1. */
KEDO_API int KEDOVolExpand(const char *szDev);
/* 0 when the file system of the device can grow, -1 when not or the test failed. */
KEDO_API int KEDOVolExpansible(const char *szDev);
KEDO_API int KEDOVolExpandProgressByPass(const char *szFile, int *pPercent);
/* The overall percentage of a resize of the named device: 0, -1. */
KEDO_API int KEDOVolExpandProgress(const char *szDevName, int *pPercent);
/* 0, -1, -2 when no creation run exists. */
KEDO_API int VolInitStatusGet(PVSTATUS pStatus);
KEDO_API BOOL BlVolInitIsApplying(const char *szProcName);
KEDO_API BOOL BlRepairIsApplying(const char *szProcName);
KEDO_API BOOL BlExpandIsApplying(const char *szProcName);
/* The resynchronisation progress of an md array in percent (100.0 idle and
 * healthy, -1.0 delayed, -2.0 idle and not healthy): 0, -1. */
KEDO_API int MDSyncProgress(int iMdId, float *pPercent);

KEDO_END_DECLS

#endif /* KEDOVOL_H */
