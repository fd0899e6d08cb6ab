// md RAID arrays: the status read through the md driver's requests, and
// creating, growing, repairing and dissolving arrays with mdadm.
#include "kedoblockemu.h"
#include "kedofile.h"
#include "kedomounts.h"
#include "kedoraid.h"
#include "kedoraidint.h"
#include "kedoraidparse.h"
#include "kedoseam.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

RAIDERR g_raiderr = RAIDERR_NOERR;

constexpr const char* kMdadm = "mdadm";
constexpr int kMaxMembers = 4;
constexpr int kDiskSlots = 27;
constexpr int kStateFaulty = 1 << 0;
constexpr int kStateActive = 1 << 1;
constexpr int kStateSync = 1 << 2;
constexpr int kStateRemoved = 1 << 3;
constexpr uint64_t kCapKiBPerGiB = 1048576;

int fail(RAIDERR err)
{
    g_raiderr = err;
    return 1;
}

std::string md_path(int index) { return "/dev/md" + std::to_string(index); }
// mdadm command lines write the index as one character.
std::string md_arg(int index) { return std::string("/dev/md") + static_cast<char>('0' + index); }

std::string read_text(const char* path)
{
    std::string text;
    FILE* f = kedo::sys_fopen(path, "r");
    if (!f)
        return text;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        text.append(buf, n);
    std::fclose(f);
    return text;
}

// The size cap in KiB from /tmp/volume.<N> (the smallest N), 0 when none.
uint64_t size_cap_kib()
{
    DIR* dir = kedo::sys_opendir("/tmp");
    if (!dir)
        return 0;
    uint64_t best = 0;
    while (struct dirent* e = ::readdir(dir)) {
        const char* name = e->d_name;
        if (std::strncmp(name, "volume.", 7) != 0 || !name[7])
            continue;
        uint64_t n = 0;
        const char* p = name + 7;
        for (; *p >= '0' && *p <= '9'; ++p) {
            n = n * 10 + static_cast<uint64_t>(*p - '0');
            if (n > UINT32_MAX)
                break;
        }
        if (*p || n == 0 || n > UINT32_MAX)
            continue;
        if (!best || n < best)
            best = n;
    }
    ::closedir(dir);
    return best * kCapKiBPerGiB;
}

// Reads the array's information and size: 0, or 1 with RAIDERR set.
int array_info(int fd, const std::string& dev, mdu_array_info_t* info, uint64_t* bytes)
{
    if (kedo::sys_ioctl(fd, GET_ARRAY_INFO, info) != 0 || kedo::sys_ioctl(fd, BLKGETSIZE64, bytes) != 0) {
        if (errno == ENODEV)
            return fail(RAIDERR_NOT_FOUND);
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get array info of %s : %s", KEDO_SRC, __LINE__, dev.c_str(),
                      std::strerror(errno));
        return fail(RAIDERR_PROGRAM_FAILED);
    }
    return 0;
}

}  // namespace

// ------------------------------------------------------------------ internals

uint64_t KEDORaidIMDUsableSize(uint64_t sectors)
{
    uint64_t aligned = sectors / kRaidSuperblock * kRaidSuperblock;
    return aligned >= kRaidSuperblock ? aligned - kRaidSuperblock : 0;
}

uint64_t KEDORaidIDataPartSize(uint64_t diskSectors)
{
    if (diskSectors < kRaidReserved)
        return 0;
    return (diskSectors - kRaidReserved) / kRaidCylinder * kRaidCylinder;
}

VS_STATUS KEDORaidIVolStatusCompute(int level, int designed, int active)
{
    if (level != 0 && level != 1 && level != 5) {
        kedo::syslogf(LOG_ERR, "%s(%d)bad param : level = %d", KEDO_SRC, __LINE__, level);
        return VS_STATUS_NORMAL;
    }
    if (designed == active)
        return VS_STATUS_NORMAL;
    if (designed < active) {
        kedo::syslogf(LOG_ERR, "%s(%d)unknown volume status : designed %d , active %d", KEDO_SRC, __LINE__, designed,
                      active);
        return VS_STATUS_NORMAL;
    }
    if (level == 0 || active == 0)
        return VS_STATUS_CRASHED;
    if (designed - 1 == active)
        return VS_STATUS_DEGRADED;
    return VS_STATUS_CRASHED;
}

void KEDORaidILogCmd(const char* src, int line, const std::vector<std::string>& argv, int rc)
{
    if (rc == kedo::kRunNoStart)
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to fork : status = -1", src, line);
    else
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to execute cmd : %s , status = %d , WEXITSTATUS(status) = %d", src, line,
                      kedo::command_text(argv).c_str(), rc, rc);
}

namespace kedo::raid {

int run_command(const std::vector<std::string>& argv) { return kedo::run(argv); }

int max_disks(const char* func, int fallback)
{
    int n = KEDORaidDiskMaxNumGet();
    if (n > 0)
        return n;
    kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number, give default value %d", func, KEDO_SRC,
                  __LINE__, fallback);
    return fallback;
}

int max_md_id(const char* func, int fallback)
{
    int n = KEDORaidDiskMaxNumGet();
    if (n > 0)
        return n + 1;
    kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to get Max md id, give default value %d", func, KEDO_SRC, __LINE__,
                  fallback);
    return fallback;
}

bool is_block_device(const char* path)
{
    kedo::blockemu::install();
    struct stat st;
    return path && kedo::sys_stat(path, &st) == 0 && S_ISBLK(st.st_mode);
}

bool mounted_devices(std::vector<std::string>* devices, std::vector<std::string>* dirs)
{
    return kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
        if (devices)
            devices->push_back(kedo::decode_mount_field(m.device));
        if (dirs)
            dirs->push_back(kedo::decode_mount_field(m.dir));
        return true;
    });
}

}  // namespace kedo::raid

extern "C" {

RAIDERR KEDORaidErrGet(void) { return g_raiderr; }
void KEDORaidErrSet(RAIDERR err) { g_raiderr = err; }

int KEDORaidMDIdIsValid(int iMdId) { return iMdId >= 0 && iMdId <= 5 ? 1 : 0; }

int KEDORaidMaxVolNumGet(void) { return KEDORaidDiskMaxNumGet(); }
int KEDORaidMaxMDNumGet(void) { return KEDORaidDiskMaxNumGet() + 2; }
int KEDORaidMaxMDIDGet(void) { return KEDORaidDiskMaxNumGet() + 1; }

int KEDORaidDiskMaskCount(int iDiskMask)
{
    int n = 0;
    for (int i = 0; i < 4; ++i)
        n += (iDiskMask >> i) & 1;
    return n;
}

int KEDORaidReservedSizeGet(uint32_t* pSectors)
{
    if (!pSectors)
        return fail(RAIDERR_INVALID_PARAMETER);
    *pSectors = kRaidReserved;
    return 0;
}

int KEDORaidVolStatusGet(int iMdId, PKEDORaidVolumeStatus pStatus)
{
    if (!KEDORaidMDIdIsValid(iMdId) || !pStatus)
        return fail(RAIDERR_INVALID_PARAMETER);
    kedo::blockemu::install();
    std::string dev = md_path(iMdId);
    kedo::Fd fd(kedo::sys_open(dev.c_str(), O_RDONLY));
    if (fd.get() < 0) {
        int err = errno;
        std::fprintf(stderr, ": failed to open %s: %s\n", dev.c_str(), std::strerror(err));
        // A node that is missing or answers for no device is an array not there.
        return fail(err == ENOENT || err == ENODEV || err == ENXIO ? RAIDERR_NOT_FOUND : RAIDERR_IO_FAILED);
    }
    // Resync state from /proc/mdstat.
    kedo::raid::SyncState sync = kedo::raid::mdstat_sync(read_text("/proc/mdstat"), iMdId);

    mdu_array_info_t array{};
    uint64_t bytes = 0;
    if (array_info(fd.get(), dev, &array, &bytes) != 0)
        return 1;

    std::vector<mdu_disk_info_t> members;
    for (int slot = 0; slot < kDiskSlots; ++slot) {
        mdu_disk_info_t disk{};
        disk.number = slot;
        if (kedo::sys_ioctl(fd.get(), GET_DISK_INFO, &disk) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to get disk info of %s slot %d : %s", KEDO_SRC, __LINE__,
                          dev.c_str(), slot, std::strerror(errno));
            continue;
        }
        if ((disk.major == 0 && disk.minor == 0) || (disk.state & kStateRemoved))
            continue;
        members.push_back(disk);
    }
    if (static_cast<int>(members.size()) > kMaxMembers) {
        kedo::syslogf(LOG_ERR, "%s(%d)%s : too much disks (%d)", KEDO_SRC, __LINE__, dev.c_str(),
                      static_cast<int>(members.size()));
        return fail(RAIDERR_PROGRAM_FAILED);
    }

    // Mount state: the first entry of the array's device.
    bool mounted = false;
    std::string mount_point;
    if (!kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
            if (kedo::decode_mount_field(m.device) != dev)
                return true;
            mounted = true;
            mount_point = kedo::decode_mount_field(m.dir);
            return false;
        }))
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to open /proc/mounts", KEDO_SRC, __LINE__);

    int disk_mask = 0, failed_mask = 0, active_mask = 0, active = 0;
    bool rebuilding = false;
    for (const auto& m : members) {
        int num = KEDORaidIDiskNumGet(iMdId, m.major, m.minor);
        if (num < 1) {
            kedo::syslogf(LOG_ERR, "%s(%d)%s : no disk holds member %d:%d", KEDO_SRC, __LINE__, dev.c_str(), m.major,
                          m.minor);
            return fail(RAIDERR_PROGRAM_FAILED);
        }
        int bit = 1 << (num - 1);
        disk_mask |= bit;
        if (m.state & kStateFaulty) {
            failed_mask |= bit;
        } else if (m.state & kStateActive) {
            active_mask |= bit;
            ++active;
        } else if (m.state & kStateSync) {
            kedo::syslogf(LOG_ERR, "%s(%d)%s : unknown status of disk %d : state = 0x%x", KEDO_SRC, __LINE__,
                          dev.c_str(), num, m.state);
            return fail(RAIDERR_PROGRAM_FAILED);
        } else if (m.raid_disk >= 0) {
            // In a slot of the array but not in sync yet: being rebuilt.
            rebuilding = true;
        }
    }

    std::memset(pStatus, 0, sizeof *pStatus);
    pStatus->vs_id = iMdId;
    pStatus->vs_level = array.level;
    pStatus->vs_running = 1;
    pStatus->vs_designeddisks = array.raid_disks;
    pStatus->vs_activedisks = active;
    pStatus->vs_inusedisks = active;
    pStatus->vs_diskmask = disk_mask;
    pStatus->vs_faileddiskmask = failed_mask;
    pStatus->vs_crasheddiskmask = 0;
    pStatus->vs_activediskmask = active_mask;
    pStatus->vs_status = KEDORaidIVolStatusCompute(array.level, array.raid_disks, active);
    switch (sync.sync) {
    case kedo::raid::Sync::Rebuild:
        pStatus->vs_rebuild = VS_REBUILD_REBUILD;
        pStatus->vs_rebuildprogress = sync.percent;
        break;
    case kedo::raid::Sync::Delayed:
        pStatus->vs_rebuild = VS_REBUILD_REBUILD_DELAYED;
        break;
    case kedo::raid::Sync::None:
        pStatus->vs_rebuild = rebuilding ? VS_REBUILD_REBUILD : VS_REBUILD_NORMAL;
        break;
    }
    std::snprintf(pStatus->vs_devname, sizeof pStatus->vs_devname, "%s", dev.c_str());
    pStatus->vs_mounted = mounted ? 1 : 0;
    std::snprintf(pStatus->vs_mountp, sizeof pStatus->vs_mountp, "%s", mount_point.c_str());
    pStatus->vs_totalsize = bytes;
    pStatus->vs_componentsize = static_cast<uint32_t>(array.size);
    return 0;
}

int KEDORaidVolFindUnusedID(int* piMdId)
{
    if (!piMdId)
        return fail(RAIDERR_INVALID_PARAMETER);
    int highest = kedo::raid::max_md_id(__func__);
    for (int i = 0; i <= highest && i <= 5; ++i) {
        KEDORaidVolumeStatus status;
        if (KEDORaidVolStatusGet(i, &status) != 0 && g_raiderr == RAIDERR_NOT_FOUND) {
            *piMdId = i;
            return 0;
        }
    }
    return fail(RAIDERR_INSUFFICIENT_RESOURCE);
}

int KEDORaidDevCreate(int iDiskMask, int iPart, int iLevel, int iDevices, int* piMdId)
{
    if (iDiskMask <= 0 || (iLevel != 0 && iLevel != 1 && iLevel != 5) || iPart < 0 || iPart > 2 || iDevices < 1 ||
        !piMdId)
        return fail(RAIDERR_INVALID_PARAMETER);
    int maxdisks = kedo::raid::max_disks(__func__);
    int highest = kedo::raid::max_md_id(__func__);
    std::vector<std::string> devices;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        if (!(iDiskMask & (1 << disk)))
            continue;
        const char* part = kedo::raid::part_path(disk, iPart);
        if (!part)
            return fail(RAIDERR_INVALID_PARAMETER);
        uint32_t size;
        if (KEDORaidDiskPartSizeGet(disk, iPart, &size) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to get size of %s [%d]", KEDO_SRC, __LINE__, part,
                          static_cast<int>(KEDORaidDiskErrGet()));
            return fail(RAIDERR_PARTITION_NOT_FOUND);
        }
        devices.push_back(part);
    }
    if (devices.empty() || static_cast<int>(devices.size()) > iDevices)
        return fail(RAIDERR_INVALID_PARAMETER);
    while (static_cast<int>(devices.size()) < iDevices)
        devices.push_back("missing");

    int index;
    if (KEDORaidVolFindUnusedID(&index) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to find unused md id : max md id = %d", KEDO_SRC, __LINE__, highest);
        return 1;
    }
    uint64_t cap = iPart == 2 ? size_cap_kib() : 0;
    std::vector<std::string> argv = {kMdadm, "-C", md_arg(index), "-amd", "-R", "-l" + std::to_string(iLevel)};
    if (iDevices == 1)
        argv.push_back("-f");
    argv.push_back("-n" + std::to_string(iDevices));
    argv.insert(argv.end(), devices.begin(), devices.end());
    if (cap) {
        argv.push_back("-z");
        argv.push_back(std::to_string(cap));
    }
    int rc = kedo::raid::run_command(argv);
    if (rc == 0) {
        *piMdId = index;
        return 0;
    }
    KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
    // Stops what the failed creation may have left on the index found unused.
    kedo::raid::run_command({kMdadm, "-S", md_arg(index)});
    return fail(RAIDERR_PROGRAM_FAILED);
}

int KEDORaidDataDevCreate(int iDiskMask, int iLevel, int iDevices, int* piMdId)
{
    return KEDORaidDevCreate(iDiskMask, 2, iLevel, iDevices, piMdId);
}

int KEDORaidVolDiskAdd(int iMdId, int iDisk, int iPart)
{
    if (!KEDORaidMDIdIsValid(iMdId))
        return fail(RAIDERR_INVALID_PARAMETER);
    if (iPart < 0 || iPart > 2) {
        kedo::syslogf(LOG_ERR, "%s(%d)unknown part number %d", KEDO_SRC, __LINE__, iPart);
        return fail(RAIDERR_INVALID_PARAMETER);
    }
    const char* part = kedo::raid::part_path(iDisk, iPart);
    if (!part)
        return fail(RAIDERR_INVALID_PARAMETER);
    uint32_t size;
    if (KEDORaidDiskPartSizeGet(iDisk, iPart, &size) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get size of %s [%d]", KEDO_SRC, __LINE__, part,
                      static_cast<int>(KEDORaidDiskErrGet()));
        return fail(RAIDERR_PARTITION_NOT_FOUND);
    }
    if (iPart < 2) {
        uint32_t expected = iPart == 0 ? kRaidSysSize : kRaidSwapSize;
        if (size != expected) {
            kedo::syslogf(LOG_ERR,
                          "%s(%d)md%d : partition size not equal : expected %u , disk %d part %d size %u [%d]",
                          KEDO_SRC, __LINE__, iMdId, expected, iDisk + 1, iPart + 1, size,
                          static_cast<int>(KEDORaidDiskErrGet()));
            return fail(RAIDERR_PARTITION_NOT_EQUAL);
        }
    }
    std::vector<std::string> argv = {kMdadm, md_arg(iMdId), "-a", part};
    int rc = kedo::raid::run_command(argv);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
        return fail(RAIDERR_PROGRAM_FAILED);
    }
    return 0;
}

int KEDORaidDataDiskAdd(int iMdId, int iDisk) { return KEDORaidVolDiskAdd(iMdId, iDisk, 2); }
int KEDORaidSystemDiskAdd(int iDisk) { return KEDORaidVolDiskAdd(0, iDisk, 0); }
int KEDORaidSwapDiskAdd(int iDisk) { return KEDORaidVolDiskAdd(1, iDisk, 1); }

int KEDORaidVolDiskRemove(int iMdId, int iDisk, int iPart)
{
    const char* part = kedo::raid::part_path(iDisk, iPart);
    if (!KEDORaidMDIdIsValid(iMdId) || !part)
        return fail(RAIDERR_INVALID_PARAMETER);
    std::vector<std::string> argv = {kMdadm, md_arg(iMdId), "-f", part, "-r", part};
    int rc = kedo::raid::run_command(argv);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
        return fail(RAIDERR_PROGRAM_FAILED);
    }
    return 0;
}

int KEDORaidDataDiskRemove(int iMdId, int iDisk) { return KEDORaidVolDiskRemove(iMdId, iDisk, 2); }

int KEDORaidVolDestroy(int iMdId)
{
    KEDORaidVolumeStatus status;
    if (KEDORaidVolStatusGet(iMdId, &status) != 0)
        return 1;
    if (status.vs_mounted) {
        std::vector<std::string> argv = {"/bin/umount", "-f", status.vs_mountp};
        int rc = kedo::raid::run_command(argv);
        if (rc != 0) {
            KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
            return fail(rc == kedo::kRunNoStart ? RAIDERR_PROGRAM_FAILED : RAIDERR_UNMOUNTING);
        }
    }
    std::vector<std::string> stop = {kMdadm, "-S", md_arg(iMdId)};
    int rc = kedo::raid::run_command(stop);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, stop, rc);
        return fail(RAIDERR_STOPMD);
    }
    int maxdisks = kedo::raid::max_disks(__func__);
    int result = 0;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        if (!(status.vs_diskmask & (1 << disk)))
            continue;
        const char* part = kedo::raid::part_path(disk, kedo::raid::kind_of_md(iMdId));
        std::vector<std::string> argv = {kMdadm, "--zero-superblock", part};
        rc = kedo::raid::run_command(argv);
        if (rc != 0) {
            KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
            fail(rc == 1 || rc == 5 || rc == 6 ? RAIDERR_IO_FAILED : RAIDERR_PROGRAM_FAILED);
            result = 1;
        }
    }
    return result;
}

int KEDORaidDevEnum(int* piMask, int* piFirst, int* piCount)
{
    if (!piMask && !piFirst && !piCount)
        return fail(RAIDERR_INVALID_PARAMETER);
    int maxdisks = kedo::raid::max_disks(__func__);
    int mask = 0, first = -1, count = 0;
    for (int i = 0; i < maxdisks && i + 2 <= 5; ++i) {
        KEDORaidVolumeStatus status;
        if (KEDORaidVolStatusGet(i + 2, &status) != 0)
            continue;
        mask |= 1 << i;
        if (first < 0)
            first = i;
        ++count;
    }
    if (piMask)
        *piMask = mask;
    if (piFirst)
        *piFirst = first;
    if (piCount)
        *piCount = count;
    return 0;
}

int KEDORaidVolCount(int* piCount)
{
    if (!piCount)
        return fail(RAIDERR_INVALID_PARAMETER);
    int maxdisks = KEDORaidDiskMaxNumGet();
    int arrays = maxdisks > 0 ? maxdisks + 2 : 3;
    if (maxdisks <= 0)
        kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number, give default value %d", __func__,
                      KEDO_SRC, __LINE__, 1);
    std::string mdstat = read_text("/proc/mdstat");
    int count = 0;
    for (int i = 0; i < arrays && i <= 9; ++i)
        count += kedo::raid::mdstat_mentions(mdstat, i) ? 1 : 0;
    *piCount = count;
    return 0;
}

int KEDORaidComponentSize(int iMdId, uint32_t* pKiB)
{
    if (!KEDORaidMDIdIsValid(iMdId) || !pKiB) {
        kedo::syslogf(LOG_ERR, "%s(%d)parameter error", KEDO_SRC, __LINE__);
        return fail(RAIDERR_INVALID_PARAMETER);
    }
    kedo::blockemu::install();
    std::string dev = md_path(iMdId);
    kedo::Fd fd(kedo::sys_open(dev.c_str(), O_RDONLY));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to open %s , errno = %d", KEDO_SRC, __LINE__, dev.c_str(), errno);
        return fail(RAIDERR_IO_FAILED);
    }
    mdu_array_info_t array{};
    if (kedo::sys_ioctl(fd.get(), GET_ARRAY_INFO, &array) != 0) {
        if (errno == ENODEV) {
            kedo::syslogf(LOG_ERR, "%s(%d)md device %s does not appear to be active.", KEDO_SRC, __LINE__,
                          dev.c_str());
            return fail(RAIDERR_NOT_FOUND);
        }
        kedo::syslogf(LOG_ERR, "%s(%d)cannot get array detail for %s: %s", KEDO_SRC, __LINE__, dev.c_str(),
                      std::strerror(errno));
        return fail(RAIDERR_PROGRAM_FAILED);
    }
    *pKiB = static_cast<uint32_t>(array.size);
    return 0;
}

int KEDORaidVolExpansible(int iMdId, uint32_t* pNewKiB)
{
    if (!pNewKiB)
        return fail(RAIDERR_INVALID_PARAMETER);
    KEDORaidVolumeStatus status;
    if (KEDORaidVolStatusGet(iMdId, &status) != 0)
        return 1;
    int maxdisks = kedo::raid::max_disks(__func__);
    if (status.vs_level != 1 && status.vs_level != 5) {
        kedo::syslogf(LOG_ERR, "%s(%s:%d): volume %d is not RAID1/5\n", __func__, KEDO_SRC, __LINE__, iMdId);
        return fail(RAIDERR_INSUFFICIENT_RESOURCE);
    }
    uint32_t current;
    if (KEDORaidComponentSize(iMdId, &current) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get component size of md%d", KEDO_SRC, __LINE__, iMdId);
        return 1;
    }
    uint64_t smallest = 0;
    bool any = false;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        if (!(status.vs_diskmask & (1 << disk)))
            continue;
        uint32_t usable;
        if (KEDORaidPartUsableSizeGet(disk, 2, &usable) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to get usable size of disk %d", KEDO_SRC, __LINE__, disk + 1);
            continue;
        }
        if (!any || usable < smallest)
            smallest = usable;
        any = true;
    }
    uint64_t target = smallest / 2;
    uint64_t cap = size_cap_kib();
    if (cap && target > cap)
        target = cap;
    *pNewKiB = current >= target ? 0 : static_cast<uint32_t>(target);
    return 0;
}

int KEDORaidVolExpand(int iMdId)
{
    uint32_t size;
    if (KEDORaidVolExpansible(iMdId, &size) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)precondition check failed", KEDO_SRC, __LINE__);
        return 1;
    }
    if (size == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Volume %d is not expansible", KEDO_SRC, __LINE__, iMdId);
        return 1;
    }
    std::vector<std::string> argv = {kMdadm, "--grow", md_path(iMdId), "-z", std::to_string(size)};
    int rc = kedo::raid::run_command(argv);
    if (rc == kedo::kRunNoStart) {
        kedo::syslogf(LOG_ERR, "%s(%d)fork failed", KEDO_SRC, __LINE__);
        return fail(RAIDERR_FORK_FAILED);
    }
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)mdadm failed to grow volume %d", KEDO_SRC, __LINE__, iMdId);
        return fail(RAIDERR_PROGRAM_FAILED);
    }
    return 0;
}

int KEDORaidVolDiskCountChange(int iMdId, int iDisks)
{
    if (!KEDORaidMDIdIsValid(iMdId) || iDisks <= 0)
        return fail(RAIDERR_INVALID_PARAMETER);
    std::vector<std::string> argv = {kMdadm, "--grow", md_path(iMdId), "--raid-disk=" + std::to_string(iDisks)};
    int rc = kedo::raid::run_command(argv);
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to change disk count of volume %d (md%d) to %d : status = %d", KEDO_SRC,
                      __LINE__, iMdId - 1, iMdId, iDisks, rc);
        return 1;
    }
    return 0;
}

int KEDORaidSystemInit(void)
{
    int maxdisks = kedo::raid::max_disks(__func__);
    int mask = 0;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        struct stat st;
        if (kedo::sys_stat(SzKEDORaidDiskSysPath(disk), &st) != 0)
            continue;
        if (KEDORaidDiskInit(disk, RAID_DISK_INIT_SYSTEM) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to init disk %d [%d]", KEDO_SRC, __LINE__, disk + 1,
                          static_cast<int>(KEDORaidDiskErrGet()));
            return 1;
        }
        mask |= 1 << disk;
    }
    if (!mask) {
        kedo::syslogf(LOG_ERR, "%s(%d)No disk exist", KEDO_SRC, __LINE__);
        return 1;
    }
    int index = -1;
    int result = KEDORaidDevCreate(mask, 0, 1, maxdisks, &index);
    if (result != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to create system md [%d]", KEDO_SRC, __LINE__, static_cast<int>(g_raiderr));
        return 1;
    }
    if (index != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)System md created as md%d", KEDO_SRC, __LINE__, index);
        g_raiderr = RAIDERR_PROGRAM_FAILED;
    }
    int swap = -1;
    if (KEDORaidDevCreate(mask, 1, 1, maxdisks, &swap) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to create swap md [%d]", KEDO_SRC, __LINE__, static_cast<int>(g_raiderr));
    else if (swap != 1) {
        kedo::syslogf(LOG_ERR, "%s(%d)Swap md created as md%d", KEDO_SRC, __LINE__, swap);
        g_raiderr = RAIDERR_PROGRAM_FAILED;
    }
    return result;
}

int KEDORaidVolDiskSizeCalc(PKEDORaidVolumeStatus pStatus, uint64_t* pSectors)
{
    if (!pStatus || !pSectors)
        return fail(RAIDERR_INVALID_PARAMETER);
    // 2634916 = the data partition's start (2634660) and 2 x 128 sectors,
    // the md superblock areas around it.
    *pSectors = 2634916;
    if (pStatus->vs_level != 1 && pStatus->vs_level != 5)
        return 1;
    *pSectors += pStatus->vs_componentsize * 2;
    return 0;
}

BOOL BlKEDORaidSystemIsRebuilding(void)
{
    KEDORaidVolumeStatus sys, swap;
    if (KEDORaidVolStatusGet(0, &sys) != 0 || KEDORaidVolStatusGet(1, &swap) != 0)
        return FALSE;
    return sys.vs_rebuild != VS_REBUILD_NORMAL || swap.vs_rebuild != VS_REBUILD_NORMAL ? TRUE : FALSE;
}

}  // extern "C"
