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

extern "C" int KEDOUserGet(int, const char*, PKEDOUSER1, int, int*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOUserSet(int, PKEDOUSERSET1, int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOGroupGet(int, int, const char*, PKEDOGROUP1, int, int*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOGroupSet(int, int, const char*, PKEDOGROUP1) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDONetServiceAllControl(int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOWinIsSambaEnabled(void) { return Unavailable(__func__, __LINE__, 0); }

extern "C" int KEDOAppleQueryNetwork(void) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOAppleTestAppleRunning(void) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDONetBkpIsEnabled(void) { return Unavailable(__func__, __LINE__, 0); }

extern "C" int KEDONetBkpService(int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDODownloadInfoGet(KEDO_FETCHPORT_CONF*) { return Unavailable(__func__, __LINE__); }
