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

KEDO_UNBUILT int KEDOShareEnum(char**, int, int*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOShareGet(int, const char*, PKEDOSHARE1, int, int*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOWinGetDomainUG(int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetSetMTUValue(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetServiceAllControl(int) { return Unavailable(__func__, __LINE__); }

// No session can be listed yet: a user deletion goes on without any.
KEDO_UNBUILT int KEDOGetUserConnOfSmb(const char*, unsigned int, char* szOut, int cbOut)
{
    if (szOut && cbOut > 0)
        szOut[0] = '\0';
    return 0;
}

KEDO_UNBUILT int KEDOKillUserConnOfSmb(char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDONetBackupSetServerPasswd(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOPathIsDir(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOShareEnumByVol(int, char**, int, int*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOIShareDelete(char**, int, int) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOServiceDisableOnVolume(int) { return Unavailable(__func__, __LINE__); }
