// The eSATA disk: presence, its table row, the model's support, its volume,
// its mount and unmount, its initialisation and its plug-in and removal.
#include "kedosata.h"

#include "kedolog.h"
#include "kedounbuilt.h"
#include "kedousbint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstring>
#include <string>
#include <vector>

using namespace kedo;
using namespace kedo::usb;

namespace {

constexpr int kErrMount = 0x2c00;
constexpr const char* kSataTab = "/tmp/satatab";

std::string share_name(bool share)
{
    return share ? "satashare" : "satabackup";
}

int sata_mount(const char* szDev, int fs, bool share, bool export_)
{
    if (!share && fs == FSTYPE_NTFS) {
        syslogf(LOG_ERR, "%s:%d(%s) We don't support USBBackup disk that formatted by NTFS.", KEDO_SRC, __LINE__,
                __func__);
        return -1;
    }
    if (!valid_disk_name(szDev) || fs < 0 || fs >= FSTYPE_NUM)
        return fail(kErrParam);
    std::string dev = szDev;
    // The disk is checked before anything is undone: an earlier mount of a
    // disk that is not the removable disk it claims to be stays as it is.
    if (!guard_target(szDev))
        return fail(kErrParam);
    IdMapLock lock;
    if (!lock.held())
        return -1;
    if (!guard_target(szDev))
        return fail(kErrParam);
    if (disk_mounted(dev, nullptr) && KEDOSATAVolUnMount(szDev, 0) != 0)
        return -1;
    bool layout = KEDODiskIsSystemLayout(szDev) == 1;
    std::string name = share_name(share);
    std::string share_path = std::string(kSataMount) + "/" + name;
    std::string dir = fs == FSTYPE_FAT || fs == FSTYPE_NTFS ? share_path
                      : layout                             ? std::string(kSataMount) + "/satashare"
                                                           : std::string(kSataMount);
    if (anything_mounted_under(kSataMount) || !prepare_mount_point(dir)) {
        syslogf(LOG_ERR, "%s(%d)Failed: The Path cannot be mounted: %s", KEDO_SRC, __LINE__, dir.c_str());
        return -1;
    }
    auto cmd = mount_command(dev, fs, layout, dir);
    if (run(cmd) != 0) {
        syslogf(LOG_ERR, "%s(%d): %s failed", KEDO_SRC, __LINE__, command_text(cmd).c_str());
        return fail(kErrMount);
    }
    if (export_ && export_share(dev, name, share_path, true) != 0) {
        syslogf(LOG_ERR, share ? "%s(%d): KEDOIUSBVolExport failed" : "%s(%d): KEDOIUSBVolExportEx failed", KEDO_SRC,
                __LINE__);
        return -1;
    }
    KEDOIMacRemoveDb(share_path.c_str(), fs, 1);
    return lock.release() ? 0 : -1;
}

void event(uint32_t id, const char* share)
{
    KEDOLogSet1(1, 1, id, kSataName, share, "", "");
}

}  // namespace

extern "C" {

int KEDOSATADiskPresent(void)
{
    std::string name = esata_name();
    if (!valid_disk_name(name.c_str()))
        return 0;
    Fd fd(sys_open(("/dev/" + name).c_str(), O_RDONLY));
    return fd.get() >= 0 ? 1 : 0;
}

int KEDOSATATabHasDisk(void)
{
    File in(sys_fopen("/tmp/satatab", "r"));
    if (!in)
        return 0;
    char line[256];
    while (std::fgets(line, sizeof line, in.get())) {
        size_t n = std::strcspn(line, " =\t\n");
        if (n >= 2)
            return 1;
    }
    return 0;
}

int KEDOSATASupportCheck(void)
{
    return key_value("/etc/kedoinfo.conf", "supportSATA", 16) == "yes" ? 0 : 1;
}

int KEDOSATAGetVolInfo(const char* szDev, PKEDOUSBVOLINFO pInfo)
{
    if (!pInfo || !valid_disk_name(szDev))
        return fail(kErrParam);
    return guarded([&] { return volume_info(szDev, pInfo, true); });
}

int KEDOSATAVolMount(const char* szDev, FSTYPE fsType, int blShare, int blExport)
{
    if (blShare < 0 || blShare > 1)
        return fail(kErrParam);
    return guarded([&] { return sata_mount(szDev, fsType, blShare == 1, blExport != 0); });
}

int KEDOSATAVolUnMount(const char* szDev, int mode)
{
    if (!valid_disk_name(szDev) || (mode != 0 && mode != 1))
        return fail(kErrParam);
    return guarded([&] {
        std::string dev = szDev;
        IdMapLock lock;
        if (!lock.held())
            return -1;
        bool sata = esata_name() == dev;
        KEDOUSBVOLINFO info;
        if ((sata ? KEDOSATAGetVolInfo(szDev, &info) : KEDODiskUSBDevGetVolInfo(szDev, &info)) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOSATAGetVolInfo(%s) failed. (0x%X)", KEDO_SRC, __LINE__, szDev, KLIBErrGet());
            return -1;
        }
        if (!info.szPath[0])
            return lock.release() ? 0 : -1;
        if (!removable_mount_point(info.szPath)) {
            syslogf(LOG_ERR, "%s(%d): refused: %s is mounted at %s", KEDO_SRC, __LINE__, szDev, info.szPath);
            return fail(kErrParam);
        }
        std::string share = info.szShareName, share_path = info.szSharePath;
        if (!share.empty() && delete_share(share.c_str()) != 0)
            return -1;
        if (mode == 1 && std::strcmp(info.szFSName, "vfat") == 0 && !share_path.empty())
            KEDOIMacRemoveDb(share_path.c_str(), FSTYPE_FAT, 1);
        if (unmount_disk(dev, KEDODiskIsSystemLayout(szDev) == 1 ? 3 : 1) != 0) {
            if (!share.empty())
                export_share(dev, share, share_path, true);
            return -1;
        }
        remove_share_dir(share_path);
        return lock.release() ? 0 : -1;
    });
}

int KEDOSATAVolInit(const char* szDev, FSTYPE fsType, int blShare)
{
    if (!szDev || fsType < 0 || fsType > FSTYPE_EXT3 || blShare < 0 || blShare > 1)
        return fail(kErrParam);
    if (!blShare) {
        // The backup use needs the USB backup status, not built yet.
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo failed", KEDO_SRC, __LINE__);
        return fail(kErrProgram);
    }
    return guarded([&] {
        if (!valid_disk_name(szDev) || !guard_target(szDev))
            return fail(kErrParam);
        std::string dev = szDev;
        IdMapLock lock;
        if (!lock.held())
            return -1;
        if (!guard_target(szDev))
            return fail(kErrParam);
        if (disk_mounted(dev, nullptr) && KEDOSATAVolUnMount(szDev, 0) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOSATAVolUnMount failed", KEDO_SRC, __LINE__);
            return -1;
        }
        std::string part = "/dev/" + dev + "1";
        std::vector<std::string> mkfs = fsType == FSTYPE_REISER ? std::vector<std::string>{"/sbin/mkfs.reiserfs", "-f", part}
                                         : fsType == FSTYPE_FAT ? std::vector<std::string>{"/sbin/mkfs.vfat", "-F", "32", part}
                                                                : std::vector<std::string>{"/sbin/mkfs.ext3", part};
        if (partition_and_format(dev, false, 0, fsType == FSTYPE_FAT ? "b" : "83", mkfs) != 0)
            return -1;
        if (KEDOSATAVolMount(szDev, fsType, 1, 1) != 0) {
            syslogf(LOG_ERR, "(%d)Failed to mount the device: %s", __LINE__, szDev);
            return -1;
        }
        return lock.release() ? 0 : -1;
    });
}

int KEDOSATAMount(const char* szDev)
{
    if (!valid_disk_name(szDev))
        return fail(kErrParam);
    return guarded([&] {
        KLIBFileSetKeyValueEx(kApplying, szDev, "init", kQuotedFormat);
        if (KLIBFileSetKeyValueEx(kSataTab, szDev, "", kQuotedFormat) != 1) {
            syslogf(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", KEDO_SRC, __LINE__, kSataTab, szDev, "",
                    KLIBErrGet());
            KLIBFileSetKeyValueEx(kApplying, szDev, "success", kQuotedFormat);
            return -1;
        }
        int rc = -1;
        for (int fs : {FSTYPE_REISER, FSTYPE_FAT, FSTYPE_EXT3, FSTYPE_NTFS}) {
            rc = KEDOSATAVolMount(szDev, static_cast<FSTYPE>(fs), 1, 1);
            if (rc == 0) {
                event(0x12300001, "satashare");
                break;
            }
        }
        if (rc != 0)
            syslogf(LOG_ERR, "%s:#%d: mount SATA disk %s failed. (0X%X)", KEDO_SRC, __LINE__, szDev, KLIBErrGet());
        KLIBFileSetKeyValueEx(kApplying, szDev, "success", kQuotedFormat);
        return rc;
    });
}

int KEDOSATAUnMount(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "KEDOSATAUnMount: Bad Parameters.");
        return -1;
    }
    if (!valid_disk_name(szDev))
        return fail(kErrParam);
    return guarded([&] {
        int rc = KEDOSATAVolUnMount(szDev, 1);
        if (rc == 0) {
            event(0x12300002, "");
        } else {
            event(0x12300003, "");
            syslogf(LOG_ERR, "%s:#%d: unmount usb disk %s failed. (0X%X)", KEDO_SRC, __LINE__, szDev, KLIBErrGet());
        }
        if (KLIBFileRemoveKey(kSataTab, szDev) != 1) {
            syslogf(LOG_ERR, "Remove %s [%s] failed. (0x%X)", kSataTab, szDev, KLIBErrGet());
            return -1;
        }
        return rc;
    });
}

}  // extern "C"
