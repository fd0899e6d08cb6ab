/* Functions of modules that are not part of this build yet: the account
 * read and write functions (users and groups), the MTU setter, the
 * control of all network services and of the services on a volume, the
 * directory test and the share enumeration and deletion.  They are declared here with their final
 * signatures so that callers build against them; until their modules land,
 * each one fails with error 0x2a00 and a syslog line saying that it is not
 * available.  The modules that bring them replace this header and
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
/* Sets and stores the MTU of the first interface: 0; -1. */
KEDO_API int KEDONetSetMTUValue(const char *szValue);
/* 1 stops all network services, 2 starts them: 0; -1. */
KEDO_API int KEDONetServiceAllControl(int action);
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

KEDO_END_DECLS

#endif /* KEDOUNBUILT_H */
