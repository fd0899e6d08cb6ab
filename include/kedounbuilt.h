/* Functions of modules that are not part of this build yet: the USB
 * backup share list and backup disks, the USB copy destination and
 * front-port copy, the settings-file handlers of shares, users, groups and
 * quotas.  They are declared here with their final signatures so that callers build against them; until their
 * modules land, each one fails with error 0x2a00 and a syslog line saying
 * that it is not available, and answers its failure or "off" value.  The
 * modules that bring them replace their declarations here and their
 * definitions in sdk/kedounbuilt.cpp, which also stands in for the
 * functions of kedonetbkp.h whose module has not landed. */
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
/* The USB copy destination share into the buffer: 0; -1. */
KEDO_API int USBCopyGetDestFolder(char *szBuf, int cbBuf);
/* Resets the USB copy destination when the deleted share was it: 1
 * changed, 0 not, -1. */
KEDO_API int USBCopyResetShareFolder(const char *szDeleted, const char *szCurrent);
/* Stores the USB copy destination share ("" for none): 0; -1. */
KEDO_API int USBCopySetDestFolder(const char *szName);

/* The settings-file handlers of shared folders, users, groups and user
 * quotas: exporters 0, -1; importers >= 0, -1. */
KEDO_API int KEDOSysbkpUserExport(int fd);
KEDO_API int KEDOSysbkpUserImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpGroupExport(int fd);
KEDO_API int KEDOSysbkpGroupImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpShareExport(int fd);
KEDO_API int KEDOSysbkpShareImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUserQuotaExport(int fd);
KEDO_API int KEDOSysbkpUserQuotaImport(int fd, long version, int overwrite);

/* USB copy at the front port: 1 when the device sits there, 0 not, -1. */
KEDO_API int USBCOPYIsDeviceAtFrontPort(const KEDOUSB1 *pUsb);
/* Records the front-port disk and signals brimd: 0; -1. */
KEDO_API int USBCOPYRegisterDevice(const char *szDev, const KEDOUSBVOLINFO *pInfo);
/* Cancels the copy program: 0; -1. */
KEDO_API int USBCOPYCancelTask(void);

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
