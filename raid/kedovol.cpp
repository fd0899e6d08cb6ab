// RAID-backed volumes: making and mounting a volume's file system, its
// progress, mount records and statfs, the mounted mask, the array's kind,
// and the reaction to arrays that lost their disks.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedomiscseam.h"
#include "kedomounts.h"
#include "kedoproc.h"
#include "kedoraid.h"
#include "kedoshare.h"
#include "kedoraidint.h"
#include "kedoraidparse.h"
#include "kedoseam.h"
#include "kedoservice.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

VOLERR g_volerr = VOLERR_NOERR;

constexpr unsigned long kSecond = 1000000;
constexpr int kOpenTries = 6;
constexpr int kServicesStop = 1;
constexpr int kServicesStart = 2;
constexpr int kShareKeepData = 1;

int fail(VOLERR err)
{
    g_volerr = err;
    return 1;
}

std::string mount_point(int index) { return "/volume" + std::to_string(index + 1); }
std::string md_device(int index) { return "/dev/md" + std::to_string(index + 2); }

// The first mount entry at a volume's mount point (or below it).
bool volume_entry(int vol, kedo::MountEntry* found, bool* read_ok)
{
    bool hit = false;
    *read_ok = kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
        if (kedo::volume_of_mount_point(m.dir) != vol)
            return true;
        *found = {kedo::decode_mount_field(m.device), kedo::decode_mount_field(m.dir), "",
                  kedo::decode_mount_field(m.options)};
        hit = true;
        return false;
    });
    return hit;
}

// True when the device is mounted anywhere or something is mounted at or
// below the volume's mount point; false also when the table cannot be read
// (with *known false).
bool volume_in_use(int index, bool* known)
{
    bool busy = false;
    std::string dev = md_device(index);
    *known = kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
        if (kedo::decode_mount_field(m.device) == dev || kedo::volume_of_mount_point(m.dir) == index + 1) {
            busy = true;
            return false;
        }
        return true;
    });
    return busy;
}

std::string read_first_line(const std::string& path, bool* ok)
{
    FILE* f = kedo::sys_fopen(path.c_str(), "r");
    *ok = false;
    if (!f)
        return {};
    char line[256];
    if (std::fgets(line, sizeof line, f))
        *ok = true;
    std::fclose(f);
    return *ok ? std::string(line) : std::string();
}

std::vector<std::string> list_dir(const std::string& path, bool (*keep)(const char*))
{
    std::vector<std::string> names;
    DIR* dir = kedo::sys_opendir(path.c_str());
    if (!dir)
        return names;
    while (struct dirent* e = ::readdir(dir))
        if (keep(e->d_name))
            names.push_back(e->d_name);
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool is_md_name(const char* name) { return std::strncmp(name, "md", 2) == 0 && name[2] && !name[3]; }
bool is_member_name(const char* name)
{
    return std::strncmp(name, "dev-sd", 6) == 0 && name[6] && name[7] && !name[8];
}

bool tool_alive() { return BlKLIBProcFindInPs("mke2fs") || BlKLIBProcFindInPs("mkfs.ext3"); }

// Removes the services and shares of a volume whose array vanished.
void remove_volume_data(int vol)
{
    if (KEDOServiceDisableOnVolume(vol) != 0)
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to disable services on volume%d (%x)", KEDO_SRC, __LINE__, vol,
                      KLIBErrGet());
    int needed = 0;
    int n = KEDOShareEnumByVol(vol, nullptr, 0, &needed);
    if (n < 0 || needed <= 0) {
        if (n < 0)
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to enum shares on volume%d.", KEDO_SRC, __LINE__, vol);
        return;
    }
    std::vector<char*> buf;
    try {
        buf.resize(static_cast<size_t>(needed) / sizeof(char*) + 1);
    } catch (const std::bad_alloc&) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to malloc(%d)", KEDO_SRC, __LINE__, needed);
        return;
    }
    n = KEDOShareEnumByVol(vol, buf.data(), needed, &needed);
    if (n < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to enum shares on volume%d.", KEDO_SRC, __LINE__, vol);
        return;
    }
    // The shares' sections go; the data in their directories stays.
    if (n > 0 && KEDOIShareDelete(buf.data(), n, kShareKeepData) < 0)
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to delete %d shares in volume %d (%x)", KEDO_SRC, __LINE__, n, vol,
                      KLIBErrGet());
}

}  // namespace

extern "C" {

VOLERR KEDOVolErrGet(void) { return g_volerr; }
void KEDOVolErrSet(VOLERR err) { g_volerr = err; }

int KEDOVolIndexIsValid(int iIndex) { return iIndex >= 0 && iIndex <= 3 ? 1 : 0; }

int KEDOVolIsRaidSupported(void)
{
    char value[16] = "";
    if (KLIBFileGetKeyValue("/etc.defaults/kedoinfo.conf", "supportraid", value, sizeof value, 0) <= 0)
        return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int KEDOVolRaidInfoGet(int iIndex, PKEDOVOLInfo pInfo)
{
    if (!KEDOVolIndexIsValid(iIndex) || !pInfo)
        return fail(VOLERR_INVALID_PARAMETER);
    pInfo->svi_id = iIndex;
    std::snprintf(pInfo->svi_mountpoint, sizeof pInfo->svi_mountpoint, "%s", mount_point(iIndex).c_str());
    std::snprintf(pInfo->svi_devpath, sizeof pInfo->svi_devpath, "%s", md_device(iIndex).c_str());
    kedo::MountEntry entry;
    bool read_ok;
    bool mounted = volume_entry(iIndex + 1, &entry, &read_ok);
    if (!read_ok)
        return fail(VOLERR_PROGRAM_FAILED);
    pInfo->svi_mounted = mounted ? 1 : 0;
    if (!mounted)
        return 0;
    struct statfs st;
    if (kedo::fs_statfs(pInfo->svi_mountpoint, &st) != 0) {
        pInfo->svi_freesize = pInfo->svi_totalsize = 0;
        return fail(VOLERR_LIBC_ERROR);
    }
    pInfo->svi_freesize = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    pInfo->svi_totalsize = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    return 0;
}

int KEDOVolRaidStatfs(int iIndex, struct statfs* pStat)
{
    if (!KEDOVolIndexIsValid(iIndex) || !pStat)
        return fail(VOLERR_INVALID_PARAMETER);
    KEDOVOLInfo info{};
    if (KEDOVolRaidInfoGet(iIndex, &info) != 0)
        return 1;
    if (!info.svi_mounted)
        return fail(VOLERR_NOTMOUNTED);
    if (kedo::fs_statfs(info.svi_mountpoint, pStat) != 0)
        return fail(VOLERR_LIBC_ERROR);
    return 0;
}

int KEDOVolRaidMkfs(int iIndex, FS_TYPE type, const char* szProgressFile)
{
    if (!KEDOVolIndexIsValid(iIndex))
        return fail(VOLERR_INVALID_PARAMETER);
    bool known;
    bool busy = volume_in_use(iIndex, &known);
    if (!known)
        return fail(VOLERR_PROGRAM_FAILED);
    if (busy) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s or %s is mounted", KEDO_SRC, __LINE__, md_device(iIndex).c_str(),
                      mount_point(iIndex).c_str());
        return fail(VOLERR_MOUNTED);
    }
    if ((type != FS_EXT2 && type != FS_EXT3) || !szProgressFile || !*szProgressFile)
        return fail(VOLERR_INVALID_PARAMETER);
    std::vector<std::string> mkfs = {type == FS_EXT2 ? "mke2fs" : "mkfs.ext3", "-P", szProgressFile,
                                     md_device(iIndex)};
    int rc = kedo::raid::run_command(mkfs);
    if (rc == kedo::kRunNoStart)
        return fail(VOLERR_PROGRAM_FAILED);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, mkfs, rc);
        return fail(VOLERR_MKFS);
    }
    std::string dir = mount_point(iIndex);
    struct stat st;
    if (kedo::sys_stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT)
            return fail(VOLERR_FSSTAT);
        if (kedo::sys_mkdir(dir.c_str(), 0777) != 0)
            return fail(errno == ENOSPC ? VOLERR_NOTSPACE : VOLERR_MKDIR);
    }
    std::vector<std::string> mount = {"mount", md_device(iIndex), dir};
    rc = kedo::raid::run_command(mount);
    std::string text = kedo::command_text(mount);
    if (rc == kedo::kRunNoStart) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to do the cmd %s, fork error", KEDO_SRC, __LINE__, text.c_str());
        return fail(VOLERR_PROGRAM_FAILED);
    }
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to do the cmd %s, fork error, WEXITSTATUS(r)=%d", KEDO_SRC, __LINE__,
                      text.c_str(), rc);
        return fail(VOLERR_MOUNTING);
    }
    return 0;
}

int KEDOVolMkfsProgressGet(int iIndex)
{
    if (!KEDOVolIndexIsValid(iIndex)) {
        g_volerr = VOLERR_INVALID_PARAMETER;
        return -1;
    }
    std::string path = "/tmp/mkfs.progress.md" + std::to_string(iIndex + 2);
    int failures = 0;
    for (;;) {
        FILE* f = kedo::sys_fopen(path.c_str(), "r");
        std::string text;
        if (f) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                text.append(buf, n);
            std::fclose(f);
            long done, total;
            if (kedo::raid::last_done_total(text, &done, &total))
                return kedo::raid::done_total_percent(done, total);
        }
        int err = errno;
        if (++failures >= kOpenTries) {
            if (!f)
                kedo::syslogf(LOG_ERR, "%s(%d)  file path = %s , errno : %d, strerrno : %s", KEDO_SRC, __LINE__,
                              path.c_str(), err, std::strerror(err));
            if (tool_alive()) {
                kedo::syslogf(LOG_ERR, "%s(%d)  cmd %s is alive, continue", KEDO_SRC, __LINE__, "mkfs");
                failures = 0;
            } else if (!f) {
                kedo::syslogf(LOG_ERR, "%s(%d)  %s is not alive , return error", KEDO_SRC, __LINE__, "mkfs");
                g_volerr = VOLERR_NOTFOUND;
                return -1;
            } else {
                kedo::syslogf(LOG_ERR, "%s(%d)  %s is not alive , but can't get progress, return error", KEDO_SRC,
                              __LINE__, "mkfs");
                g_volerr = VOLERR_NOTFOUND;
                return -1;
            }
        }
        kedo::sleep_us(kSecond);
    }
}

int KEDOVolRaidUmount(int iIndex)
{
    if (!KEDOVolIndexIsValid(iIndex))
        return fail(VOLERR_INVALID_PARAMETER);
    std::vector<std::string> argv = {"umount", mount_point(iIndex)};
    int rc = kedo::raid::run_command(argv);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
        return fail(VOLERR_PROGRAM_FAILED);
    }
    return 0;
}

int KEDOVolRaidEnum(int* piMask, int* piFirst, int* piCount)
{
    if (!piMask && !piFirst && !piCount)
        return fail(VOLERR_INVALID_PARAMETER);
    int max = KEDORaidMaxVolNumGet();
    if (max <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get max volume number, give default value %d", KEDO_SRC, __LINE__, 1);
        max = 1;
    }
    int mask = 0, first = -1, count = 0;
    for (int i = 0; i < max && i < 4; ++i) {
        KEDOVOLInfo info{};
        if (KEDOVolRaidInfoGet(i, &info) != 0)
            return fail(VOLERR_PROGRAM_FAILED);
        if (!info.svi_mounted)
            continue;
        mask |= 1 << i;
        ++count;
        if (first < 0)
            first = i;
    }
    if (piMask)
        *piMask = mask;
    if (piFirst)
        *piFirst = first;
    if (piCount)
        *piCount = count;
    return 0;
}

int KEDOVolRaidKindGet(PKEDORaidVolumeStatus pStatus)
{
    if (!pStatus) {
        g_volerr = VOLERR_INVALID_PARAMETER;
        return 0;
    }
    if (pStatus->vs_level == 5)
        return 0;
    if (pStatus->vs_level == 0)
        return pStatus->vs_designeddisks <= 1 ? 1 : 0;
    if (pStatus->vs_level == 1 && pStatus->vs_designeddisks == 1)
        return 2;
    if (pStatus->vs_status == VS_STATUS_NORMAL)
        return 0;
    std::string key = "md" + std::to_string(pStatus->vs_id) + "_level";
    char value[4] = "";
    int r = KLIBFileGetKeyValue("/etc/kedoinfo.conf", key.c_str(), value, sizeof value, 0);
    if (r < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)  Failed to get %s from %s", KEDO_SRC, __LINE__, key.c_str(),
                      "/etc/kedoinfo.conf");
        return 0;
    }
    return r > 0 && std::strcmp(value, "99") == 0 ? 3 : 0;
}

int KEDORemountCrashRaidRo(const char* szDev)
{
    if (!szDev)
        return -1;
    kedo::MountEntry found;
    bool hit = false;
    bool read_ok = kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
        if (kedo::decode_mount_field(m.device) != szDev)
            return true;
        found = {kedo::decode_mount_field(m.device), kedo::decode_mount_field(m.dir), "",
                 kedo::decode_mount_field(m.options)};
        hit = true;
        return false;
    });
    if (!read_ok) {
        kedo::syslogf(LOG_ERR, "%s(%d) open %s error", __func__, __LINE__, "/proc/mounts");
        return -1;
    }
    if (!hit || kedo::has_option(found.options, "ro"))
        return -1;
    KEDONetServiceAllControl(kServicesStop);
    std::vector<std::string> argv = {"mount", "-o", "remount,ro", found.device, found.dir};
    int rc = kedo::raid::run_command(argv);
    KEDONetServiceAllControl(kServicesStart);
    if (rc != 0) {
        KEDORaidILogCmd(KEDO_SRC, __LINE__, argv, rc);
        return -1;
    }
    kedo::syslogf(LOG_ERR, "%s(%d) mount -o remount,ro %s %s", __func__, __LINE__, found.device.c_str(),
                  found.dir.c_str());
    return 0;
}

int KEDOVolRaidCheckAll(void)
{
    int removed = 0;
    bool stopped = false;
    for (const std::string& name : list_dir("/sys/block", is_md_name)) {
        std::string dir = "/sys/block/" + name;
        std::vector<std::string> members = list_dir(dir + "/md", is_member_name);
        int md = name[2] - '0';
        if (members.empty()) {
            if (md < 0 || md > 9)
                continue;
            if (md <= 1) {
                kedo::syslogf(LOG_ERR, "%s (%d) System partition(%d) removed? Do nothing.", KEDO_SRC, __LINE__, md);
                continue;
            }
            std::string dev = "/dev/md" + std::to_string(md);
            if (kedo::raid::run_command({"/usr/kedo/bin/mdadm", "-D", dev}) != 0)
                continue;
            if (!stopped) {
                kedo::syslogf(LOG_ERR, "%s (%d) Stopping services.", KEDO_SRC, __LINE__);
                KEDONetServiceAllControl(kServicesStop);
                stopped = true;
                kedo::sleep_us(kSecond);
            }
            kedo::syslogf(LOG_ERR, "%s (%d) Unmounting %s", KEDO_SRC, __LINE__, dev.c_str());
            std::vector<std::string> umount = {"/bin/umount", "-f", dev};
            std::vector<std::string> devices;
            bool still = false;
            if (kedo::raid::run_command(umount) != 0) {
                kedo::syslogf(LOG_ERR, "%s (%d) Failed to run [%s]", KEDO_SRC, __LINE__,
                              kedo::command_text(umount).c_str());
                still = true;
            } else if (!kedo::raid::mounted_devices(&devices, nullptr) ||
                       std::find(devices.begin(), devices.end(), dev) != devices.end()) {
                still = true;
            }
            if (still) {
                // Its shares and services stay while its data may still be in use.
                kedo::syslogf(LOG_ERR, "%s (%d) %s is still mounted: its services and shares are kept", KEDO_SRC,
                              __LINE__, dev.c_str());
                continue;
            }
            ++removed;
            remove_volume_data(md - 1);
            continue;
        }
        bool ok_level, ok_disks;
        int level = kedo::raid::sysfs_level(read_first_line(dir + "/md/level", &ok_level));
        int designed = kedo::raid::sysfs_count(read_first_line(dir + "/md/raid_disks", &ok_disks));
        if (!ok_level || !ok_disks || level < 0 || designed < 0)
            continue;
        int missing = designed - static_cast<int>(members.size());
        if ((level == 5 && missing > 1) || (level == 0 && missing > 0))
            KEDORemountCrashRaidRo(("/dev/" + name).c_str());
    }
    if (stopped) {
        kedo::syslogf(LOG_ERR, "%s (%d) Starting services.", KEDO_SRC, __LINE__);
        KEDONetServiceAllControl(kServicesStart);
    }
    return removed;
}

}  // extern "C"
