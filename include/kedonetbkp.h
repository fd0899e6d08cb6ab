/* Network backup over rsync: the backup records of the shared folders, the
 * backup server's password and daemons, the checks of a backup host, and
 * the backup jobs, restore and results.
 *
 * The records live in /etc/kedonetbkp.conf (mode 0600, it holds the
 * servers' passwords), one section per shared folder named by the folder,
 * with lines "\tkey=\"value\"" of the keys bkp_server, bkp_ip, server_pass,
 * last_bkp_time, last_bkp_status and ssh.  Writers of the file take the
 * lock bit KLIB_LOCK_TAPEBKP exclusively, readers shared, 5 s each.  A
 * record's schedule is the /etc/crontab line whose command is
 * "/usr/kedo/bin/kedonetbkp -a \"<folder>\"".
 *
 * Getters place the record or the name array at the start of the caller's
 * buffer and pack the strings from its end; a size query (no buffer, size
 * 0) only sets the needed size.  Functions return -1 after setting the
 * error code unless stated. */
#ifndef KEDONETBKP_H
#define KEDONETBKP_H

#include "kedohash.h"
#include "kedosched.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Options of KEDONetBackupGet and KEDONetBackupSet. */
#define NETBKP_OPT_GET_SCHEDULE  1  /* get also reads the record's schedule */
#define NETBKP_OPT_SET_SCHEDULE  2  /* set also writes or removes it */
#define NETBKP_OPT_SKIP_SCHEDULE 3  /* leave the schedule alone */

/* One network-backup record. */
typedef struct _tag_KEDO_NET_BACKUP_CONF {
    char *szName;        /* the shared folder */
    char *szBkpServer;   /* the server as the user gave it */
    char *szBkpIP;       /* its address */
    char *szPass;        /* the password sent to the server's rsync daemon */
    char *szLastBkpTime; /* time of the last backup, as text */
    int iBkpStatus;      /* result code of the last backup */
    int iSsh;            /* 1 over ssh, 0 not */
} KEDO_NET_BACKUP_CONF, *PKEDO_NET_BACKUP_CONF;

/* The names of all records as a null-terminated array: the count; 0 for a
 * size query; -1 (0x100 buffer too small). */
KEDO_API int KEDONetBackupEnum(char **pszBuf, int cbBuf, int *pcbNeed);
/* One record (option 1 also fills *pSchedule, option 3 not): 1 written, 0
 * for a size query, -1 (0x1400 no such record). */
KEDO_API int KEDONetBackupGet(const char *szName, KEDO_NET_BACKUP_CONF *pBuf, int cbBuf, int *pcbNeed, int option,
                              KEDOSCHEDULE *pSchedule);
/* Parses "name:server:address:password:time:status:ssh" into a record in
 * the buffer (*pcbSize in: its size, out: the size needed): 1, 0 for a size
 * query, -1. */
KEDO_API int KEDONetBackupSetParam(const char *szParam, KEDO_NET_BACKUP_CONF *pBuf, int *pcbSize);
/* Creates or replaces a record (option 2 also writes the schedule, or
 * removes the old name's when pSchedule is null; option 3 leaves it): 1,
 * -1.  The server (a leading '*' allowed) and the address (may be empty)
 * must be host names or dotted addresses, as the server test takes them;
 * no string may hold a double quote or a line break (0xd00). */
KEDO_API int KEDONetBackupSet(const char *szOldName, const KEDO_NET_BACKUP_CONF *pConf, int option,
                              const KEDOSCHEDULE *pSchedule);
/* Deletes the records of the folders and their schedules, names compared
 * without case: the number of sections removed, -1. */
KEDO_API int KEDONetBackupDelete(char **pszList, int count);
KEDO_API int KEDONetBackupDeleteOne(const char *szName);
/* Carries the record of a renamed folder over to its new name: 0, -1. */
KEDO_API int KEDONetBkpRename(const char *szOld, const char *szNew);
/* Reads one key of every section of a section file into the hash, section
 * name to value: the number of pairs, -1. */
KEDO_API int KEDONetBackupEnumByKey(const char *szConf, const char *szKey, PKLIBSZHASH *ppshHash);
/* Copies the record file to /etc/kedonetbkp.conf.tmp without the sections
 * whose upper-cased names are keys of the hash: the number dropped, -1. */
KEDO_API int NetBackupIModifyConf(PKLIBSZHASH pshHash);

/* The crypted form of a password (13 characters, cut to the buffer): 0, -1. */
KEDO_API int KEDONetBkpCryptPass(const char *szPass, char *szBuf, int cbBuf);
/* Sets the password of the rsync server's user root (/etc/rsyncd.secrets,
 * and the lines "auth users" and "secrets file" inside the module
 * NetBackup of /etc/rsyncd.conf, taken out for the empty password; the
 * other modules stay as they are) and restarts the rsync daemon: 0, -1
 * (0x2000 when rsyncd.conf has no module NetBackup). */
KEDO_API int KEDONetBackupSetServerPasswd(const char *szPasswd);
/* The crypted password stored for root: 0, -1. */
KEDO_API int KEDONetBkpGetServerPasswd(char *szBuf, int cbBuf);
/* 1 when the backup server is on, else 0. */
KEDO_API int KEDONetBkpIsEnabled(void);
/* Stops (1) or starts (2) the backup server's daemons: 0, -1. */
KEDO_API int KEDONetBkpService(int action);
/* Switches the backup server off (0) or on (1), key and daemons: 0, -1. */
KEDO_API int KEDONetBkpServiceEnable(int on);

/* Finds a backup host (buffer of at least 16 bytes; a NetBIOS name's
 * address is written into it): 0, -1. */
KEDO_API int KEDONetBkpLookupIP(const char *szHost, char *szBuf, int cbBuf);
/* Whether the backup host can be used: a name that resolves, or an address
 * whose rsync port answers within 10 s. */
KEDO_API BOOL BlKEDONetBkpHostReachable(const char *szHost);

/* Jobs, restore and results */

/* The key of a result code's error text into the buffer, cut to its size
 * ("" for 7 and 9): 0; -1 (0xd00). */
KEDO_API int KEDONetBkpErrKeyGet(int code, char *szBuf, int cbBuf);
/* The event level of a result code: 1, 2 or 3. */
KEDO_API int KEDONetBkpLogLevelGet(int code);
/* The result code of rsync's raw wait status (as waitpid gives it): 0
 * success, -1 for -1; a run ended by SIGTERM or SIGINT 5, by another
 * signal 128 + the signal; exit codes as the result table maps them,
 * 1 to 9 as 100 + the code. */
KEDO_API int KEDONetBkpRsyncResult(int status);
/* 1 idle, 2 server not usable, 3 running, 4 waiting; -1. */
KEDO_API int KEDONetBkpGetUiStatus(const char *szName);
/* The result code of a listing of the server's module with the password
 * written to szPassFile (over ssh too when asked and offered): -1 for bad
 * arguments (0xd00: a server that is no host name or address, a password
 * with CR or LF, a password file that KEDONetBkpGenPassfile refuses) or a
 * password file that cannot be written. */
KEDO_API int KEDONetBkpTestRsyncServer(const char *szAddr, const char *szPasswd, const char *szPassFile, int blSsh);
/* 0 when the setting works, 2 when the host is not usable, the test's
 * result code, 4 when the server accepts a wrong password; -1. */
KEDO_API int KEDONetBkpCheckSetting(const char *szAddr, const char *szPasswd, const char *szPassFile, int blSsh);
/* The event of a backup's result, and the error mail for error levels: 0; -1. */
KEDO_API int KEDONetBkpMailandLog(const char *szShare, const char *szServer, const char *szTime, int code);
/* Sends the recovery mail of the template: 0; -1. */
KEDO_API int KEDONetRecoveryMail(const char *szFolder, const char *szServer, const char *szTemplate);
/* The error text of a key in the mail language, cut to the size: 0; -1. */
KEDO_API int NetBkpGetErrSting(const char *szKey, char *szBuf, int cbBuf);
/* Writes a password file (one line, mode 0600 from its creation, an old
 * file or link at the name replaced, never followed): 0; -1.  The path is
 * /etc/ followed by a name of letters, digits, '_' and '-' (not first), at
 * most 64 bytes, ending in ".pass" or ".pass.tmp"; the password holds no
 * CR or LF (else 0xd00, nothing written). */
KEDO_API int KEDONetBkpGenPassfile(const char *szPasswd, const char *szPath);
/* The directory names under a path of the server's module (the listing
 * read through a pipe), pushed onto the list: 0; -1. */
KEDO_API int KEDONetBkpListDir(const char *szAddr, const char *szPath, PKLIBSZLIST *ppList);
/* The directory names of a listing file: 0; -1. */
KEDO_API int KEDONetBkpParseListFile(const char *szFile, PKLIBSZLIST *ppList);
/* The folders to restore, upper-cased name -> name, also written as the
 * [share_list] of /tmp/do_recover.chk: 0; -1. */
KEDO_API int KEDONetBkpGetRestoreShare(const char *szAddr, const char *szFolder, PKLIBSZHASH *ppHash, int blOverwrite);
/* Fetches and imports the backup's settings file: 0; -1. */
KEDO_API int KEDONetBkpRestoreConfig(const char *szAddr, const char *szFolder, int blOverwrite);
/* Restores the data of the hash's folders: 0; -1 when one failed. */
KEDO_API int KEDONetBkpRestoreData(const char *szAddr, const char *szFolder, PKLIBSZHASH pHash);
/* The whole recovery from a backup server: 0; -1. */
KEDO_API int KEDONetBkpRecovery(const char *szAddr, const char *szPasswd, const char *szFolder, int blOverData,
                                int blRestoreConfig, int blOverConfig);
/* The pid of the running backup rsync, or -1. */
KEDO_API int KEDONetBkpGetRsyncPid(void);
/* Sends SIGTERM to the running backup rsync: 0; -1. */
KEDO_API int KEDONetBkpCancelCurrRsync(void);
/* A shared folder's path into the buffer: 0; -1. */
KEDO_API int KEDONetBkpGetSharePath(const char *szShare, char *szBuf, int cbBuf);

KEDO_END_DECLS

#endif /* KEDONETBKP_H */
