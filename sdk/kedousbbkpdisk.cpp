// Backup disks coming and going: the backup-disk test, the plug-in that
// makes a disk the on-line backup disk and mounts it, the removal, the
// choice of another attached backup disk, the cancel of the backup program
// and the status helpers.
#include "kedousbbkp.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedosata.h"
#include "kedoseam.h"
#include "kedousb.h"
#include "kedousbbkpint.h"
#include "kedousbint.h"
#include "kedoutil.h"

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <syslog.h>

using namespace kedo;
using namespace kedo::usb;

namespace kedo::usbbkp {

int claim_online(const char* dev, const char* replaced)
{
    bool claimed = false;
    int rc = change_record([&](USBBKP_INFO& rec) {
        // The disk being replaced gives its place up, on-line or not.
        if ((rec.ulStatus & USB_BKP_STATUS_ONLINE) &&
            !(replaced && std::strncmp(rec.szDevice, replaced, sizeof rec.szDevice) == 0 &&
              std::strlen(replaced) < sizeof rec.szDevice))
            return false;
        rec.ulStatus = USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_INITIATING;
        rec.ulTotalSize = rec.ulProcessedSize = rec.ulEstimatedTime = rec.ulElapsedTime = 0;
        put_device(rec.szDevice, dev);
        claimed = true;
        return true;
    });
    if (rc != 0)
        return -1;
    return claimed ? 1 : 0;
}

}  // namespace kedo::usbbkp

namespace {

constexpr const char* kPidFile = "/var/run/kedousbbkp.pid";
constexpr const char* kBackupProgram = "kedousbbkp";
constexpr uint32_t kOnlineMask = USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP | USB_BKP_STATUS_INITIATING;
constexpr uint32_t kPulledMask = kOnlineMask | USB_BKP_STATUS_FORMATTING;

bool is_online(const USBBKP_INFO& info, const char* dev)
{
    return (info.ulStatus & USB_BKP_STATUS_ONLINE) &&
           std::strncmp(info.szDevice, dev, sizeof info.szDevice) == 0 && std::strlen(dev) < sizeof info.szDevice;
}

const char* fs_text(FSTYPE fs)
{
    const char* name = fs_name(static_cast<int>(fs));
    return name ? name : "";
}

// A value the device tables can hold as key="value".
bool table_value_ok(const char* v) { return *v && std::strpbrk(v, "\"\r\n") == nullptr; }

bool set_row(const char* file, const char* dev, const char* value)
{
    if (KLIBFileSetKeyValue(file, dev, value, kQuotedFormat) == 1)
        return true;
    syslogf(LOG_ERR, "%s(%d): set %s [%s=%s] failed(0X%X).", KEDO_SRC, __LINE__, file, dev, value, KLIBErrGet());
    return false;
}

// Unmounts a USB disk that was a backup disk and keeps its share number
// marked used while it stays attached.
int unmount_usb_keep_number(const char* dev)
{
    KEDOUSBVOLINFO vol;
    if (KEDODiskUSBDevGetVolInfo(dev, &vol) != 0 || vol.szPath[0] == '\0')
        return 0;
    int num = 0;
    bool numbered = KEDOUSBDevNumGet(dev, &num) == 0;
    if (KEDOUSBVolUnMount(dev, 0) != 0) {
        syslogf(LOG_ERR, "%s: failed to KEDOUSBVolUnMount %s.", KEDO_SRC, dev);
        return -1;
    }
    if (numbered && num > 0)
        KEDOIModifyUSBUsedList(num, 0);
    return 0;
}

// Unmounts the backup disk being replaced: the eSATA disk or a USB disk.
int unmount_replaced(const char* dev)
{
    if (esata_name() == dev) {
        KEDOUSBVOLINFO vol;
        if (volume_info(dev, &vol, true) == 0 && vol.szPath[0] != '\0' && KEDOSATAVolUnMount(dev, 0) != 0) {
            syslogf(LOG_ERR, "%s: failed to KEDOSATAVolUnMount %s.", KEDO_SRC, dev);
            return -1;
        }
        return 0;
    }
    return unmount_usb_keep_number(dev);
}

// Mounts the new on-line disk as backup volume; on failure takes it
// off-line again.  0; -1.
int mount_backup(const char* func, const char* dev, FSTYPE fs, int preset)
{
    int num = 0;
    if (KEDOUSBBackupVolMount(dev, fs_text(fs), 1, &num, preset) != 0) {
        syslogf(LOG_ERR, "%s: failed to KEDOUSBBackupVolMount. Set %s off-line.", func, dev);
        USBBKPClearStatusBits(kOnlineMask);
        return -1;
    }
    if (KEDOUSBSetBackupInfoStatus(USB_BKP_STATUS_INITIATING, 1) != 0) {
        syslogf(LOG_ERR, "%s: failed to KEDOUSBSetBackupInfoStatus. clear the USB_BKP_STATUS_INITIATING bit of %s.",
                func, dev);
        return -1;
    }
    return 0;
}

// A second disk of the running backup's set: its backup ID is cleared so
// it is no longer taken for that set.
void forget_backup_id(const char* dev)
{
    USBBKP_DISK_INFO ubdi;
    auto* sector = reinterpret_cast<unsigned char*>(&ubdi);
    if (USBBKPGetUBDIFromDev(dev, sector) != 0) {
        std::memset(sector, 0, sizeof ubdi);
        std::memcpy(ubdi.szMagic, USBBKP_MAGIC, sizeof USBBKP_MAGIC);
    }
    std::memset(ubdi.szBkpID, 0, sizeof ubdi.szBkpID);
    if (!usbbkp::backup_layout(dev)) {
        syslogf(LOG_ERR, "%s: %s does not have the backup disk layout", KEDO_SRC, dev);
        return;
    }
    if (USBBKPSetUBDIToDev(dev, sector) != 0)
        syslogf(LOG_ERR, "%s: failed to clear the backup ID of %s.", KEDO_SRC, dev);
}

// A plugged backup disk that does not become the on-line one stays
// unmounted; a second disk of the running backup's set loses its ID.  It is
// given a share number only when its volume information cannot be read.
int stay_unmounted(const char* dev, bool forget, int preset)
{
    if (forget)
        forget_backup_id(dev);
    KEDOUSBVOLINFO vol;
    if (KEDODiskUSBDevGetVolInfo(dev, &vol) != 0) {
        int num = 0;
        if (KEDOUSBRegisterPostFixNumberEx(dev, &num, nullptr, 0, preset) != 0)
            syslogf(LOG_ERR, "%s: failed to KEDOUSBRegisterPostFixNumberEx for %s.", "USBBKPHotPlugIn", dev);
    }
    return 0;
}

// 1 when the local backup ID is set and equal to the disk's, 0 when not,
// -1 when it cannot be read.
int same_set(const unsigned char* sector)
{
    char local[64] = "";
    if (USBBKPGetBkpIDFromLocal(local, sizeof local) != 0)
        return -1;
    const auto* ubdi = reinterpret_cast<const USBBKP_DISK_INFO*>(sector);
    char id[USBBKP_ID_LEN + 1] = {};
    std::memcpy(id, ubdi->szBkpID, USBBKP_ID_LEN);
    return local[0] != '\0' && std::strcmp(local, id) == 0 ? 1 : 0;
}

// The plug-in under the usbidmap lock, from step 2 on.
int plug_in_locked(const char* dev, const char* usb_path, const char* guid, const unsigned char* sector, FSTYPE fs,
                   int preset)
{
    const char* func = "USBBKPHotPlugIn";
    if (!set_row(kApplying, dev, "init") || !set_row(kUsbTab, dev, usb_path) || !set_row(kGuidTab, dev, guid))
        return -1;
    USBBKP_INFO info;
    if (KEDOUSBGetBackupInfo(&info) != 0) {
        syslogf(LOG_ERR, "%s: KEDOUSBGetBackupInfo() failed", func);
        return -1;
    }
    info.szDevice[sizeof info.szDevice - 1] = '\0';
    std::string old;
    int same = -1;
    if (info.ulStatus & USB_BKP_STATUS_ONLINE) {
        same = same_set(sector);
        if (same < 0)
            return -1;
        bool backing = (info.ulStatus & USB_BKP_STATUS_BACKING_UP) != 0;
        if (!same || backing || std::strcmp(info.szDevice, dev) == 0)
            return stay_unmounted(dev, same && backing, preset);
        old = info.szDevice;
    }
    // The takeover is decided again inside the hold that makes it: a disk
    // that came on-line, or a backup that started, since the look above
    // keeps its place.
    bool taken = false;
    USBBKP_INFO now;
    std::memset(&now, 0, sizeof now);
    int rc = usbbkp::change_record([&](USBBKP_INFO& rec) {
        now = rec;
        bool free = old.empty() ? !(rec.ulStatus & USB_BKP_STATUS_ONLINE)
                                : is_online(rec, old.c_str()) && !(rec.ulStatus & USB_BKP_STATUS_BACKING_UP);
        if (!free)
            return false;
        rec.ulStatus = USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_INITIATING;
        rec.ulTotalSize = rec.ulProcessedSize = rec.ulEstimatedTime = rec.ulElapsedTime = 0;
        usbbkp::put_device(rec.szDevice, dev);
        taken = true;
        return true;
    });
    if (rc != 0) {
        syslogf(LOG_ERR, "%s: KEDOUSBSetBackupInfo() failed", func);
        return -1;
    }
    if (!taken) {
        if (same < 0 && (same = same_set(sector)) < 0)
            return -1;
        return stay_unmounted(dev, same && (now.ulStatus & USB_BKP_STATUS_BACKING_UP), preset);
    }
    if (!old.empty() && unmount_replaced(old.c_str()) != 0)
        syslogf(LOG_ERR, "%s: failed to unmount the replaced backup disk %s.", func, old.c_str());
    if (mount_backup(func, dev, fs, preset) != 0) {
        if (!old.empty())
            USBBKPSetAlternativeBkpDisk(dev);
        return -1;
    }
    return 0;
}

// The off-line road of a device that is the on-line disk: bits 0x01 and
// 0x02 and the name cleared in one hold; true when it was on-line.
int take_offline(const char* dev, bool* was_online)
{
    *was_online = false;
    return usbbkp::change_record([&](USBBKP_INFO& rec) {
        if (!is_online(rec, dev))
            return false;
        rec.ulStatus &= ~(USB_BKP_STATUS_ONLINE | USB_BKP_STATUS_BACKING_UP);
        std::memset(rec.szDevice, 0, sizeof rec.szDevice);
        *was_online = true;
        return true;
    });
}

int offline_then_alternative(const char* func, const char* dev)
{
    bool was_online = false;
    if (take_offline(dev, &was_online) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo() failed. szDevName=[%s]", func, __LINE__, dev);
        return -1;
    }
    if (was_online && USBBKPSetAlternativeBkpDisk(dev) != 0)
        syslogf(LOG_ERR, "%s: failed to set alternative backup disk.", func);
    return 0;
}

}  // namespace

extern "C" {

int USBBKPIsDevBkpDisk(const char* szDev, unsigned char* pSector, FSTYPE* pFS)
{
    if (!szDev || !pSector || !pFS) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    int why = 0, type = 0;
    if (!usbbkp::backup_layout(szDev, &why, &type)) {
        if (why == 1)
            syslogf(LOG_ERR, "%s: KEDOReadOneSectorFromDev failed.", __func__);
        else if (why == 2)
            syslogf(LOG_ERR, "No DOS signature.");
        else if (why == 3)
            syslogf(LOG_ERR, "partition type is neither NTFS, FAT nor Linux.");
        return -1;
    }
    if (USBBKPGetUBDIFromDev(szDev, pSector) != 0)
        return -1;
    std::string part = szDev;
    part += '1';
    FSTYPE fs;
    if (KEDODiskIsReiserFS(part.c_str()) == 1) {
        fs = FSTYPE_REISER;
    } else if (KEDODiskIsExtFS(part.c_str()) == 1) {
        fs = FSTYPE_EXT3;
    } else {
        std::string def = key_value("/etc.defaults/kedoinfo.conf", "defaultfs", 32);
        fs = def == "ext3" ? FSTYPE_EXT3 : FSTYPE_REISER;
    }
    if (type == 0x07)
        fs = FSTYPE_NTFS;
    else if (type == 0x0b)
        fs = FSTYPE_FAT;
    *pFS = fs;
    return 0;
}

int USBBKPHotPlugIn(const char* szDev, const char* szUsbPath, const char* szGuid, const unsigned char* pSector,
                    FSTYPE fs, int preset)
{
    if (!szDev || !szUsbPath || !szGuid || !pSector || !valid_disk_name(szDev) || !table_value_ok(szUsbPath) ||
        !table_value_ok(szGuid) || fs_name(static_cast<int>(fs)) == nullptr) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    IdMapLock lock;
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", __func__, __LINE__);
        return fail(kErrLock);
    }
    int rc = plug_in_locked(szDev, szUsbPath, szGuid, pSector, fs, preset);
    // Handled, mounted or not, as the plug-ins of other disks leave it.
    set_row(kApplying, szDev, "success");
    return rc;
}

int USBBKPHotPullOut(const char* szDev) { return USBBKPHotPullOutEx(szDev, 0); }

int USBBKPHotPullOutEx(const char* szDev, int blSATA)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    IdMapLock lock;
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", __func__, __LINE__);
        return fail(kErrLock);
    }
    USBBKP_INFO info;
    bool status_read = KEDOUSBGetBackupInfo(&info) == 0;
    if (!status_read)
        syslogf(LOG_ERR, "%s: KEDOUSBGetBackupInfo() failed", __func__);
    bool backup = status_read && is_online(info, szDev);
    if (backup && (info.ulStatus & USB_BKP_STATUS_BACKING_UP))
        USBBKPCancelTask(1);
    int removed = blSATA ? KEDOSATAUnMount(szDev) : KEDOUSBUnMount(szDev);
    int rc = removed < 0 || !status_read ? -1 : 0;
    if (!backup) {
        syslogf(LOG_INFO, "USB disk is polled out.");
        return rc;
    }
    syslogf(LOG_INFO, "USB backup disk is polled out.");
    // Read again and cleared in one hold, only while the record still names
    // this disk: a disk that took its place meanwhile keeps it.
    bool still = false;
    if (usbbkp::change_record([&](USBBKP_INFO& rec) {
            if (!is_online(rec, szDev))
                return false;
            rec.ulStatus &= ~kPulledMask;
            still = true;
            return true;
        }) != 0)
        return -1;
    if (still && USBBKPSetAlternativeBkpDisk(szDev) != 0)
        syslogf(LOG_ERR, "%s: failed to set alternative backup disk.", __func__);
    return rc;
}

int USBBKPSetAlternativeBkpDisk(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    IdMapLock lock;
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s(%d): ErrKLIBFileLock() failed.", __func__, __LINE__);
        return fail(kErrLock);
    }
    std::string taken;
    FSTYPE fs = FSTYPE_EXT3;
    int needed = 0;
    int count = KEDOUSBDevEnum(KEDOUSB_DISK, nullptr, 0, &needed);
    if (count < 0) {
        syslogf(LOG_ERR, "%s: failed to KEDOUSBDevEnum(0X%X)[1].", __func__, KLIBErrGet());
    } else if (needed > 0) {
        std::vector<char*> block;
        try {
            block.resize(static_cast<size_t>(needed) / sizeof(char*) + 1);
        } catch (const std::bad_alloc&) {
            syslogf(LOG_ERR, "%s: out of memory.", __func__);
            return -1;
        }
        count = KEDOUSBDevEnum(KEDOUSB_DISK, block.data(), needed, &needed);
        if (count < 0)
            syslogf(LOG_ERR, "%s: failed to KEDOUSBDevEnum(0X%X)[2].", __func__, KLIBErrGet());
        for (int i = 0; i < count; ++i) {
            if (!block[i] || std::strcmp(block[i], szDev) == 0)
                continue;
            unsigned char sector[512];
            if (USBBKPIsDevBkpDisk(block[i], sector, &fs) == 0) {
                taken = block[i];
                break;
            }
        }
    }
    bool done = false;
    if (!taken.empty() && unmount_replaced(szDev) == 0) {
        // A disk that came on-line since the one before went keeps its place.
        int claimed = usbbkp::claim_online(taken.c_str(), szDev);
        if (claimed == 0) {
            syslogf(LOG_INFO, "%s: another backup disk is on-line already.", __func__);
            return 0;
        }
        done = claimed == 1 && mount_backup(__func__, taken.c_str(), fs, 0) == 0;
    }
    if (done)
        return 0;
    return KEDOSATASetAlternativeBkpDisk(szDev);
}

int USBBKPClearStatusBits(uint32_t bits) { return KEDOUSBSetBackupInfoStatus(bits, 1); }

int USBBKPCancelTask(int flag)
{
    struct stat st;
    if (sys_stat(kPidFile, &st) != 0 && errno == ENOENT) {
        // No pid file: no backup runs.
        return USBBKPClearStatusBits(USB_BKP_STATUS_BACKING_UP) == 0 ? 0 : -1;
    }
    int pid = KLIBGetPidFromFile(kPidFile);
    if (pid < 0) {
        syslogf(LOG_ERR, "%s(%d): failed to open pid file(errno=%d)", __func__, __LINE__, errno);
        return -1;
    }
    if (pid == 0) {
        syslogf(LOG_ERR, "%s(%d): pid <= 0!!", __func__, __LINE__);
        return -1;
    }
    // Only to the backup program itself: any other process named by the
    // file counts as gone.
    if (SDKISignalPidFile(kPidFile, kBackupProgram, flag ? SIGUSR1 : SIGUSR2) == 0)
        return 0;
    int err = errno;
    if (KLIBErrGet() == kErrNotFound)
        return USBBKPClearStatusBits(USB_BKP_STATUS_BACKING_UP) == 0 ? 0 : -1;
    syslogf(LOG_ERR, "%s(%d): failed to send signal SIGTERM(errno=%d)", __func__, __LINE__, err);
    return -1;
}

int USBBKPChangeStatus(const char* szDev, int blOnline)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    if (!blOnline)
        return offline_then_alternative(__func__, szDev);
    unsigned char sector[512];
    FSTYPE fs;
    if (USBBKPIsDevBkpDisk(szDev, sector, &fs) != 0)
        return 0;
    int rc = usbbkp::change_record([&](USBBKP_INFO& rec) {
        if (rec.ulStatus & USB_BKP_STATUS_ONLINE)
            return false;
        rec.ulStatus |= USB_BKP_STATUS_ONLINE;
        rec.ulStatus &= ~USB_BKP_STATUS_BACKING_UP;
        usbbkp::put_device(rec.szDevice, szDev);
        return true;
    });
    if (rc != 0)
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo() failed. szDevName=[%s]", __func__, __LINE__, szDev);
    return rc;
}

int USBBKPCleanStatus(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    return offline_then_alternative(__func__, szDev);
}

int USBBKPIsBackingUp(const char* szDev)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    USBBKP_INFO info;
    if (KEDOUSBGetBackupInfo(&info) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo() failed. szDevName=[%s]", __func__, __LINE__, szDev);
        return -1;
    }
    return is_online(info, szDev) && (info.ulStatus & USB_BKP_STATUS_BACKING_UP) ? 1 : 0;
}

int USBBKPSetFormatting(const char* szDev, int blOn)
{
    if (!szDev) {
        syslogf(LOG_ERR, "%s: parameter error", __func__);
        return -1;
    }
    int rc = usbbkp::change_record([&](USBBKP_INFO& rec) {
        if (!is_online(rec, szDev))
            return false;
        if (blOn) {
            if (rec.ulStatus & USB_BKP_STATUS_BACKING_UP)
                return false;
            rec.ulStatus |= USB_BKP_STATUS_FORMATTING;
        } else {
            rec.ulStatus &= ~USB_BKP_STATUS_FORMATTING;
        }
        return true;
    });
    if (rc != 0)
        syslogf(LOG_ERR, "%s(%d): KEDOUSBSetBackupInfoEx() failed. szDevName=[%s]", __func__, __LINE__, szDev);
    return rc;
}

int USBBKPIsAnyBackupDiskOnLine(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 8) {
        syslogf(LOG_ERR, "%s(%d): Wrong usage. len = %d", __func__, __LINE__, cbBuf);
        return fail(kErrParam);
    }
    USBBKP_INFO info;
    if (KEDOUSBGetBackupInfo(&info) != 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUSBGetBackupInfo() failed. szDevName=[%s]", __func__, __LINE__, "");
        return fail(kErrProgram);
    }
    szBuf[0] = '\0';
    if (!(info.ulStatus & USB_BKP_STATUS_ONLINE))
        return 0;
    std::memcpy(szBuf, info.szDevice, sizeof info.szDevice);
    szBuf[sizeof info.szDevice - 1] = '\0';
    return 1;
}

}  // extern "C"
