/* Per-service settings of /etc/kedoinfo.conf (FTP, database, media service,
 * telnet, web, photo album, HTTP port and redirects), the PPPoE account and
 * connection, the UPnP port-mapping and dynamic-DNS daemons, and a user's or
 * share's SMB sessions.
 *
 * Getters take the kedoinfo lock (0x800) shared and setters exclusively,
 * 5 s each.  Functions return 0, or -1 after setting the error code, unless
 * stated. */
#ifndef KEDOSVCCONF_H
#define KEDOSVCCONF_H

#include "kedonetserv.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

typedef struct _tag_KEDO_FTP_CONF {
    char szPort[8];       /* control port, 1..65535; "21" when empty */
    int FlowControl;
    int MaxUploadRate;
    int MaxDownloadRate;
    int AnonymousLogin;
    int IpAutoDeny;
    int LowPort;          /* passive range: stored when 1024 < Low <= High <= 65535 */
    int HighPort;
} KEDO_FTP_CONF, *PKEDO_FTP_CONF;

typedef struct _tag_PPPOECONFIG {
    char szUser[256];
    char szPassword[32];
} PPPOECONFIG, *PPPPOECONFIG;

KEDO_API int KEDOFTPConfGet(KEDO_FTP_CONF *pConf);
KEDO_API int KEDOFTPConfSet(KEDO_FTP_CONF conf);
/* 1 when runftpd is "yes" and ftpd runs, 0 when not, -1. */
KEDO_API int KEDOFTPStatusGet(void);
/* 1 when runtelnet (httpredirect) is "yes", else 0; -1. */
KEDO_API int KEDOTelnetIsEnabled(void);
KEDO_API int KEDOHttpRedirectGet(void);

/* Switches (1 "yes", 0 "no"; other values: -1 with 0xd00, without a code
 * for telnet).  FTP, database and media service run their script after
 * storing the key; telnet makes inetd reread its configuration. */
KEDO_API int KEDOFTPIService(int on);
KEDO_API int KEDOMySQLService(int on);
KEDO_API int KEDOMediaService(int on);
KEDO_API int KEDOTelnetService(int on);
KEDO_API int KEDOHttpRedirectSet(int on);
KEDO_API int KEDOHttpsService(int on);
KEDO_API int KEDOHttpsRedirectSet(int on);
KEDO_API int KEDOPhotoService(int on);
KEDO_API int KEDOAlbumDefRightSet(int on);
KEDO_API int KEDOWebService(int on);
/* Any non-zero value means "yes". */
KEDO_API int KEDOHttpConfigSet(int on);
/* HTTP port, 1..65535 in decimal digits. */
KEDO_API int KEDOHttpPortSet(const char *szPort);
KEDO_API int KEDOMediaCodepageSet(const char *szCodepage);
KEDO_API int KEDOMediaLanguageSet(const char *szLanguage);

/* PPPoE account: the user name holds no blanks, quotes, '$', '`', '\',
 * ';', '*' or control bytes, the password no CR, LF or NUL (0xd00). */
KEDO_API int KEDOPPPoEConfGet(PPPOECONFIG *pConf);
KEDO_API int KEDOPPPoEConfSet(PPPOECONFIG conf);
/* 1 enabled and connected, 0 not, -1. */
KEDO_API int KEDOPPPoEStatusGet(void);
/* 0 disconnects, 1 connects: 0, -1, or 4864 (the raw wait status of
 * adsl-start exiting 19). */
KEDO_API int KEDOPPPoEEnable(int on);

/* UPnP port mapping and dynamic DNS: 1 done, 0 the daemon does not run
 * (stop and reload), -1 failed; an action outside 1..4 returns 1. */
KEDO_API int KEDOUPnPService(DAEMON_ACTION action);
KEDO_API int KEDODDNSService(DAEMON_ACTION action);

/* The SMB session pids of a user (mode 0) or a share (mode 1), joined by
 * ',' into szOut: 0, or -1 (0x2a00 when smbstatus cannot be run). */
KEDO_API int KEDOGetUserConnOfSmb(const char *szName, unsigned int mode, char *szOut, int cbOut);
/* SIGTERM to each smbd of a comma-separated pid list: the number of items, or -1. */
KEDO_API int KEDOKillUserConnOfSmb(char *szPids);

KEDO_END_DECLS

#endif /* KEDOSVCCONF_H */
