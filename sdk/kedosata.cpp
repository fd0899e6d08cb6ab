// The eSATA disk: presence, its table row, the model's support, its volume,
// its mount and unmount, its initialisation and its plug-in and removal.
#include "kedosata.h"

#include "kedolog.h"
#include "kedousb.h"
#include "kedousbbkp.h"
#include "kedousbbkpint.h"
#include "kedousbint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstddef>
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

// The disk is the eSATA disk `esata` and no other: its name, and a disk no
// partition of which is an md member or mounted outside the removable
// mount points.  Logs why it refuses.
bool is_esata_target(const char* dev, const std::string& esata)
{
    if (esata.empty() || !dev || esata != dev) {
        syslogf(LOG_ERR, "%s(%d): refused: %s is not the eSATA disk", KEDO_SRC, __LINE__, dev ? dev : "(null)");
        return false;
    }
    return guard_target(dev, esata.c_str());
}

// The mount of the eSATA disk `esata` (the model's, or the alternative-disk
// function's default when the model names none).  A mount whose export
// fails is undone; *mounted tells whether the file system itself mounted.
int sata_mount(const char* szDev, int fs, bool share, bool export_, const std::string& esata, bool* mounted)
{
    if (mounted)
        *mounted = false;
    if (!share && fs == FSTYPE_NTFS) {
        syslogf(LOG_ERR, "%s:%d(%s) We don't support USBBackup disk that formatted by NTFS.", KEDO_SRC, __LINE__,
                __func__);
        return -1;
    }
    if (!valid_disk_name(szDev) || fs < 0 || fs >= FSTYPE_NUM)
        return fail(kErrParam);
    std::string dev = szDev;
    // The disk is checked before anything is undone: an earlier mount of a
    // disk that is not the eSATA disk stays as it is.
    if (!is_esata_target(szDev, esata))
        return fail(kErrParam);
    IdMapLock lock;
    if (!lock.held())
        return -1;
    if (!is_esata_target(szDev, esata))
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
    if (mounted)
        *mounted = true;
    if (export_ && export_share(dev, name, share_path, true) != 0) {
        syslogf(LOG_ERR, share ? "%s(%d): KEDOIUSBVolExport failed" : "%s(%d): KEDOIUSBVolExportEx failed", KEDO_SRC,
                __LINE__);
        // No disk stays mounted without its share.
        undo_mount(dev, layout ? 3 : 1, name);
        return -1;
    }
    KEDOIMacRemoveDb(share_path.c_str(), fs, 1);
    return lock.release() ? 0 : -1;
}

void event(uint32_t id, const char* share)
{
    KEDOLogSet1(1, 1, id, kSataName, share, "", "");
}

// Makes `dev` the on-line backup disk: status 0x41 with the device and
// the sizes and times zero, all fields written.
int set_online(const std::string& dev)
{
    USBBKP_INFO status;
    std::memset(&status, 0, sizeof status);
    status.ulStatus = USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_INITIATING;
    std::snprintf(status.szDevice, sizeof status.szDevice, "%s", dev.c_str());
    return KEDOUSBSetBackupInfo(&status);
}

// Unmounts the backup disk being replaced: the eSATA disk, or a USB disk
// that keeps its number in the used list while it stays attached.  The
// number is taken out and put back in one hold of the usbidmap lock, so no
// other disk is given it in between.
int unmount_replaced(const std::string& dev)
{
    if (!valid_disk_name(dev.c_str()) || !disk_mounted(dev, nullptr))
        return 0;
    if (dev == esata_name())
        return KEDOSATAVolUnMount(dev.c_str(), 0);
    IdMapLock lock;
    if (!lock.held())
        return -1;
    KEDOUSBVOLINFO info;
    int num = 0;
    if (KEDODiskUSBDevGetVolInfo(dev.c_str(), &info) == 0 && std::strncmp(info.szName, "USB Disk ", 9) == 0)
        num = std::atoi(info.szName + 9);
    if (KEDOUSBVolUnMount(dev.c_str(), 0) != 0)
        return -1;
    if (num > 0 && KEDOIModifyUSBUsedList(num, 0) != 0)
        return -1;
    return lock.release() ? 0 : -1;
}

int sata_vol_mount(const char* szDev, FSTYPE fsType, int blShare, int blExport, const std::string& esata,
                   bool* mounted = nullptr)
{
    if (mounted)
        *mounted = false;
    if (blShare < 0 || blShare > 1)
        return fail(kErrParam);
    return guarded([&] { return sata_mount(szDev, fsType, blShare == 1, blExport != 0, esata, mounted); });
}

// The backup mount of the on-line eSATA disk: its failure takes it
// off-line again (-1); success ends the initiating state, whose failure
// gives -1 only when `strict`.
int mount_online(const char* dev, FSTYPE fs, const char* caller, bool strict, const std::string& esata)
{
    if (sata_vol_mount(dev, fs, 0, 1, esata) != 0) {
        int err = KLIBErrGet();
        syslogf(LOG_ERR, "%s: failed to %s. Set %s off-line.", KEDO_SRC, caller, dev);
        KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP | USB_BKP_STATUS_INITIATING, 1);
        KLIBErrSet(err);
        return -1;
    }
    if (KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_INITIATING, 1) != 0) {
        syslogf(LOG_ERR, "%s: failed to KEDOUSBSetBackupInfoStatus. clear the USB_BKP_STATUS_INITIATING bit of %s.",
                KEDO_SRC, dev);
        return strict ? -1 : 0;
    }
    return 0;
}

// The identity sector's backup ID (at most 27 characters).
std::string sector_id(const unsigned char* sector)
{
    const char* id = reinterpret_cast<const char*>(sector) + offsetof(USBBKP_DISK_INFO, szBkpID);
    return std::string(id, strnlen(id, USBBKP_ID_LEN));
}

// The eSATA backup disk's plug-in after its rows: 0 also when it stays
// unmounted; -1.
int sata_hot_plug(const char* szDev, const unsigned char* sector, FSTYPE fs)
{
    std::string dev = szDev;
    USBBKP_INFO status;
    if (KEDOUSBGetBackupInfo(&status) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo() error", KEDO_SRC, __LINE__);
        return -1;
    }
    status.szDevice[sizeof status.szDevice - 1] = '\0';
    std::string replaced;
    if (status.ulStatus & USB_BKP_STATUS_ONLINE) {
        char local[USBBKP_ID_LEN + 1] = "";
        if (USBBKPGetBkpIDFromLocal(local, sizeof local) != 0) {
            syslogf(LOG_ERR, "%s(%d): USBBKPGetBkpIDFromLocal() error", KEDO_SRC, __LINE__);
            return -1;
        }
        if (!local[0] || sector_id(sector) != local)
            return 0;  // another backup set: stays unmounted
        if (status.ulStatus & USB_BKP_STATUS_BACKING_UP) {
            // The same set while a backup runs: no longer taken for it.
            // A disk whose own sector cannot be read is not written.
            USBBKP_DISK_INFO ubdi;
            if (USBBKPGetUBDIFromDev(szDev, reinterpret_cast<unsigned char*>(&ubdi)) != 0) {
                syslogf(LOG_ERR, "%s(%d): cannot read the identity sector of %s", KEDO_SRC, __LINE__, szDev);
                return -1;
            }
            std::memset(ubdi.szBkpID, 0, sizeof ubdi.szBkpID);
            if (USBBKPSetUBDIToDev(szDev, reinterpret_cast<const unsigned char*>(&ubdi)) != 0)
                syslogf(LOG_ERR, "%s(%d): cannot clear the backup ID of %s", KEDO_SRC, __LINE__, szDev);
            return 0;
        }
        replaced = status.szDevice;
    }
    if (set_online(dev) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUSBSetBackupInfo() error", KEDO_SRC, __LINE__);
        return -1;
    }
    if (!replaced.empty() && replaced != dev && unmount_replaced(replaced) != 0)
        syslogf(LOG_ERR, "%s(%d): cannot unmount the replaced backup disk %s", KEDO_SRC, __LINE__, replaced.c_str());
    if (mount_online(szDev, fs, "KEDOSATAVolMount", true, dev) != 0) {
        if (!replaced.empty())
            USBBKPSetAlternativeBkpDisk(szDev);
        return -1;
    }
    return 0;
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
    return sata_vol_mount(szDev, fsType, blShare, blExport, esata_name());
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
        if (!share.empty() && unshare(dev, share, share_path, true) != 0)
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
    int fs = static_cast<int>(fsType);
    if (!szDev || fs < FSTYPE_REISER || fs > FSTYPE_EXT3 || blShare < 0 || blShare > 1)
        return fail(kErrParam);
    return guarded([&] {
        std::string esata = esata_name();
        if (!valid_disk_name(szDev) || !is_esata_target(szDev, esata))
            return fail(kErrParam);
        std::string dev = szDev;
        bool other_online = false;
        if (!blShare) {
            USBBKP_INFO status;
            if (KEDOUSBGetBackupInfo(&status) != 0) {
                syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo failed", KEDO_SRC, __LINE__);
                return -1;
            }
            status.szDevice[sizeof status.szDevice - 1] = '\0';
            other_online = (status.ulStatus & USB_BKP_STATUS_ONLINE) && dev != status.szDevice;
        }
        IdMapLock lock;
        if (!lock.held())
            return -1;
        if (!is_esata_target(szDev, esata))
            return fail(kErrParam);
        if (disk_mounted(dev, nullptr) && KEDOSATAVolUnMount(szDev, 0) != 0) {
            syslogf(LOG_ERR, "%s(%d): KEDOSATAVolUnMount failed", KEDO_SRC, __LINE__);
            return -1;
        }
        std::string part = "/dev/" + dev + "1";
        std::vector<std::string> mkfs = fsType == FSTYPE_REISER ? std::vector<std::string>{"/sbin/mkfs.reiserfs", "-f", part}
                                         : fsType == FSTYPE_FAT ? std::vector<std::string>{"/sbin/mkfs.vfat", "-F", "32", part}
                                                                : std::vector<std::string>{"/sbin/mkfs.ext3", part};
        if (partition_and_format(dev, false, blShare ? 0 : USBBKP_PART1_START, fsType == FSTYPE_FAT ? "b" : "83",
                                 mkfs) != 0)
            return -1;
        if (!blShare) {
            if (USBBKPInitUBDIToDev(szDev) != 0) {
                syslogf(LOG_ERR, "%s(%d): Init usbbackup mark failed", KEDO_SRC, __LINE__);
                return -1;
            }
            // Another disk is the on-line backup disk: this one waits
            // unmounted.
            if (other_online)
                return lock.release() ? 0 : -1;
        }
        if (KEDOSATAVolMount(szDev, fsType, blShare, 1) != 0) {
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
        // Only the eSATA disk gets its rows.
        if (!is_esata_target(szDev, esata_name()))
            return fail(kErrParam);
        KLIBFileSetKeyValueEx(kApplying, szDev, "init", kQuotedFormat);
        if (KLIBFileSetKeyValueEx(kSataTab, szDev, "", kQuotedFormat) != 1) {
            syslogf(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", KEDO_SRC, __LINE__, kSataTab, szDev, "",
                    KLIBErrGet());
            KLIBFileSetKeyValueEx(kApplying, szDev, "success", kQuotedFormat);
            return -1;
        }
        int rc = -1;
        std::string esata = esata_name();
        for (int fs : {FSTYPE_REISER, FSTYPE_FAT, FSTYPE_EXT3, FSTYPE_NTFS}) {
            bool mounted = false;
            rc = sata_vol_mount(szDev, static_cast<FSTYPE>(fs), 1, 1, esata, &mounted);
            if (rc == 0) {
                event(0x12300001, "satashare");
                break;
            }
            // The right file system whose share failed (undone), or a disk
            // still held by an earlier mount: no other is tried over it.
            if (mounted || disk_mounted(szDev, nullptr))
                break;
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

int KEDOSATAHotPlugIn(const char* szDev, const unsigned char* pSector, FSTYPE fs)
{
    if (!szDev || !pSector) {
        syslogf(LOG_ERR, "%s(%d): parameter error", KEDO_SRC, __LINE__);
        return -1;
    }
    if (!valid_disk_name(szDev) || static_cast<int>(fs) < FSTYPE_REISER || static_cast<int>(fs) >= FSTYPE_NUM)
        return fail(kErrParam);
    return guarded([&] {
        // The disk is checked before anything is written or the current
        // backup disk is taken off-line.
        if (!is_esata_target(szDev, esata_name()))
            return fail(kErrParam);
        KLIBFileSetKeyValueEx(kApplying, szDev, "init", kQuotedFormat);
        int rc = -1;
        if (KLIBFileSetKeyValueEx(kSataTab, szDev, "", kQuotedFormat) != 1)
            syslogf(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", KEDO_SRC, __LINE__, kSataTab, szDev, "",
                    KLIBErrGet());
        else
            rc = sata_hot_plug(szDev, pSector, fs);
        // Never left at "init".
        if (KLIBFileSetKeyValueEx(kApplying, szDev, "success", kQuotedFormat) != 1)
            rc = -1;
        return rc;
    });
}

int KEDOSATAHotPullOut(const char* szDev)
{
    if (!valid_disk_name(szDev))
        return fail(kErrParam);
    return USBBKPHotPullOutEx(szDev, 1);
}

int KEDOSATASetAlternativeBkpDisk(const char* szDev)
{
    return guarded([&] {
        // Without "esatadiskname" the eSATA disk is "hdc".
        std::string sata = esata_name(true);
        if (!valid_disk_name(sata.c_str()) || (szDev && sata == szDev))
            return 0;
        if (Fd fd(sys_open(("/dev/" + sata).c_str(), O_RDONLY)); fd.get() < 0)
            return 0;
        unsigned char sector[512];
        FSTYPE fs = FSTYPE_EXT3;
        if (USBBKPIsDevBkpDisk(sata.c_str(), sector, &fs) != 0)
            return -1;
        if (szDev && unmount_replaced(szDev) != 0)
            return -1;
        // A disk that came on-line meanwhile keeps its place.
        int claimed = kedo::usbbkp::claim_online(sata.c_str(), szDev);
        if (claimed <= 0) {
            if (claimed < 0)
                syslogf(LOG_ERR, "%s(%d): KEDOUSBSetBackupInfo() error", KEDO_SRC, __LINE__);
            return claimed;
        }
        // A disk that did not mount is off-line again and says so.
        return mount_online(sata.c_str(), fs, "KEDOUSBBackupVolMount", false, sata);
    });
}

}  // extern "C"
