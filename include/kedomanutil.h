/* Manufacturing data and model checks.
 *
 * The vendor block (two MAC addresses and the serial number, each with a
 * byte sum) at the start of the vendor partition, the burn-in test record in
 * the configuration partition, the vendor version text, the manufacturing
 * tool's settings file, and the two model questions the updater asks.
 *
 * Where the data lives:
 *   vendor block    large model "/dev/mtd_vender"; small model "/dev/mtd3"
 *                   (rewritten through an erase); flash-disk boards "/dev/mtd_vender"
 *   burn-in record  large model "/dev/mtd_kedocfg" at 544; small model
 *                   "/var/log/stress.data" at 544; flash-disk boards "/dev/mtd5" at 544
 *   vendor version  "/dev/mtd_vender", 39 bytes at 0x12000; flash-disk boards
 *                   the fixed text "M-Sys Ver 1.1"
 *
 * The getters and setters return 0, or -1 with the SDK error code: 0xd00 bad
 * parameter, 0x900 open failed, 0x2600 seek failed, 0xa00 read failed, 0xb00
 * write failed (also when the data read back differs from what was written).
 */
#ifndef KEDOMANUTIL_H
#define KEDOMANUTIL_H

#include <stdint.h>

#include "kedolist.h"
#include "kedotype.h"

KEDO_BEGIN_DECLS

#define KEDO_MANUTIL_VENDER_SIZE 43
#define KEDO_MANUTIL_STRESS_OFFSET 544
#define KEDO_MANUTIL_DATA_POOL_SIZE 652
#define KEDO_MANUTIL_VENDOR_VERSION_OFFSET 0x12000
#define KEDO_MANUTIL_VENDOR_VERSION_MAX 39

/* ---------------------------------------------------------- vendor block */
/* Bytes only: no byte order.  Each checksum is the sum of its bytes modulo 256. */

typedef struct _tag_KEDO_MAC_ADDR {
    unsigned char rgAddr[6];
    unsigned char bChkSum;
} KEDO_MAC_ADDR;

typedef struct _tag_KEDO_MTD_VENDER {
    KEDO_MAC_ADDR macAddr1;
    KEDO_MAC_ADDR macAddr2;
} KEDO_MTD_VENDER; /* 14 bytes at offset 0 */

typedef struct _tag_KEDO_SN {
    char rgSN[10];
    unsigned char bChkSum;
} KEDO_SN;

typedef struct _tag_KEDO_MTD_VENDER_SN {
    KEDO_SN serialNumber;
} KEDO_MTD_VENDER_SN; /* 11 bytes at offset 32 */

typedef struct _tag_KEDO_MTD_VENDER_ALL {
    KEDO_MTD_VENDER stMac;
    unsigned char Pad[18];
    KEDO_MTD_VENDER_SN stSerial;
} KEDO_MTD_VENDER_ALL; /* 43 bytes */

/* ------------------------------------------------------- burn-in record */
/* 652 bytes; on the flash its integers and floats are big-endian, in these
 * records they are in this machine's order (converted when read and written). */

typedef struct _tag_KEDOMANUTIL_DISK_DATA {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[3];
    float fThroughput;
} KEDOMANUTIL_DISK_DATA;

typedef struct _tag_KEDOMANUTIL_CPU_DATA {
    uint8_t uint8TempMax;
    uint8_t rgcReserved[3];
} KEDOMANUTIL_CPU_DATA;

typedef struct _tag_KEDOMANUTIL_MEM_DATA {
    uint8_t uint8IsOK;
    uint8_t uint8Size;
    uint8_t rgcReserved[2];
} KEDOMANUTIL_MEM_DATA;

typedef struct _tag_KEDOMANUTIL_NET_DATA {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[3];
    uint32_t uint32Speed;
} KEDOMANUTIL_NET_DATA;

typedef struct _tag_KEDOMANUTIL_FAN_DATA {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[1];
    uint16_t uint16RPM;
} KEDOMANUTIL_FAN_DATA;

typedef struct _tag_KEDOMANUTIL_PWR_DATA {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[3];
} KEDOMANUTIL_PWR_DATA;

typedef struct _tag_KEDOMANUTIL_LCD_DATA {
    uint8_t rgcReserved[8];
} KEDOMANUTIL_LCD_DATA;

typedef struct _tag_KEDOMANUTIL_SCANHD_DATA {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[3];
    uint32_t uint32TotalSector;
    uint32_t uint32BadSector;
} KEDOMANUTIL_SCANHD_DATA;

typedef struct _tag_KEDOMANUTIL_MANUL_TEST {
    uint8_t uint8IsOK;
    uint8_t rgcReserved[3];
} KEDOMANUTIL_MANUL_TEST;

typedef struct _tag_KEDOMANUTIL_VENDOR_DATA {
    uint8_t rgcData[200];
} KEDOMANUTIL_VENDOR_DATA;

typedef struct _tag_KEDOMANUTIL_DATA_POOL {
    char szModel[64];
    char szTime[32];
    uint32_t uint32Result;
    KEDOMANUTIL_DISK_DATA rgDisk[16];
    KEDOMANUTIL_CPU_DATA rgCPU[2];
    KEDOMANUTIL_MEM_DATA rgMem[1];
    KEDOMANUTIL_NET_DATA rgNet[4];
    KEDOMANUTIL_FAN_DATA rgFan[8];
    KEDOMANUTIL_PWR_DATA rgPwr[4];
    KEDOMANUTIL_LCD_DATA rgLCD[1];
    KEDOMANUTIL_DISK_DATA rgUSB[4];
    KEDOMANUTIL_SCANHD_DATA rgScanHD[1];
    KEDOMANUTIL_NET_DATA rgWireless[1];
    KEDOMANUTIL_MANUL_TEST rgLED[8];
    KEDOMANUTIL_MANUL_TEST rgButton[8];
    KEDOMANUTIL_MANUL_TEST rgHDRW[1];
    KEDOMANUTIL_MANUL_TEST rgRTC[1];
    KEDOMANUTIL_VENDOR_DATA rgVendor[1];
} KEDOMANUTIL_DATA_POOL;

/* Modes of KEDOManutilStressData. */
#define KEDO_MANUTIL_STRESS_WRITE 0
#define KEDO_MANUTIL_STRESS_READ 1

/* ------------------------------------------------------------ functions */

/* 1 on the small single-flash model, else 0 (never fails). */
KEDO_API int KEDOIsKivletModel(void);
/* 1 when the system flash is an M-Systems flash disk, else 0 (never fails). */
KEDO_API int KEDOMTDIsMSysFlash(void);

/* The two MAC addresses; an address whose checksum byte is wrong reads as
 * six zero bytes (its checksum byte as stored). */
KEDO_API int KEDOManutilGetMacAddr(KEDO_MTD_VENDER* pVender);
/* Stores both MAC addresses with the caller's checksum bytes, keeping the
 * stored serial number. */
KEDO_API int KEDOManutilSetMacAddr(const KEDO_MTD_VENDER* pVender);
/* The serial number; a wrong checksum clears the ten characters. */
KEDO_API int KEDOManutilGetSN(KEDO_SN* pSN);
/* Stores the serial number with the caller's checksum, keeping both MACs. */
KEDO_API int KEDOManutilSetSN(const KEDO_SN* pSN);

/* Mode 1 reads, mode 0 writes the burn-in record; anything else is 0xd00. */
KEDO_API int KEDOManutilStressData(KEDOMANUTIL_DATA_POOL* pData, int mode);
/* Reads the burn-in record (bytes past the end of the data read as zero). */
KEDO_API int KEDOManutilGetStressData(KEDOMANUTIL_DATA_POOL* pData);
/* Writes the burn-in record, then reads the stored record back into pData. */
KEDO_API int KEDOManutilSetStressData(KEDOMANUTIL_DATA_POOL* pData);

/* The vendor version text into a buffer of at least 40 bytes. */
KEDO_API int KEDOManutilGetVendorVersion(char* szBuf, int cbBuf);
/* Pushes every line of "/usr/kedo/etc/manutil.conf" that is neither a
 * comment nor empty, trimmed, onto the list (which may move). */
KEDO_API int KEDOManutilConfGet(PKLIBSZLIST* ppList);

KEDO_END_DECLS

#endif /* KEDOMANUTIL_H */
