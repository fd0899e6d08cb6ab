/* Network service control: one call starts, stops, restarts or reloads the
 * daemons chosen by a bit mask, in a fixed order, and answers with a mask of
 * what it did.
 *
 * KEDONetService holds the service-control lock (bits 0x1840: SMB, kedoinfo
 * and AppleTalk, exclusively) for the whole call, across the scripts it
 * runs; a stop by name grants each process 2 s after SIGTERM and may take
 * up to ten passes, so a call can hold the lock for about 20 s. */
#ifndef KEDONETSERV_H
#define KEDONETSERV_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

typedef enum _tag_DAEMON_ACTION {
    ACTION_NONE = 0,
    ACTION_STOP = 1,
    ACTION_START = 2,
    ACTION_RESTART = 3,
    ACTION_HUP = 4,
    /* Keeps the type as wide as an int: any value a caller passes is one. */
    ACTION_INT_RANGE_ = -0x7fffffff - 1
} DAEMON_ACTION;

/* Input bits (-1 selects every daemon). */
#define NETSERV_APPLETALK       0x1
#define NETSERV_MEDIASERVER     0x2
#define NETSERV_SMB             0x4
#define NETSERV_CROND           0x8
#define NETSERV_FTP             0x10
#define NETSERV_VOLUME_DAEMONS  0x20
#define NETSERV_USERWEB         0x40
#define NETSERV_THUMBD          0x80
#define NETSERV_NETBKP          0x100
#define NETSERV_DOWNLOAD        0x200
#define NETSERV_PRINTER         0x400
#define NETSERV_ITUNES          0x800
#define NETSERV_MEDIAINDEX      0x1000

/* Result bits: not the input bits (FTP answers 0x8, cron 0x4000). */
#define NETSERV_DONE_APPLETALK   0x1
#define NETSERV_DONE_SMB         0x4
#define NETSERV_DONE_FTP         0x8
#define NETSERV_DONE_MYSQL       0x10
#define NETSERV_DONE_PGSQL       0x20
#define NETSERV_DONE_DOWNLOAD    0x40
#define NETSERV_DONE_NETBKP      0x80
#define NETSERV_DONE_MEDIASERVER 0x100
#define NETSERV_DONE_USERWEB     0x200
#define NETSERV_DONE_PRINTER     0x800
#define NETSERV_DONE_ITUNES      0x1000
#define NETSERV_DONE_MEDIAINDEX  0x2000
#define NETSERV_DONE_CROND       0x4000
#define NETSERV_DONE_THUMBD      0x8000

/* The result mask (0 when nothing succeeded or applied), or -1 (mask 0:
 * 0xd00; lock not obtained). */
KEDO_API int KEDONetService(int mask, DAEMON_ACTION action);
/* Reloads AppleTalk, SMB and FTP: the KEDONetService result. */
KEDO_API int ErrServiceHup(void);
/* Restarts the file services of flags 0x1 AppleTalk, 0x2 media server,
 * 0x4 SMB, 0x8 FTP: 1, or -1. */
KEDO_API int KEDONetFileServiceRestart(unsigned int flags);
/* Reloads the services of flags 0x4 FTP, 0x10 AppleTalk: the KEDONetService
 * result, or -1 (negative flags: 0xd00). */
KEDO_API int KEDONetFileServiceReload(int flags);
/* Stop or start of every service, with one event per enabled service: 0, or -1. */
KEDO_API int ErrNetServiceStop(void);
KEDO_API int ErrNetServiceStart(void);
/* 1 when runftpd is "yes" (any case), else 0. */
KEDO_API int KEDOFTPIsEnabled(void);
/* A run key ("run..."): 1 "yes", 0 "no", -1 anything else. */
KEDO_API int KEDOIRunKeyGet(const char *szKey);

KEDO_END_DECLS

#endif /* KEDONETSERV_H */
