/* Shared folders: the share record, its section in the SMB configuration
 * (/usr/kedo/etc/smb.conf, the only store of shares) and the read side:
 * enumerating shares (all, by kind, by volume), reading one share and its
 * path, finding a share without regard to case, the share parameter text,
 * and whether a user may use a path.
 *
 * Getters answer into one caller's block (size query: no block, size 0).
 * Readers take the smb lock (KLIB_LOCK_SMB) shared; writers exclusive. */
#ifndef KEDOSHARE_H
#define KEDOSHARE_H

#include "kedohash.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Access of everyone to a share. */
typedef enum {
    SHARE_RO = 1,
    SHARE_RW = 2,
    SHARE_NA = 4
} SHARE_ACCESS;

/* Kinds of shares (bits of the kinds argument of KEDOShareEnum1). */
typedef enum {
    SHARE_KIND_NORMAL = 1,
    SHARE_KIND_USB = 2,
    SHARE_KIND_SATA = 4
} KEDO_SHARE_KIND;

/* One shared folder; the strings live in the block that holds the record
 * (an absent one points at the block's last byte, a NUL). */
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

/* Names of the shares of the kinds: an array of pointers ended by NULL,
 * names packed from the block's end.  Count; 0 on a size query; -1. */
KEDO_API int KEDOShareEnum1(char **pszNames, int cbBuf, int *pcbNeeded, int kinds);
/* KEDOShareEnum1 of every kind. */
KEDO_API int KEDOShareEnum(char **pszNames, int cbBuf, int *pcbNeeded);
/* Names of the ordinary shares on /volume<vol> (no NULL at the end): the
 * count, also on a size query and when the buffer ran out (0x100); -1. */
KEDO_API int KEDOShareEnumByVol(int vol, char **pszBuf, int cbBuf, int *pcbNeeded);
/* One share's record (type 1): 1; 0 on a size query; -1 (no error code
 * when only the block was too small). */
KEDO_API int KEDOShareGet(int type, const char *szName, PKEDOSHARE1 pShare, int cbShare, int *pcbNeeded);
/* A new block holding the share whose name equals szName without regard
 * to case, or NULL; free it with KEDOShareFree. */
KEDO_API PKEDOSHARE1 KEDOShareGetCaseLess(const char *szName);
KEDO_API void KEDOShareFree(PKEDOSHARE1 pShare);
/* The share's stored path (no lock taken), cut to the buffer: 0; -1. */
KEDO_API int KEDOSharePathGet(const char *szName, char *szPath, int cbPath);
/* Reads "name:comment:path:deny:rw:ro:SHARE_XX:browseable": 1; -1. */
KEDO_API int ParseShareParam(const char *szParam, PKEDOSHARE1 pShare, int cbShare);
/* 1 the user may use the path, 0 not, -1 error. */
KEDO_API int KEDOShareIsUnderValidPath(const char *szUser, const char *szPath);
/* ":name" of every share the user may write, in a new string: count; -1. */
KEDO_API int KEDOShareWritableListGet(const char *szUser, char **pszOut);
/* Splits "name - RW,name - RO,..." into three new sorted lists: 0, 1 when
 * a name is there twice, -1. */
KEDO_API int KEDOShareRightListSplit(char *szList, char **pszDeny, char **pszRW, char **pszRO);
/* 1 an existing directory, 0 not, -1 bad path. */
KEDO_API int KEDOPathIsDir(const char *szPath);
/* Kinds by name. */
KEDO_API BOOL BlSHAREIIsUSBShare(const char *szName);
KEDO_API BOOL BlSHAREIIsSATAShare(const char *szName);
/* 1 when the user is among the entries of the comma list, else 0. */
KEDO_API int BlSHAREIUserInList(const char *szUser, const char *szList);
/* Conflict check of three comma lists: 2 a user with two rights, 1 a user
 * twice with one right, 0 neither; -1. */
KEDO_API int SHAREIRightConflictCheck(const char *szDeny, const char *szRW, const char *szRO);

/* Creates (szCurName NULL) or changes the share szCurName (type 1): its
 * directory, then its section of nine pairs; a changed path moves the
 * data.  A new name, path, comment or list is checked first (0x1200 bad
 * name, 0x1300 name taken, 0xd00 bad text or path); values equal to the
 * stored ones are written back as they are.  1; -1. */
KEDO_API int KEDOShareSet(int type, const char *szCurName, const KEDOSHARE1 *pShare);
/* Writes the named share (NULL: every share) again in the form of
 * KEDOShareSet, making a missing directory of a writable data volume;
 * stops at the first failure.  1; -1. */
KEDO_API int KEDOShareRefresh(const char *szName);
/* Keeps the entries of a comma list that name an existing user or group
 * (domain names in domain mode) in szOut, which holds at least the list's
 * length plus one: 1; 0 for a NULL list (szOut empty); -1. */
KEDO_API int SHAREIGetValidUserList(const char *szList, char *szOut);
/* Drops repeated entries of a comma list in place (the entries follow the
 * string hash's slot order): 1; 0 for an empty list; -1. */
KEDO_API int RemoveSameUsers(char *szList);
/* Sets one key of one section of a file in the smb.conf form (pair format
 * szFormat, default "\t%s=%s\n"); smb.conf and share_right.map are
 * written under the smb lock: 0; -1. */
KEDO_API int ModifySmbLikeConf(const char *szFile, const char *szSection, const char *szKey, const char *szValue,
                               const char *szFormat);

/* Deletes the named shares (names compared without regard to case): their
 * sections in one rewrite of smb.conf, then, unless type bit 0 keeps the
 * data, the directories no remaining share needs, then the USB backup
 * list, network-backup records and USB copy destination.  The number of
 * sections removed; -1. */
KEDO_API int KEDOIShareDelete(char **pszList, int count, int type);
/* KEDOIShareDelete with type 0, of a list or of one name. */
KEDO_API int KEDOShareDelete(char **pszList, int count);
KEDO_API int KEDOIShareDeleteOne(const char *szName);
/* Writes /usr/kedo/etc/smb.conf.tmp: smb.conf without the sections whose
 * upper-cased names are keys of the hash (their paths become the values).
 * The sections removed (0: no copy left); -1.  The rename is the caller's. */
KEDO_API int SDKIModifySmbConf(PKLIBSZHASH *ppshHashDel);
/* Removes a deleted share's directory (type bit 0: keeps it) when it is a
 * normalised path below /volume1..4 reached without a symbolic link and no
 * remaining share uses it, holds it or lies inside it; else logs and keeps
 * it.  1; -1 for bad arguments. */
KEDO_API int SHAREIRemoveDir(const char *szPath, int type);
/* Deletes the network-backup records of the shares when the model has
 * network backup: 0; -1. */
KEDO_API int SHAREIDelNetBkpSetting(char **pszList, int count);

KEDO_END_DECLS

#endif /* KEDOSHARE_H */
