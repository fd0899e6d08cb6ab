// Functions whose modules are not part of this build yet: each fails with
// 0x2a00 and says so in syslog, so that callers take their failure road.
#include "kedounbuilt.h"

#include "kedoerr.h"
#include "kedoseam.h"

#include <syslog.h>

namespace {

int Unavailable(const char* function, int line, int answer = -1)
{
    kedo::syslogf(LOG_ERR, "%s(%d): %s() is not available in this build", KEDO_SRC, line, function);
    KLIBErrSet(0x2a00);
    return answer;
}

}  // namespace

#define KEDO_UNBUILT extern "C"

KEDO_UNBUILT int KEDONetBackupSetServerPasswd(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGetBackupShares(char**, int, int*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPDeleteBackupShare(char**, const char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBCopyGetDestFolder(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBCopyResetShareFolder(const char*, const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetBackupDelete(char**, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetBkpRename(const char*, const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPRenameBackupShare(char**, const char*, const char*, int)
{
    return Unavailable(__func__, __LINE__);
}


KEDO_UNBUILT int KEDONetBkpIsEnabled(void) { return Unavailable(__func__, __LINE__, 0); }

KEDO_UNBUILT int KEDONetBkpService(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBCopySetDestFolder(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpUserExport(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpUserImport(int, long, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpGroupExport(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpGroupImport(int, long, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpShareExport(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpShareImport(int, long, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpUserQuotaExport(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSysbkpUserQuotaImport(int, long, int) { return Unavailable(__func__, __LINE__); }


KEDO_UNBUILT int USBCOPYIsDeviceAtFrontPort(const KEDOUSB1*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBCOPYRegisterDevice(const char*, const KEDOUSBVOLINFO*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBCOPYCancelTask(void) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPIsDevBkpDisk(const char*, unsigned char*, FSTYPE*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPHotPlugIn(const char*, const char*, const char*, const unsigned char*, FSTYPE, int)
{
    return Unavailable(__func__, __LINE__);
}

KEDO_UNBUILT int USBBKPHotPullOut(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBIProcessSharedInfo(PUSBBKP_INFO, int, USBBKP_INFO_FIELD) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBGetBackupInfo(PUSBBKP_INFO) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBSetBackupInfo(const USBBKP_INFO*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBSetBackupInfoEx(const USBBKP_INFO*, USBBKP_INFO_FIELD) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBSetBackupInfoStatus(uint32_t, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOUSBClearBackupInfo(void) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGenBkpID(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPIGetDevPath(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGetUBDIFromDev(const char*, unsigned char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetUBDIToDev(const char*, const unsigned char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGetUBDI(unsigned char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetUBDI(const unsigned char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPInitUBDIToDev(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGetBkpIDFromUSB(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetBkpIDToUSB(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPGetBkpIDFromLocal(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetBkpIDToLocal(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetBkpResult(unsigned long) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetBkpID(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPIsSameBkpID(void) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPHotPullOutEx(const char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetAlternativeBkpDisk(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPClearStatusBits(uint32_t) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPCancelTask(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPChangeStatus(const char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPCleanStatus(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPIsBackingUp(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetFormatting(const char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPIsAnyBackupDiskOnLine(char*, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int USBBKPSetBackupShares(char**, int) { return Unavailable(__func__, __LINE__); }
