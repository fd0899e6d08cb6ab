// Functions whose modules are not part of this build yet: each fails with
// 0x2a00 and says so in syslog, so that callers take their failure road.
#include "kedounbuilt.h"

#include "kedoerr.h"
#include "kedosharemove.h"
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

KEDO_UNBUILT int KEDOShareSetDestFolder(const char*, int, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOShareCopy2Tmp(int, int, const char*, const char*, const char*)
{
    return Unavailable(__func__, __LINE__);
}

KEDO_UNBUILT int KEDOShareTmp2New(int, const char*, const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetBkpIsEnabled(void) { return Unavailable(__func__, __LINE__, 0); }

KEDO_UNBUILT int KEDONetBkpService(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSATADiskPresent(void) { return Unavailable(__func__, __LINE__, 0); }

// The share data move to another volume (internal, no export).
int kedo::share_move_volume(const std::string&, const std::string&, const std::function<int(const std::string&)>&)
{
    return Unavailable(__func__, __LINE__);
}
