// The process-wide error code: one plain word, mirrored into errno.
#include "kedoerr.h"

#include <cerrno>

namespace {
int g_last_error = 0;
}

extern "C" void KLIBErrSet(int code)
{
    errno = code;
    g_last_error = code;
}

extern "C" int KLIBErrGet(void)
{
    return g_last_error;
}
