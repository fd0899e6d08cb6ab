/* The eSATA disk, handled like a USB disk under fixed names: the device
 * named by "esatadiskname" of /etc.defaults/kedoinfo.conf, mounted under
 * /volumeSATA and shared as "satashare" (or "satabackup" as the USB backup
 * target); /tmp/satatab holds its row while it is attached.  Also the disk
 * layout functions the USB code shares: the partition query, the
 * internal-disk layout and the super-block tests.
 *
 * Results are 0 on success and -1 with the process-wide error code set,
 * unless stated. */
#ifndef KEDOSATA_H
#define KEDOSATA_H

#include <stdint.h>

#include "kedousb.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Repartitions, formats and mounts the disk (share flag 1: "satashare",
 * 0: the backup use); FSTYPE 0..2. */
KEDO_API int KEDOSATAVolInit(const char *szDev, FSTYPE fsType, int blShare);
/* Mounts the disk (FSTYPE 0..3) and, with the export flag, shares it. */
KEDO_API int KEDOSATAVolMount(const char *szDev, FSTYPE fsType, int blShare, int blExport);
/* Deletes the share (its data kept) and unmounts: 0 also when it was not
 * mounted. */
KEDO_API int KEDOSATAVolUnMount(const char *szDev, int mode);
/* The disk's volume; an unmounted disk gives 0 with an empty mount point. */
KEDO_API int KEDOSATAGetVolInfo(const char *szDev, PKEDOUSBVOLINFO pInfo);
/* The plug-in of an ordinary eSATA disk, and its removal. */
KEDO_API int KEDOSATAMount(const char *szDev);
KEDO_API int KEDOSATAUnMount(const char *szDev);
/* The plug-in of an eSATA backup disk (its identity sector, its file
 * system): the on-line backup disk, or left unmounted when another backup
 * set is on-line: 0; -1. */
KEDO_API int KEDOSATAHotPlugIn(const char *szDev, const unsigned char *pSector, FSTYPE fs);
/* The removal of the eSATA disk, backup disk or not. */
KEDO_API int KEDOSATAHotPullOut(const char *szDev);
/* Makes the eSATA disk the on-line backup disk in place of szDev when it
 * is a backup disk: 0 (also when it is absent or is szDev); -1. */
KEDO_API int KEDOSATASetAlternativeBkpDisk(const char *szDev);
/* 1 when the node of "esatadiskname" opens, else 0. */
KEDO_API int KEDOSATADiskPresent(void);
/* 1 when /tmp/satatab has a key of at least two characters, else 0. */
KEDO_API int KEDOSATATabHasDisk(void);
/* 0 when "supportSATA" of /etc/kedoinfo.conf is "yes", else 1. */
KEDO_API int KEDOSATASupportCheck(void);

/* The size in sectors of partition `part` of the disk ("sdb" or
 * "/dev/sdb"), its start and type through the out arguments: -1 when the
 * listing cannot be had. */
KEDO_API int64_t KEDODiskPartitionGet(int part, const char *szDev, int64_t *pStart, int *pType);
/* 1 when the disk has the internal-disk partition layout, else 0. */
KEDO_API int KEDODiskIsSystemLayout(const char *szDev);
/* 1 when the partition holds a reiserfs super block, or the ext2/ext3
 * magic, else 0. */
KEDO_API int KEDODiskIsReiserFS(const char *szDev);
KEDO_API int KEDODiskIsExtFS(const char *szDev);

KEDO_END_DECLS

#endif /* KEDOSATA_H */
