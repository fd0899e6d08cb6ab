/* Disk quotas of users on the data volumes (vfsv0 user quotas through
 * quotactl): one user's limit and use on one block device, quota switched
 * on for a mounted volume, the quotas of deleted users cleared.
 *
 * Errors: 0x9100 quota is off on the device, 0x9200 invalid request, 0x700
 * no such device, 0x8100 any other failure, 0x9300 remount failed, 0x9400
 * quotacheck failed, 0x9500 quotaon failed, 0x9600 a command could not be
 * run, 0x9700 RAID volumes not listed, 0x1d00 no such user, 0xd00 bad
 * argument or volume not mounted.
 */
#ifndef KEDOQUOTA_H
#define KEDOQUOTA_H

#include "kedolist.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* One user's quota on one device, in megabytes. */
typedef struct _tag_KEDOQUOTA {
    float quota;  /* the hard block limit; 0 for none */
    float used;   /* the space in use (ignored when setting) */
} KEDOQUOTA, *PKEDOQUOTA;

typedef enum {
    UNIT_MB_B = 0,
    UNIT_B_MB = 1,
    UNIT_MB_GB = 2,
    UNIT_GB_MB = 3,
    UNIT_MB_KB = 4,
    UNIT_KB_MB = 5
} UNIT_TRANS;

/* 0; -1. */
KEDO_API int KEDOQuotaGet(const char *szUser, const char *szDevice, PKEDOQUOTA pQuota);
/* Sets the hard and soft limits (only quota is read): 0; -1. */
KEDO_API int KEDOQuotaSet(const char *szUser, const char *szDevice, PKEDOQUOTA pQuota);
/* 1 when "supportquota" of /etc.defaults/kedoinfo.conf is "yes" in any case, else 0. */
KEDO_API int KEDOQuotaIsSupported(void);
/* Switches quota on for the mounted volume /volume<N>: 0; -1. */
KEDO_API int KEDOQuotaEnable(int iVolume);
/* Clears the quota of each user on the device: 0; -1 when any failed. */
KEDO_API int KEDOQuotaCleanList(PKLIBSZLIST pList, const char *szDevice);
/* The same on /dev/hda3. */
KEDO_API int KEDOQuotaClean(PKLIBSZLIST pList);
/* The same on every mounted RAID data volume: 0; -1. */
KEDO_API int KEDOQuotaCleanRAID(PKLIBSZLIST pList);
/* Switches quota off on the device: always 0. */
KEDO_API int KEDOQuotaOff(const char *szDevice);
/* The kernel's quota format id; on failure the value read so far (0) with the code set. */
KEDO_API int KEDOQuotaGetFormat(const char *szDevice);
/* The value converted; 0 for an unknown unit. */
KEDO_API float KEDOQuotaUnitTrans(UNIT_TRANS unit, float value);

KEDO_END_DECLS

#endif /* KEDOQUOTA_H */
