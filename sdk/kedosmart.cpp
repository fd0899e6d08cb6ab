// The SMART temperature of a disk: SMART enable and read values through
// HDIO_DRIVE_CMD, then attribute 194 of the values block.
#include "kedodisk.h"

#include "kedoblockemu.h"
#include "kedodiskparse.h"
#include "kedoerr.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <syslog.h>

#include <cctype>
#include <cstring>

namespace {

constexpr int kErrParam = 0xd00;
constexpr int kErrDiskOpen = 0x3400;
constexpr int kErrDevice = 0x8100;
constexpr int kSmartEnable = 0;
constexpr int kSmartReadValues = 1;

// "/dev/" and one name of letters and digits.
bool valid_disk_path(const char* dev)
{
    if (!dev || std::strncmp(dev, "/dev/", 5) != 0)
        return false;
    size_t n = std::strlen(dev + 5);
    if (n == 0 || n > 31)
        return false;
    for (const char* p = dev + 5; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

}  // namespace

extern "C" int ata_command_interface(int fd, int op, char* data)
{
    unsigned char args[4 + kedo::disk::kSmartBlock] = {WIN_SMART, 0, 0, 0};
    if (op == kSmartEnable) {
        args[1] = 1;
        args[2] = SMART_ENABLE;
    } else if (op == kSmartReadValues) {
        if (!data) {
            KLIBErrSet(kErrParam);
            return -1;
        }
        args[2] = SMART_READ_VALUES;
        args[3] = 1;
    } else {
        KLIBErrSet(kErrParam);
        return -1;
    }
    if (kedo::sys_ioctl(fd, HDIO_DRIVE_CMD, args) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) ioctl fail", KEDO_SRC, __LINE__);
        KLIBErrSet(kErrDevice);
        return -1;
    }
    if (op == kSmartReadValues)
        std::memcpy(data, args + 4, kedo::disk::kSmartBlock);
    return 0;
}

extern "C" int KEDODiskTemperatureGet(const char* szDevice)
{
    if (!valid_disk_path(szDevice)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad device", KEDO_SRC, __LINE__);
        KLIBErrSet(kErrParam);
        return -1;
    }
    kedo::blockemu::install();
    kedo::Fd fd(kedo::sys_open(szDevice, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) open device %s fail", KEDO_SRC, __LINE__, szDevice);
        KLIBErrSet(kErrDiskOpen);
        return -1;
    }
    // No disk takes the SCSI road: the ATA commands serve every device.
    if (ata_command_interface(fd.get(), kSmartEnable, nullptr) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) enable smart %s fail", KEDO_SRC, __LINE__, szDevice);
        return -1;
    }
    char block[kedo::disk::kSmartBlock];
    if (ata_command_interface(fd.get(), kSmartReadValues, block) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) read value %s fail", KEDO_SRC, __LINE__, szDevice);
        return -1;
    }
    int t = kedo::disk::smart_temperature(reinterpret_cast<const unsigned char*>(block));
    if (t < 0)
        KLIBErrSet(kErrDevice);
    return t;
}

extern "C" int KEDORAIDTemperatureGet(const char* szDevice)
{
    int t = KEDODiskTemperatureGet(szDevice);
    if (t < 0)
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get status of RAID Temperature", KEDO_SRC, __LINE__);
    return t;
}
