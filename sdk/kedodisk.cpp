// The internal disk: ATA commands (standby timer, sleep and wake-up, write
// cache, identify), the disk summary, the whole disks of /proc/partitions,
// the health bits, /etc/fstab lines and the remote-control power switch.
#include "kedodisk.h"

#include "kedoblockemu.h"
#include "kedodiskparse.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedolist.h"
#include "kedolockhold.h"
#include "kedomiscseam.h"
#include "kedomounts.h"
#include "kedoraid.h"
#include "kedorewrite.h"
#include "kedosata.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kedo::kErrLock;
using kedo::kErrNoMemory;
using kedo::kErrOpen;
using kedo::kErrParam;
using kedo::kErrUnlock;
using kedo::kErrWrite;

namespace {

constexpr const char* kInfoFile = "/etc/kedoinfo.conf";
constexpr const char* kDefaultsFile = "/etc.defaults/kedoinfo.conf";
constexpr const char* kHealthFile = "/tmp/hdhealth";
constexpr const char* kStandbyFile = "/tmp/standbytime";
constexpr const char* kFstab = "/etc/fstab";
constexpr const char* kPartitions = "/proc/partitions";
constexpr const char* kInternalDisk = "/dev/hda";

constexpr int kErrDiskOpen = 0x3400;
constexpr int kErrDiskStat = 0x2700;
constexpr int kErrNotDisk = 22;
constexpr int kErrNoDisk = 0x6100;
constexpr int kErrDiskSize = 0x6c00;
constexpr int kErrAlloc = 0x100;
constexpr int kErrDevice = 0x8100;  // a device request failed
constexpr int kErrNoVolume = 0x9900;
constexpr int kDiskType = 1;
constexpr unsigned long kWakePauseUs = 10000000;
constexpr size_t kFstabLineMax = 255;

int fail(int code)
{
    KLIBErrSet(code);
    return -1;
}

// A key's value, or `fallback` when the file or key is missing.
std::string key_value(const char* file, const char* key, const std::string& fallback, bool* found = nullptr)
{
    char buf[256];
    int r = KLIBFileGetKeyValue(file, key, buf, sizeof buf, 0);
    if (found)
        *found = r > 0;
    return r > 0 ? std::string(buf) : fallback;
}

int info_int(const char* key)
{
    std::string v = key_value(kInfoFile, key, "0");
    return static_cast<int>(std::strtol(v.c_str(), nullptr, 10));
}

// The kernel name of a disk is one component: letters, digits and '!'.
bool valid_disk_name(const std::string& name)
{
    if (name.empty() || name.size() > 31)
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '!')
            return false;
    return true;
}

// The eSATA disk's node: "/dev/" and esatadiskname, "hdc" without the key.
// Empty when the key names no disk.
std::string esata_disk()
{
    std::string name = key_value(kDefaultsFile, "esatadiskname", "hdc");
    if (!valid_disk_name(name) || name.size() > 3) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad esatadiskname [%s]", KEDO_SRC, __LINE__, name.c_str());
        return {};
    }
    return "/dev/" + name;
}

// The SCSI pass-through road is not used: no device counts as a SCSI disk.
bool is_scsi_disk(const char* dev)
{
    if (!dev)
        kedo::syslogf(LOG_ERR, "%s (%d) Bad parameter", KEDO_SRC, __LINE__);
    return false;
}

// Opens a disk node for one request: it must be a block device of an IDE
// or SCSI disk major.
int open_disk(const char* dev, kedo::Fd* fd)
{
    kedo::blockemu::install();
    is_scsi_disk(dev);
    fd->reset(kedo::sys_open(dev, O_RDONLY | O_NONBLOCK));
    if (fd->get() < 0)
        return fail(kErrDiskOpen);
    struct stat st;
    if (kedo::sys_stat(dev, &st) != 0)
        return fail(kErrDiskStat);
    if (!S_ISBLK(st.st_mode) || !kedo::disk::is_disk_major(static_cast<int>(major(st.st_rdev))))
        return fail(kErrNotDisk);
    return 0;
}

// Sends one ATA command {command, sector number, feature, sector count};
// `data` (512 bytes) receives the data of commands that return some.
int drive_cmd(const char* dev, unsigned char c0, unsigned char c1, unsigned char c2, unsigned char c3,
              unsigned char* data = nullptr)
{
    kedo::Fd fd;
    if (open_disk(dev, &fd) != 0)
        return -1;
    unsigned char args[4 + 512] = {c0, c1, c2, c3};
    if (kedo::sys_ioctl(fd.get(), HDIO_DRIVE_CMD, args) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) HDIO_DRIVE_CMD %02x on %s failed: %s", KEDO_SRC, __LINE__, c0, dev,
                      std::strerror(errno));
        return fail(kErrDevice);
    }
    if (data)
        std::memcpy(data, args + 4, 512);
    return 0;
}

int drive_request(const char* dev, unsigned long request, const char* name, void* arg)
{
    kedo::Fd fd;
    if (open_disk(dev, &fd) != 0)
        return -1;
    if (kedo::sys_ioctl(fd.get(), request, arg) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s on %s failed: %s", KEDO_SRC, __LINE__, name, dev, std::strerror(errno));
        return fail(kErrDevice);
    }
    return 0;
}

// The eSATA disk when it is present, else empty.
std::string present_esata()
{
    if (KEDOSATADiskPresent() != 1)
        return {};
    return esata_disk();
}

// Runs `command` on the internal disk and then, when that succeeded and the
// eSATA disk is present, on the eSATA disk: the last result.
template <class Command>
int both_disks(Command command)
{
    int r = command(kInternalDisk);
    if (r != 0)
        return r;
    std::string esata = present_esata();
    if (!esata.empty())
        r = command(esata.c_str());
    return r;
}

int sleep_disk(const char* dev)
{
    drive_cmd(dev, WIN_FLUSH_CACHE, 0, 0, 0);
    if (drive_cmd(dev, WIN_SLEEPNOW1, 0, 0, 0) == 0)
        return 0;
    return drive_cmd(dev, WIN_SLEEPNOW2, 0, 0, 0);
}

int wake_disk(const char* dev)
{
    int r = drive_request(dev, HDIO_DRIVE_RESET, "HDIO_DRIVE_RESET", nullptr);
    kedo::sleep_us(kWakePauseUs);
    r |= drive_request(dev, HDIO_SET_DMA, "HDIO_SET_DMA", reinterpret_cast<void*>(1UL));
    return r;
}

// Writes a /etc/kedoinfo.conf key under its lock.
int store_info(const char* key, const std::string& value)
{
    return KEDOINFOSetKeyValue(key, value.c_str());
}

// /proc/partitions, line by line; false with 0x900 when it cannot be read.
bool read_partitions(std::vector<kedo::disk::PartitionLine>* out)
{
    FILE* raw = kedo::sys_fopen(kPartitions, "r");
    if (!raw) {
        KLIBErrSet(kErrOpen);
        return false;
    }
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while ((n = getline(&line, &cap, raw)) >= 0) {
        kedo::disk::PartitionLine p;
        if (kedo::disk::parse_partition_line(std::string_view(line, static_cast<size_t>(n)), &p))
            out->push_back(std::move(p));
    }
    bool bad = std::ferror(raw) != 0;
    std::free(line);
    std::fclose(raw);
    if (bad) {
        KLIBErrSet(kedo::kErrRead);
        return false;
    }
    return true;
}

// A field of an fstab line: non-empty, no blank or control character.
bool fstab_field(const char* s)
{
    if (!s || !*s)
        return false;
    for (const char* p = s; *p; ++p)
        if (*p == ' ' || std::iscntrl(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// The first `count` blank- or tab-separated fields of a line.
std::vector<std::string> fields(std::string_view line, size_t count)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (out.size() < count) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        if (i >= line.size() || line[i] == '\n')
            break;
        size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\n')
            ++i;
        out.emplace_back(line.substr(start, i - start));
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------- whole disks

extern "C" int KEDODiskEnum(int type, int** ppIds)
{
    if (type != kDiskType || !ppIds)
        return fail(kErrParam);
    *ppIds = nullptr;
    std::vector<kedo::disk::PartitionLine> lines;
    if (!read_partitions(&lines))
        return -1;
    std::vector<int> ide, scsi;
    for (const auto& p : lines) {
        if (kedo::disk::is_ide_whole_disk(p.major, p.minor))
            ide.push_back(kedo::disk::device_number(p.major, p.minor));
        else if (kedo::disk::is_scsi_whole_disk(p.major, p.minor))
            scsi.push_back(kedo::disk::device_number(p.major, p.minor));
    }
    ide.insert(ide.end(), scsi.begin(), scsi.end());
    if (ide.empty())
        return 0;
    int* ids = static_cast<int*>(std::malloc(ide.size() * sizeof(int)));
    if (!ids)
        return fail(kErrNoMemory);
    std::memcpy(ids, ide.data(), ide.size() * sizeof(int));
    *ppIds = ids;
    return static_cast<int>(ide.size());
}

extern "C" int KEDODiskInfoByNum(int type, int id, PKEDODISKINFO1* ppInfo)
{
    if (type != kDiskType || !ppInfo)
        return fail(kErrParam);
    *ppInfo = nullptr;
    std::vector<kedo::disk::PartitionLine> lines;
    if (!read_partitions(&lines))
        return -1;
    const kedo::disk::PartitionLine* found = nullptr;
    for (const auto& p : lines) {
        bool whole = kedo::disk::is_ide_whole_disk(p.major, p.minor) || kedo::disk::is_scsi_whole_disk(p.major, p.minor);
        if (whole && p.fields >= 4 && kedo::disk::device_number(p.major, p.minor) == id && valid_disk_name(p.name)) {
            found = &p;
            break;
        }
    }
    if (!found)
        return fail(kErrNoDisk);
    std::string dev = "/dev/" + found->name;
    kedo::blockemu::install();
    kedo::Fd fd(kedo::sys_open(dev.c_str(), O_RDONLY | O_NONBLOCK));
    unsigned long sectors = 0;
    if (fd.get() < 0 || kedo::sys_ioctl(fd.get(), BLKGETSIZE, &sectors) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to get the size of %s", KEDO_SRC, __LINE__, dev.c_str());
        return fail(kErrDiskSize);
    }
    auto* info = static_cast<PKEDODISKINFO1>(std::calloc(1, sizeof(KEDODISKINFO1)));
    if (!info)
        return fail(kErrAlloc);
    info->id = id;
    std::snprintf(info->szName, sizeof info->szName, "%s", found->name.c_str());
    info->state = DISK_STATE_HEALTHY;
    info->size = static_cast<int64_t>(sectors >> 11);
    info->nFree = 0;
    *ppInfo = info;
    return 0;
}

// ---------------------------------------------------------------- summary

extern "C" int KEDOLnxDiskInfoGet(PKEDOLNXDISKINFO pInfo)
{
    if (!pInfo || !pInfo->szDevice[0] || !std::memchr(pInfo->szDevice, '\0', sizeof pInfo->szDevice)) {
        kedo::syslogf(LOG_ERR, "%s (%d) Bad parameters.", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    char model[40];
    if (KEDORaidDiskModelGet(pInfo->szDevice, model, sizeof model) != 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to get disk model.", KEDO_SRC, __LINE__);
        return -1;
    }
    std::snprintf(pInfo->szModel, sizeof pInfo->szModel, "%s", model);
    std::vector<kedo::MountEntry> mounts;
    if (!kedo::read_mounts(&mounts)) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to setmntent().", KEDO_SRC, __LINE__);
        return fail(kErrOpen);
    }
    unsigned long long total = 0, avail = 0;
    bool any = false;
    for (const auto& m : mounts) {
        if (m.dir.compare(0, 7, "/volume") != 0 || m.dir.size() < 8 ||
            !std::isdigit(static_cast<unsigned char>(m.dir[7])))
            continue;
        struct statfs st;
        if (kedo::fs_statfs(m.dir.c_str(), &st) != 0)
            continue;
        total += static_cast<unsigned long long>(st.f_blocks) * static_cast<unsigned long long>(st.f_bsize);
        avail += static_cast<unsigned long long>(st.f_bavail) * static_cast<unsigned long long>(st.f_bsize);
        any = true;
    }
    int result = 0;
    if (!any) {
        int* ids = nullptr;
        int n = KEDODiskEnum(kDiskType, &ids);
        for (int i = 0; i < n; ++i) {
            PKEDODISKINFO1 disk = nullptr;
            if (KEDODiskInfoByNum(kDiskType, ids[i], &disk) == 0) {
                total += static_cast<unsigned long long>(disk->size) * 1048576ULL;
                std::free(disk);
            }
        }
        std::free(ids);
        avail = 0;
        result = -1;
    }
    constexpr double kGiB = 1073741824.0;
    pInfo->totalSize = static_cast<float>(static_cast<double>(total) / kGiB);
    pInfo->usedSize = static_cast<float>(static_cast<double>(total - avail) / kGiB);
    pInfo->temperature = KEDODiskTemperatureGet(pInfo->szDevice);
    if (result != 0)
        KLIBErrSet(kErrNoVolume);
    return result;
}

// ---------------------------------------------------------------- standby

extern "C" int KEDODiskStandbyTimeSet(int minutes)
{
    int value = 0;
    if (!kedo::disk::standby_value(minutes, &value)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad standby time %d", KEDO_SRC, __LINE__, minutes);
        return fail(kErrParam);
    }
    std::string line = "time=" + std::to_string(minutes) + "\n";
    kedo::Rewrite rw;
    if (rw.begin(kStandbyFile, static_cast<const struct stat*>(nullptr)) != 0 || (rw.write(line), rw.commit()) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d) write %s failed", KEDO_SRC, __LINE__, kStandbyFile);
    int r = both_disks([&](const char* dev) {
        return drive_cmd(dev, WIN_SETIDLE1, static_cast<unsigned char>(value), 0, 0);
    });
    if (r != 0)
        return r;
    bool found = false;
    std::string stored = key_value(kInfoFile, "standbytimer", "", &found);
    if (!found || stored != std::to_string(minutes))
        return KEDODiskStandbyConfSet(minutes);
    return 0;
}

extern "C" int KEDODiskStandbyTimeGet(int* pMinutes)
{
    int minutes = info_int("standbytimer");
    if (pMinutes)
        *pMinutes = minutes;
    if (minutes < 0)
        return fail(kErrParam);
    return 0;
}

extern "C" int KEDODiskStandbyConfGet(void) { return info_int("standbytimer"); }

extern "C" int KEDODiskStandbyConfSet(int minutes) { return store_info("standbytimer", std::to_string(minutes)); }

extern "C" int KEDODiskSleepSet(void* pSleep)
{
    if (pSleep)
        return both_disks(sleep_disk);
    return both_disks(wake_disk);
}

// ---------------------------------------------------------------- write cache

extern "C" int KEDODCacheEnableWrite(int on)
{
    unsigned char feature = on ? 0x02 : 0x82;
    int r = both_disks([&](const char* dev) { return drive_cmd(dev, WIN_SETFEATURES, 0, feature, 0); });
    if (r != 0)
        return r;
    if ((on ? 1 : 0) != KEDODCacheConfGet())
        return KEDODCacheConfSet(on);
    return 0;
}

extern "C" int KEDODCacheIsWriteEnabled(void)
{
    unsigned char block[kedo::disk::kIdentifyBlock];
    if (drive_cmd(kInternalDisk, WIN_IDENTIFY, 0, 0, 1, block) != 0 &&
        drive_cmd(kInternalDisk, WIN_PIDENTIFY, 0, 0, 1, block) != 0) {
        kedo::syslogf(LOG_ERR, "%s HDIO_DRIVE_CMD(identify) failed", KEDO_SRC);
        return 0;
    }
    return kedo::disk::identify_write_cache(block) ? 1 : 0;
}

extern "C" int KEDODCacheConfGet(void)
{
    bool found = false;
    std::string v = key_value(kInfoFile, "diskcache", "", &found);
    return found && v != "off" ? 1 : 0;
}

extern "C" int KEDODCacheConfSet(int on) { return store_info("diskcache", on ? "on" : "off"); }

// ---------------------------------------------------------------- health

namespace {

struct HealthKey {
    int bit;
    const char* key;
    const char* value;
};

constexpr HealthKey kHealth[] = {
    {HDHealth_VOL_RO_DATA, "hda3mount", "ro"},
    {HDHealth_VOL_FAIL_DATA, "hda3mount", "fail"},
    {HDHealth_VOL_FAIL_SYSTEM, "hda1mount", "fail"},
    {HDHealth_PARTITION_FAIL_DATA, "hda3partition", "fail"},
    {HDHealth_PARTITION_FAIL_SYSTEM, "hda1partition", "fail"},
    {HDHealth_DEV_FAIL_HDA, "hda", "fail"},
    {HDHealth_UI_SKIP, "skipui", "yes"},
};

}  // namespace

extern "C" int KEDOHDHealthGet(void)
{
    int bits = HDHealth_OK;
    for (const auto& h : kHealth)
        if (key_value(kHealthFile, h.key, "") == h.value)
            bits |= h.bit;
    return bits;
}

extern "C" int KEDOHDHealthSet(int bit, int set)
{
    for (const auto& h : kHealth) {
        if (h.bit != bit)
            continue;
        return KLIBFileSetKeyValue(kHealthFile, h.key, set ? h.value : "", "%s=\"%s\"\n") == 1 ? 0 : -1;
    }
    return fail(kErrParam);
}

// ---------------------------------------------------------------- remote control

extern "C" int KEDOSetRCPowerConfig(int on)
{
    if (on != 0 && on != 1) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDOSetRCPower error param.", KEDO_SRC, __LINE__);
        return fail(kErrParam);
    }
    return store_info("enableRCPower", on ? "yes" : "no");
}

// ---------------------------------------------------------------- fstab

extern "C" int KEDOFstabAdd(const char* szDevice, const char* szMountPoint, const char* szType)
{
    if (!fstab_field(szDevice) || !fstab_field(szMountPoint) || !fstab_field(szType))
        return fail(kErrParam);
    std::string line = std::string(szDevice) + " " + szMountPoint + " " + szType + " defaults 0 0\n";
    if (line.size() > kFstabLineMax)
        return fail(kErrParam);
    kedo::LockHold lock(KLIB_LOCK_FSTAB, kedo::kLockExclusive);
    if (!lock.held())
        return fail(kErrLock);
    FILE* in = nullptr;
    int opened = kedo::open_original(kFstab, &in);
    if (opened < 0)
        return -1;
    kedo::Rewrite rw;
    if (rw.begin(kFstab, in) != 0) {
        if (in)
            std::fclose(in);
        return fail(kErrWrite);
    }
    bool present = false, newline = true;
    char* text = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (in && (n = getline(&text, &cap, in)) > 0) {
        std::string_view l(text, static_cast<size_t>(n));
        rw.write(l);
        newline = l.back() == '\n';
        auto f = fields(l, 2);
        if (l[0] != '#' && f.size() == 2 && f[0] == szDevice && f[1] == szMountPoint)
            present = true;
    }
    std::free(text);
    int r = 0;
    if (present) {
        rw.abort();
        if (in && std::ferror(in))
            r = fail(kedo::kErrRead);
    } else {
        if (!newline)
            rw.write("\n");
        rw.write(line);
        r = rw.commit(in);
        if (r != 0 && KLIBErrGet() != kedo::kErrRead)
            KLIBErrSet(kErrWrite);
    }
    if (in)
        std::fclose(in);
    if (!lock.release())
        return fail(kErrUnlock);
    return r;
}

extern "C" int KEDOFstabRemove(const char* szMountPoint)
{
    // An empty mount point would match every line.
    if (!fstab_field(szMountPoint))
        return fail(kErrParam);
    PKLIBSZLIST list = PslKLIBSzListAlloc(0);
    if (!list)
        return fail(kErrAlloc);
    if (KLIBSzListPush(&list, "") < 0 || KLIBSzListPush(&list, szMountPoint) < 0) {
        KLIBSzListFree(list);
        return fail(kErrNoMemory);
    }
    int r;
    {
        kedo::LockHold lock(KLIB_LOCK_FSTAB, kedo::kLockExclusive);
        if (!lock.held()) {
            KLIBSzListFree(list);
            return fail(kErrLock);
        }
        r = KLIBFileRemoveFieldLine(kFstab, list, nullptr, " \t");
        if (r < 0)
            KLIBErrSet(kErrWrite);
        if (!lock.release()) {
            KLIBSzListFree(list);
            return fail(kErrUnlock);
        }
    }
    KLIBSzListFree(list);
    return r < 0 ? -1 : 0;
}
