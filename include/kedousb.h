/* USB devices: the device tables the hot-plug handler fills (/tmp/usbtab,
 * /tmp/usbguidtab, /tmp/usbdiskapplying), the kernel's USB device list
 * (/proc/bus/usb/devices) with vendor and product names from
 * /usr/kedo/etc/usb.map, and the share numbers 1 to 15 under which USB
 * disks are mounted (/volumeUSB<n>) and shared (usbshare<n>), bound to the
 * disks' GUIDs in /usr/kedo/etc/usbno_guid.map.
 *
 * Results are 0 (or a count) on success and -1 with the process-wide error
 * code (kedoerr.h) set: 0xd00 bad argument, 0x200 memory, 0x900 a file not
 * opened, 0x400/0x500 the usbidmap lock (KLIB_LOCK_USBIDMAP, taken
 * exclusively for 5 s, counted per process so that callers may hold it). */
#ifndef KEDOUSB_H
#define KEDOUSB_H

#include <stdint.h>

#include "kedofilehelp.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

/* Kinds of USB devices (dev_type; the list adds KEDOUSB_ATTACHED). */
#define KEDOUSB_OTHER 1
#define KEDOUSB_DISK 2
#define KEDOUSB_PRINTER 4
#define KEDOUSB_ATTACHED 0x8000
/* The port number of the front USB port. */
#define KEDOUSB_FRONT_PORT 99
/* Share numbers run from 1 to KEDOUSB_MAX_NUM. */
#define KEDOUSB_MAX_NUM 15

/* One USB device, or one interface of it, as the kernel lists it. */
typedef struct _tag_KEDOUSB1 {
    long dev_type;
    long busnum;
    long level;
    long devnum;
    long speed;    /* Mb/s, decimal part dropped (1.5 reads 1) */
    long classid;  /* interface class */
    long subid;    /* interface subclass */
    long port;     /* KEDOUSB_FRONT_PORT: the front port */
    char szDriver[128];
    char szManufacturer[128];
    char szProductName[128];
} KEDOUSB1, *PKEDOUSB1;

/* Bus and device number from the device's /tmp/usbtab path (".../bus/dev"):
 * 0; -1 (logged, no error code). */
KEDO_API int KEDOUSBIGetNumByName(const char *szDev, int *pBus, int *pDevNum);
/* The vendor and product names of the ids from the name map: each buffer
 * (cut to its size less one) changes only when its line is found.  0; -1
 * with 0xd00 for a missing buffer or size, 0x900 when the map is missing. */
KEDO_API int KEDOUSBINameMapGet(long vendor, char *szVendor, int vendorSize, long product, char *szProduct,
                                int productSize);
/* The record of the first interface of the attached device: 0; -1 (0xd00
 * when its table row cannot be read). */
KEDO_API int KEDOUSBDevGetInfo(const char *szDev, PKEDOUSB1 pUsb);
/* The record of the device with the USB path ".../bus/dev": 0; -1. */
KEDO_API int KEDOUSBDevBusnoGetInfo(const char *szDeviceBusno, PKEDOUSB1 pUsb);
/* The record of the device with that bus and device number, its kind taken
 * from szDev ("lp" printer, "sd" disk, else other): 0; -1 when the kernel
 * does not list it. */
KEDO_API int KEDOUSBIDevGetInfo(const char *szDev, PKEDOUSB1 pUsb, int bus, int devnum);
/* One record per interface of every device the kernel lists, in a new array
 * (one zeroed record past the count) freed with free(): the count; 0 with
 * 0x900 when the list cannot be read, 0 with a null array when memory ran
 * out. */
KEDO_API int KEDOUSBDevListGetInfo(PKEDOUSB1 *ppUsb);
/* The record's port; -1 for a null record. */
KEDO_API long KEDOUSBDevPortGet(const KEDOUSB1 *pUsb);
/* Names of the attached devices of the kinds (mask of KEDOUSB_DISK and
 * KEDOUSB_PRINTER; a disk counts only while its /dev node opens): a
 * null-ended array of pointers at the block's start, names packed from its
 * end (size query: no block, size 0).  The count; -1 (0x100 too small). */
KEDO_API int KEDOUSBDevEnum(int mask, char **pszBuf, int cbBuf, int *pcbNeeded);
/* The appliance kernel's USB disk request (0x128b) on /dev/<szDev>: the int
 * it answers; -1. */
KEDO_API int KEDOUSBDevKernelQuery(const char *szDev);

/* The share number bound to the GUID: 0; -1 when none. */
KEDO_API int KEDOUSBGuidNumGet(const char *szGuid, int *pNum);
/* The share number bound to the device's GUID: 0; -1 (0x2000 no GUID row). */
KEDO_API int KEDOUSBDevNumGet(const char *szDev, int *pNum);
/* The number the device would get: its GUID's number (unless another
 * attached disk is mounted under it now), else the lowest number not in
 * use; -1 when all fifteen are in use. */
KEDO_API int KEDOUSBFreeNumGet(const char *szDev);
/* Adds (flag 0) or removes (flag 1) a number of the "used" list: 0; -1. */
KEDO_API int KEDOIModifyUSBUsedList(int num, int flag);
/* Binds a number (the preset when above 0, else KEDOUSBFreeNumGet) to the
 * device's GUID and marks it used; the number's previous GUID goes to
 * szPrevGuid.  0; -1. */
KEDO_API int KEDOUSBRegisterPostFixNumberEx(const char *szDev, int *pNum, char *szPrevGuid, int cbPrevGuid,
                                            int preset);
KEDO_API int KEDOUSBRegisterPostFixNumber(const char *szDev, int *pNum, char *szPrevGuid, int cbPrevGuid);
/* Undoes a registration: the number's previous GUID back into the map, the
 * number out of the "used" list.  0; -1. */
KEDO_API int KEDOUSBRollBackPostFixNumberMap(int num, const char *szPrevGuid);

/* ------------------------------------------------------------ USB storage
 *
 * A USB disk with share number n is mounted under /volumeUSB<n> (reiserfs,
 * ext3) or at its share path /volumeUSB<n>/usbshare<n> (vfat, ntfs, and
 * partition 3 read-only of a disk with the internal-disk layout) and
 * shared as usbshare<n>; a backup disk as "usbbackup" at
 * /volumeUSB<n>/usbbackup.  No call formats, repartitions or removes data
 * of a disk it was not given: destructive calls act only on a disk of
 * /tmp/usbtab or the eSATA disk, none of whose partitions is an md member
 * or mounted elsewhere than its own removable mount point (else 0xd00). */

#define FSTYPE_NUM 4

typedef enum { STATE_NORMAL = 0, STATE_FATCORRUPT = 1, STATE_HDDFAIL = 2 } USBVOL_STATE;

/* One removable disk's volume. */
typedef struct _tag_KEDOUSBVOLINFO {
    int64_t cmbtotal;  /* MB */
    int64_t cmbused;   /* MB */
    USBVOL_STATE status;
    char szShareName[128];
    char szSharePath[128];
    char szFSName[64];
    char szName[64];   /* "USB Disk <n>" or "USB Crashed disk" */
    char szPath[128];  /* mount point, empty when not mounted */
} KEDOUSBVOLINFO, *PKEDOUSBVOLINFO;

typedef struct _tag_KEDOUSBDISKINFO {
    int64_t cmbDiskSize;  /* MB */
} KEDOUSBDISKINFO, *PKEDOUSBDISKINFO;

/* One 512-byte sector of "sdb" or "/dev/sdb": 0; -1 (0x900 open, 0x6c00
 * read or write). */
KEDO_API int KEDOReadOneSectorFromDev(const char *szDev, int64_t sector, unsigned char *pBuf);
KEDO_API int KEDOWriteOneSectorToDev(const char *szDev, int64_t sector, const unsigned char *pBuf);
/* The disk's size: 0; -1 (0x6c00). */
KEDO_API int KEDOUSBDiskSizeGet(const char *szDev, PKEDOUSBDISKINFO pInfo);
/* The disk's volume: 0; -1 for bad arguments or an unreadable /proc/mounts. */
KEDO_API int KEDODiskUSBDevGetVolInfo(const char *szDev, PKEDOUSBVOLINFO pInfo);
/* 1 when sector 0 holds a FAT file system instead of a partition table. */
KEDO_API int KEDODiskIsWholeFAT(const char *szDev);
/* 1 when the path is a mount point of /proc/mounts, 0 when not, -1. */
KEDO_API int KEDODiskIsMountPoint(const char *szPath);

/* Repartition and format the disk (default file system, FAT32, or as a
 * backup disk), then mount it: 0; -1. */
KEDO_API int KEDOUSBVolInit(const char *szDev);
KEDO_API int KEDOUSBVolInitFAT(const char *szDev);
/* Prepares a USB backup disk (FSTYPE 0..2): partition 1 from sector 16065,
 * the file system, a fresh identity sector; then the backup mount and the
 * "usbbackup" share, unless another disk is the on-line backup disk (the
 * disk then keeps its number unmounted). */
KEDO_API int KEDOUSBBackupVolInit(const char *szDev, FSTYPE fsType);
/* Mounts the disk as a share disk ("reiserfs", "vfat", "ext3", "ntfs"),
 * exporting its share when asked; the number to *pNum: 0; -1 (0x2c00 the
 * mount failed). */
KEDO_API int KEDOUSBVolMountEx(const char *szDev, const char *szFS, int export_, int *pNum, int preset);
KEDO_API int KEDOUSBVolMount(const char *szDev, const char *szFS, int export_, int *pNum);
KEDO_API int KEDOUSBBackupVolMount(const char *szDev, const char *szFS, int export_, int *pNum, int preset);
/* Deletes the share (its data kept), frees the number and unmounts; mode 1
 * also removes the AppleTalk database of a vfat volume: 0; -1. */
KEDO_API int KEDOUSBVolUnMount(const char *szDev, int mode);
/* Deletes every USB and eSATA share, their data kept: 0; -1. */
KEDO_API int KEDOUSBShareRemoveAll(void);

/* The share's access record in share_right.map, its values into the hash. */
KEDO_API int KEDOIUSBShareRightSet(const char *szDev, const char *szShare, const char *szPath, PKLIBSZHASH *ppHash,
                                   int blSATA);
KEDO_API int KEDOIUSBVolExport(const char *szDev, const char *szShare, const char *szPath, int blSATA);
KEDO_API int KEDOIUSBVolExportEx(const char *szDev, const char *szShare, const char *szPath, int type,
                                 const char *szRW, const char *szRO, const char *szDeny, const char *szComment);
/* Moves the AppleTalk database of a removable volume aside and removes it
 * in the background: 0; -1. */
KEDO_API int KEDOIMacRemoveDb(const char *szSharePath, int kind, int blSATA);
/* The AppleTalk database path of a file of a removable volume, in a static
 * buffer; NULL for a bad path. */
KEDO_API const char *KEDOIMacDbPathGet(const char *szPath, int kind);

/* ---------------------------------------------- hot-plug entry points
 * Events (class 1, level 1): 0x12300001 mounted (display name, share),
 * 0x12300002 unmounted, 0x12300003 unmount failed (display name). */

/* The removal of a USB disk (waits up to 510 s for the lock): unmount,
 * number freed, table rows removed: 0; -1. */
KEDO_API int KEDOUSBUnMount(const char *szDev);
/* Hands the disks of /tmp/usbtab that left the kernel to the pull-out
 * handling: 1 when there was one, 0 none, -1. */
KEDO_API int KEDOUSBDeadDeviceSweep(void);
/* The plug-in of a USB disk: table rows, then ext3, reiserfs, ntfs, vfat
 * tried in turn: 0 (also when nothing mounted); -1 (0x2b00 the disk left
 * the kernel, 0x400 the lock). */
KEDO_API int KEDOUSBMountEx(const char *szDev, const char *szUsbPath, const char *szGuid, int preset);
KEDO_API int KEDOUSBMount(const char *szDev, const char *szUsbPath, const char *szGuid);
/* Mounts every disk and enables the first printer of /tmp/usbinfoall
 * (disks with a number first, 21 disks at most): 0; -1. */
KEDO_API int KEDOUSBBatchMount(void);

KEDO_END_DECLS

#endif /* KEDOUSB_H */
