// The appliance kernel's extra system calls, behind the seams.
#include "kedosyscall.h"

#include "kedoflashemu.h"
#include "kedoseam.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#if defined(__linux__) && defined(__arm__) && defined(__ARMEB__)
#include <sys/syscall.h>
#define KEDO_APPLIANCE_KERNEL 1
#endif

namespace kedo {

int sys_mtd_buffer(int allocate)
{
    long rc;
    if (intercept_call("syscall405 " + std::to_string(allocate), &rc))
        return static_cast<int>(rc);
#ifdef KEDO_APPLIANCE_KERNEL
    return static_cast<int>(::syscall(kSysMtdBuffer, allocate));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int sys_flash_type(long number, unsigned long* word)
{
    if (number != kSysFlashType && number != kSysFlashTypeOld) {
        errno = EINVAL;
        return -1;
    }
    long rc;
    if (intercept_call("syscall" + std::to_string(number), &rc)) {
        if (rc < 0)
            return -1;
        if (word)
            *word = flashemu::flash_type_word();
        return 0;
    }
#ifdef KEDO_APPLIANCE_KERNEL
    return static_cast<int>(::syscall(number, word));
#else
    (void)word;
    errno = ENOSYS;
    return -1;
#endif
}

}  // namespace kedo
