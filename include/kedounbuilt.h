/* Functions of modules that are not part of this build yet: the USB
 * backup share list and backup disks.  They are declared here with their
 * final signatures so that callers build against them; until their
 * modules land, each one fails with error 0x2a00 and a syslog line saying
 * that it is not available, and answers its failure value.  The modules
 * that bring them replace their declarations here and their definitions
 * in sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedoaccount.h"
#include "kedoshare.h"
#include "kedotype.h"
#include "kedousb.h"

KEDO_BEGIN_DECLS

/* The USB backup share list: an array of names (size query: no buffer,
 * size 0); the count, -1. */
KEDO_API int USBBKPGetBackupShares(char **pszShares, int cbBuf, int *pcbNeeded);
/* Removes a share from the USB backup list and stores the list: 0; -1. */
KEDO_API int USBBKPDeleteBackupShare(char **pszShares, const char *szName, int count);
/* Renames a share in the USB backup list and stores the list: 0; -1. */
KEDO_API int USBBKPRenameBackupShare(char **pszShares, const char *szOld, const char *szNew, int count);

/* USB backup disks: 0 when the disk is a backup disk (its identity sector
 * into the 512-byte buffer, its file system out), -1 otherwise. */
KEDO_API int USBBKPIsDevBkpDisk(const char *szDev, unsigned char *pSector, FSTYPE *pFS);
/* The plug-in of a USB backup disk: 0; -1. */
KEDO_API int USBBKPHotPlugIn(const char *szDev, const char *szUsbPath, const char *szGuid, const unsigned char *pSector,
                             FSTYPE fs, int preset);
/* The removal of a disk (backup or ordinary): 0; -1. */
KEDO_API int USBBKPHotPullOut(const char *szDev);

/* Prepares a USB backup disk (FSTYPE 0..2): 0; -1. */
KEDO_API int KEDOUSBBackupVolInit(const char *szDev, FSTYPE fsType);
/* The eSATA backup disk: its plug-in, removal and the on-line switch: 0; -1. */
KEDO_API int KEDOSATAHotPlugIn(const char *szDev, const unsigned char *pSector, FSTYPE fs);
KEDO_API int KEDOSATAHotPullOut(const char *szDev);
KEDO_API int KEDOSATASetAlternativeBkpDisk(const char *szDev);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
