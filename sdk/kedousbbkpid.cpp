// The identity sector of a backup disk (LBA 16064, before partition 1) and
// the backup IDs that tie a disk to this unit, with their copies in
// /etc/kedoinfo.conf.
#include "kedousbbkp.h"

#include "kedofile.h"
#include "kedonet.h"
#include "kedoseam.h"
#include "kedousb.h"
#include "kedousbbkpint.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include <syslog.h>

using namespace kedo;

namespace kedo::usbbkp {

namespace {

constexpr const char* kInfoFile = "/etc/kedoinfo.conf";
constexpr const char* kIdKey = "usbbkpid";
constexpr const char* kResultKey = "usbbkpresult";
constexpr int kSectorSize = 512;

void fresh_sector(unsigned char* sector)
{
    std::memset(sector, 0, kSectorSize);
    std::memcpy(sector, USBBKP_MAGIC, sizeof USBBKP_MAGIC);
}

}  // namespace

bool backup_layout(const char* dev, int* why, int* type)
{
    unsigned char mbr[kSectorSize];
    int reason = 0;
    if (KEDOReadOneSectorFromDev(dev, 0, mbr) != 0)
        reason = 1;
    else if (mbr[510] != 0x55 || mbr[511] != 0xAA)
        reason = 2;
    else if (mbr[450] != 0x07 && mbr[450] != 0x0b && mbr[450] != 0x83)
        reason = 3;
    else if ((static_cast<uint32_t>(mbr[454]) | static_cast<uint32_t>(mbr[455]) << 8 |
              static_cast<uint32_t>(mbr[456]) << 16 | static_cast<uint32_t>(mbr[457]) << 24) != USBBKP_PART1_START)
        reason = 4;
    if (type)
        *type = reason == 0 || reason > 2 ? mbr[450] : 0;
    if (why)
        *why = reason;
    return reason == 0;
}

}  // namespace kedo::usbbkp

extern "C" {

int USBBKPGenBkpID(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < USBBKP_ID_LEN) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    NETINFO card;
    if (KEDONetGetCard1(0, nullptr, &card) != 1) {
        syslogf(LOG_ERR, "%s: KEDONetGetCard1() failed", __func__);
        return -1;
    }
    time_t t = now();
    struct tm tm;
    if (!localtime_r(&t, &tm)) {
        syslogf(LOG_ERR, "%s: localtime_r() failed", __func__);
        return -1;
    }
    const unsigned char* mac = card.rgbMac;
    int len = std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%04d%02d%02d%02d%02d%02d-%02X%02X%02X%02X%02X%02X",
                            tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, mac[0],
                            mac[1], mac[2], mac[3], mac[4], mac[5]);
    if (len != USBBKP_ID_LEN - 1) {
        // A year beyond four digits: no ID of the stored width.
        szBuf[0] = '\0';
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    return 0;
}

int USBBKPIGetDevPath(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf <= 0) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    USBBKP_INFO info;
    if (KEDOUSBGetBackupInfo(&info) != 0) {
        syslogf(LOG_ERR, "%s: KEDOUSBGetBackupInfo() failed", __func__);
        return -1;
    }
    info.szDevice[sizeof info.szDevice - 1] = '\0';
    if (!(info.ulStatus & USB_BKP_STATUS_ONLINE) || info.szDevice[0] == '\0') {
        syslogf(LOG_ERR, "%s: The disk [%s] is not on-line", __func__, info.szDevice);
        return -1;
    }
    int len = std::snprintf(szBuf, static_cast<size_t>(cbBuf), "/dev/%s", info.szDevice);
    if (len < 0 || len >= cbBuf) {
        szBuf[0] = '\0';
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    return 0;
}

int USBBKPGetUBDIFromDev(const char* szDev, unsigned char* pSector)
{
    if (!szDev || !pSector) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (KEDOReadOneSectorFromDev(szDev, USBBKP_UBDI_SECTOR, pSector) != 0) {
        syslogf(LOG_ERR, "%s: KEDOReadOneSectorFromDev() failed", __func__);
        return -1;
    }
    if (std::memcmp(pSector, USBBKP_MAGIC, sizeof USBBKP_MAGIC) != 0) {
        syslogf(LOG_ERR, "%s(%d): magic not matched ", __func__, __LINE__);
        return -1;
    }
    return 0;
}

int USBBKPSetUBDIToDev(const char* szDev, const unsigned char* pSector)
{
    if (!szDev || !pSector) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (KEDOWriteOneSectorToDev(szDev, USBBKP_UBDI_SECTOR, pSector) != 0) {
        syslogf(LOG_ERR, "%s: KEDOWriteOneSectorToDev() failed", __func__);
        return -1;
    }
    return 0;
}

int USBBKPGetUBDI(unsigned char* pSector)
{
    if (!pSector) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    char path[32];
    if (USBBKPIGetDevPath(path, sizeof path) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPIGetDevPath() failed", __func__);
        return -1;
    }
    return USBBKPGetUBDIFromDev(path, pSector);
}

int USBBKPSetUBDI(const unsigned char* pSector)
{
    if (!pSector) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    char path[32];
    if (USBBKPIGetDevPath(path, sizeof path) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPIGetDevPath() failed", __func__);
        return -1;
    }
    // Sector 16064 holds file data on a disk laid out otherwise.
    if (!usbbkp::backup_layout(path)) {
        syslogf(LOG_ERR, "%s: %s does not have the backup disk layout", __func__, path);
        return -1;
    }
    return USBBKPSetUBDIToDev(path, pSector);
}

int USBBKPInitUBDIToDev(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    unsigned char sector[512];
    usbbkp::fresh_sector(sector);
    return USBBKPSetUBDIToDev(szDev, sector);
}

int USBBKPGetBkpIDFromUSB(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < USBBKP_ID_LEN) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    USBBKP_DISK_INFO ubdi;
    if (USBBKPGetUBDI(reinterpret_cast<unsigned char*>(&ubdi)) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPGetUBDI() failed", __func__);
        return -1;
    }
    std::memcpy(szBuf, ubdi.szBkpID, USBBKP_ID_LEN);
    szBuf[USBBKP_ID_LEN - 1] = '\0';
    return 0;
}

int USBBKPSetBkpIDToUSB(const char* szID)
{
    if (!szID) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    USBBKP_DISK_INFO ubdi;
    auto* sector = reinterpret_cast<unsigned char*>(&ubdi);
    if (USBBKPGetUBDI(sector) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPGetUBDI() failed", __func__);
        usbbkp::fresh_sector(sector);
    }
    // The ID keeps its NUL inside its 28 bytes.
    std::memset(ubdi.szBkpID, 0, sizeof ubdi.szBkpID);
    std::strncpy(ubdi.szBkpID, szID, sizeof ubdi.szBkpID - 1);
    if (USBBKPSetUBDI(sector) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPSetUBDI() failed", __func__);
        return -1;
    }
    return 0;
}

int USBBKPGetBkpIDFromLocal(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < USBBKP_ID_LEN) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    int rc = KLIBFileGetKeyValue(usbbkp::kInfoFile, usbbkp::kIdKey, szBuf, cbBuf, 0);
    if (rc < 0) {
        szBuf[0] = '\0';
        syslogf(LOG_ERR, "%s: KLIBFileGetKeyValue() failed", __func__);
        return -1;
    }
    if (rc == 0)
        szBuf[0] = '\0';
    return 0;
}

int USBBKPSetBkpIDToLocal(const char* szID)
{
    if (!szID) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (KEDOINFOSetKeyValue(usbbkp::kIdKey, szID) != 0) {
        syslogf(LOG_ERR, "%s: KLIBFileSetKeyValue() failed", __func__);
        return -1;
    }
    return 0;
}

int USBBKPSetBkpResult(unsigned long ulResult)
{
    char value[32];
    std::snprintf(value, sizeof value, "0x%lX", ulResult);
    if (KEDOINFOSetKeyValue(usbbkp::kResultKey, value) != 0) {
        syslogf(LOG_ERR, "%s: KLIBFileSetKeyValue() failed", __func__);
        return -1;
    }
    return 0;
}

int USBBKPSetBkpID(const char* szID)
{
    if (!szID) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (USBBKPSetBkpIDToLocal(szID) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPSetBkpIDToLocal() failed", __func__);
        return -1;
    }
    if (USBBKPSetBkpIDToUSB(szID) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPSetBkpIDToUSB() failed", __func__);
        return -1;
    }
    return 0;
}

int USBBKPIsSameBkpID(void)
{
    char local[64] = "";
    char usb[USBBKP_ID_LEN] = "";
    if (USBBKPGetBkpIDFromLocal(local, sizeof local) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPGetBkpIDFromLocal() failed", __func__);
        return -1;
    }
    if (USBBKPGetBkpIDFromUSB(usb, sizeof usb) != 0) {
        syslogf(LOG_ERR, "%s: USBBKPGetBkpIDFromUSB() failed", __func__);
        return -1;
    }
    if (usb[0] == '\0' || std::strcmp(local, usb) != 0) {
        syslogf(LOG_ERR, "%s: magic un-matched! local=[%s], usb = [%s]", __func__, local, usb);
        return -1;
    }
    return 0;
}

}  // extern "C"
