/* Windows networking: the workgroup and WINS settings of the [global]
 * section of smb.conf, the Samba switch, and the Windows domain join and
 * leave with their small getters and setters.
 *
 * Writers of [global] hold the smb lock (KLIB_LOCK_SMB) exclusively for 10 s;
 * the WINS and workgroup setters also hold the kedoinfo and rc locks.  A
 * join or leave holds KLIB_LOCK_WIN for its whole run: a second one fails
 * at once.  Its progress is one line "key=message" in
 * /var/log/winlock.state. */
#ifndef KEDOWIN_H
#define KEDOWIN_H

#include "kedohash.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* A join request (blDomain 1) or a leave to workgroup mode (blDomain 0,
 * szDomain then names the workgroup). */
typedef struct _tag_KEDOWIN2_ {
    BOOL blDomain;
    char *szDomain;
    char *szUser;
    char *szPasswd;
    char *szKDCIP; /* IPv4 address of the KDC, or NULL to search for one */
} KEDOWIN2, *PKEDOWIN2;

/* The workgroup-mode settings; szWorkGrp points into the caller's block. */
typedef struct _tag_KEDOWINCONF2_ {
    char *szWorkGrp;
    unsigned long ipWins; /* IPv4 address in network byte order, 0 for none */
} KEDOWINCONF2, *PKEDOWINCONF2;

/* The three [global] values WINISmbGlobalSet writes. */
typedef struct _tag_KEDOWINSMBGLOBAL_ {
    char szSecurity[32];
    char szRealm[528];
    char szWorkgroup[16];
} KEDOWINSMBGLOBAL, *PKEDOWINSMBGLOBAL;

/* ------------------------------------------------------ workgroup and WINS */

/* 1 when "runsamba" is "yes" (any case), else 0. */
KEDO_API int KEDOWinIsSambaEnabled(void);
/* The settings (type 1) into the caller's block: 1; 0 on a size query or a
 * block smaller than *pcbNeeded; -1. */
KEDO_API int KEDOWinGetConf(int type, KEDOWINCONF2 *pConf, int cbConf, int *pcbNeeded);
/* Sets workgroup and WINS server (type 1); a change switches the Windows
 * service on and restarts it: 1, -1. */
KEDO_API int KEDOWinSetConf(int type, const KEDOWINCONF2 *pConf);
/* Sets the WINS server ("" for none, then DHCP's when there is one): 0
 * nothing changed, 1 set to none, 2 taken from DHCP, 3 set by hand, -1. */
KEDO_API int KEDOWinSetWINS(const char *szCurrent, const char *szRequested, const void *pRestart);
/* KEDOWinSetWINS with the stored server as current and requested. */
KEDO_API int KEDOWinWINSRefresh(const void *pRestart);
/* The WINS servers DHCP handed out on eth0: 1 copied, 0 none, -1. */
KEDO_API int WINIGetDHCPWINS(char *szBuf, int cbBuf);
/* Removes the pairs whose key begins with ';' or '#': the number removed,
 * -1. */
KEDO_API int WINIHashDropComments(PKLIBSZHASH pHash);

/* ------------------------------------------------------ domain join, leave */

/* Joins or leaves: 0, -1 (the reason in the state file). */
KEDO_API int KEDOWinJoin1(const KEDOWIN2 *pWin);
/* The state line: 0, -1. */
KEDO_API int ErrWINIState1Set(const char *szKey, const char *szMsg);
KEDO_API int ErrWINIState1Get(char *szKey, int cbKey, char *szMsg, int cbMsg);
/* Starts (0, -1) or stops winbindd (the number stopped, -1) and installs
 * the matching name-service switch. */
KEDO_API int KEDOWinWinbindd(int start);
/* Switches the Windows service on or off: 1, -1. */
KEDO_API int KedoWinNetwork(int on);
/* Lists the domain's users (kind 0) or groups (kind 1) into their file: 0; -1. */
KEDO_API int KEDOWinGetDomainUG(int kind);
/* Removes the machine account from an ADS domain: 1 done or nothing to do,
 * 0 not in a domain, -1. */
KEDO_API int KEDOWinDelMachineAcc(const KEDOWIN2 *pAccount, const char *szSmbConf);
/* 0 when the join is valid (pAds non-NULL: ADS), -1. */
KEDO_API int KEDOWinTestJoin(const void *pAds);
KEDO_API int KEDOWinConfKDCSet(const char *szAddr);
KEDO_API int KEDOWinConfKDCGet(char *szBuf, int cbBuf);
KEDO_API int KEDOWinDomainJoinedSet(const void *pJoined);
/* The KDC (from the LDAP lookup) or PDC addresses, comma-separated: 1, -1. */
KEDO_API int KEDOWinIGetKDCIP(char *szBuf, int cbBuf);
KEDO_API int KEDOWinIGetPDCIP(char *szBuf, int cbBuf);
/* The stored join account (pointers into static storage): 0, -1. */
KEDO_API int WINIGetAccount(KEDOWIN2 *pOut);
/* Fetches the domain user and group lists: 0, -1. */
KEDO_API int WINIGetNTData(const KEDOWIN2 *pWork, int ads);
/* A new comma list with each entry replaced by its mapped name (the caller
 * frees it), or NULL. */
KEDO_API char *WINIMapNameList(const char *szList, PKLIBSZHASH pUsers, PKLIBSZHASH pGroups);
/* Writes security, realm and workgroup into [global]: 1, 0 (apply 0), -1. */
KEDO_API int WINISmbGlobalSet(int apply, const KEDOWINSMBGLOBAL *pSet);
/* Sets the GID index line of /etc/group: 1, 0, -1. */
KEDO_API int WINISetGidIndex(int nNext);

KEDO_END_DECLS

#endif /* KEDOWIN_H */
