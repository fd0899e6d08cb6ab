/* Functions of modules that are not part of this build yet: the USB
 * backup share list and backup disks, the USB copy destination and
 * front-port copy, the settings-file handlers of shares, users, groups and
 * quotas, the network-backup records and the network backup server (its
 * switch, its service and its password).  They are declared here with
 * their final signatures so that callers build against them; until their
 * modules land, each one fails with error 0x2a00 and a syslog line saying
 * that it is not available, and answers its failure or "off" value.  The
 * modules that bring them replace their declarations here and their
 * definitions in sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedoaccount.h"
#include "kedoshare.h"
#include "kedotype.h"
#include "kedousb.h"
#include "kedousbbkp.h"

KEDO_BEGIN_DECLS

/* The USB copy destination share into the buffer: 0; -1. */
KEDO_API int USBCopyGetDestFolder(char *szBuf, int cbBuf);
/* Resets the USB copy destination when the deleted share was it: 1
 * changed, 0 not, -1. */
KEDO_API int USBCopyResetShareFolder(const char *szDeleted, const char *szCurrent);
/* Deletes the network-backup records of the shares: sections removed; -1. */
KEDO_API int KEDONetBackupDelete(char **pszList, int count);
/* Carries the network-backup record of a renamed share over: 0; -1. */
KEDO_API int KEDONetBkpRename(const char *szOld, const char *szNew);
/* Sets the password of the network backup server: 0; -1. */
KEDO_API int KEDONetBackupSetServerPasswd(const char *szPasswd);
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

/* 1 when the network backup server is on; until built: 0. */
KEDO_API int KEDONetBkpIsEnabled(void);
/* Stops (1) or starts (2) the network backup server: 0; until built: -1. */
KEDO_API int KEDONetBkpService(int action);

/* USB copy at the front port: 1 when the device sits there, 0 not, -1. */
KEDO_API int USBCOPYIsDeviceAtFrontPort(const KEDOUSB1 *pUsb);
/* Records the front-port disk and signals brimd: 0; -1. */
KEDO_API int USBCOPYRegisterDevice(const char *szDev, const KEDOUSBVOLINFO *pInfo);
/* Cancels the copy program: 0; -1. */
KEDO_API int USBCOPYCancelTask(void);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
