/* Functions of modules that are not part of this build yet: the share
 * enumeration and record, the domain user and group listing, the control
 * of all network services and of the services on a volume, the directory
 * test, the share enumeration by volume and deletion, the Samba and
 * AppleTalk switches, the network backup server (its switch, its service
 * and its password), the download service settings and the eSATA disk
 * test.  They are declared
 * here with their final signatures so that callers build against them;
 * until their modules land, each one fails with error 0x2a00 and a syslog
 * line saying that it is not available, and answers its failure or "off"
 * value.  The modules that bring them replace their declarations here and
 * their definitions in sdk/kedounbuilt.cpp. */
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
/* 1 stops all network services, 2 starts them: 0; -1. */
KEDO_API int KEDONetServiceAllControl(int action);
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
/* Disables the services whose data lie on the volume: 0, -1. */
KEDO_API int KEDOServiceDisableOnVolume(int vol);
/* 1 when the eSATA disk's node can be opened, else 0. */
KEDO_API int KEDOSATADiskPresent(void);

/* The download service settings. */
typedef struct _tag_KEDO_FETCHPORT_CONF {
    int DLEnabled;
    char szDLTime[12];
    int DLOrder;
    int DLUploadRate;
    int DLDownloadRate;
    int DLStartPort;
    int DLEndPort;
    int DLPortMapEnabled;
} KEDO_FETCHPORT_CONF, *PKEDO_FETCHPORT_CONF;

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
/* The download service settings: 0; until built: -1. */
KEDO_API int KEDODownloadInfoGet(KEDO_FETCHPORT_CONF *pConf);

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
