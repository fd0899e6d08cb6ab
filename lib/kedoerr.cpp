// The process-wide error code: one plain word, mirrored into errno.
#include "kedoerr.h"

#include "kedoerrno.h"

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

namespace kedo {

int errno_code(int err, ErrnoUse use)
{
    switch (err) {
    case ENOENT:
        return use == ErrnoUse::EmptyTest ? 0xa300 : 0x700;
    case ENOTDIR:
        if (use == ErrnoUse::EmptyTest)
            return 0xa300;
        break;
    case ESRCH:
        return 0x9100;
    case EINVAL:
        return 0x9200;
    case ENOSPC:
        return 0x2900;
    default:
        break;
    }
    switch (use) {
    case ErrnoUse::EmptyTest:
        return 0x8000;
    case ErrnoUse::MakeDir:
        return 0x3c00;
    default:
        return 0x8100;
    }
}

int fail_errno(ErrnoUse use)
{
    KLIBErrSet(errno_code(errno, use));
    return -1;
}

}  // namespace kedo
