// MTD partition access: geometry, the FIS directory, erase, lock, and the
// appliance kernel's window and FIS-entry requests.  Each function opens the
// device, makes its request and closes the device again.
#include "kedomtd.h"

#include "kedoflashemu.h"
#include "kedomtdfmt.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

static_assert(sizeof(KEDO_MTD_INFO_USER) == KEDO_MTD_INFO_SIZE);
static_assert(sizeof(KEDO_MTD_FIS_DESC) == KEDO_MTD_FIS_DESC_SIZE);
static_assert(sizeof(KEDO_MTD_FIS_ENTRY) == KEDO_MTD_FIS_ENTRY_SIZE);
static_assert(sizeof(KEDO_MTD_ERASE_REGION) == 8 && sizeof(KEDO_MTD_WINDOW) == 8);

// An open device, closed when it goes out of scope.  A failed open is
// logged for the calling function (func, line); the message names the
// device when it was opened for writing.
class DeviceFd {
public:
    DeviceFd(const char* path, int flags, const char* func, int line)
    {
        // Under a test root the flash emulation serves the device nodes.
        kedo::flashemu::install();
        fd_ = kedo::sys_open(path, flags | O_CLOEXEC);
        if (fd_ >= 0)
            return;
        if (flags == O_RDONLY)
            kedo::syslogf(LOG_ERR, "%s(%d): fail to open mtd device, errno = %d", func, line, errno);
        else
            kedo::syslogf(LOG_ERR, "%s(%d): fail to open mtd device %s, errno = %d", func, line, path, errno);
    }
    ~DeviceFd()
    {
        if (fd_ >= 0) {
            int saved = errno;
            kedo::sys_close(fd_);
            errno = saved;
        }
    }
    DeviceFd(const DeviceFd&) = delete;
    DeviceFd& operator=(const DeviceFd&) = delete;
    int get() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

int parameter_error(const char* func, int line)
{
    kedo::syslogf(LOG_ERR, "%s(%d): parameter error", func, line);
    return -1;
}

// Opens the device for writing, reads its size and makes an erase, lock or
// unlock request over all of it; `what` names the request in the message.
int whole_device_request(const char* func, const char* szDev, unsigned long request, const char* what)
{
    DeviceFd dev(szDev, O_RDWR, func, __LINE__);
    if (!dev.ok())
        return -1;
    KEDO_MTD_INFO_USER info{};
    if (kedo::sys_ioctl(dev.get(), KEDO_MTD_MEMGETINFO, &info) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): Could not get MTD device info for %s, errno = %d", func, __LINE__, szDev,
                      errno);
        return -1;
    }
    KEDO_MTD_ERASE_REGION region = {0, info.size};
    if (kedo::sys_ioctl(dev.get(), request, &region) != 0) {
        kedo::syslogf(LOG_ERR, "Could not %s MTD device: %s, errno = %d\n", what, szDev, errno);
        return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

int KEDOMTDGetDeviceInfo(const char* szDev, KEDO_MTD_INFO_USER* pInfo, int cbInfo)
{
    if (!szDev || !pInfo || cbInfo < KEDO_MTD_INFO_SIZE)
        return parameter_error(__func__, __LINE__);
    std::memset(pInfo, 0, static_cast<size_t>(cbInfo));
    DeviceFd dev(szDev, O_RDONLY, __func__, __LINE__);
    if (!dev.ok())
        return -1;
    if (kedo::sys_ioctl(dev.get(), KEDO_MTD_MEMGETINFO, pInfo) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get mtd size, errno = %d", __func__, __LINE__, errno);
        return -1;
    }
    return 0;
}

int KEDOMTDGetPartitionInfo(const char* szDev, KEDO_MTD_FIS_DESC* pDesc, int cbBuf, int* pcbNeeded)
{
    // A size without a buffer is as wrong as a buffer without a size.
    if (!szDev || !pcbNeeded || (pDesc && cbBuf < 1) || (!pDesc && cbBuf != 0))
        return parameter_error(__func__, __LINE__);
    DeviceFd dev(szDev, O_RDONLY, __func__, __LINE__);
    if (!dev.ok())
        return -1;
    int read_errno = 0;
    auto read_entry = [&](unsigned char* raw) {
        ssize_t n = kedo::read_full(dev.get(), raw, KEDO_MTD_FIS_DESC_SIZE);
        read_errno = n < 0 ? errno : 0;
        return n;
    };
    int count = 0;
    switch (kedo::mtd::walk_fis(read_entry, pDesc, pDesc ? static_cast<size_t>(cbBuf) : 0, &count)) {
    case kedo::mtd::FisWalk::kEnd:
        break;
    case kedo::mtd::FisWalk::kShortRead:
        kedo::syslogf(LOG_ERR, "%s(%d): failed to read from %s(errno = %d)", __func__, __LINE__, szDev, read_errno);
        return -1;
    case kedo::mtd::FisWalk::kNoRoom:
        kedo::syslogf(LOG_ERR, "%s(%d): not enough memory", __func__, __LINE__);
        return -1;
    case kedo::mtd::FisWalk::kTooLong:
        // The byte count must stay an int (a 512 MiB directory is no directory).
        kedo::syslogf(LOG_ERR, "%s(%d): directory of %s not terminated", __func__, __LINE__, szDev);
        return -1;
    }
    *pcbNeeded = count * KEDO_MTD_FIS_DESC_SIZE;
    return count;
}

int KEDOMTDModifyPartitionSize(const char* szDev, uint32_t ulStart, uint32_t ulSize)
{
    if (!szDev)
        return parameter_error(__func__, __LINE__);
    DeviceFd dev(szDev, O_RDWR, __func__, __LINE__);
    if (!dev.ok())
        return -1;
    KEDO_MTD_WINDOW window = {ulStart, ulSize};
    if (kedo::sys_ioctl(dev.get(), KEDO_MTD_RESIZE, &window) != 0) {
        kedo::syslogf(LOG_ERR, "Failed to set the mtd info of %s by ioctl, errno = %d\n", szDev, errno);
        return -1;
    }
    return 0;
}

int KEDOMTDModifyFISEntry(const char* szDev, const KEDO_MTD_FIS_ENTRY* pEntry)
{
    if (!szDev || !pEntry)
        return parameter_error(__func__, __LINE__);
    DeviceFd dev(szDev, O_RDWR, __func__, __LINE__);
    if (!dev.ok())
        return -1;
    // The name travels NUL-filled and cut to 15 characters, the words big-endian.
    KEDO_MTD_FIS_ENTRY entry = *pEntry;
    char name[KEDO_MTD_FIS_NAME_SIZE] = {};
    std::memcpy(name, entry.name, strnlen(entry.name, KEDO_MTD_FIS_NAME_SIZE - 1));
    std::memcpy(entry.name, name, sizeof name);
    kedo::mtd::FisEntryBytes record = kedo::mtd::encode_fis_entry(entry);
    if (kedo::sys_ioctl(dev.get(), KEDO_MTD_FISENTRY, record.data()) != 0) {
        kedo::syslogf(LOG_ERR, "%s: Failed to set the mtd info of %s by ioctl, errno = %d\n", __func__, szDev, errno);
        return -1;
    }
    return 0;
}

int KEDOMTDErasePartition(const char* szDev)
{
    if (!szDev)
        return parameter_error(__func__, __LINE__);
    return whole_device_request(__func__, szDev, KEDO_MTD_MEMERASE, "erase");
}

int KEDOMTDILock(const char* szDev, int lock)
{
    static const char func[] = "KEDOMTDILock";
    if (!szDev)
        return parameter_error(func, __LINE__);
    return whole_device_request(func, szDev, lock == 1 ? KEDO_MTD_MEMLOCK : KEDO_MTD_MEMUNLOCK, "lock/unlock");
}

int KEDOMTDLockPartition(const char* szDev) { return KEDOMTDILock(szDev, 1); }

int KEDOMTDUnlockPartition(const char* szDev) { return KEDOMTDILock(szDev, 0); }

}  // extern "C"
