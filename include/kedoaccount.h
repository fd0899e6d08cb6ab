/* Local and Windows-domain accounts: the user and group records, the read
 * side of the account files, the password hashes and the account lookups.
 *
 * Files: users in /etc/passwd and /etc/shadow, their SMB hashes in
 * /usr/kedo/etc/private/smbpasswd, mail addresses in /etc/mail, groups in
 * /etc/group (a domain-mapped group carries three more fields: type, domain
 * group name, domain gid), and the domain listings domain_user, domain_group
 * and domain_group_member under /usr/kedo/etc/private/.  Names are UTF-8 and
 * compared without regard to case.  Stored member lists are framed by the
 * user "nobody" at both ends, which readers drop.
 *
 * Getters take the caller's block, its size and `needed`: with no block and
 * size 0 they only compute `needed` and return 0; with a block they write
 * the record and its pointer arrays at the start and the strings into the
 * rest of the same block, so the caller frees one block.
 *
 * Errors: 0xd00 bad argument, 0x100 block too small, 0x200 memory, 0x400
 * lock not obtained, 0x500 unlock failed, 0x900 file not opened, 0x1800
 * group failure, 0x1d00 no such user (or group), 0x4000 malformed line,
 * 0x8000 workgroup file, 0x8100 damaged file or failed hash.
 */
#ifndef KEDOACCOUNT_H
#define KEDOACCOUNT_H

#include <grp.h>
#include <pwd.h>
#include <stdint.h>
#include <sys/types.h>

#include "kedohash.h"
#include "kedolist.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* ------------------------------------------------------------------ records */

/* One local user; the strings live in the block that holds the record. */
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
 * block and is ended by a NULL pointer. */
typedef struct _tag_KEDOGROUP1 {
    char *szName;
    char *pszMem[];
} KEDOGROUP1, *PKEDOGROUP1;

/* The Windows-domain group a local group is mapped to. */
typedef struct _tag_KLIBPDCGROUP {
    char *szName;          /* sixth field of the group line */
    unsigned long ulGid;   /* seventh field ("0x" reads as hexadecimal) */
} KLIBPDCGROUP, *PKLIBPDCGROUP;

/* One group entry of the group reader (static; overwritten by the next read). */
typedef struct _tag_KLIBGROUP {
    struct group grpUnixInfo;  /* name, password field, gid, NULL-ended members */
    int iType;                 /* bit 0x1 the appliance's own group, 0x2 domain mapping */
    KLIBPDCGROUP pdcgrpInfo;
} KLIBGROUP, *PKLIBGROUP;

/* Flags of KEDOUserEnum and KEDOUserTotalNum. */
#define KEDO_USER_LOCAL       0x1   /* uid 1024 and up; guest (1025) only with guest support */
#define KEDO_USER_DOMAIN      0x10  /* every domain user */
#define KEDO_USER_DOMAIN_USED 0x20  /* domain users that shares refer to */
/* Flags of KEDOGroupGet. */
#define KEDO_GROUP_LOCAL      0x1
#define KEDO_GROUP_DOMAIN     0x2

/* ------------------------------------------------------------- users, groups */

/* One user's record (type 1): 1 filled; 0 on a size query; -1. */
KEDO_API int KEDOUserGet(int type, const char *szName, PKEDOUSER1 pUser, int cbUser, int *pcbNeeded);
/* Names of the users the flags select, in an array of string pointers
 * ended by NULL (names packed from the block's end): their number; 0 on a
 * size query; -1. */
KEDO_API int KEDOUserEnum(int flags, char **pszNames, int cbBuf, int *pcbNeeded);
/* Number of users the flags select (bit 0x1 counts local users only); -1. */
KEDO_API int KEDOUserTotalNum(int flags);
/* 1 expired, 0 not expired or no expiry, -1 on error. */
KEDO_API int KEDOUserCheckExpired(const char *szName);
/* One group's record with its members (type 1): 1; 0 on a size query or
 * when the block is too small (no error code); -1. */
KEDO_API int KEDOGroupGet(int flags, int type, const char *szName, PKEDOGROUP1 pGroup, int cbGroup, int *pcbNeeded);
/* 0 when "guestsupport" of /etc.defaults/kedoinfo.conf is "no", else 1. */
KEDO_API int KEDOIsGuestSupported(void);
/* 1 when "allowanonymous" of /etc.defaults/kedoinfo.conf is "yes", else 0. */
KEDO_API int KEDOIsAnonymousAllowed(void);

/* ------------------------------------------------------- account changes
 * A request takes the passwd, group and SMB lock bits exclusively and
 * changes every file it touches or none.  Further errors: 0x1600 invalid
 * group name, 0x1700 group exists, 0x1900 no free gid, 0x1a00 invalid user
 * name or duplicate, 0x1c00 user exists, 0x1f00 no free uid or account
 * limit, 0x2800 commit failed, 0x2f00 rename target equals a new user. */

/* Creates, renames and changes users (type 1): the count on success; -1. */
KEDO_API int KEDOUserSet(int type, PKEDOUSERSET1 pSet, int count);
/* Deletes users: the number deleted; 0 with 0x1a00 when none qualified;
 * -1; -2 when the commit failed. */
KEDO_API int KEDOUserDelete(char **pszList, int nItem);
/* The next free uid, stored in /etc/curUID.conf: 0; -1 with 0x1f00. */
KEDO_API int USERGetUid(uid_t *puid);
/* Creates (szCurName NULL) or changes a group (type 1): 1; -1. */
KEDO_API int KEDOGroupSet(int flags, int type, const char *szCurName, PKEDOGROUP1 pGroup);
/* Deletes groups: the number of lines removed or turned into mapping lines; -1. */
KEDO_API int KEDOGroupDelete(char **pszList, int nItem);
/* Names of the groups the flags select (0 both): their number; 0 on a
 * size query; -1. */
KEDO_API int KEDOGroupEnum(int flags, int type, char **pszNames, int cbBuf, int *pcbNeeded);
/* Number of groups the flags select (0 both); -1. */
KEDO_API int KEDOGroupTotalNum(int flags);
/* A group's description: 1; 0 on a size query; -1. */
KEDO_API int KEDOGroupGetDesc(const char *szName, char *szBuf, int cbBuf, int *pcbNeeded);
/* Sets (or with NULL deletes) a group's description: 0; -1. */
KEDO_API int KEDOGroupSetDesc(const char *szName, const char *szDesc);
/* Keys every domain group (upper-cased) to its name in the hash (may be
 * NULL): the number of domain groups; -1. */
KEDO_API int KEDOPushDGroup(PKLIBSZHASH *ppHash);
/* A free group id, stored as the next to try: the id; -1 with 0x1900. */
KEDO_API int GROUPIGetFreeGid(void);
/* Splits "name:member,member" into a group record: 1; minus the size
 * needed when the block is too small; -1. */
KEDO_API int GROUPParseCreateParam(const char *szText, PKEDOGROUP1 pGroup, int cbGroup);

/* ---------------------------------------------------------- domain accounts */

/* Pushes every domain user not yet in the list (list may be NULL): the
 * number of domain users; -1. */
KEDO_API int KEDOPushDUser(PKLIBSZLIST *ppList);
/* Pushes the domain users that shares' read-write lists refer to: their
 * number; -1. */
KEDO_API int KEDOPushDUserUsed(PKLIBSZLIST *ppList);
/* Pushes the members of a domain group (with a hash, only those not in it,
 * adding them): the number of members; -1. */
KEDO_API int KEDOGetDGroupMember(const char *szGroup, PKLIBSZLIST *ppList, PKLIBSZHASH *ppHash);
/* Rewrites the domain group member file from the group database: 0; -1. */
KEDO_API int KEDOWriteDGroupMember(void);
/* 1 member, 0 not, -1 on error. */
KEDO_API int KEDOIsDUserInDGroup(const char *szUser, const char *szGroup);
/* SID of a domain user "DOMAIN\user" into the buffer: 0; -1. */
KEDO_API int KEDOGetDUserSid(const char *szName, char *szSid, int cbSid);
/* uid / gid of a domain user "DOMAIN\user": positive, or -1. */
KEDO_API int KEDOGetDUserUid(const char *szName);
KEDO_API int KEDOGetDUserGid(const char *szName);

/* ---------------------------------------------------------- password hashes */

/* MD5-crypt of the password with the setting's salt (an empty setting
 * draws a new salt): the crypt string, valid until the next call; NULL. */
KEDO_API char *SDKIPwdCrypt(const char *szPlain, const char *szSetting);
/* LM / NT hash (16 bytes) of a UTF-8 password: 0; -1. */
KEDO_API int KLIBLMPwdHash(const char *szPlain, unsigned char *pbOut, int cbOut);
KEDO_API int KLIBNTPwdHash(const char *szPlain, unsigned char *pbOut, int cbOut);
/* The hash as 32 upper-case hex digits into a block of at least 33 bytes:
 * 0; -1 (LM: 32 'X' written; NT: "" written). */
KEDO_API int SDKILMPwdEncrypt(const char *szPlain, char *szLMPasswd);
KEDO_API int SDKINTPwdEncrypt(const char *szPlain, char *szNTPasswd);

/* ------------------------------------------------------------------ lookups */

/* The group reader over /etc/group (or the file of KLIBISetGrFile):
 * pointers to one static entry, NULL when absent. */
KEDO_API PKLIBGROUP PgrpKLIBGetLocalGrName(const char *szName);
KEDO_API PKLIBGROUP PgrpKLIBGetLocalGrGid(gid_t gid);
/* The next entry; the file stays open until KLIBIEndGrEnt. */
KEDO_API PKLIBGROUP PgrpKLIBGetLocalGrEnt(void);
/* Opens the reader's file (closing one left open): 0; -1. */
KEDO_API int KLIBISetGrFile(const char *szFile);
/* Closes the reader's file: 0. */
KEDO_API int KLIBIEndGrEnt(void);
/* One plain (four-field) local group in the caller's block: the number of
 * member entries ("nobody" included); 0 on a size query; -1. */
KEDO_API int KLIBGetLocalGrEntry(const char *szName, struct group *pGroup, int cbGroup, int *pcbNeeded);
/* The local user's passwd entry (static); NULL with the error code. */
KEDO_API struct passwd *PpwKLIBGetLocalPwName(const char *szName);
/* The same with the shadow hash as password field; NULL. */
KEDO_API struct passwd *PpwKLIBGetLocalShadow(const char *szName);
/* A passwd entry for a domain user (static); NULL. */
KEDO_API struct passwd *PpwGetDomainPwNam(const char *szName);
/* The local or domain entry, as the name is; NULL. */
KEDO_API struct passwd *PpwGetUserPwNam(const char *szName);
/* The workgroup (or the realm under ADS) and whether the appliance is in a
 * domain: 0; -1. */
KEDO_API int WINIQuery1(char *szBuf, int cbBuf, int *pblDomain);
/* The domain's short workgroup name: 0; -1. */
KEDO_API int WINIReadADSWorkgroup(char *szBuf, int cbBuf);
/* 1 when the SMB security is "ads", else 0. */
KEDO_API int WINIIsADS(void);
/* 1 local account, 2 domain account, -1 on error. */
KEDO_API int IsDomainUG(const char *szName);

KEDO_END_DECLS

#endif /* KEDOACCOUNT_H */
