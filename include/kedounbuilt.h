/* Functions of modules that are not part of this build yet: the moves of
 * share data, the USB backup share list, the USB copy destination, the
 * network-backup records, the network backup server
 * (its switch, its service and its password) and the eSATA disk test.
 * They are declared here with their final signatures so that callers build
 * against them; until their modules land, each one fails with error 0x2a00
 * and a syslog line saying that it is not available, and answers its
 * failure or "off" value.  The modules that bring them replace their
 * declarations here and their definitions in sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedoaccount.h"
#include "kedoshare.h"
#include "kedotype.h"
#include "kedoapple.h"
#include "kedowin.h"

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
/* Deletes the network-backup records of the shares: sections removed; -1. */
KEDO_API int KEDONetBackupDelete(char **pszList, int count);
/* Carries the network-backup record of a renamed share over: 0; -1. */
KEDO_API int KEDONetBkpRename(const char *szOld, const char *szNew);
/* Sets the password of the network backup server: 0; -1. */
KEDO_API int KEDONetBackupSetServerPasswd(const char *szPasswd);
/* 1 when the eSATA disk's node can be opened, else 0. */
KEDO_API int KEDOSATADiskPresent(void);

/* Prepares an empty directory (keep: an existing one stays): 0, -1. */
KEDO_API int KEDOShareSetDestFolder(const char *szPath, int keep, int mode);
/* Copies /volume<src>/[sub/]from into /volume<dst>/@tmp/to: 0, -1. */
KEDO_API int KEDOShareCopy2Tmp(int src, int dst, const char *szSub, const char *szFrom, const char *szTo);
/* Moves /volume<vol>/@tmp/name into /volume<vol>/[sub/]name: 0, -1. */
KEDO_API int KEDOShareTmp2New(int vol, const char *szSub, const char *szName);

/* 1 when the network backup server is on; until built: 0. */
KEDO_API int KEDONetBkpIsEnabled(void);
/* Stops (1) or starts (2) the network backup server: 0; until built: -1. */
KEDO_API int KEDONetBkpService(int action);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
