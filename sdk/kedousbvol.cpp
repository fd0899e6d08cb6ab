// USB disk volumes: the mount of one file system with its mount point and
// share, the unmount, the initialisations (partitioning and formatting) and
// the removal of every removable share.  Nothing here removes data: a
// leftover mount point is removed only when empty (else renamed aside), a
// share is deleted with its data kept, and every destructive step first
// checks that its disk is the removable disk it was given.
#include "kedousb.h"

#include "kedofilehelp.h"
#include "kedonetserv.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedosata.h"
#include "kedoshare.h"
#include "kedousbcopy.h"
#include "kedousbbkp.h"
#include "kedousbint.h"
#include "kedousbparse.h"
#include "kedoutil.h"

#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace kedo::usb {

namespace {

constexpr int kErrMount = 0x2c00;
constexpr int kBackupStart = USBBKP_PART1_START;  // partition 1 of a backup disk
const char* const kFsNames[FSTYPE_NUM] = {"reiserfs", "vfat", "ext3", "ntfs"};

std::string errno_text()
{
    return std::strerror(errno);
}

}  // namespace

int fs_index(const char* name)
{
    if (!name)
        return -1;
    for (int i = 0; i < FSTYPE_NUM; ++i)
        if (std::strcmp(name, kFsNames[i]) == 0)
            return i;
    return -1;
}

const char* fs_name(int index)
{
    return index >= 0 && index < FSTYPE_NUM ? kFsNames[index] : "";
}

int run_logged(const std::vector<std::string>& argv)
{
    int rc = run(argv);
    if (rc != 0)
        syslogf(LOG_ERR, "%s(%d): %s failed(Error Code:%s)", KEDO_SRC, __LINE__, command_text(argv).c_str(),
                errno_text().c_str());
    return rc;
}

bool prepare_mount_point(const std::string& dir)
{
    struct stat st;
    // A parent that is a link would move and mount over whatever it points
    // to (an internal volume's folder): refused.
    for (size_t pos = dir.find('/', 1); pos != std::string::npos; pos = dir.find('/', pos + 1)) {
        std::string part = dir.substr(0, pos);
        if (sys_lstat(part.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            syslogf(LOG_ERR, "%s(%d): refused: %s is a link", KEDO_SRC, __LINE__, part.c_str());
            return false;
        }
    }
    if (sys_lstat(dir.c_str(), &st) == 0) {
        bool removed = S_ISDIR(st.st_mode) && sys_rmdir(dir.c_str()) == 0;
        if (!removed) {
            // Something is there: keep it, renamed aside in its own directory.
            // A name not taken yet, so that an earlier leftover kept aside
            // is never replaced.
            std::string base = dir + ".stale." + std::to_string(::getpid()), aside = base;
            struct stat taken;
            for (int k = 1; sys_lstat(aside.c_str(), &taken) == 0; ++k) {
                if (k > 99) {
                    syslogf(LOG_ERR, "%s(%d): no free name to move %s aside", KEDO_SRC, __LINE__, dir.c_str());
                    return false;
                }
                aside = base + "." + std::to_string(k);
            }
            if (sys_rename(dir.c_str(), aside.c_str()) != 0) {
                syslogf(LOG_ERR, "%s(%d): cannot move %s aside: %s", KEDO_SRC, __LINE__, dir.c_str(),
                        errno_text().c_str());
                return false;
            }
            syslogf(LOG_WARNING, "%s(%d): moved leftover %s to %s", KEDO_SRC, __LINE__, dir.c_str(), aside.c_str());
        }
    }
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = dir.find('/', pos + 1);
        std::string part = dir.substr(0, pos);
        if (sys_mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            syslogf(LOG_ERR, "%s(%d): %s failed(Error Code:%s)", KEDO_SRC, __LINE__, ("mkdir " + part).c_str(),
                    errno_text().c_str());
            return false;
        }
    }
    return sys_chmod(dir.c_str(), 0777) == 0;
}

std::vector<std::string> mount_command(const std::string& dev, int fs, bool system_layout, const std::string& dir)
{
    switch (fs) {
    case FSTYPE_FAT: {
        std::string node = "/dev/" + dev + (KEDODiskIsWholeFAT(dev.c_str()) == 1 ? "" : "1");
        return {"/bin/mount", "-o", "utf8,umask=000,shortname=mixed", "-t", "vfat", node, dir};
    }
    case FSTYPE_NTFS:
        return {"/bin/mount", "-o", "ro,nls=utf8,fmask=000,dmask=000", "-t", "ntfs", "/dev/" + dev + "1", dir};
    default:
        if (system_layout)
            return {"/bin/mount", "-t", fs_name(fs), "-o", "ro", "/dev/" + dev + "3", dir};
        return {"/bin/mount", "-t", fs_name(fs), "/dev/" + dev + "1", dir};
    }
}

int unmount_disk(const std::string& dev, int part)
{
    std::vector<std::string> first{"/bin/umount", "-f", "/dev/" + dev + std::to_string(part)};
    if (run(first) != 0) {
        syslogf(LOG_ERR, "%s(%d): %s failed(Error Code:%s) will try to unmount the whole disk later.", KEDO_SRC,
                __LINE__, command_text(first).c_str(), errno_text().c_str());
        run({"/bin/umount", "-f", "/dev/" + dev});
    }
    if (disk_mounted(dev, nullptr)) {
        syslogf(LOG_ERR, "%s(%d): %s is still mounted", KEDO_SRC, __LINE__, dev.c_str());
        return -1;
    }
    return 0;
}

void remove_share_dir(const std::string& path)
{
    if (path.empty() || KEDODiskIsMountPoint(path.c_str()) != 0)
        return;
    if (sys_rmdir(path.c_str()) != 0 && errno != ENOENT)
        syslogf(LOG_NOTICE, "%s(%d): %s kept: %s", KEDO_SRC, __LINE__, path.c_str(), errno_text().c_str());
}

int delete_share(const char* name)
{
    char* list[] = {const_cast<char*>(name)};
    int rc = KEDOIShareDelete(list, 1, 1);
    // The reload answers with the mask of the daemons it reached: only -1
    // is a failure.
    if (rc > 0 && ErrServiceHup() == -1) {
        syslogf(LOG_ERR, "%s(%d): ErrServiceHup failed", KEDO_SRC, __LINE__);
        return 1;
    }
    return rc < 0 ? -1 : 0;
}

int unshare(const std::string& dev, const std::string& share, const std::string& path, bool sata)
{
    int rc = delete_share(share.c_str());
    if (rc > 0) {
        // Deleted, but the daemons were not told: the share comes back and
        // the disk stays mounted and shared, as the daemons still see it.
        int err = KLIBErrGet();
        export_share(dev, share, path, sata);
        KLIBErrSet(err);
    }
    return rc == 0 ? 0 : -1;
}

int undo_mount(const std::string& dev, int part, const std::string& share)
{
    int err = KLIBErrGet();
    if (!share.empty())
        delete_share(share.c_str());
    int rc = unmount_disk(dev, part);
    if (rc != 0)
        syslogf(LOG_ERR, "%s(%d): %s stays mounted after a failed mount", KEDO_SRC, __LINE__, dev.c_str());
    KLIBErrSet(err);
    return rc;
}

int export_share(const std::string& dev, const std::string& name, const std::string& path, bool sata)
{
    if (name == "usbbackup" || name == "satabackup")
        return KEDOIUSBVolExportEx(dev.c_str(), name.c_str(), path.c_str(), 2, "", "admin", "",
                                   sata ? "SATA Backup Disk" : nullptr);
    return KEDOIUSBVolExport(dev.c_str(), name.c_str(), path.c_str(), sata ? 1 : 0);
}

int partition_and_format(const std::string& dev, bool clear_first, int start, const char* type,
                         const std::vector<std::string>& mkfs)
{
    // The last look before anything is written: no partition mounted.
    if (disk_mounted(dev, nullptr)) {
        syslogf(LOG_ERR, "%s(%d): refused: %s is mounted", KEDO_SRC, __LINE__, dev.c_str());
        return fail(kErrParam);
    }
    std::string node = "/dev/" + dev;
    if (run_logged({"/sbin/sfdisk", "-M0", node}) != 0)
        return -1;
    for (int n = clear_first ? 1 : 2; n <= 4; ++n)
        run({"/sbin/sfdisk", "-N" + std::to_string(n), "-uS", "-q", "-f", "--no-reread", "-o0", "-z0", "-t0", "-F",
             node});
    if (run_logged({"/sbin/sfdisk", "-N1", "-uS", "-q", "-f", "--no-reread", "-o" + std::to_string(start), "-z-1",
                    std::string("-t") + type, "-F", node}) != 0)
        return -1;
    if (run_logged(mkfs) != 0)
        return -1;
    return 0;
}

int mount_volume(const char* szDev, const char* szFS, bool export_, int* pNum, int preset, bool backup,
                 bool* mounted)
{
    if (mounted)
        *mounted = false;
    int fs = fs_index(szFS);
    if (!valid_disk_name(szDev) || fs < 0 || (backup && fs == FSTYPE_NTFS) || preset < 0 ||
        preset > KEDOUSB_MAX_NUM)
        return fail(kErrParam);
    std::string dev = szDev;
    if (!guard_target(szDev))
        return fail(kErrParam);
    IdMapLock lock;
    if (!lock.held())
        return -1;
    if (disk_mounted(dev, nullptr))
        KEDOUSBVolUnMount(szDev, 0);
    // A disk still mounted (busy) gets no second mount over it.
    if (disk_mounted(dev, nullptr)) {
        syslogf(LOG_ERR, "%s(%d): %s is still mounted", KEDO_SRC, __LINE__, szDev);
        return fail(kErrMount);
    }
    // Numbers marked used before this registration stay marked after a
    // roll-back: a busy disk keeps its number.
    bool marks[16];
    used_marks(key_value(kApplying, kUsedKey, 1024), marks, nullptr);
    // The numbers the GUID is bound to now: the registration moves the
    // binding, a roll-back puts it back.
    std::string guid = key_value(kGuidTab, szDev, kGuidSize);
    std::vector<int> bound;
    for (int n = 1; !guid.empty() && n <= KEDOUSB_MAX_NUM; ++n)
        if (key_value(kGuidMap, std::to_string(n).c_str(), kGuidSize + 1) == guid)
            bound.push_back(n);
    int num = 0;
    char prev[kGuidSize + 1] = "";
    if (KEDOUSBRegisterPostFixNumberEx(szDev, &num, prev, sizeof prev, preset) != 0) {
        syslogf(LOG_ERR, "%s(%d):KEDOUSBRegisterPostFixNumber failed. (0X%X)", KEDO_SRC, __LINE__, KLIBErrGet());
        return -1;
    }
    if (pNum)
        *pNum = num;
    auto roll_back = [&] {
        if (KEDOUSBRollBackPostFixNumberMap(num, prev) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOUSBRollBackPostFixNumberMap(%d, %s) failed", KEDO_SRC, __LINE__, num, prev);
            return -1;
        }
        for (int n : bound)
            if (n != num)
                KLIBFileSetKeyValueEx(kGuidMap, std::to_string(n).c_str(), guid.c_str(), kQuotedFormat);
        if (marks[num])
            KEDOIModifyUSBUsedList(num, 0);
        return -1;
    };
    bool layout = !backup && KEDODiskIsSystemLayout(szDev) == 1;
    std::string top = kVolumePrefix + std::to_string(num);
    std::string share = backup ? "usbbackup" : "usbshare" + std::to_string(num);
    std::string share_path = top + (backup ? "/usbbackup" : "/usbshare");
    bool at_share = fs == FSTYPE_FAT || fs == FSTYPE_NTFS || layout;
    std::string dir = at_share ? share_path : top;
    if (anything_mounted_under(top)) {
        syslogf(LOG_ERR, "(%d)Failed: The Path cannot be mounted: %s", __LINE__, dir.c_str());
        return roll_back();
    }
    if (!guard_target(szDev) || !prepare_mount_point(dir))
        return roll_back();
    std::vector<std::string> cmd = backup && fs != FSTYPE_FAT
                                       ? std::vector<std::string>{"/bin/mount", "-t", fs_name(fs), "/dev/" + dev + "1",
                                                                  dir}
                                       : mount_command(dev, fs, layout, dir);
    if (fs == FSTYPE_REISER || fs == FSTYPE_EXT3)
        syslogf(LOG_INFO, "%s(%d): %s", KEDO_SRC, __LINE__, command_text(cmd).c_str());
    if (run(cmd) != 0) {
        KLIBErrSet(kErrMount);
        syslogf(LOG_ERR, "%s(%d): %s failed", KEDO_SRC, __LINE__, command_text(cmd).c_str());
        roll_back();
        KLIBErrSet(kErrMount);
        return -1;
    }
    if (mounted)
        *mounted = true;
    if (export_ && export_share(dev, share, share_path, false) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOIUSBVolExport failed", KEDO_SRC, __LINE__);
        // No disk stays mounted without its share: unmounted, the number
        // goes back.  One that cannot be unmounted keeps its number.
        int err = KLIBErrGet();
        if (undo_mount(dev, layout ? 3 : 1, share) == 0)
            roll_back();
        KLIBErrSet(err);
        return -1;
    }
    if (!backup)
        KEDOIMacRemoveDb(share_path.c_str(), fs, 0);
    return lock.release() ? 0 : -1;
}

}  // namespace kedo::usb

using namespace kedo;
using namespace kedo::usb;

namespace {

// The initialisations: the disk's default file system, FAT32, or a backup
// disk with the file system given.
enum class Init { Default, Fat, Backup };

// The shared steps of the initialisations: unmount with the number kept,
// partition, format, then mount with the number as preset.  The usbidmap
// lock is held from the unmount through the mount.
int init_disk(const char* szDev, Init kind, int backup_fs = FSTYPE_EXT3)
{
    if (!valid_disk_name(szDev) || !guard_target(szDev))
        return fail(kErrParam);
    std::string dev = szDev;
    std::string part = "/dev/" + dev + "1";
    std::string fsname = "vfat";
    std::vector<std::string> mkfs = {"/sbin/mkfs.vfat", "-F", "32", part};
    bool other_online = false;
    if (kind == Init::Default) {
        fsname = key_value("/etc.defaults/kedoinfo.conf", "defaultfs", 32);
        if (fsname.empty())
            fsname = "reiserfs";
        if (fsname != "reiserfs" && fsname != "ext3") {
            syslogf(LOG_ERR, "%s:%d(%s) UNKNOWN FSTYPE, not reiserfs, ext3.", KEDO_SRC, __LINE__, __func__);
            return fail(kErrParam);
        }
        mkfs = fsname == "reiserfs" ? std::vector<std::string>{"/sbin/mkfs.reiserfs", "-f", part}
                                    : std::vector<std::string>{"/sbin/mkfs.ext3", part};
    } else if (kind == Init::Backup) {
        fsname = fs_name(backup_fs);
        if (backup_fs == FSTYPE_REISER)
            mkfs = {"/sbin/mkfs.reiserfs", "-f", part};
        else if (backup_fs == FSTYPE_EXT3)
            mkfs = {"/sbin/mkfs.ext3", part};
        USBBKP_INFO status;
        if (KEDOUSBGetBackupInfo(&status) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo failed", KEDO_SRC, __LINE__);
            return -1;
        }
        status.szDevice[sizeof status.szDevice - 1] = '\0';
        other_online = (status.ulStatus & USB_BKP_STATUS_ONLINE) && dev != status.szDevice;
    }
    IdMapLock lock;
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", KEDO_SRC, __LINE__);
        return -1;
    }
    if (!guard_target(szDev))
        return fail(kErrParam);
    KEDOUSBVOLINFO info;
    if (KEDODiskUSBDevGetVolInfo(szDev, &info) != 0)
        return -1;
    int num = 0;
    if (std::strncmp(info.szName, "USB Disk ", 9) == 0)
        num = std::atoi(info.szName + 9);
    if (info.szPath[0] && KEDOUSBVolUnMount(szDev, 0) != 0)
        return -1;
    if ((num > 0 || other_online) && KEDOUSBRegisterPostFixNumberEx(szDev, &num, nullptr, 0, num) != 0)
        return -1;
    // Any failure that leaves the disk unmounted frees its number; a
    // mounted disk keeps it, and so does another disk mounted under it.
    auto drop = [&] {
        int err = KLIBErrGet();
        if (num > 0 && !disk_mounted(dev, nullptr) && !anything_mounted_under(kVolumePrefix + std::to_string(num)))
            KEDOIModifyUSBUsedList(num, 1);
        KLIBErrSet(err);
        return -1;
    };
    bool backup = kind == Init::Backup;
    const char* type = kind == Init::Fat || (backup && backup_fs == FSTYPE_FAT) ? "b" : "83";
    if (partition_and_format(dev, kind == Init::Fat, backup ? kBackupStart : 0, type, mkfs) != 0)
        return drop();
    if (kind == Init::Fat) {
        if (KEDOUSBVolMountEx(szDev, "vfat", 1, &num, num) != 0) {
            syslogf(LOG_ERR, "(%d)KEDOUSBVolMount(%s, \"vfat\")failed. (0X%X)", __LINE__, szDev, KLIBErrGet());
            return drop();
        }
    } else if (kind == Init::Default) {
        if (KEDOUSBVolMountEx(szDev, fsname.c_str(), 0, &num, num) != 0) {
            syslogf(LOG_ERR, "(%d)Failed to mount the device: %s", __LINE__, szDev);
            return drop();
        }
        std::string share = "usbshare" + std::to_string(num);
        std::string path = std::string(kVolumePrefix) + std::to_string(num) + "/usbshare";
        if (KEDOIUSBVolExport(szDev, share.c_str(), path.c_str(), 0) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOIUSBVolExport failed", KEDO_SRC, __LINE__);
            undo_mount(dev, 1, share);
            return drop();
        }
    } else {
        if (USBBKPInitUBDIToDev(szDev) != 0) {
            syslogf(LOG_ERR, "%s(%d): Init usbbackup mark failed", KEDO_SRC, __LINE__);
            return drop();
        }
        // Another disk is the on-line backup disk: this one waits, unmounted,
        // under its number.
        if (other_online)
            return lock.release() ? 0 : -1;
        if (KEDOUSBBackupVolMount(szDev, fsname.c_str(), 0, &num, num) != 0) {
            syslogf(LOG_ERR, "(%d)Failed to mount the device: %s", __LINE__, szDev);
            return drop();
        }
        std::string path = std::string(kVolumePrefix) + std::to_string(num) + "/usbbackup";
        if (KEDOIUSBVolExportEx(szDev, "usbbackup", path.c_str(), 2, "", "admin", "", nullptr) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOIUSBVolExportEx failed", KEDO_SRC, __LINE__);
            undo_mount(dev, 1, "usbbackup");
            return drop();
        }
    }
    return lock.release() ? 0 : -1;
}

}  // namespace

extern "C" {

int KEDOUSBVolMountEx(const char* szDev, const char* szFS, int export_, int* pNum, int preset)
{
    return guarded([&] { return mount_volume(szDev, szFS, export_ != 0, pNum, preset, false, nullptr); });
}

int KEDOUSBVolMount(const char* szDev, const char* szFS, int export_, int* pNum)
{
    return KEDOUSBVolMountEx(szDev, szFS, export_, pNum, 0);
}

int KEDOUSBBackupVolMount(const char* szDev, const char* szFS, int export_, int* pNum, int preset)
{
    return guarded([&] { return mount_volume(szDev, szFS, export_ != 0, pNum, preset, true, nullptr); });
}

int KEDOUSBVolUnMount(const char* szDev, int mode)
{
    if (!valid_disk_name(szDev) || (mode != 0 && mode != 1))
        return fail(kErrParam);
    return guarded([&] {
        std::string dev = szDev;
        IdMapLock lock;
        if (!lock.held())
            return -1;
        if (key_value(kApplying, "usbcopydev", 64) == dev) {
            syslogf(LOG_NOTICE, "%s:%d(%s) Calling USBCOPYCancelTask()", KEDO_SRC, __LINE__, __func__);
            // Only a live brimd named by its pid file is signalled.
            SDKISignalPidFile("/var/run/brimd.pid", "brimd", SIGUSR2);
            USBCOPYCancelTask();
            KLIBFileSetKeyValueEx(kApplying, "usbcopydev", "", kQuotedFormat);
            KLIBFileSetKeyValueEx(kApplying, "usbcopypath", "", kQuotedFormat);
        }
        bool sata = esata_name() == dev;
        KEDOUSBVOLINFO info;
        if ((sata ? KEDOSATAGetVolInfo(szDev, &info) : KEDODiskUSBDevGetVolInfo(szDev, &info)) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDODiskUSBDevGetVolInfo(%s) failed. (0x%X)", KEDO_SRC, __LINE__, szDev,
                    KLIBErrGet());
            return -1;
        }
        if (!info.szPath[0])
            return -1;
        if (!removable_mount_point(info.szPath)) {
            syslogf(LOG_ERR, "%s(%d): refused: %s is mounted at %s", KEDO_SRC, __LINE__, szDev, info.szPath);
            return fail(kErrParam);
        }
        std::string share = info.szShareName, share_path = info.szSharePath;
        if (!share.empty() && unshare(dev, share, share_path, sata) != 0)
            return -1;
        if (mode == 1 && std::strcmp(info.szFSName, "vfat") == 0 && !share_path.empty())
            KEDOIMacRemoveDb(share_path.c_str(), FSTYPE_FAT, 0);
        int part = KEDODiskIsSystemLayout(szDev) == 1 ? 3 : 1;
        if (unmount_disk(dev, part) != 0) {
            // Still mounted: the number stays taken and the share comes back.
            if (!share.empty())
                export_share(dev, share, share_path, sata);
            return -1;
        }
        int num = std::strncmp(info.szName, "USB Disk ", 9) == 0 ? std::atoi(info.szName + 9) : 0;
        if (num > 0 && KEDOIModifyUSBUsedList(num, 1) != 0) {
            syslogf(LOG_ERR, "%d:KEDOIModifyUSBUsedList remove %d failed. ", __LINE__, num);
            return -1;
        }
        remove_share_dir(share_path);
        return lock.release() ? 0 : -1;
    });
}

int KEDOUSBShareRemoveAll(void)
{
    return guarded([&] {
        int needed = 0;
        if (KEDOShareEnum1(nullptr, 0, &needed, SHARE_KIND_USB | SHARE_KIND_SATA) < 0) {
            syslogf(LOG_ERR, "(%d)KEDOShareEnum1 failed. ", __LINE__);
            return -1;
        }
        std::vector<char> block(static_cast<size_t>(needed));
        char** names = reinterpret_cast<char**>(block.data());
        int n = KEDOShareEnum1(names, needed, &needed, SHARE_KIND_USB | SHARE_KIND_SATA);
        if (n < 0) {
            syslogf(LOG_ERR, "(%d)KEDOShareEnum1 failed. ", __LINE__);
            return -1;
        }
        if (n == 0)
            return 0;
        if (KEDOIShareDelete(names, n, 1) < 0) {
            syslogf(LOG_ERR, "(%d)KEDOIShareDelete() failed. Err Code: 0x%X", __LINE__, KLIBErrGet());
            return -1;
        }
        return 0;
    });
}

int KEDOUSBVolInit(const char* szDev)
{
    return guarded([&] { return init_disk(szDev, Init::Default); });
}

int KEDOUSBVolInitFAT(const char* szDev)
{
    return guarded([&] { return init_disk(szDev, Init::Fat); });
}

int KEDOUSBBackupVolInit(const char* szDev, FSTYPE fsType)
{
    if (static_cast<int>(fsType) < FSTYPE_REISER || static_cast<int>(fsType) > FSTYPE_EXT3)
        return fail(kErrParam);
    return guarded([&] { return init_disk(szDev, Init::Backup, fsType); });
}

}  // extern "C"
