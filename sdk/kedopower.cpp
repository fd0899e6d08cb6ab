// Power-off and reboot, and the /.noroot marker.
#include "kedohw.h"

#include "kedoerr.h"
#include "kedomanutil.h"
#include "kedoutil.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <vector>

using kedo::fail;

namespace {

constexpr off_t kRebootMarkOffset = 0x10000;

// Marks the vendor partition for the boot loader; failures set the code
// and are otherwise ignored.
void mark_reboot()
{
    kedo::Fd fd(kedo::sys_open("/dev/mtd_vender", O_RDWR));
    if (fd.get() < 0) {
        KLIBErrSet(kedo::kErrOpen);
        return;
    }
    if (kedo::sys_lseek(fd.get(), kRebootMarkOffset, SEEK_SET) != kRebootMarkOffset) {
        KLIBErrSet(0x2600);
        return;
    }
    const unsigned char mark[4] = {1, 1, 1, 1};
    if (!kedo::write_full(fd.get(), mark, sizeof mark))
        KLIBErrSet(kedo::kErrWrite);
}

int quiet(const std::vector<std::string>& argv)
{
    kedo::RunOptions opt;
    opt.stdout_path = "/dev/null";
    opt.stderr_path = "/dev/null";
    return kedo::run(argv, opt);
}

}  // namespace

extern "C" int KEDOSystemShutdown(int reboot)
{
    if (reboot != 0 && reboot != 1)
        return fail(kedo::kErrParam);
    KEDOHWExternalControl(KEDO_HW_POWER_NOTIFY, 0, nullptr);
    if (reboot == 1 && !KEDOMTDIsMSysFlash())
        mark_reboot();
    quiet({"/bin/dd", "if=/dev/mtd4", "of=/dev/null", "bs=16384"});
    quiet({"/bin/dd", "if=/dev/mtd5", "of=/dev/null", "bs=16384"});
    return quiet({reboot == 1 ? "/sbin/reboot" : "/sbin/poweroff"});
}

extern "C" int KEDOSysNoRootMark(void)
{
    kedo::Fd fd(kedo::sys_open("/.noroot", O_WRONLY | O_CREAT, 0644));
    if (fd.get() < 0 || kedo::sys_utimes("/.noroot", nullptr) != 0)
        return fail(kedo::kErrCreate);
    return 0;
}
