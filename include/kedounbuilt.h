/* Functions of modules that are not part of this build yet: the account
 * read and write functions (users and groups), the control of all network
 * services, the Samba and AppleTalk switches, the network backup server and
 * the download service settings.  They are declared here with their final
 * signatures so that callers build against them; until their modules land,
 * each one fails with error 0x2a00 and a syslog line saying that it is not
 * available, and answers its failure or "off" value.  The modules that bring them replace this header and
 * sdk/kedounbuilt.cpp. */
#ifndef KEDOUNBUILT_H
#define KEDOUNBUILT_H

#include "kedotype.h"

#include <stdint.h>

KEDO_BEGIN_DECLS

/* One local user; the strings live in the buffer that holds the record. */
typedef struct _tag_KEDOUSER1 {
    char *szName;
    char *szPasswd;   /* reading: the crypt hash; writing: new password or the unchanged hash */
    char *szFullname;
    int32_t expire;   /* expiry day, days since 1970-01-01; 0 or less: none */
    char *szMail;
} KEDOUSER1, *PKEDOUSER1;

/* One entry of a create/rename/modify request. */
typedef struct _tag_KEDOUSERSET1 {
    int type;          /* always 1 */
    char *szName;      /* current name; NULL for a new user */
    KEDOUSER1 kedouserData;
} KEDOUSERSET1, *PKEDOUSERSET1;

/* One group with its members; pszMem runs on to the end of the caller's
 * buffer and is ended by a NULL pointer. */
typedef struct _tag_KEDOGROUP1 {
    char *szName;
    char *pszMem[];
} KEDOGROUP1, *PKEDOGROUP1;

/* One user's record: 1 filled; 0 on a size query (buffer NULL, size 0); -1. */
KEDO_API int KEDOUserGet(int type, const char *szName, PKEDOUSER1 pUser, int cbUser, int *pcbNeeded);
/* Creates or renames users: the count on success; -1. */
KEDO_API int KEDOUserSet(int type, PKEDOUSERSET1 pSet, int count);
/* One group's record with its members: 1; 0 on a size query; -1. */
KEDO_API int KEDOGroupGet(int flags, int type, const char *szName, PKEDOGROUP1 pGroup, int cbGroup, int *pcbNeeded);
/* Creates (szCurName NULL) or changes a group: 1; -1. */
KEDO_API int KEDOGroupSet(int flags, int type, const char *szCurName, PKEDOGROUP1 pGroup);
/* 1 stops all network services, 2 starts them: 0; -1. */
KEDO_API int KEDONetServiceAllControl(int action);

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
