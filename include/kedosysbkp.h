/* The settings backup file: one binary file that carries the system
 * settings, written from the running system and applied back to it.
 *
 * Format (every word a 32-bit signed big-endian integer, nothing padded):
 *   header  "KEDO", category 1, the option mask given to the export;
 *   blocks  id, version 1, size, then `size` bytes of records;
 *   records string: 1, strlen + 1, the bytes and their NUL;
 *           long:   2, 4, the value.
 * Blocks follow the order of the settings table; the file ends where the
 * last block ends. */
#ifndef KEDOSYSBKP_H
#define KEDOSYSBKP_H

#include "kedoaccount.h"
#include "kedolist.h"
#include "kedoshare.h"
#include "kedotype.h"

#include <stdint.h>

KEDO_BEGIN_DECLS

/* Selects every entry of the table on export; a plain bit mask on import. */
#define KEDO_SYSBKP_ALL_SETTINGS 0x37ffffbL

/* Writes a settings file at szPath from the entries the mask selects (all of
 * them for KEDO_SYSBKP_ALL_SETTINGS).  The file appears whole, mode 0600,
 * or not at all (an old file stays as it was): 0, -1. */
KEDO_API int KEDOSysbkpExport(const char *szPath, long mask);
/* Applies the blocks of the file whose ids the mask holds.  The whole file
 * is checked first: a damaged or refused file changes nothing (0xd00).
 * Another import running gives 0x400.  0 when every selected block was
 * applied, -1. */
KEDO_API int KEDOSysbkpImport(const char *szPath, long mask, int overwrite);

/* Reads (writes) cb bytes of big-endian words (cb a positive multiple of
 * 4) into (from) host-order words: cb, 0 at the end of the file, -1. */
KEDO_API int KEDOSysbkpRawIntRead(int fd, int32_t *pBuf, int cb);
KEDO_API int KEDOSysbkpRawIntWrite(int fd, const int32_t *pBuf, int cb);
/* Index of the table entry of the id, -1. */
KEDO_API int KEDOSysbkpIGetIdx(long id);
/* Block header with a size of 0 to patch later: 0, -1. */
KEDO_API int KEDOSysbkpIWriteHeader(int fd, long id);
/* Patches the size word before offBegin with offEnd - offBegin (low 32
 * bits) and seeks back to offEnd: 0, -1. */
KEDO_API int KEDOSysbkpIWriteBlkSize(int fd, int64_t offBegin, int64_t offEnd);
KEDO_API int KEDOSysbkpIWriteString(int fd, const char *szText);
/* A string record into a new allocation (free it): 0, -1. */
KEDO_API int KEDOSysbkpIReadString(int fd, char **pszText);
KEDO_API int KEDOSysbkpIWriteLong(int fd, long value);
KEDO_API int KEDOSysbkpIReadLong(int fd, long *pValue);

/* The handlers of the settings table: each exporter takes the backup
 * file's descriptor and returns 0 or -1; each importer takes a descriptor
 * positioned at a block's body (it reads no further than the file's end),
 * the block's version and the overwrite flag, checks every field before
 * it changes anything, and returns 0 or -1. */
KEDO_API int KEDOSysbkpTimeExport(int fd);
KEDO_API int KEDOSysbkpTimeImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpHostnameExport(int fd);
KEDO_API int KEDOSysbkpHostnameImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpLangExport(int fd);
KEDO_API int KEDOSysbkpLangImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpMailExport(int fd);
KEDO_API int KEDOSysbkpMailImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpAppleExport(int fd);
KEDO_API int KEDOSysbkpAppleImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpWindowsExport(int fd);
KEDO_API int KEDOSysbkpWindowsImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpHDSleepTimeExport(int fd);
KEDO_API int KEDOSysbkpHDSleepTimeImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpRunFtpdExport(int fd);
KEDO_API int KEDOSysbkpRunFtpdImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUSBBkpScheduleExport(int fd);
KEDO_API int KEDOSysbkpUSBBkpScheduleImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpPPPoEExport(int fd);
KEDO_API int KEDOSysbkpPPPoEImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUSBBkpShareListExport(int fd);
KEDO_API int KEDOSysbkpUSBBkpShareListImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpPhotoExport(int fd);
KEDO_API int KEDOSysbkpPhotoImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpHttpPortExport(int fd);
KEDO_API int KEDOSysbkpHttpPortImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpMTUExport(int fd);
KEDO_API int KEDOSysbkpMTUImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpRCPowerExport(int fd);
KEDO_API int KEDOSysbkpRCPowerImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUSBCopySetExport(int fd);
KEDO_API int KEDOSysbkpUSBCopySetImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpWebExport(int fd);
KEDO_API int KEDOSysbkpWebImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpDCacheExport(int fd);
KEDO_API int KEDOSysbkpDCacheImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpFetchportExport(int fd);
KEDO_API int KEDOSysbkpFetchportImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpMySQLExport(int fd);
KEDO_API int KEDOSysbkpMySQLImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUserExport(int fd);
KEDO_API int KEDOSysbkpUserImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpUserQuotaExport(int fd);
KEDO_API int KEDOSysbkpUserQuotaImport(int fd, long version, int overwrite);
KEDO_API int KEDOSysbkpEndExport(int fd);
KEDO_API int KEDOSysbkpEndImport(int fd, long version, int overwrite);

/* Shared folders (block 0x20): the count of the ordinary shared folders,
 * then per folder its name, path, comment, write list, read list, deny
 * list, access type and browseable flag.  The import creates folders that
 * do not exist here (within "maxshares") on the first writable volume when
 * the stored one is not writable, and with overwrite changes existing ones
 * in place (their path stays). */
KEDO_API int KEDOSysbkpShareExport(int fd);
KEDO_API int KEDOSysbkpShareImport(int fd, long version, int overwrite);
/* One folder's eight records: 0, -1. */
KEDO_API int KEDOSysbkpIWriteShare(const char *szName, int fd);
/* Reads one folder's records into the record; its six strings are new
 * allocations the caller frees: 0, -1. */
KEDO_API int KEDOSysbkpIReadShare(int fd, PKEDOSHARE1 pShare);
/* Shared folders that an import may still create: "maxshares" of
 * /etc.defaults/kedoinfo.conf less the ordinary shared folders (at or
 * below 0: none); -1. */
KEDO_API int IMCIShareGetLimit(void);

/* Groups (block 0x200): the count of the local groups, then per group its
 * type (1), name, gid, description, member count and members.  The import
 * creates groups that do not exist here (within "maxgroups"), with
 * overwrite rewrites existing ones, and never touches the group of gid
 * 100. */
KEDO_API int KEDOSysbkpGroupExport(int fd);
KEDO_API int KEDOSysbkpGroupImport(int fd, long version, int overwrite);
/* Writes every local group of the flags: 0, -1. */
KEDO_API int IMSIGroupRead(int fd, int flags);
/* Writes one group: 1 written, 0 for a type other than 1, -1. */
KEDO_API int IMSIWriteGroup(int fd, int type, const char *szName);
/* Reads the groups of a block (count first), checks them all, then applies
 * them: 0; -1 when any failed. */
KEDO_API int IMCIGroupMerge(int fd, int overwrite);
/* Reads one group's records: its name and description as new allocations
 * the caller frees, its gid, and its members into the list (cleared
 * first): 0, -1. */
KEDO_API int IMCIGroupGet(int fd, char **pszName, long *pGid, char **pszDesc, PKLIBSZLIST *ppMembers);
/* Applies one stored group: an existing one only with overwrite; a new one
 * while *pRemaining is above 0 (it drops by one).  Then its description.
 * 0; -1. */
KEDO_API int IMCIGroupSet(const char *szName, const char *szDesc, PKLIBSZLIST pMembers, int overwrite,
                          int *pRemaining);
/* Groups that an import may still create: "maxgroups" of
 * /etc.defaults/kedoinfo.conf less the local groups (0 when there are
 * more); -1. */
KEDO_API int IMCIGroupGetLimit(void);
/* Users.  The block: count; per user name, shadow hash, full name, LM and
 * NT hash (the third and fourth smbpasswd fields), expiry day, mail
 * address.  A user import keeps the set of users it created (names
 * without case) for the user quota import that follows; the end entry
 * and the import driver release it.  The existing "admin" is never
 * touched; another existing user changes only with overwrite 1. */
/* One user's records: 0, -1. */
KEDO_API int KEDOSysbkpIWriteUserData(const char *szName, int fd);
/* Reads one user's records into the request (type 1, the name as current
 * and new name, hash, full name, expiry, address) and the two hashes;
 * every string a new allocation (kedouserData's four and the two hashes:
 * free them; szName is kedouserData.szName).  0, -1. */
KEDO_API int KEDOSysbkpIGetUserSetting(int fd, PKEDOUSERSET1 pSet, char **pszLM, char **pszNT);
/* Puts a restored user's hashes back: the shadow hash ([A-Za-z0-9./$!*]),
 * LM and NT (32 hex digits, or 32 'X') into the user's shadow and
 * smbpasswd lines, both under the passwd and SMB locks and renamed
 * together; for "guest" AFP guest login follows the NT hash (on for the
 * empty password).  0, -1. */
KEDO_API int KEDOImportUserResetPasswd(const char *szName, const char *szPasswd, const char *szLM,
                                       const char *szNT);
/* How many users an import may still create: maxaccounts of
 * /etc.defaults/kedoinfo.conf (empty: 0) minus the local users; -1. */
KEDO_API int IMCIUserGetLimit(void);

/* User quotas.  The block: user count, RAID flag, with RAID the array
 * count; per user the name, then per device (the array count with RAID,
 * one without) prefix "/dev/md" or "/dev/hda", number and quota in MB.
 * One user's records: 0, -1. */
KEDO_API int KEDOSysbkpIWriteUserQuota(const char *szName, int fd, int blRaid, int iCount, int iMask);

KEDO_END_DECLS

#endif /* KEDOSYSBKP_H */
