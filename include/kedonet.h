/* IP settings of the network interfaces: the ifcfg file of each interface,
 * the default gateway, the resolver file, the host name in all its places,
 * the MTU of eth0, an address-conflict test and a trial DHCP lease.
 *
 * Functions return -1 on failure after setting the error code unless stated;
 * an empty or missing string argument sets 0xd00.  Interface names are 1 to
 * 15 letters and digits.  Readers take the host lock (0x100) shared and
 * writers exclusively, 5 s each; KEDONetSetCard1 holds it across the whole
 * change and the functions it calls take it again (counted per process). */
#ifndef KEDONET_H
#define KEDONET_H

#include "kedotype.h"

KEDO_BEGIN_DECLS

/* The settings of one interface; the caller owns it. */
typedef struct _tag_NETINFO {
    BOOL blManual;             /* 1 static address, 0 DHCP */
    BOOL blActive;             /* 1 when the interface is running */
    char szInterface[16];      /* "eth0" ... */
    unsigned char rgbMac[6];
    char szIp[20];
    char szMask[20];
    char szGateway[20];        /* empty for none */
    char szDomain[6][96];      /* search domains; an empty entry holds none */
    char szDns[3][16];         /* name servers; an empty entry holds none */
    char szWins[16];           /* WINS server of the SMB configuration */
} NETINFO, *PNETINFO;

/* Link state of eth0; -1 for what is unknown. */
typedef struct _tag_KEDOETHINFO {
    int iSpeed;   /* 10, 100 or 1000 Mb/s */
    int iDuplex;  /* 0 half, 1 full */
    int iMTU;
} KEDOETHINFO, *PKEDOETHINFO;

/* The settings of "eth<index>" (0..7), or with szIp of the interface with
 * that address: 1 found, 0 not found, -1. */
KEDO_API int KEDONetGetCard1(int index, const char *szIp, NETINFO *pInfo);
/* Applies pNew (static address or DHCP); pOld is the record read before
 * (NULL: everything counts as changed) and decides which daemons are told.
 * A static change refuses a gateway outside the subnet (0x1000) when it
 * applies the gateway.  0, -1, or -2 (DHCP runs, ifcfg file not written). */
KEDO_API int KEDONetSetCard1(const NETINFO *pNew, const NETINFO *pOld);
/* Number of up, non-loopback interfaces (at most 8), or -1. */
KEDO_API int KEDONetEnumCard(void);
/* Name servers and search domains of /etc/resolv.conf: 0, or -1. */
KEDO_API int KEDONetGetDNSDomain(NETINFO *pInfo);
/* Writes /etc/resolv.conf: one "nameserver" line per valid server, one
 * "search" line with the domains: 0, or -1 (the old file kept). */
KEDO_API int KEDONetSetDNSDomain(const NETINFO *pInfo);
/* The host name up to its first '.' (szName: 64 bytes): 1, 0 when empty, -1. */
KEDO_API int KEDOLnxGetHostname(char *szName);
/* Sets the host name (1 to 63 letters, digits, '-', '_', '.'; not '-'
 * first) in /etc/sysconfig/network, /etc/hosts, the kernel and the AFP
 * server line: 0, or -1. */
KEDO_API int KEDOLnxSetHostname(const char *szName);
/* 1 when the interface's ifcfg file says BOOTPROTO=dhcp, else 0. */
KEDO_API BOOL BlKEDOLnxIsDHCP(const char *szIf);
/* The interface's address (DHCP info file or ifcfg file): 0, or -1 (out ""). */
KEDO_API int KEDOILnxGetIP(const char *szIf, char *szOut, int cbOut);
/* Switches the interface to DHCP.  When the DHCP client fails, the
 * configuration in force before is put back and -1 returned; -2 when the
 * client runs but the ifcfg file cannot be written; 0. */
KEDO_API int KEDOILnxSetDHCP(const char *szIf);
/* Static address and netmask: ifcfg file, ifconfig, /etc/hosts: 0, or -1
 * with the old ifcfg file put back. */
KEDO_API int KEDOILnxSetIPNetmask(const char *szIf, const char *szIp, const char *szMask);
/* Default gateway (empty: removed).  A failed "route add" puts the previous
 * default route and GATEWAY key back.  0, -1, or the failing status. */
KEDO_API int KEDOILnxSetGateway(const char *szGateway);
/* Removes GATEWAY and the default route: the key removal's result. */
KEDO_API int KEDOILnxRemoveGateway(void);
/* Broadcast address of ip and mask into szOut: 0, or -1. */
KEDO_API int KEDOILnxGetBCast(const char *szIp, const char *szMask, char *szOut, int cbOut);
/* The default gateway of /proc/net/route (empty when none): 0, or -1. */
KEDO_API int KEDOILnxGetGateway(char *szOut, int cbOut);
/* 1 when another host answers on szIp, 0 when not or when it is the
 * interface's own address, -1. */
KEDO_API int KEDOIIpConflict(const char *szIf, const char *szIp);
/* Trial DHCP lease for pInfo's interface, not applied: fills szIp, szMask,
 * szGateway and szDns[0]: 0, or -1. */
KEDO_API int KEDOIGetDHCPTestNetInfo(NETINFO *pInfo);
/* Replaces /etc/resolv.conf by an empty file: 0, or -1. */
KEDO_API int KEDOILnxRenewResolvConf(void);
/* A key's value cut at the first `sep`: the key reader's answer (value
 * length + 1), 0 when the key is absent, -1. */
KEDO_API int KEDOIGetKeyFirstItem(const char *szFile, const char *szKey, char sep, char *szOut, int cbOut);
/* Puts the name into the AFP server line of afpd.conf: 0, or -1 (NULL name:
 * 0xe00; no valid server line: the file unchanged). */
KEDO_API int APPLEISetServName(const char *szName);

/* MTU of eth0.  The setter takes 576..9000 in decimal digits, applies it
 * only on a gigabit link (then pauses 5 s) and always stores it: 0, or -1
 * when it failed or the link speed is unknown (the value still stored). */
KEDO_API int KEDONetSetMTUValue(const char *szValue);
/* The MTU of eth0, 0 when the request fails, -1 without a socket. */
KEDO_API int KEDONetGetMTUValue(void);
/* Speed, duplex and MTU of eth0: 0, or -1. */
KEDO_API int KEDONetGetEthInfo(KEDOETHINFO *pInfo);
/* Stores MTUValue in /etc/kedoinfo.conf: 0, or -1. */
KEDO_API int KEDONetMTUValueSave(const char *szValue);
/* Runs "ifconfig eth0 mtu <value>": 0, or -1. */
KEDO_API int KEDOINetSetIfMTU(const char *szValue);

KEDO_END_DECLS

#endif /* KEDONET_H */
