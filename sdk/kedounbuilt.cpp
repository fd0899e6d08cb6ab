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

KEDO_UNBUILT int KEDOUSBBackupVolInit(const char*, FSTYPE) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSATAHotPlugIn(const char*, const unsigned char*, FSTYPE) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSATAHotPullOut(const char*) { return Unavailable(__func__, __LINE__); }

KEDO_UNBUILT int KEDOSATASetAlternativeBkpDisk(const char*) { return Unavailable(__func__, __LINE__); }
