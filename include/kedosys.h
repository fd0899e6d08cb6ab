/* System queries, service triggers and network interface queries. */
#ifndef KEDOSYS_H
#define KEDOSYS_H

#include "kedotype.h"

#include <netinet/in.h>

KEDO_BEGIN_DECLS

/* ------------------------------------------------------------ system queries */

/* Bytes of the file system holding the path: available to ordinary users,
 * free, and used; 0 on error. */
KEDO_API unsigned long long KLIBGetFsAvailSize(const char *szPath);
KEDO_API unsigned long long KLIBGetFsFreeSize(const char *szPath);
KEDO_API unsigned long long KLIBGetFsUsedSize(const char *szPath);
/* Bytes of the tree under szDir as "du -sk" counts them; 0 on error. */
KEDO_API unsigned long long KLIBGetDuSize(const char *szDir);
/* Total size of the regular files under szDir; -1 on error. */
KEDO_API long long KLIBGetDirSize(const char *szDir);
/* 1 when the SMB client code page is 932, 936, 949 or 950. */
KEDO_API BOOL BlKLIBSmbCodePageIsCJK(void);
/* 1 when the model identifier names the small single-flash or a PowerPC board. */
KEDO_API BOOL BlKLIBIsPpcModel(void);
/* Counts the client connections (smbd, afpd, ftpd): 0 and *pCount, or -1. */
KEDO_API int KLIBConnCount(int *pCount);
/* Checks the connection count against "maxservices" under the connection
 * lock: the count, or -1 (0x2a00 when the limit is reached). */
KEDO_API int KLIBConnLimitCheck(int iTimeout, int flag);
/* The domain controller's address into szIp (16 bytes): 0, or -1. */
KEDO_API int KLIBGetPdcIp(char *szIp);
/* 1 when the domain controller accepts the user's credentials. */
KEDO_API BOOL BlKLIBDomainUserCheck(const char *szUser, const char *szPassword);

/* The USB printer driver's soft reset request. */
#define KEDO_LPIOC_SOFT_RESET 0x5009
/* Soft-resets the USB printer /dev/usb/<szName> ("lp0"): 0, or -1. */
KEDO_API int KEDOResetPrinter(const char *szName);
/* Runs the thumbnail tool for a file in a volume's photo folder. */
KEDO_API void KEDOPhotoThumbNotify(const char *szPath);
/* Runs the media indexer for a file in a volume's photo, video or music
 * folder: flag 1 adds it, any other value deletes it. */
KEDO_API void KEDOMediaIndexNotify(const char *szPath, int flag);

/* -------------------------------------------------- network interface queries */

typedef struct _tag_KLIBNETIF {
    char szName[16];
    unsigned char rgbMac[6];
    char szDes[64];
    int active;
    int status; /* 2 running, 0 not */
    int flag;   /* interface flags, sign-extended from 16 bits */
    int rcPkt;
    int sndPkt;
    int isIpConflict;
} KLIBNETIF, *PKLIBNETIF;

/* Interfaces that are up and not loopback, at most cMax, filled into rgIf
 * when it is not NULL: their count, or -1. */
KEDO_API int KLIBNetEnumIf(KLIBNETIF *rgIf, int cMax);
/* Describes the main interface ("eth0", hardware address of the first
 * addressed non-loopback interface): 1, or -1 with 0xd00 for NULL. */
KEDO_API int KLIBNetGetPsIf(KLIBNETIF *pIf);
KEDO_API int KLIBNetGetDefaultIf(KLIBNETIF *pIf);
/* IPv4 address and netmask of an interface (network byte order): 1, or 0. */
KEDO_API int KLIBNetGetIfAddr(const char *szIf, struct in_addr *pAddr, struct in_addr *pMask);
KEDO_API int KLIBNetSetIfAddr(const char *szIf, const struct in_addr *pAddr, const struct in_addr *pMask);
/* Sets a flag (flag > 0) or clears one (the negative of the flag): 1, or 0. */
KEDO_API int KLIBNetSetIfFlag(const char *szIf, int flag);
KEDO_API int KLIBNetIfUp(const char *szIf);
KEDO_API int KLIBNetIfDown(const char *szIf);
/* Takes an interface down (when it is up) and up again: 1, or 0. */
KEDO_API int KLIBNetRestartIf(const char *szIf);
/* Does nothing: 1. */
KEDO_API int KLIBNetIfNop(void);

KEDO_END_DECLS

#endif /* KEDOSYS_H */
