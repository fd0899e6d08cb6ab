// Functions whose modules are not part of this build yet: each fails with
// 0x2a00 and says so in syslog, so that callers take their failure road.
#include "kedounbuilt.h"

#include "kedoerr.h"
#include "kedoseam.h"

#include <syslog.h>

namespace {

int Unavailable(const char* function, int line)
{
    kedo::syslogf(LOG_ERR, "%s(%d): %s() is not available in this build", KEDO_SRC, line, function);
    KLIBErrSet(0x2a00);
    return -1;
}

}  // namespace

extern "C" int KEDOUserGet(int, const char*, PKEDOUSER1, int, int*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOUserSet(int, PKEDOUSERSET1, int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOGroupGet(int, int, const char*, PKEDOGROUP1, int, int*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOGroupSet(int, int, const char*, PKEDOGROUP1) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDONetSetMTUValue(const char*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDONetServiceAllControl(int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOPathIsDir(const char*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOShareEnumByVol(int, char**, int, int*) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOIShareDelete(char**, int, int) { return Unavailable(__func__, __LINE__); }

extern "C" int KEDOServiceDisableOnVolume(int) { return Unavailable(__func__, __LINE__); }
