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
 * -1. */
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
/* Sets the password of the rsync server's user root (/etc/rsyncd.conf,
 * /etc/rsyncd.secrets) and restarts the rsync daemon: 0, -1. */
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

KEDO_END_DECLS

#endif /* KEDONETBKP_H */
