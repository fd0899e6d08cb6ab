// Removable disks as block devices: sector access, size, the partition
// query through sfdisk, the internal-disk layout, the whole-disk FAT and
// super-block tests, mount points, the volume information, and the guard
// that every destructive step passes first.
#include "kedosata.h"
#include "kedousb.h"

#include "kedofilehelp.h"
#include "kedomounts.h"
#include "kedoshare.h"
#include "kedousbint.h"
#include "kedousbparse.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kedo::usb {

namespace {

constexpr int kErrDevice = 0x6c00;

// "/dev/<name>" of "sdb" or "/dev/sdb", or empty for a bad name.
std::string node_of(const char* dev)
{
    if (!dev)
        return {};
    std::string_view d(dev);
    if (d.substr(0, 5) == "/dev/")
        d.remove_prefix(5);
    std::string name(d);
    if (!valid_disk_name(name.c_str(), true))
        return {};
    return "/dev/" + name;
}

int sector_io(const char* dev, int64_t sector, unsigned char* buf, bool write)
{
    std::string node = node_of(dev);
    if (node.empty() || !buf || sector < 0)
        return fail(kErrParam);
    Fd fd(sys_open(node.c_str(), write ? O_WRONLY : O_RDONLY));
    if (fd.get() < 0) {
        syslogf(LOG_ERR, "%s(%d): failed to open device [%s] (errno = %d)", KEDO_SRC, __LINE__, node.c_str(), errno);
        return fail(kErrOpen);
    }
    if (sector != 0 && sys_lseek(fd.get(), static_cast<off_t>(sector) * 512, SEEK_SET) < 0) {
        syslogf(LOG_ERR, "%s(%d): failed to seek device [%s] (errno = %d)", KEDO_SRC, __LINE__, node.c_str(), errno);
        return -1;
    }
    bool ok = write ? write_full(fd.get(), buf, 512) : read_full(fd.get(), buf, 512) == 512;
    if (!ok) {
        syslogf(LOG_ERR, write ? "%s(%d): failed to write device [%s] (errno = %d)"
                               : "%s(%d): failed to read device [%s] (errno = %d)",
                KEDO_SRC, __LINE__, node.c_str(), errno);
        return fail(kErrDevice);
    }
    return 0;
}

std::vector<std::string> split_fields(std::string_view line)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\n')
            ++j;
        if (j > i)
            out.emplace_back(line.substr(i, j - i));
        i = j;
        if (i < line.size() && line[i] == '\n')
            break;
    }
    return out;
}

}  // namespace

bool read_text(const char* path, std::string* text)
{
    Fd fd(sys_open(path, O_RDONLY));
    if (fd.get() < 0)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n > 0)
            text->append(buf, static_cast<size_t>(n));
        else if (n == 0)
            return true;
        else if (errno != EINTR)
            return false;
    }
}

bool read_mount_lines(std::vector<MountLine>* out)
{
    std::string text;
    if (!read_text("/proc/mounts", &text))
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        auto f = split_fields(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (f.size() < 4)
            continue;
        out->push_back({f[0], decode_mount_field(f[1]), f[2], f[3], f.size()});
    }
    return true;
}

bool under(const std::string& path, const std::string& top)
{
    return path == top || (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

bool anything_mounted_under(const std::string& top)
{
    std::vector<MountLine> mounts;
    if (!read_mount_lines(&mounts))
        return true;
    for (const auto& m : mounts)
        if (under(m.dir, top))
            return true;
    return false;
}

bool removable_mount_point(const std::string& dir)
{
    if (under(dir, "/volumeSATA"))
        return true;
    if (dir.compare(0, 10, kVolumePrefix) != 0)
        return false;
    size_t i = 10, digits = 0;
    int n = 0;
    while (i < dir.size() && dir[i] >= '0' && dir[i] <= '9' && digits < 3) {
        n = n * 10 + (dir[i] - '0');
        ++i;
        ++digits;
    }
    return digits > 0 && dir[10] != '0' && n >= 1 && n <= KEDOUSB_MAX_NUM && (i == dir.size() || dir[i] == '/');
}

std::string esata_name(bool fallback)
{
    std::string name = key_value("/etc.defaults/kedoinfo.conf", "esatadiskname", 16);
    if (name.size() > 3)
        return {};
    if (name.empty() && fallback)
        return "hdc";
    return name;
}

bool disk_mounted(const std::string& disk, std::vector<std::string>* dirs)
{
    std::vector<MountLine> mounts;
    if (!read_mount_lines(&mounts))
        return true;
    bool any = false;
    for (const auto& m : mounts) {
        std::string_view d = m.device;
        if (d.substr(0, 5) != "/dev/")
            continue;
        d.remove_prefix(5);
        if (d.substr(0, disk.size()) != disk)
            continue;
        std::string_view rest = d.substr(disk.size());
        if (!std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        any = true;
        if (dirs)
            dirs->push_back(m.dir);
    }
    return any;
}

bool guard_target(const char* dev, const char* esata_given)
{
    std::string node = node_of(dev);
    if (node.empty()) {
        syslogf(LOG_ERR, "%s(%d): refused: bad device name", KEDO_SRC, __LINE__);
        return false;
    }
    std::string disk = disk_of(node.substr(5));
    std::string tab = key_value(kUsbTab, disk.c_str());
    std::string esata = esata_given ? esata_given : esata_name();
    if (tab.empty() && (esata.empty() || esata != disk)) {
        syslogf(LOG_ERR, "%s(%d): refused: %s is no removable disk", KEDO_SRC, __LINE__, disk.c_str());
        return false;
    }
    // Without the md table no disk can be shown not to be an md member.
    std::string mdstat;
    if (!read_text("/proc/mdstat", &mdstat)) {
        syslogf(LOG_ERR, "%s(%d): refused: /proc/mdstat cannot be read", KEDO_SRC, __LINE__);
        return false;
    }
    for (const auto& m : mdstat_member_disks(mdstat))
        if (m == disk) {
            syslogf(LOG_ERR, "%s(%d): refused: %s holds an md member", KEDO_SRC, __LINE__, disk.c_str());
            return false;
        }
    std::vector<std::string> dirs;
    std::vector<MountLine> probe;
    if (!read_mount_lines(&probe)) {
        syslogf(LOG_ERR, "%s(%d): refused: the mount table cannot be read", KEDO_SRC, __LINE__);
        return false;
    }
    disk_mounted(disk, &dirs);
    for (const auto& d : dirs)
        if (!removable_mount_point(d)) {
            syslogf(LOG_ERR, "%s(%d): refused: %s is mounted at %s", KEDO_SRC, __LINE__, disk.c_str(), d.c_str());
            return false;
        }
    return true;
}

int volume_info(const char* dev, PKEDOUSBVOLINFO info, bool esata)
{
    std::memset(info, 0, sizeof *info);
    int part = KEDODiskIsSystemLayout(dev) == 1 ? 3 : 1;
    KEDOUSBDISKINFO size;
    unsigned char sector[512];
    if (KEDOUSBDiskSizeGet(dev, &size) != 0 || KEDOReadOneSectorFromDev(dev, 0, sector) != 0)
        info->status = STATE_HDDFAIL;
    std::vector<MountLine> mounts;
    if (!read_mount_lines(&mounts)) {
        syslogf(LOG_ERR, "%s(%d): Failed to open %s. (errno = %d)\n", KEDO_SRC, __LINE__, "/proc/mounts", errno);
        return fail(kErrOpen);
    }
    std::string whole = std::string("/dev/") + dev;
    std::string data = whole + std::to_string(part);
    const MountLine* mount = nullptr;
    for (const auto& m : mounts)
        if (m.fields >= 6 && (m.device == data || m.device == whole)) {
            mount = &m;
            break;
        }
    if (!mount) {
        if (esata) {
            std::snprintf(info->szName, sizeof info->szName, "%s", kSataName);
            return 0;
        }
        int num = 0;
        if (KEDOUSBDevNumGet(dev, &num) != 0) {
            syslogf(LOG_ERR, "%s(%d) Dev:%s cannot find PostfixNumber.\n", KEDO_SRC, __LINE__, dev);
            std::snprintf(info->szName, sizeof info->szName, "USB Crashed disk");
            info->status = STATE_HDDFAIL;
        } else {
            std::snprintf(info->szName, sizeof info->szName, "%s%d", "USB Disk ", num);
        }
        return 0;
    }
    std::snprintf(info->szPath, sizeof info->szPath, "%s", mount->dir.c_str());
    std::snprintf(info->szFSName, sizeof info->szFSName, "%s", mount->type.c_str());
    if (esata)
        std::snprintf(info->szName, sizeof info->szName, "%s", kSataName);
    else
        std::snprintf(info->szName, sizeof info->szName, "%s%d", "USB Disk ",
                      std::atoi(mount->dir.c_str() + std::min<size_t>(mount->dir.size(), 10)));
    // The share on this mount point.
    int needed = 0;
    int kinds = esata ? SHARE_KIND_SATA : (SHARE_KIND_NORMAL | SHARE_KIND_USB | SHARE_KIND_SATA);
    if (KEDOShareEnum1(nullptr, 0, &needed, kinds) >= 0 && needed > 0) {
        std::vector<char> block(static_cast<size_t>(needed));
        char** names = reinterpret_cast<char**>(block.data());
        int n = KEDOShareEnum1(names, needed, &needed, kinds);
        for (int i = 0; i < n && names[i]; ++i) {
            int need = 0;
            KEDOShareGet(1, names[i], nullptr, 0, &need);
            if (need <= 0) {
                syslogf(LOG_ERR, "%d:KEDOShareGet(%s) failed.(%X)", __LINE__, names[i], KLIBErrGet());
                continue;
            }
            std::vector<char> rec(static_cast<size_t>(need));
            auto* share = reinterpret_cast<PKEDOSHARE1>(rec.data());
            if (KEDOShareGet(1, names[i], share, need, &need) != 1) {
                syslogf(LOG_ERR, "%d:KEDOShareGet(%s) failed.(%X)", __LINE__, names[i], KLIBErrGet());
                continue;
            }
            if (share->szPath && under(share->szPath, mount->dir)) {
                std::snprintf(info->szShareName, sizeof info->szShareName, "%s", share->szName);
                std::snprintf(info->szSharePath, sizeof info->szSharePath, "%s", share->szPath);
                break;
            }
        }
    }
    if (mount->options.find("corrupt") != std::string::npos)
        info->status = STATE_FATCORRUPT;
    struct statfs st;
    if (sys_statfs(info->szPath, &st) != 0) {
        info->status = STATE_HDDFAIL;
        return 0;
    }
    auto mb = [](int64_t bytes) { return (bytes + 0xFFFFF) >> 20; };
    info->cmbtotal = mb(static_cast<int64_t>(st.f_blocks) * st.f_bsize);
    info->cmbused = info->cmbtotal - mb(static_cast<int64_t>(st.f_bavail) * st.f_bsize);
    return 0;
}

}  // namespace kedo::usb

using namespace kedo;
using namespace kedo::usb;

extern "C" {

int KEDOReadOneSectorFromDev(const char* szDev, int64_t sector, unsigned char* pBuf)
{
    return sector_io(szDev, sector, pBuf, false);
}

int KEDOWriteOneSectorToDev(const char* szDev, int64_t sector, const unsigned char* pBuf)
{
    if (!guard_target(szDev))
        return fail(kErrParam);
    IdMapLock lock;
    if (!lock.held())
        return -1;
    if (!guard_target(szDev))
        return fail(kErrParam);
    return sector_io(szDev, sector, const_cast<unsigned char*>(pBuf), true);
}

int KEDOUSBDiskSizeGet(const char* szDev, PKEDOUSBDISKINFO pInfo)
{
    std::string node = node_of(szDev);
    if (node.empty() || !pInfo)
        return fail(kErrParam);
    Fd fd(sys_open(node.c_str(), O_RDONLY));
    unsigned long sectors = 0;
    if (fd.get() < 0 || sys_ioctl(fd.get(), 0x1260 /* BLKGETSIZE */, &sectors) < 0)
        return fail(kErrDevice);
    pInfo->cmbDiskSize = static_cast<int64_t>(sectors >> 11);
    return 0;
}

int KEDODiskIsWholeFAT(const char* szDev)
{
    unsigned char sector[512];
    if (KEDOReadOneSectorFromDev(szDev, 0, sector) != 0)
        return 0;
    return sector_whole_fat(sector) ? 1 : 0;
}

int KEDODiskIsMountPoint(const char* szPath)
{
    if (!szPath)
        return fail(kErrParam);
    return guarded([&] {
        std::vector<MountLine> mounts;
        if (!read_mount_lines(&mounts))
            return fail(kErrOpen);
        for (const auto& m : mounts)
            if (m.fields >= 6 && m.dir == szPath)
                return 1;
        return 0;
    });
}

int KEDODiskUSBDevGetVolInfo(const char* szDev, PKEDOUSBVOLINFO pInfo)
{
    if (!pInfo || node_of(szDev).empty())
        return fail(kErrParam);
    return guarded([&] { return volume_info(node_of(szDev).c_str() + 5, pInfo, false); });
}

int64_t KEDODiskPartitionGet(int part, const char* szDev, int64_t* pStart, int* pType)
{
    std::string node = node_of(szDev);
    if (part <= 0 || part > 99 || node.empty())
        return fail(kErrParam);
    try {
        std::string out;
        RunOptions opt;
        opt.capture = &out;
        int rc = run({"/sbin/sfdisk", "-l", "-uS", "-N" + std::to_string(part), node}, opt);
        if (rc == kRunNoStart)
            return -1;
        PartitionEntry e;
        if (!sfdisk_entry(std::string_view(out).substr(0, out.find('\n')), &e))
            return -1;
        if (pStart)
            *pStart = e.start;
        if (pType)
            *pType = e.type;
        return e.size;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

int KEDODiskIsSystemLayout(const char* szDev)
{
    int64_t start = 0;
    int type = 0;
    if (KEDODiskPartitionGet(1, szDev, &start, &type) != 273042 || start != 63 || type != 0x83)
        return 0;
    if (KEDODiskPartitionGet(2, szDev, &start, &type) != 787185 || start != 273105 || type != 0x82)
        return 0;
    if (KEDODiskPartitionGet(3, szDev, &start, &type) < 0 || type != 0x83)
        return 0;
    return 1;
}

int KEDODiskIsReiserFS(const char* szDev)
{
    unsigned char sector[512];
    return KEDOReadOneSectorFromDev(szDev, 128, sector) == 0 && sector_reiserfs(sector) ? 1 : 0;
}

int KEDODiskIsExtFS(const char* szDev)
{
    unsigned char sector[512];
    return KEDOReadOneSectorFromDev(szDev, 2, sector) == 0 && sector_extfs(sector) ? 1 : 0;
}

}  // extern "C"
