// Data volumes: numbers, mount records, the mounted list, health, growing a
// file system and the progress files of the volume tools.
#include "kedovol.h"

#include "kedoblockemu.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedomiscseam.h"
#include "kedomounts.h"
#include "kedoproc.h"
#include "kedoraid.h"
#include "kedoshare.h"
#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kErrNotVolume = 0x9900;
constexpr size_t kMaxVolPath = 485;
constexpr int kProgressTries = 5;
constexpr unsigned long kSecond = 1000000;
constexpr const char* kInitFile = "/tmp/raid_add_init_volume.tmp";
constexpr const char* kRepairFile = "/tmp/raid_repair_init_volume.tmp";
constexpr const char* kExpandFile = "/tmp/raid_expand_volume.tmp";
constexpr const char* kResize = "/sbin/resize2fs";

// Sizes of a mounted volume from statfs.
bool fill_sizes(const std::string& mount_point, KEDOVOLInfo* info)
{
    struct statfs st;
    if (kedo::fs_statfs(mount_point.c_str(), &st) != 0) {
        info->svi_freesize = info->svi_totalsize = 0;
        return false;
    }
    info->svi_freesize = static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_bsize);
    info->svi_totalsize = static_cast<uint64_t>(st.f_blocks) * static_cast<uint64_t>(st.f_bsize);
    return true;
}

// A device argument for the resize tool: "/dev/" followed by letters and digits.
bool plain_device(const char* dev)
{
    if (std::strncmp(dev, "/dev/", 5) != 0 || !dev[5])
        return false;
    for (const char* p = dev + 5; *p; ++p)
        if (!std::isalnum(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Reads a key of a progress file into a string; false when missing.
bool progress_key(const char* file, const char* key, std::string* value, int width)
{
    std::vector<char> buf(static_cast<size_t>(width) + 1);
    int r = KLIBFileGetKeyValue(file, key, buf.data(), static_cast<int>(buf.size()), 0);
    if (r <= 0) {
        // A value longer than the width is read cut, as a fixed buffer would.
        int need = KLIBFileGetKeyValue(file, key, nullptr, 0, 0);
        if (need <= 0)
            return false;
        std::vector<char> all(static_cast<size_t>(need));
        if (KLIBFileGetKeyValue(file, key, all.data(), need, 0) <= 0)
            return false;
        *value = std::string(all.data()).substr(0, static_cast<size_t>(width));
        return true;
    }
    *value = buf.data();
    return true;
}

bool file_exists(const char* path)
{
    struct stat st;
    return kedo::sys_stat(path, &st) == 0;
}

// The applying test of the repair and expansion runs.
BOOL run_applying(const char* file, const char* proc)
{
    if (!file_exists(file))
        return FALSE;
    std::string step;
    if (!progress_key(file, "STEP", &step, 63))
        kedo::syslogf(LOG_ERR, "%s(%d):failed to get progress tmp file :%s", KEDO_SRC, __LINE__, file);
    else if (step == "FINISH" || step == "ERROR")
        return FALSE;
    return proc ? BlKLIBProcFindInPs(proc) : TRUE;
}

}  // namespace

extern "C" {

int KEDOVolIdIsValid(int iVolId) { return iVolId >= 1 && iVolId <= 4 ? 1 : 0; }

int KEDOVolIdGetByPath(const char* szPath)
{
    if (!szPath)
        return kedo::fail(kedo::kErrParam);
    size_t len = std::strlen(szPath);
    if (len <= 7 || std::strncmp(szPath, "/volume", 7) != 0 || len > kMaxVolPath)
        return kedo::fail(kedo::kErrParam);
    // "/volume%d/%s": a number, a slash, then something that is not blank.
    const char* p = szPath + 7;
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    if (!std::isdigit(static_cast<unsigned char>(*p)))
        return kedo::fail(kErrNotVolume);
    long long n = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        n = n * 10 + (*p++ - '0');
        if (n > INT_MAX)
            return kedo::fail(kErrNotVolume);
    }
    if (*p++ != '/')
        return kedo::fail(kErrNotVolume);
    while (std::isspace(static_cast<unsigned char>(*p)))
        ++p;
    if (!*p || negative)
        return kedo::fail(kErrNotVolume);
    return static_cast<int>(n);
}

int KEDOVolInfoGet(int iVolId, PKEDOVOLInfo pInfo)
{
    if (!KEDOVolIdIsValid(iVolId) || !pInfo)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        kedo::MountEntry found;
        const int mounted = kedo::find_volume_mount(iVolId, &found);
        if (mounted < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to open /proc/mounts", KEDO_SRC, __LINE__, 0x900);
            return kedo::fail(kedo::kErrOpen);
        }
        std::memset(pInfo, 0, sizeof *pInfo);
        pInfo->svi_id = iVolId;
        if (!mounted)
            return 0;
        pInfo->svi_mounted = 1;
        kedo::utf8_copy(pInfo->svi_devpath, sizeof pInfo->svi_devpath, found.device);
        kedo::utf8_copy(pInfo->svi_mountpoint, sizeof pInfo->svi_mountpoint, found.dir);
        pInfo->svi_writeable = kedo::mount_writeable(found.options);
        if (!fill_sizes(found.dir, pInfo)) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to statfs mount point : %s", KEDO_SRC, __LINE__, 0xa00,
                          found.dir.c_str());
            return kedo::fail(kedo::kErrRead);
        }
        return 0;
    });
}

int KEDOVolHealthCheck(int iVolId, VOLUME_HEALTH* pHealth)
{
    if (!KEDOVolIdIsValid(iVolId) || !pHealth)
        return kedo::fail(kedo::kErrParam);
    KEDOVOLInfo info{};
    if (KEDOVolInfoGet(iVolId, &info) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] : failed to get volume %d 's info", KEDO_SRC, __LINE__, KLIBErrGet(),
                      iVolId);
        return -1;
    }
    if (!info.svi_mounted)
        *pHealth = VOLUME_NOT_FOUND;
    else if (info.svi_writeable == 0)
        *pHealth = VOLUME_MOUNTED_RO;
    else if (info.svi_writeable == 1)
        *pHealth = VOLUME_MOUNTED_RW;
    else {
        kedo::syslogf(LOG_ERR, "%s(%d) : volume %d svi_writeable is out of range", KEDO_SRC, __LINE__, iVolId);
        return -1;
    }
    return 0;
}

PKEDOVOLINFOLIST KEDOMountVolInfoGet(int blFirstOnly)
{
    std::vector<PKEDOVOLINFOLIST> nodes;
    auto free_all = [&] {
        for (auto* n : nodes)
            std::free(n);
        nodes.clear();
    };
    bool failed = false;
    try {
        bool read = kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
            int id = kedo::volume_of_mount_point(m.dir);
            if (id < 0)
                return true;
            auto* node = static_cast<PKEDOVOLINFOLIST>(std::calloc(1, sizeof(KEDOVOLINFOLIST)));
            if (!node) {
                kedo::syslogf(LOG_ERR, "%s(%d) Failed to malloc KEDOVOLINFOLIST", KEDO_SRC, __LINE__);
                KLIBErrSet(kedo::kErrNoMemory);
                failed = true;
                return false;
            }
            nodes.push_back(node);
            KEDOVOLInfo& info = node->sInfo;
            info.svi_id = id;
            info.svi_mounted = 1;
            std::string device = kedo::decode_mount_field(m.device);
            std::string dir = kedo::decode_mount_field(m.dir);
            if (device.size() >= sizeof info.svi_devpath || dir.size() >= sizeof info.svi_mountpoint) {
                kedo::syslogf(LOG_ERR, "%s(%d) Buffer too small. ", KEDO_SRC, __LINE__);
                KLIBErrSet(kedo::kErrBufferSmall);
                failed = true;
                return false;
            }
            kedo::utf8_copy(info.svi_devpath, sizeof info.svi_devpath, device);
            kedo::utf8_copy(info.svi_mountpoint, sizeof info.svi_mountpoint, dir);
            info.svi_writeable = kedo::mount_writeable(m.options);
            if (!fill_sizes(dir, &info)) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to statfs mount point : %s", KEDO_SRC, __LINE__, 0xa00,
                              dir.c_str());
                KLIBErrSet(kedo::kErrRead);
                failed = true;
                return false;
            }
            return !blFirstOnly;
        });
        if (!read) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to open /proc/mounts", KEDO_SRC, __LINE__, 0x900);
            KLIBErrSet(kedo::kErrOpen);
            failed = true;
        }
        if (failed) {
            free_all();
            return nullptr;
        }
        // Ordered by volume number; entries of one volume keep the table's order.
        std::stable_sort(nodes.begin(), nodes.end(),
                         [](const auto* a, const auto* b) { return a->sInfo.svi_id < b->sInfo.svi_id; });
    } catch (const std::bad_alloc&) {
        free_all();
        KLIBErrSet(kedo::kErrNoMemory);
        return nullptr;
    }
    for (size_t i = 0; i + 1 < nodes.size(); ++i)
        nodes[i]->next = nodes[i + 1];
    return nodes.empty() ? nullptr : nodes.front();
}

void KEDOMountVolInfoFree(PKEDOVOLINFOLIST pList)
{
    while (pList) {
        PKEDOVOLINFOLIST next = pList->next;
        std::free(pList);
        pList = next;
    }
}

int KEDOVolFirstWritableGet(void)
{
    for (int vol = 1; vol <= 4; ++vol) {
        VOLUME_HEALTH health;
        if (KEDOVolHealthCheck(vol, &health) == 0 && health == VOLUME_MOUNTED_RW)
            return vol;
    }
    return 0;
}

BOOL BlKEDOVolNoneWritable(void)
{
    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    BOOL none = TRUE;
    for (PKEDOVOLINFOLIST p = list; p; p = p->next) {
        if (p->sInfo.svi_writeable) {
            none = FALSE;
            break;
        }
    }
    KEDOMountVolInfoFree(list);
    return none;
}

int KEDOVolAllVolumeScan(const char* szPath)
{
    if (!szPath || !*szPath || szPath[0] != '/')
        return kedo::fail(kedo::kErrParam);
    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    if (!list) {
        kedo::syslogf(LOG_ERR, "%s(%d) : no volume exist", KEDO_SRC, __LINE__);
        return 0;
    }
    int result = 0;
    for (PKEDOVOLINFOLIST p = list; p && !result; p = p->next) {
        if (!p->sInfo.svi_writeable)
            continue;
        std::string path = "/volume" + std::to_string(p->sInfo.svi_id) + szPath;
        if (path.size() > 4095)
            continue;
        if (KEDOPathIsDir(path.c_str()) == 1)
            result = p->sInfo.svi_id;
    }
    KEDOMountVolInfoFree(list);
    return result;
}

int KEDOVolDevSizeGet(const char* szDev, uint64_t* pSectors)
{
    if (!szDev || !pSectors)
        return kedo::fail(kedo::kErrParam);
    kedo::blockemu::install();
    kedo::Fd fd(kedo::sys_open(szDev, O_RDONLY));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to open device = %s , errno = %d , strerrno = %s", KEDO_SRC, __LINE__,
                      szDev, errno, std::strerror(errno));
        return -1;
    }
    uint64_t bytes = 0;
    if (kedo::sys_ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get size of device : %s , errno = %d , strerrno = %s", KEDO_SRC,
                      __LINE__, szDev, errno, std::strerror(errno));
        *pSectors = 0;
        return -1;
    }
    *pSectors = bytes / 512;
    return 0;
}

int KEDOVolExpand(const char* szDev)
{
    if (!szDev || !*szDev || !plain_device(szDev))
        return kedo::fail(kedo::kErrParam);
    std::vector<std::string> argv = {kResize, "-fpF", szDev};
    int rc = kedo::run(argv);
    if (rc != 0) {
        kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to '%s', WEXITSTATUS(r) = %d", __func__, KEDO_SRC, __LINE__,
                      kedo::command_text(argv).c_str(), rc);
        return -1;
    }
    return 0;
}

int KEDOVolExpansible(const char* szDev)
{
    if (!szDev || !*szDev || !plain_device(szDev))
        return kedo::fail(kedo::kErrParam);
    std::vector<std::string> argv = {kResize, "-M", szDev};
    int rc = kedo::run(argv);
    if (rc == 0)
        return 0;
    if (rc != 1)
        kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to '%s', WEXITSTATUS(r) = %d", __func__, KEDO_SRC, __LINE__,
                      kedo::command_text(argv).c_str(), rc);
    return -1;
}

int KEDOVolExpandProgressByPass(const char* szFile, int* pPercent)
{
    if (!szFile || !pPercent)
        return kedo::fail(kedo::kErrParam);
    kedo::File f(kedo::sys_fopen(szFile, "r"));
    if (!f) {
        kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to open progress file %s, errno=%s/%d", __func__, KEDO_SRC,
                      __LINE__, szFile, std::strerror(errno), errno);
        *pPercent = 0;
        return -1;
    }
    char line[8];
    // An empty file is no progress yet: read like a missing one.
    if (!std::fgets(line, sizeof line, f.get())) {
        *pPercent = 0;
        return -1;
    }
    int percent = std::atoi(line);
    if (percent < 0) {
        kedo::syslogf(LOG_ERR,
                      "(%s)%s(%d):percent is illegal after fget and atoi, progress file %s, percent=%d, errno=%s/%d",
                      __func__, KEDO_SRC, __LINE__, szFile, percent, std::strerror(errno), errno);
        *pPercent = 0;
        return -1;
    }
    *pPercent = percent;
    return 0;
}

}  // extern "C"

namespace {

// One pass of the resize tool: reads its progress file, retrying while the
// tool runs or for at most five tries without it.
bool pass_progress(const std::string& file, int* percent)
{
    int tries = 0;
    while (KEDOVolExpandProgressByPass(file.c_str(), percent) != 0) {
        if (BlKLIBProcFindInPs("resize2fs"))
            tries = 0;
        else if (++tries >= kProgressTries) {
            kedo::syslogf(LOG_ERR, "%s(%d) : Retry 5 times to access %s. Give up!!", KEDO_SRC, __LINE__, file.c_str());
            return false;
        }
        kedo::sleep_us(kSecond);
    }
    return true;
}

}  // namespace

extern "C" {

int KEDOVolExpandProgress(const char* szDevName, int* pPercent)
{
    // A device name is one component of the progress files' names.
    if (!szDevName || !pPercent || !*szDevName || std::strchr(szDevName, '/'))
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        int extend = 0, scan = 0;
        if (!pass_progress(std::string("/tmp/resize2fs.progress.extend.") + szDevName, &extend))
            return -1;
        if (!pass_progress(std::string("/tmp/resize2fs.progress.scan.") + szDevName, &scan))
            return -1;
        *pPercent = static_cast<int>(0.5 * extend + 0.5 * scan);
        return 0;
    });
}

int VolInitStatusGet(PVSTATUS pStatus)
{
    if (!pStatus)
        return -1;
    return kedo::guarded([&] {
        struct stat st;
        if (kedo::sys_stat(kInitFile, &st) != 0) {
            if (errno == ENOENT) {
                kedo::syslogf(LOG_ERR, "%s(%d)Failed to find progress file : errno=ENOENT", KEDO_SRC, __LINE__);
                return -2;
            }
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to find progress file : errno=%d , strerrno = %s", KEDO_SRC,
                          __LINE__, errno, std::strerror(errno));
            return -1;
        }
        std::string step, value;
        if (!progress_key(kInitFile, "STEP", &step, 15)) {
            kedo::syslogf(LOG_ERR, "%s(%d):failed to get progress tmp file :%s", KEDO_SRC, __LINE__, kInitFile);
            return -1;
        }
        if (step == "FINISH")
            pStatus->vsStep = VOLINIT_FINISH;
        else if (step == "ERROR")
            pStatus->vsStep = VOLINIT_ERROR;
        else if (step == "START")
            pStatus->vsStep = VOLINIT_START;
        else if (step == "DISKINIT") {
            if (!progress_key(kInitFile, "PERCENT", &value, 3)) {
                kedo::syslogf(LOG_ERR, "%s(%d)(%d):failed to get diskinit percent :%s", KEDO_SRC, __LINE__, 0,
                              kInitFile);
                return -1;
            }
            pStatus->vsStep = VOLINIT_DISKINIT;
            pStatus->iPercentDisk = std::atoi(value.c_str());
        } else if (step == "MDSYNC") {
            pStatus->vsStep = VOLINIT_MDSYNC;
            pStatus->iPercentDisk = 100;
            if (!progress_key(kInitFile, "VOLUME", &value, 3)) {
                kedo::syslogf(LOG_ERR, "%s(%d):failed to get VOLUME :%s", KEDO_SRC, __LINE__, kInitFile);
                return -1;
            }
            float sync = 0;
            if (MDSyncProgress(std::atoi(value.c_str()) + 1, &sync) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d):failed to get md sync progress :%s", KEDO_SRC, __LINE__, kInitFile);
                pStatus->fPercentSync = 0;
                return -1;
            }
            pStatus->fPercentSync = sync;
        } else if (step == "VOLINIT") {
            pStatus->vsStep = VOLINIT_VOLINIT;
            pStatus->iPercentDisk = 100;
            pStatus->fPercentSync = 100.0f;
            if (!progress_key(kInitFile, "VOLUME", &value, 9)) {
                kedo::syslogf(LOG_ERR, "%s(%d):failed to get VOLUME :%s", KEDO_SRC, __LINE__, kInitFile);
                return -1;
            }
            int percent = KEDOVolMkfsProgressGet(std::atoi(value.c_str()) - 1);
            if (percent == -1) {
                kedo::syslogf(LOG_ERR, "%s(%d)(%d):failed to get volume init progress :%d", KEDO_SRC, __LINE__,
                              static_cast<int>(KEDOVolErrGet()), percent);
                return -1;
            }
            pStatus->iPercentVol = percent;
        } else if (step == "DEFINIT") {
            pStatus->vsStep = VOLINIT_DEFINIT;
            pStatus->iPercentDisk = 100;
            pStatus->fPercentSync = 100.0f;
            pStatus->iPercentVol = 100;
            if (!progress_key(kInitFile, "PERCENT", &value, 3)) {
                kedo::syslogf(LOG_ERR, "%s(%d):failed to get default init percent :%s", KEDO_SRC, __LINE__,
                              kInitFile);
                return -1;
            }
            pStatus->iPercentDef = std::atoi(value.c_str());
        }
        return 0;
    });
}

BOOL BlVolInitIsApplying(const char* szProcName)
{
    if (!file_exists(kInitFile))
        return FALSE;
    VSTATUS status{};
    if (VolInitStatusGet(&status) != 0)
        return FALSE;
    if (status.vsStep == VOLINIT_FINISH || status.vsStep == VOLINIT_ERROR)
        return FALSE;
    return szProcName ? BlKLIBProcFindInPs(szProcName) : TRUE;
}

BOOL BlRepairIsApplying(const char* szProcName) { return run_applying(kRepairFile, szProcName); }

BOOL BlExpandIsApplying(const char* szProcName) { return run_applying(kExpandFile, szProcName); }

int MDSyncProgress(int iMdId, float* pPercent)
{
    if (!pPercent) {
        kedo::syslogf(LOG_ERR, "%s(%d):parameter error", KEDO_SRC, __LINE__);
        return -1;
    }
    KEDORaidVolumeStatus status;
    bool read = false;
    for (int i = 0; i < kProgressTries && !read; ++i) {
        if (i > 0)
            kedo::sleep_us(kSecond);
        std::memset(&status, 0, sizeof status);
        read = KEDORaidVolStatusGet(iMdId, &status) == 0;
    }
    if (!read) {
        kedo::syslogf(LOG_ERR, "%s(%d):Failed to get md%d build status, error=[%d]", KEDO_SRC, __LINE__, iMdId,
                      static_cast<int>(KEDORaidErrGet()));
        return -1;
    }
    switch (status.vs_rebuild) {
    case VS_REBUILD_REBUILD:
        *pPercent = status.vs_rebuildprogress;
        break;
    case VS_REBUILD_NORMAL:
        *pPercent = status.vs_status == VS_STATUS_NORMAL ? 100.0f : -2.0f;
        break;
    case VS_REBUILD_REBUILD_DELAYED:
        *pPercent = -1.0f;
        break;
    }
    return 0;
}

}  // extern "C"
