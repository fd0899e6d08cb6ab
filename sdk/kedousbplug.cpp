// The entry points of the hot-plug handler for USB disks: the plug-in of
// one disk (file systems tried in a fixed order), its removal, the sweep of
// disks that left the kernel, and the batch mount of /tmp/usbinfoall; with
// the mount and unmount events.
#include "kedousb.h"

#include "kedofilehelp.h"
#include "kedolog.h"
#include "kedoprinter.h"
#include "kedosection.h"
#include "kedousbbkp.h"
#include "kedousbcopy.h"
#include "kedousbint.h"
#include "kedousbparse.h"
#include "kedoutil.h"

#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace kedo;
using namespace kedo::usb;

namespace {

constexpr int kErrGone = 0x2b00;
constexpr const char* kInfoAll = "/tmp/usbinfoall";
constexpr int kRemovalWait = 510;    // seconds the removal waits for the lock
constexpr int kLockRetries = 100;    // plug-in lock tries after the first
constexpr int kSweepRounds = 10;     // sweep rounds of one plug-in at most
constexpr int kBatchMounts = 21;     // disks one batch mount mounts at most
constexpr unsigned long kSecond = 1000000;

constexpr uint32_t kEventMounted = 0x12300001;
constexpr uint32_t kEventUnmounted = 0x12300002;
constexpr uint32_t kEventUnmountFailed = 0x12300003;

void event(uint32_t id, const char* name, const char* share = "")
{
    KEDOLogSet1(1, 1, id, name, share, "", "");
}

bool in_kernel(const char* usb_path)
{
    KEDOUSB1 rec;
    return KEDOUSBDevBusnoGetInfo(usb_path, &rec) == 0;
}

// A value the device tables can hold as "key=\"value\"".
bool table_value_ok(const char* v)
{
    return *v && std::strpbrk(v, "\"\r\n") == nullptr;
}

bool set_row(const char* file, const char* dev, const char* value)
{
    if (KLIBFileSetKeyValueEx(file, dev, value, kQuotedFormat) == 1)
        return true;
    syslogf(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", KEDO_SRC, __LINE__, file, dev, value, KLIBErrGet());
    return false;
}

// The disks of /tmp/usbtab no longer in the kernel, each handed to the
// pull-out handling: how many there were.
int sweep_round()
{
    std::vector<std::string> disks;
    File in(sys_fopen(kUsbTab, "r"));
    if (!in)
        return 0;
    size_t len = 0;
    char* line;
    while ((line = fgetln(in.get(), &len)) != nullptr) {
        std::string_view text(line, len);
        std::string key(text.substr(0, text.find_first_of(" =\t\n")));
        if (key.compare(0, 2, "sd") == 0 && valid_disk_name(key.c_str()))
            disks.push_back(key);
    }
    in.reset();
    int dead = 0;
    for (const auto& d : disks) {
        KEDOUSB1 rec;
        if (KEDOUSBDevGetInfo(d.c_str(), &rec) == 0)
            continue;
        syslogf(LOG_ERR, "%s(%d) device %s is not in kernel.\n", KEDO_SRC, __LINE__, d.c_str());
        ++dead;
        USBBKPHotPullOut(d.c_str());
    }
    return dead;
}

// Mounts the plugged disk with the first file system that works: 0, also
// when none did; -1 when the disk stays mounted without its share.
int mount_first(const char* dev, int preset)
{
    const char* const order[] = {"ext3", "reiserfs", "ntfs", "vfat"};
    for (const char* fs : order) {
        int num = 0;
        bool mounted = false;
        if (mount_volume(dev, fs, true, &num, preset, false, &mounted) != 0) {
            // The file system was the right one but a later step failed
            // (the mount is undone), or the disk is still held by an
            // earlier mount: no other file system is tried over it.
            if (mounted || disk_mounted(dev, nullptr))
                break;
            continue;
        }
        KEDOUSBVOLINFO info;
        bool fat = std::strcmp(fs, "vfat") == 0 || std::strcmp(fs, "ntfs") == 0;
        if (KEDODiskUSBDevGetVolInfo(dev, &info) != 0) {
            if (std::strcmp(fs, "vfat") == 0)
                syslogf(LOG_ERR, "%s:#%d: KEDODiskUSBDevGetVolInfo after mounted %s failed.", KEDO_SRC, __LINE__, dev);
            else
                syslogf(LOG_ERR, "%s:#%d: KEDODiskUSBDevGetVolInfo after mounted %s failed. (0X%X)", KEDO_SRC,
                        __LINE__, dev, KLIBErrGet());
            return 0;
        }
        if (fat && info.cmbtotal <= 0)
            return 0;
        event(kEventMounted, info.szName, info.szShareName);
        if (fat) {
            KEDOUSB1 rec;
            if (KEDOUSBDevGetInfo(dev, &rec) == 0 && USBCOPYIsDeviceAtFrontPort(&rec) == 1)
                USBCOPYRegisterDevice(dev, &info);
        }
        return 0;
    }
    int err = KLIBErrGet();
    syslogf(LOG_ERR, "%s:#%d: mount usb disk %s failed. (0X%X)", KEDO_SRC, __LINE__, dev, err);
    if (disk_mounted(dev, nullptr)) {
        // Held by an earlier mount that could not be undone: as it was,
        // with its share (made again when it is gone) or reported as a
        // failure.
        KEDOUSBVOLINFO info;
        if (KEDODiskUSBDevGetVolInfo(dev, &info) == 0) {
            if (info.szShareName[0])
                return 0;
            int num = std::strncmp(info.szName, "USB Disk ", 9) == 0 ? std::atoi(info.szName + 9) : 0;
            std::string top = kVolumePrefix + std::to_string(num), share_path = top + "/usbshare";
            if (num > 0 && (top == info.szPath || share_path == info.szPath) &&
                export_share(dev, "usbshare" + std::to_string(num), share_path, false) == 0)
                return 0;
        }
        syslogf(LOG_ERR, "%s:#%d: %s stays mounted without its share", KEDO_SRC, __LINE__, dev);
        return fail(err ? err : kErrParam);
    }
    KEDOUSB1 rec;
    if (KEDOUSBDevGetInfo(dev, &rec) == 0) {
        // Shown with its display name all the same.
        int num = 0;
        if (KEDOUSBRegisterPostFixNumber(dev, &num, nullptr, 0) != 0)
            syslogf(LOG_ERR, "%s:#%d: KEDOUSBRegisterPostFixNumber after cannot mount failed", KEDO_SRC, __LINE__);
    } else {
        syslogf(LOG_ERR, "%s:#%d:KEDOUSBDevGetInfo(%s) failed. The device may be removed. (0X%X)", KEDO_SRC, __LINE__,
                dev, KLIBErrGet());
    }
    return 0;
}

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};

// One disk of the batch: a backup disk goes to the backup plug-in, any
// other to the plug-in; true when it mounted.
bool batch_disk(const std::string& dev, const std::string& path, const std::string& guid, int num)
{
    unsigned char sector[512];
    FSTYPE fs = FSTYPE_EXT3;
    bool backup = USBBKPIsDevBkpDisk(dev.c_str(), sector, &fs) == 0;
    int rc;
    if (num > 0)
        syslogf(LOG_INFO, backup ? "USB backup disk is pluged in.(batch mount %d)"
                                 : "USB share disk is pluged in.(batch mount %d)",
                num);
    else
        syslogf(LOG_INFO, backup ? "USB backup disk is pluged in.(batch mount)"
                                 : "USB share disk is pluged in.(batch mount)");
    if (backup)
        rc = USBBKPHotPlugIn(dev.c_str(), path.c_str(), guid.c_str(), sector, fs, num);
    else
        rc = KEDOUSBMountEx(dev.c_str(), path.c_str(), guid.c_str(), num);
    if (rc != 0) {
        if (num > 0)
            syslogf(LOG_ERR, "%s(%d): KEDOUSBMountEx(%s, %s, %s, %d) failed. (Error Code: %d)", KEDO_SRC, __LINE__,
                    dev.c_str(), path.c_str(), guid.c_str(), num, KLIBErrGet());
        else
            syslogf(LOG_ERR, "%s(%d): KEDOUSBMount(%s, %s, %s) failed. (Error Code: %d)", KEDO_SRC, __LINE__,
                    dev.c_str(), path.c_str(), guid.c_str(), KLIBErrGet());
        return false;
    }
    return true;
}

// Sweeps again, a second apart, while each round finds fewer dead disks
// than the one before (10 rounds at most).
void sweep_until_settled()
{
    int dead = sweep_round();
    for (int round = 1; dead > 0 && round < kSweepRounds; ++round) {
        sleep_us(kSecond);
        int next = sweep_round();
        if (next >= dead)
            break;
        dead = next;
    }
}

}  // namespace

extern "C" {

int KEDOUSBUnMount(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "KEDOUSBUnMount: Bad Parameters.");
        return -1;
    }
    if (!valid_disk_name(szDev))
        return fail(kErrParam);
    return guarded([&] {
        IdMapLock lock(kRemovalWait);
        if (!lock.held())
            return -1;
        int rc = 0;
        bool evented = false;
        KEDOUSBVOLINFO info;
        if (KEDODiskUSBDevGetVolInfo(szDev, &info) != 0) {
            syslogf(LOG_ERR, "%s:#%d: KEDODiskUSBDevGetVolInfo %s failed. (0x%X)", KEDO_SRC, __LINE__, szDev,
                    KLIBErrGet());
            std::memset(&info, 0, sizeof info);
        } else if (info.szPath[0]) {
            if (KEDOUSBVolUnMount(szDev, 1) == 0) {
                event(kEventUnmounted, info.szName);
            } else {
                event(kEventUnmountFailed, info.szName);
                syslogf(LOG_ERR, "%s:#%d: unmount usb disk %s failed. (0X%X)", KEDO_SRC, __LINE__, szDev,
                        KLIBErrGet());
                rc = -1;
            }
            evented = true;
        } else if (std::strncmp(info.szName, "USB Disk ", 9) == 0) {
            // The GUID's number, unless another disk (one with the same GUID)
            // is mounted under it now: that disk keeps it.
            int num = std::atoi(info.szName + 9);
            if (!anything_mounted_under(kVolumePrefix + std::to_string(num)))
                KEDOIModifyUSBUsedList(num, 1);
        }
        if (KLIBFileRemoveKey(kUsbTab, szDev) != 1) {
            syslogf(LOG_ERR, "Remove %s [%s] failed. (0x%X)", kUsbTab, szDev, KLIBErrGet());
            return -1;
        }
        if (KLIBFileRemoveKey(kGuidTab, szDev) != 1) {
            syslogf(LOG_ERR, "remove %s [%s] failed (0x%X).", kGuidTab, szDev, KLIBErrGet());
            return -1;
        }
        if (!evented)
            event(kEventUnmounted, info.szName);
        if (!lock.release())
            return -1;
        return rc;
    });
}

int KEDOUSBDeadDeviceSweep(void)
{
    return guarded([&] { return sweep_round() > 0 ? 1 : 0; });
}

int KEDOUSBMountEx(const char* szDev, const char* szUsbPath, const char* szGuid, int preset)
{
    if (!szDev || !szUsbPath || !szGuid) {
        syslogf(LOG_ERR, "KEDOUSBMount: Bad Parameters: %s,%s,%s.", szDev ? szDev : "NULL",
                szUsbPath ? szUsbPath : "NULL", szGuid ? szGuid : "NULL");
        return fail(kErrParam);
    }
    if (!valid_disk_name(szDev) || !table_value_ok(szUsbPath) || !table_value_ok(szGuid) ||
        std::strlen(szGuid) > kGuidSize || preset < 0 || preset > KEDOUSB_MAX_NUM)
        return fail(kErrParam);
    return guarded([&] {
        if (!in_kernel(szUsbPath)) {
            syslogf(LOG_ERR, "%s(%d) USB storage device %s is not in kernel.\n", KEDO_SRC, __LINE__, szDev);
            return fail(kErrGone);
        }
        sweep_until_settled();
        std::optional<IdMapLock> lock;
        for (int attempt = 0; attempt <= kLockRetries; ++attempt) {
            if (!in_kernel(szUsbPath)) {
                syslogf(LOG_ERR, "%s(%d) USB storage device %s is not in kernel.\n", KEDO_SRC, __LINE__, szDev);
                return fail(kErrGone);
            }
            lock.emplace();
            if (lock->held())
                break;
            lock.reset();
        }
        if (!lock) {
            syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", KEDO_SRC, __LINE__);
            return fail(kErrLock);
        }
        int rc = 0;
        if (!set_row(kApplying, szDev, "init") || !set_row(kUsbTab, szDev, szUsbPath) ||
            !set_row(kGuidTab, szDev, szGuid) || mount_first(szDev, preset) != 0)
            rc = -1;
        // Never left at "init".
        if (!set_row(kApplying, szDev, "success"))
            rc = -1;
        if (!lock->release())
            return -1;
        return rc;
    });
}

int KEDOUSBMount(const char* szDev, const char* szUsbPath, const char* szGuid)
{
    return KEDOUSBMountEx(szDev, szUsbPath, szGuid, 0);
}

int KEDOUSBBatchMount(void)
{
    return guarded([&] {
        IdMapLock lock;
        if (!lock.held())
            return -1;
        struct stat st;
        if (sys_stat(kInfoAll, &st) != 0 || !S_ISREG(st.st_mode))
            return lock.release() ? 0 : -1;
        std::unique_ptr<KLIBSZHASH, HashFree> keys(PshKLIBSzHashAlloc(1024));
        if (!keys)
            return fail(kErrNoMemory);
        KLIBSZHASH* raw = keys.release();
        int n = KLIBFileGetKeys(kInfoAll, &raw);
        keys.reset(raw);
        if (n < 0)
            return -1;
        std::unique_ptr<KLIBSZLIST, ListFree> names(PslKLIBSzListAlloc(1024));
        if (!names)
            return fail(kErrNoMemory);
        KLIBSZLIST* lraw = names.release();
        int count = n > 0 ? KLIBSzHashEnumKey(keys.get(), &lraw) : 0;
        names.reset(lraw);
        if (count < 0)
            return -1;
        struct Disk {
            std::string dev, path, guid;
        };
        std::vector<Disk> waiting;
        int mounted = 0;
        bool printer = false;
        for (int i = 0; i < count; ++i) {
            std::string key = SzKLIBSzListGet(names.get(), i);
            const char* v = SzKLIBSzHashGetValue(keys.get(), key.c_str());
            std::string value = v ? v : "";
            if (key.compare(0, 2, "sd") == 0) {
                Disk d{key, {}, {}};
                if (!valid_disk_name(key.c_str()) || !usbinfo_split(value, &d.path, &d.guid)) {
                    syslogf(LOG_ERR, "%s(%d): bad entry %s", KEDO_SRC, __LINE__, key.c_str());
                    continue;
                }
                int num = 0;
                if (KEDOUSBGuidNumGet(d.guid.c_str(), &num) != 0) {
                    waiting.push_back(d);
                    continue;
                }
                if (mounted < kBatchMounts && batch_disk(d.dev, d.path, d.guid, num))
                    ++mounted;
            } else if (key.compare(0, 2, "lp") == 0) {
                if (printer)
                    continue;
                if (KEDOPrinterEnableExt(1, key.c_str(), value.c_str()) < 0) {
                    syslogf(LOG_ERR, "%s(%d): KEDOPrinterEnableExt(%s) failed (0X%X).", KEDO_SRC, __LINE__,
                            key.c_str(), KLIBErrGet());
                    continue;
                }
                KEDOStartupPapd(key.c_str());
                printer = true;
            } else if (key.compare(0, 6, "hiddev") == 0) {
                int rc = run({"/usr/kedo/bin/ups.sh", "restart"});
                if (rc != 0)
                    syslogf(LOG_ERR, "%s:%d(%s): [/usr/kedo/bin/ups.sh restart] failed (ret=%d).", KEDO_SRC, __LINE__,
                            __func__, rc);
            } else if (key.compare(0, 6, "usbcam") == 0) {
                RunOptions opt;
                opt.stdout_path = "/tmp/usbdebug";
                opt.stdout_append = true;
                opt.stderr_to_stdout = true;
                int rc = run({"/usr/kedo/bin/kedousbcam", "--detect"}, opt);
                if (rc != 0)
                    syslogf(LOG_ERR, "%s:%d(%s): [/usr/kedo/bin/kedousbcam --detect] failed (ret=%d).", KEDO_SRC,
                            __LINE__, __func__, rc);
            }
        }
        for (const Disk& d : waiting)
            if (mounted < kBatchMounts && batch_disk(d.dev, d.path, d.guid, 0))
                ++mounted;
        if (printer) {
            int rc = run({"/usr/kedo/sbin/papd", "-f", "/usr/kedo/etc/papd.conf", "-p", "/usr/kedo/etc/printcap"});
            if (rc != 0)
                syslogf(LOG_ERR, "%s:%d(%s): [/usr/kedo/sbin/papd] failed (ret=%d).", KEDO_SRC, __LINE__, __func__, rc);
        }
        return lock.release() ? 0 : -1;
    });
}

}  // extern "C"
