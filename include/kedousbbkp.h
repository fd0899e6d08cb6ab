/* USB backup: the status shared by the processes that follow the backup
 * disk, the identity sector that marks a backup disk, the plug-in and
 * removal of backup disks, and the list of shares the backup copies
 * (usbbkpshares of /etc/kedoinfo.conf).
 *
 * The status record lives in System V shared memory (key 9998, mode 0600)
 * and is read and written only while the semaphore set with key 19998 (one
 * semaphore, value 1 when free) is held, one operation per hold.  This
 * system takes and releases it with SEM_UNDO, so the kernel gives back the
 * hold of a process that died; a busy semaphore is waited for (about one
 * second).  The set is created exclusively and made ready by one +1
 * without undo, so its sem_otime tells a set that is ready; a set made by
 * a peer with SETVAL 1 (sem_otime 0) is used once its value reads 1.
 * Peers that take and release with plain -1/+1 and IPC_NOWAIT and create
 * the set with SETVAL keep working alongside: such a peer that dies in its
 * hold is released on its behalf (the value raised to 1, only while it
 * reads 0 and its last operator is gone and still the last).
 *
 * Results are 0 on success and -1 with a syslog line unless stated; the
 * status and identity functions set no error code. */
#ifndef KEDOUSBBKP_H
#define KEDOUSBBKP_H

#include <stdint.h>

#include "kedofilehelp.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Status bits of ulStatus. */
#define USB_BKP_STATUS_ONLINE 0x01u
#define USB_BKP_STATUS_BACKING_UP 0x02u
#define USB_BKP_STATUS_FORMATTING 0x20u
#define USB_BKP_STATUS_INITIATING 0x40u

/* The shared status record: 64 bytes, words in the processor's byte order. */
typedef struct _tag_USBBKP_INFO {
    uint32_t ulStatus;
    uint32_t ulTotalSize;
    uint32_t ulProcessedSize;
    uint32_t ulEstimatedTime;
    char szDevice[8]; /* "sdb", "hdc": the on-line backup disk */
    uint32_t ulElapsedTime;
    char szReserved[36];
} USBBKP_INFO, *PUSBBKP_INFO;

/* The fields a write stores. */
typedef enum {
    USBBKP_INFO_STATUS = 0x01,
    USBBKP_INFO_TOTALSIZE = 0x02,
    USBBKP_INFO_PROCESSEDSIZE = 0x04,
    USBBKP_INFO_ESTIMATEDTIME = 0x08,
    USBBKP_INFO_DEVICE = 0x10,
    USBBKP_INFO_ELAPSEDTIME = 0x20,
    USBBKP_INFO_ALL = 0xFF
} USBBKP_INFO_FIELD;

/* Operations of KEDOUSBIProcessSharedInfo. */
#define USBBKP_SHM_READ 1
#define USBBKP_SHM_WRITE 2
#define USBBKP_SHM_CLEAR 3

/* The identity sector: 512 bytes at LBA 16064, before partition 1. */
#define USBBKP_UBDI_SECTOR 16064
#define USBBKP_PART1_START 16065
#define USBBKP_MAGIC "U6S5B4B3K2P1M0G"
#define USBBKP_ID_LEN 28

typedef struct _tag_USBBKP_DISK_INFO {
    char szMagic[16];
    char szBkpID[USBBKP_ID_LEN];
    char szReserved[468];
} USBBKP_DISK_INFO, *PUSBBKP_DISK_INFO;

/* ------------------------------------------------ the shared status */

/* The one access to the shared record: operation 1 reads it into pInfo,
 * 2 writes the fields of the mask from pInfo, 3 clears the sizes and times
 * (keeps ulStatus and szDevice). */
KEDO_API int KEDOUSBIProcessSharedInfo(PUSBBKP_INFO pInfo, int op, USBBKP_INFO_FIELD mask);
KEDO_API int KEDOUSBGetBackupInfo(PUSBBKP_INFO pInfo);
KEDO_API int KEDOUSBSetBackupInfo(const USBBKP_INFO *pInfo);
KEDO_API int KEDOUSBSetBackupInfoEx(const USBBKP_INFO *pInfo, USBBKP_INFO_FIELD mask);
/* Changes ulStatus in one hold: mode 0 sets the bits, 1 clears them, 2
 * assigns the whole word. */
KEDO_API int KEDOUSBSetBackupInfoStatus(uint32_t bits, int mode);
KEDO_API int KEDOUSBClearBackupInfo(void);

/* ------------------------------------------------ identity and backup ID */

/* A new backup ID (local time and card 0's hardware address, 27
 * characters); cbBuf at least 28. */
KEDO_API int USBBKPGenBkpID(char *szBuf, int cbBuf);
/* "/dev/<szDevice>" of the on-line backup disk. */
KEDO_API int USBBKPIGetDevPath(char *szBuf, int cbBuf);
/* The identity sector of a device ("sdb" or "/dev/sdb"), 512 bytes;
 * reading accepts only a sector with the magic. */
KEDO_API int USBBKPGetUBDIFromDev(const char *szDev, unsigned char *pSector);
KEDO_API int USBBKPSetUBDIToDev(const char *szDev, const unsigned char *pSector);
/* The same for the on-line backup disk; a write needs the backup layout in
 * its sector 0. */
KEDO_API int USBBKPGetUBDI(unsigned char *pSector);
KEDO_API int USBBKPSetUBDI(const unsigned char *pSector);
/* Writes a fresh identity sector (magic, empty ID) to a device. */
KEDO_API int USBBKPInitUBDIToDev(const char *szDev);
/* The backup ID of the on-line disk; cbBuf at least 28. */
KEDO_API int USBBKPGetBkpIDFromUSB(char *szBuf, int cbBuf);
/* Stores the ID in the on-line disk's identity sector. */
KEDO_API int USBBKPSetBkpIDToUSB(const char *szID);
/* usbbkpid of /etc/kedoinfo.conf (a missing key reads empty). */
KEDO_API int USBBKPGetBkpIDFromLocal(char *szBuf, int cbBuf);
KEDO_API int USBBKPSetBkpIDToLocal(const char *szID);
/* usbbkpresult of /etc/kedoinfo.conf, "0x%lX". */
KEDO_API int USBBKPSetBkpResult(unsigned long ulResult);
/* usbbkpid, then the on-line disk. */
KEDO_API int USBBKPSetBkpID(const char *szID);
/* 0 when the on-line disk's ID is not empty and equals usbbkpid. */
KEDO_API int USBBKPIsSameBkpID(void);

/* ------------------------------------------------ backup disks */

/* 0 when the disk is a backup disk (its identity sector into the 512-byte
 * buffer, its file system out), -1 otherwise. */
KEDO_API int USBBKPIsDevBkpDisk(const char *szDev, unsigned char *pSector, FSTYPE *pFS);
/* The plug-in of a USB backup disk: 0; -1 (0x400 the usbidmap lock). */
KEDO_API int USBBKPHotPlugIn(const char *szDev, const char *szUsbPath, const char *szGuid, const unsigned char *pSector,
                             FSTYPE fs, int preset);
/* The removal of a disk (backup or ordinary), USB or eSATA: 0; -1. */
KEDO_API int USBBKPHotPullOut(const char *szDev);
KEDO_API int USBBKPHotPullOutEx(const char *szDev, int blSATA);
/* Makes another attached backup disk the on-line one. */
KEDO_API int USBBKPSetAlternativeBkpDisk(const char *szDev);
/* Clears status bits in one hold. */
KEDO_API int USBBKPClearStatusBits(uint32_t bits);
/* Signals the backup program: SIGUSR1 when the flag is set, else SIGUSR2. */
KEDO_API int USBBKPCancelTask(int flag);
/* Puts a backup disk on-line, or the on-line disk off-line. */
KEDO_API int USBBKPChangeStatus(const char *szDev, int blOnline);
/* Takes the device off-line when it is the on-line disk, then chooses an
 * alternative. */
KEDO_API int USBBKPCleanStatus(const char *szDev);
/* 1 when the device is the on-line disk and backing up, 0 not, -1. */
KEDO_API int USBBKPIsBackingUp(const char *szDev);
/* Sets or clears the formatting bit of the on-line device. */
KEDO_API int USBBKPSetFormatting(const char *szDev, int blOn);
/* 1 and the device name when a disk is on-line, 0 none, -1 (0xd00 buffer
 * below 8 bytes, 0x2a00 status unreadable). */
KEDO_API int USBBKPIsAnyBackupDiskOnLine(char *szBuf, int cbBuf);

/* ------------------------------------------------ the share list */

/* The share list: an array of pointers at the front, names in 493-byte
 * slots from the end (size query: no buffer, size 0; each name needs 493
 * bytes plus one pointer).  The count; -1 (0x100 too small, 0xd00). */
KEDO_API int USBBKPGetBackupShares(char **pszShares, int cbBuf, int *pcbNeeded);
/* Writes the non-empty names as the list. */
KEDO_API int USBBKPSetBackupShares(char **pszShares, int count);
/* Removes a share (case ignored) from the caller's list and stores it: 0. */
KEDO_API int USBBKPDeleteBackupShare(char **pszShares, const char *szName, int count);
/* Renames a share (case ignored) in the stored list: 0. */
KEDO_API int USBBKPRenameBackupShare(char **pszShares, const char *szOld, const char *szNew, int count);

KEDO_END_DECLS

#endif /* KEDOUSBBKP_H */
