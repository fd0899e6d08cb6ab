/* Functions of modules that are not part of this build yet: the share
 * enumeration and record, the domain user and group listing, the directory
 * test, the share enumeration by volume and deletion, the share lookup
 * without regard to case, the share writer and the moves of share data,
 * the Samba and AppleTalk switches, the network backup server (its switch,
 * its service and its password) and the eSATA disk test.  They are
 * declared here with their final signatures so that callers build against
 * them; until their modules land, each one fails with error 0x2a00 and a
 * syslog line saying that it is not available, and answers its failure or
 * "off" value.  The modules that bring them replace their declarations here
 * and their definitions in sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedoaccount.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Access of everyone to a share. */
typedef enum {
    SHARE_RO = 1,
    SHARE_RW = 2,
    SHARE_NA = 4
} SHARE_ACCESS;

/* One shared folder; the strings live in the block that holds the record. */
typedef struct _tag_KEDOSHARE1 {
    char *szName;
    char *szComment;
    char *szPath;
    char *szDeny;     /* "invalid users" */
    char *szRW;       /* "write list" */
    char *szRO;       /* "read list" */
    SHARE_ACCESS fType;
    int fBrowseable;
} KEDOSHARE1, *PKEDOSHARE1;

/* Names of every share: count; 0 on a size query; -1. */
KEDO_API int KEDOShareEnum(char **pszNames, int cbBuf, int *pcbNeeded);
/* One share's record (type 1): 1; 0 on a size query; -1. */
KEDO_API int KEDOShareGet(int type, const char *szName, PKEDOSHARE1 pShare, int cbShare, int *pcbNeeded);
/* Lists the domain's users (kind 0) or groups (kind 1) into their file: 0; -1. */
KEDO_API int KEDOWinGetDomainUG(int kind);
/* Sets the password of the network backup server: 0; -1. */
KEDO_API int KEDONetBackupSetServerPasswd(const char *szPasswd);
/* 1 an existing directory, 0 not, -1 bad path. */
KEDO_API int KEDOPathIsDir(const char *szPath);
/* Names of the ordinary shares on /volume<vol>: count (size query with no
 * buffer), -1. */
KEDO_API int KEDOShareEnumByVol(int vol, char **pszBuf, int cbBuf, int *pcbNeeded);
/* Deletes the named shares; type bit 0 keeps their directories: the number
 * of sections removed, -1. */
KEDO_API int KEDOIShareDelete(char **pszList, int count, int type);
/* 1 when the eSATA disk's node can be opened, else 0. */
KEDO_API int KEDOSATADiskPresent(void);

/* A new block of the share whose name equals szName in any case, freed
 * with KEDOShareFree; NULL. */
KEDO_API PKEDOSHARE1 KEDOShareGetCaseLess(const char *szName);
KEDO_API void KEDOShareFree(PKEDOSHARE1 pShare);
/* Creates (szCurName NULL) or changes a share (type 1): 1; -1. */
KEDO_API int KEDOShareSet(int type, const char *szCurName, const KEDOSHARE1 *pShare);
/* Deletes the named shares: the number of sections removed, -1. */
KEDO_API int KEDOShareDelete(char **pszList, int count);
/* Prepares an empty directory (keep: an existing one stays): 0, -1. */
KEDO_API int KEDOShareSetDestFolder(const char *szPath, int keep, int mode);
/* Copies /volume<src>/[sub/]from into /volume<dst>/@tmp/to: 0, -1. */
KEDO_API int KEDOShareCopy2Tmp(int src, int dst, const char *szSub, const char *szFrom, const char *szTo);
/* Moves /volume<vol>/@tmp/name into /volume<vol>/[sub/]name: 0, -1. */
KEDO_API int KEDOShareTmp2New(int vol, const char *szSub, const char *szName);

/* 1 when runsamba is "yes"; until built: 0. */
KEDO_API int KEDOWinIsSambaEnabled(void);
/* Transport mask of the AFP server line; until built: -1. */
KEDO_API int KEDOAppleQueryNetwork(void);
/* 1 AppleTalk runs or starts, 0 not; until built: -1. */
KEDO_API int KEDOAppleTestAppleRunning(void);
/* 1 when the network backup server is on; until built: 0. */
KEDO_API int KEDONetBkpIsEnabled(void);
/* Stops (1) or starts (2) the network backup server: 0; until built: -1. */
KEDO_API int KEDONetBkpService(int action);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
