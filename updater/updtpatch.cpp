// Flash patch of the FIS road: see updtpatch.h.
#include "updtpatch.h"

#include "kedomtdfmt.h"
#include "kedoseam.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#ifndef KEDO_SRC
#define KEDO_SRC "updater/updtpatch"
#endif

// ------------------------------------------------------------ model tables

namespace {
constexpr PATCHINFO part(const char* name, const char* file) { return PATCHINFO{name, file, 0, 0, 0, 0, 0, 0}; }
}  // namespace

const PATCHINFO gUPDTPatchTableLarge[9] = {
    part("RedBoot", "RedBoot.msys"),  part("zImage", "zImage"),
    part("rd.gz", "rd.gz"),           part("AllLib.tgz", "AllLib.tgz"),
    part("vendor", "vendor"),         part("kedocfg", "kedocfg"),
    part("RedBoot Config", "RedBoot Config"), part("FIS Directory", "FIS Directory"),
    {},
};
const PATCHINFO gUPDTPatchTableSmall[9] = {
    part("RedBoot", "RedBoot.msys"),  part("zImage", "zImage"), part("rd.gz", "rd.gz"),
    part("vendor", "vendor"),         part("RedBoot Config", "RedBoot Config"),
    part("FIS Directory", "FIS Directory"), {},
};
const UPDTDEVICE gUPDTDeviceTableLarge[9] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"}, {"rd.gz", "/dev/mtd2"},
    {"AllLib.tgz", "/dev/mtd3"}, {"vendor", "/dev/mtd4"}, {"kedocfg", "/dev/mtd5"},
    {"RedBoot Config", "/dev/mtd6"}, {"FIS Directory", "/dev/mtd7"}, {},
};
const UPDTDEVICE gUPDTDeviceTableSmall[9] = {
    {"RedBoot", "/dev/mtd0"}, {"zImage", "/dev/mtd1"}, {"rd.gz", "/dev/mtd2"},
    {"vendor", "/dev/mtd3"}, {"RedBoot Config", "/dev/mtd4"}, {"FIS Directory", "/dev/mtd5"}, {},
};

uint32_t gEraseBlockSize = 0;
PATCHINFO gPatchInfo[UPDT_MAX_PARTITIONS + 1];

// ------------------------------------------------------------ run state

namespace {

constexpr int kTries = 3;
constexpr size_t kWriteChunk = 16384;
constexpr size_t kVerifyChunk = 8192;
constexpr const char* kBootFile = "RedBoot.msys";

// What the planning decided for each entry of gPatchInfo.
struct Plan {
    std::string source;  // logical path of the bytes to write ("" when nothing is written)
    uint64_t length = 0; // bytes to write from it
    bool prefix = false; // the source is a backup: only its first `length` bytes are the data
};

struct State {
    std::vector<Plan> plan;
    bool planned = false;
    bool touched = false;
    bool backed_up = false;   // this plan's backup is complete, synced and marked
    bool own_marker = false;  // the marker is this run's "update in progress" one
    bool marked_here = false; // this run marked the backup to stay (and said so)
    uint64_t total = 0;  // bytes to write and read back
    uint64_t done = 0;
};

State& st()
{
    static State s;
    return s;
}

void reset_state()
{
    st() = State{};
    gEraseBlockSize = 0;
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
}

struct ResetHook {
    ResetHook() { kedo::on_root_reload(reset_state); }
} g_reset_hook;

// ------------------------------------------------------------ small helpers

std::string fis_name(const KEDO_MTD_FIS_DESC& e) { return std::string(e.name, strnlen(e.name, sizeof e.name)); }

bool same_name(const char* a, const std::string& b) { return a && strcasecmp(a, b.c_str()) == 0; }

int table_count(const PATCHINFO* t)
{
    int n = 0;
    while (t && t[n].szPartName)
        ++n;
    return n;
}

std::string work_path(const std::string& rel) { return std::string(gszWorkDir) + "/" + rel; }
std::string backup_dir() { return work_path(SZ_UPDT_BACKUP_DIR); }
std::string backup_file(const std::string& name) { return backup_dir() + "/mtd_" + name; }
std::string marker_file() { return backup_dir() + "/" SZ_UPDT_BACKUP_MARKER; }

uint32_t blocks_for(uint64_t len) { return static_cast<uint32_t>((len + gEraseBlockSize - 1) / gEraseBlockSize); }

bool stat_file(const std::string& path, uint64_t* size)
{
    struct stat sb;
    if (kedo::sys_stat(path.c_str(), &sb) != 0)
        return false;
    *size = static_cast<uint64_t>(sb.st_size);
    return true;
}

// A FIS name becomes part of a backup file name: refuse anything that could
// leave the backup directory or name nothing.
bool safe_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

bool boot_entry(const PATCHINFO& p) { return p.szFileName && std::strcmp(p.szFileName, kBootFile) == 0; }

// Syncs a file or directory to stable storage.
bool sync_path(const std::string& path, bool dir)
{
    if (dir)
        return kedo::sys_fsync_dir(path.c_str()) == 0;
    int fd = kedo::sys_open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = ::fsync(fd) == 0;
    return kedo::sys_close(fd) == 0 && ok;
}

bool remove_tree(const std::string& path)
{
    struct stat sb;
    if (kedo::sys_lstat(path.c_str(), &sb) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(sb.st_mode))
        return kedo::sys_unlink(path.c_str()) == 0;
    DIR* d = kedo::sys_opendir(path.c_str());
    if (!d)
        return false;
    bool ok = true;
    while (struct dirent* ent = ::readdir(d)) {
        if (std::strcmp(ent->d_name, ".") == 0 || std::strcmp(ent->d_name, "..") == 0)
            continue;
        ok = remove_tree(path + "/" + ent->d_name) && ok;
    }
    ::closedir(d);
    return kedo::sys_rmdir(path.c_str()) == 0 && ok;
}

// Reads a whole file or device.
bool read_all(const char* path, std::vector<unsigned char>* out)
{
    kedo::Fd fd(kedo::sys_open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0)
        return false;
    out->clear();
    char buf[16384];
    for (;;) {
        ssize_t n = kedo::read_full(fd.get(), buf, sizeof buf);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out->insert(out->end(), buf, buf + n);
    }
}

void progress_bytes()
{
    if (st().total)
        UPDTProgressSet('P', static_cast<int>(60 + st().done * 40 / st().total));
}

}  // namespace

std::string UPDTIBackupFile(const char* szName) { return backup_file(szName ? szName : ""); }

// ------------------------------------------------------------ dd

// Runs dd from one logical path to another; the streams are opened by the
// runner, so the paths stay logical and dd never sees a path of its own.
// `blocks` limits the copy to that many 16384-byte blocks (0: all).
int UPDTDd(const char* szCaller, int line, const std::string& from, const std::string& to, uint64_t blocks,
           bool create)
{
    std::string text = "/bin/dd if=\"" + from + "\" of=\"" + to + "\" bs=16384";
    std::vector<std::string> argv = {"/bin/dd", "bs=16384"};
    if (blocks) {
        text += " count=" + std::to_string(blocks);
        argv.push_back("count=" + std::to_string(blocks));
    }
    if (szCaller)
        kedo::syslogf(LOG_ERR, "%s(%d): command=[%s]", szCaller, line, text.c_str());
    else
        kedo::syslogf(LOG_ERR, "szCmd=[%s]", text.c_str());
    kedo::RunOptions opt;
    opt.stdin_path = from.c_str();
    opt.stdout_path = to.c_str();
    // A device that is missing must not become a plain file that then
    // "verifies" as written: only a backup file may be created.
    opt.stdout_create = create;
    int rc = kedo::run(argv, opt);
    if (!kedo::run_ok(rc)) {
        kedo::syslogf(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", szCaller ? szCaller : __func__,
                      szCaller ? line : __LINE__, text.c_str(), rc);
        return -1;
    }
    return 0;
}

// ------------------------------------------------------------ lookups

const char* SzUPDTGetDeviceByName(const char* szPartName)
{
    if (!szPartName) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return nullptr;
    }
    for (const UPDTDEVICE* d = gpDevTable; d && d->szPartName; ++d)
        if (strcasecmp(d->szPartName, szPartName) == 0)
            return d->szDevice;
    kedo::syslogf(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szPartName);
    return nullptr;
}

int GetIdxByName(const char* szPartName, const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!szPartName || !pEntries) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return -1;
    }
    for (int i = 0; i < count; ++i)
        if (same_name(szPartName, fis_name(pEntries[i])))
            return i;
    kedo::syslogf(LOG_ERR, "%s(%d): unknown partition name [%s]", __func__, __LINE__, szPartName);
    return -1;
}

int UPDTLockAll(int mode)
{
    for (const UPDTDEVICE* d = gpDevTable; d && d->szPartName; ++d) {
        if (strcasecmp(d->szPartName, "RedBoot Config") == 0 || strcasecmp(d->szPartName, "FIS Directory") == 0)
            continue;
        int rc = mode == 1 ? KEDOMTDLockPartition(d->szDevice) : KEDOMTDUnlockPartition(d->szDevice);
        if (rc != 0) {
            kedo::syslogf(LOG_ERR, "%s: %s(%s) fail", "UPDTLockAll",
                          mode == 1 ? "KEDOMTDLockPartition" : "KEDOMTDUnlockPartition", d->szDevice);
            return -1;
        }
    }
    return 0;
}

int UPDTUnlockAllPartition() { return UPDTLockAll(0); }
int UPDTLockAllPartition() { return UPDTLockAll(1); }

BOOL BlUPDTNeedResize(const PATCHINFO* pTable, int count)
{
    for (int i = 0; pTable && i < count && pTable[i].szPartName; ++i)
        if (pTable[i].iBalance < 0)
            return TRUE;
    return FALSE;
}

BOOL BlUPDTFixedPartition(const char* szPartName)
{
    static const char* const fixed[] = {"kedocfg", "vendor", "RedBoot Config", "FIS Directory"};
    for (const char* f : fixed)
        if (szPartName && strcasecmp(szPartName, f) == 0)
            return TRUE;
    return FALSE;
}

// ------------------------------------------------------------ planning

namespace {

bool movable(const PATCHINFO& p) { return !BlUPDTFixedPartition(p.szPartName); }

// Movable partitions that follow one another on the flash without a gap
// form a run; blocks move only inside a run, so every shift stays clear of
// the fixed partitions and of unused flash.  Returns the run number of each
// entry (-1 for fixed entries).
std::vector<int> runs_of(const PATCHINFO* t, int n, std::vector<int>* order)
{
    order->resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        (*order)[static_cast<size_t>(i)] = i;
    std::stable_sort(order->begin(), order->end(), [t](int a, int b) { return t[a].ulStart < t[b].ulStart; });
    std::vector<int> run(static_cast<size_t>(n), -1);
    int current = -1;
    uint64_t prev_end = 0;
    bool prev_movable = false;
    for (int idx : *order) {
        const PATCHINFO& p = t[idx];
        if (!movable(p)) {
            prev_movable = false;
            continue;
        }
        if (!prev_movable || p.ulStart != prev_end)
            ++current;
        run[static_cast<size_t>(idx)] = current;
        prev_end = static_cast<uint64_t>(p.ulStart) + p.ulSize;
        prev_movable = true;
    }
    return run;
}

}  // namespace

int ErrUPDTAdjustPartitionSize(PATCHINFO* pTable, int count)
{
    if (!pTable || count < 1 || gEraseBlockSize == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    int n = std::min(count, table_count(pTable));
    std::vector<int> order;
    std::vector<int> run = runs_of(pTable, n, &order);
    for (int i = 0; i < n; ++i) {
        while (pTable[i].iBalance < 0) {
            int donor = -1;
            if (run[static_cast<size_t>(i)] >= 0) {
                for (int k : order) {
                    if (k == i || run[static_cast<size_t>(k)] != run[static_cast<size_t>(i)] || boot_entry(pTable[k]))
                        continue;
                    if (donor < 0 || pTable[k].iBalance > pTable[donor].iBalance)
                        donor = k;
                }
            }
            if (donor < 0 || pTable[donor].iBalance < 1) {
                kedo::syslogf(LOG_ERR, "%s(%d): negative balance", __func__, __LINE__);
                return -1;
            }
            --pTable[donor].iBalance;
            --pTable[donor].iDelta;
            ++pTable[i].iBalance;
            ++pTable[i].iDelta;
        }
    }
    // Walk each run in address order: every partition after a donor or a
    // receiver shifts by the blocks moved so far.
    int64_t shift = 0;
    int last_run = -1;
    for (int idx : order) {
        PATCHINFO& p = pTable[idx];
        int r = run[static_cast<size_t>(idx)];
        if (r < 0)
            continue;
        if (r != last_run) {
            shift = 0;
            last_run = r;
        }
        if (shift == 0 && p.iDelta == 0)
            continue;
        p.ulStart = static_cast<uint32_t>(p.ulStart + shift * gEraseBlockSize);
        p.ulSize = static_cast<uint32_t>(p.ulSize + static_cast<int64_t>(p.iDelta) * gEraseBlockSize);
        shift += p.iDelta;
        p.fNeedUpdate = 1;
    }
    return 0;
}

namespace {

// The checks that make a plan safe to carry out: every partition to write
// has bytes to write, and every new window lies on the flash, on erase
// block boundaries, clear of every partition that keeps its place and of
// the other new windows.
bool check_plan(const KEDO_MTD_FIS_DESC* e, int count, int n, uint64_t lo, uint64_t hi, bool moved)
{
    const char* fn = "UPDTInitPatchInfo";
    for (int i = 0; i < n; ++i) {
        const PATCHINFO& p = gPatchInfo[i];
        int fi = GetIdxByName(p.szPartName, e, count);
        if (BlUPDTFixedPartition(p.szPartName) && p.iBalance < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): image [%s] exceeds its fixed partition [%s]", fn, __LINE__,
                          p.szFileName, p.szPartName);
            return false;
        }
        if (boot_entry(p) && fi >= 0 && p.ulStart != e[fi].flash_base) {
            kedo::syslogf(LOG_ERR, "%s(%d): the boot loader's partition [%s] would move", fn, __LINE__, p.szPartName);
            return false;
        }
        if (moved && p.fNeedUpdate && strcasecmp(p.szPartName, "FIS Directory") == 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): a package [%s] cannot be written while partitions move", fn, __LINE__,
                          p.szFileName);
            return false;
        }
        if (!p.fNeedUpdate)
            continue;
        if (st().plan[static_cast<size_t>(i)].source.empty() && p.ulDataLen > 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): no source for partition [%s]", fn, __LINE__, p.szPartName);
            return false;
        }
        uint64_t a = p.ulStart, b = static_cast<uint64_t>(p.ulStart) + p.ulSize;
        if (p.ulSize == 0 || a < lo || b > hi || a % gEraseBlockSize || p.ulSize % gEraseBlockSize ||
            p.ulDataLen > p.ulSize) {
            kedo::syslogf(LOG_ERR, "%s(%d): window of [%s] 0x%08" PRIX64 "-0x%08" PRIX64 " leaves the flash", fn,
                          __LINE__, p.szPartName, a, b);
            return false;
        }
        // Clear of every FIS entry that is not rewritten and of the other new windows.
        for (int k = 0; k < count; ++k) {
            std::string name = fis_name(e[k]);
            bool written = false;
            for (int j = 0; j < n; ++j)
                if (same_name(gPatchInfo[j].szPartName, name) && gPatchInfo[j].fNeedUpdate)
                    written = true;
            if (written || e[k].size == 0)
                continue;
            uint64_t c = e[k].flash_base, d = static_cast<uint64_t>(e[k].flash_base) + e[k].size;
            if (a < d && c < b) {
                kedo::syslogf(LOG_ERR, "%s(%d): window of [%s] overlaps partition [%s]", fn, __LINE__, p.szPartName,
                              name.c_str());
                return false;
            }
        }
        for (int j = 0; j < n; ++j) {
            const PATCHINFO& q = gPatchInfo[j];
            if (j == i || !q.fNeedUpdate)
                continue;
            uint64_t c = q.ulStart, d = static_cast<uint64_t>(q.ulStart) + q.ulSize;
            if (a < d && c < b) {
                kedo::syslogf(LOG_ERR, "%s(%d): windows of [%s] and [%s] overlap", fn, __LINE__, p.szPartName,
                              q.szPartName);
                return false;
            }
        }
    }
    return true;
}

}  // namespace

// Fills gPatchInfo from the model's table and the FIS entries (sizes in
// erase blocks); shared with the flash-disk road.  Returns the number of
// entries, -1 on failure.
int UPDTIFillPatchTable(const KEDO_MTD_FIS_DESC* pEntries, int count, bool byPosition)
{
    int n = table_count(gpPatchTable);
    if (n > UPDT_MAX_PARTITIONS) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::memset(gPatchInfo, 0, sizeof gPatchInfo);
    st() = State{};  // a new plan: no backup, nothing touched yet
    st().plan.assign(static_cast<size_t>(n), Plan{});
    for (int i = 0; i < n; ++i) {
        PATCHINFO& p = gPatchInfo[i];
        p = gpPatchTable[i];
        int fi = byPosition ? i : GetIdxByName(p.szPartName, pEntries, count);
        if (fi < 0 || fi >= count) {
            kedo::syslogf(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, p.szPartName);
            return -1;
        }
        const KEDO_MTD_FIS_DESC& e = pEntries[fi];
        std::string file = work_path(p.szFileName);
        uint64_t size = 0;
        struct stat sb;
        if (kedo::sys_stat(file.c_str(), &sb) == 0) {
            size = static_cast<uint64_t>(sb.st_size);
            if (!S_ISREG(sb.st_mode) || size == 0 || size > UINT32_MAX) {
                kedo::syslogf(LOG_ERR, "%s(%d): image [%s] is empty or not a file", __func__, __LINE__, file.c_str());
                return -1;
            }
            p.ulDataLen = static_cast<uint32_t>(size);
            p.fNeedUpdate = 1;
            st().plan[static_cast<size_t>(i)] = Plan{file, size};
        } else {
            kedo::syslogf(LOG_ERR, "%s(%d): file [%s] not included in the patch package ", __func__, __LINE__,
                          p.szFileName);
            p.ulDataLen = e.data_length;
            p.fNeedUpdate = 0;
        }
        p.ulStart = e.flash_base;
        p.ulSize = e.size;
        p.iBalance = static_cast<int>(p.ulSize / gEraseBlockSize) - static_cast<int>(blocks_for(p.ulDataLen));
        p.iDelta = 0;
        if (byPosition)
            kedo::syslogf(LOG_ERR,
                          "PATCHINFO: partition[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08X] nblock[%d] "
                          "balance[%d] fneedupdate[%d]",
                          p.szPartName, p.szFileName, p.ulStart, p.ulSize, p.ulDataLen, blocks_for(p.ulDataLen),
                          p.iBalance, p.fNeedUpdate);
        else
            kedo::syslogf(LOG_ERR,
                          "PATCHINFO: part[%s] file[%s] start = [0x%08X] size[0x%d] datalen=[0x%08X] nblock[%d] "
                          "balance[%d] fneedupdate[%d]",
                          p.szPartName, p.szFileName, p.ulStart, p.ulSize, p.ulDataLen, blocks_for(p.ulDataLen),
                          p.iBalance, p.fNeedUpdate);
    }
    return n;
}

// Completes a filled patch table into a plan: block moves, a source for
// every partition that moved without an image in the package (its backup,
// which holds its old data), and the safety checks.  `hi - lo` is the flash.
int UPDTIPlan(const KEDO_MTD_FIS_DESC* pEntries, int count, int n, uint64_t lo, uint64_t hi)
{
    bool moved = false;
    if (BlUPDTNeedResize(gPatchInfo, n)) {
        kedo::syslogf(LOG_ERR, "%s(%d): NEED RESIZE THE PARTITION", __func__, __LINE__);
        for (int i = 0; i < n; ++i)
            if (BlUPDTFixedPartition(gPatchInfo[i].szPartName) && gPatchInfo[i].iBalance < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): image [%s] exceeds its fixed partition [%s]", __func__, __LINE__,
                              gPatchInfo[i].szFileName, gPatchInfo[i].szPartName);
                return -1;
            }
        if (ErrUPDTAdjustPartitionSize(gPatchInfo, n) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
            return -1;
        }
        moved = true;
    }
    for (int i = 0; i < n; ++i) {
        PATCHINFO& p = gPatchInfo[i];
        Plan& plan = st().plan[static_cast<size_t>(i)];
        if (!p.fNeedUpdate || !plan.source.empty())
            continue;
        int fi = GetIdxByName(p.szPartName, pEntries, count);
        if (fi >= 0 && !gblGroupUpdate && safe_name(fis_name(pEntries[fi])))
            plan = Plan{backup_file(fis_name(pEntries[fi])), p.ulDataLen, true};
    }
    if (!check_plan(pEntries, count, n, lo, hi, moved))
        return -1;
    st().total = 0;
    for (int i = 0; i < n; ++i)
        if (gPatchInfo[i].fNeedUpdate)
            st().total += 2 * static_cast<uint64_t>(gPatchInfo[i].ulDataLen);
    st().planned = true;
    return 0;
}

int UPDTInitPatchInfo(const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!pEntries || count <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    reset_state();
    const char* fisdev = SzUPDTGetDeviceByName("FIS Directory");
    KEDO_MTD_INFO_USER info;
    if (!fisdev || KEDOMTDGetDeviceInfo(fisdev, &info, static_cast<int>(sizeof info)) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get device info", __func__, __LINE__);
        return -1;
    }
    gEraseBlockSize = info.erasesize;
    if (gEraseBlockSize == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): gEraseBlockSize == 0", __func__, __LINE__);
        return -1;
    }
    // The flash spans from the lowest partition start to the highest end:
    // the partitions are not stored in table order on every model.
    uint64_t lo = UINT64_MAX, hi = 0;
    for (int i = 0; i < count; ++i) {
        if (pEntries[i].size == 0)
            continue;
        lo = std::min<uint64_t>(lo, pEntries[i].flash_base);
        hi = std::max<uint64_t>(hi, static_cast<uint64_t>(pEntries[i].flash_base) + pEntries[i].size);
    }
    if (hi <= lo) {
        kedo::syslogf(LOG_ERR, "%s(%d): flashsize == 0", __func__, __LINE__);
        return -1;
    }
    uint64_t flash = hi - lo;
    kedo::syslogf(LOG_ERR, "flashsize = 0x%08" PRIX64 ", eraseblock = 0x%08X", flash, gEraseBlockSize);
    int n = UPDTIFillPatchTable(pEntries, count, false);
    if (n < 0)
        return -1;
    uint64_t sum = 0;
    for (int i = 0; i < n; ++i)
        sum += blocks_for(gPatchInfo[i].ulDataLen);
    if (sum > flash / gEraseBlockSize) {
        kedo::syslogf(LOG_ERR, "%s(%d): the binary size exceeds flash size limit(total = %d)", __func__, __LINE__,
                      static_cast<int>(sum));
        return -1;
    }
    return UPDTIPlan(pEntries, count, n, lo, hi);
}

// ------------------------------------------------------------ copy and verify

namespace {

// Whom the messages of a copy or a compare name: the function itself with
// its own lines, or a caller at its line (the rollback's and the recovery's
// compares name them); no name keeps a compare silent (a check whether a
// partition already holds its backup, which is no failure).
struct Origin {
    const char* fn;
    int line = 0;
};

#define UPDT_ORIGIN_LOG(o, fmt, ...)                                                                        \
    do {                                                                                                  \
        if ((o).fn)                                                                                       \
            kedo::syslogf(LOG_ERR, "%s:%d(%s) " fmt, KEDO_SRC, (o).line ? (o).line : __LINE__, (o).fn,     \
                          __VA_ARGS__);                                                                   \
    } while (0)

// Opens the two ends of a copy or a compare; false (logged) when either
// cannot be opened.
bool open_pair(const Origin& o, const char* a, int aflags, kedo::Fd* fa, const char* b, int bflags, kedo::Fd* fb)
{
    for (auto [path, flags, fd] : {std::tuple{a, aflags, fa}, std::tuple{b, bflags, fb}}) {
        fd->reset(kedo::sys_open(path, flags | O_CLOEXEC));
        if (fd->get() < 0) {
            UPDT_ORIGIN_LOG(o, "open [%s] error: (%d) %s.", path, errno, strerror(errno));
            return false;
        }
    }
    return true;
}

// The closing check of a copy or a compare: the whole expected length.
int check_count(const Origin& o, const char* path, uint64_t count, uint64_t expected)
{
    if (count == expected)
        return 0;
    UPDT_ORIGIN_LOG(o, "read file [%s] only %llu bytes, %llu bytes needed: (%d) %s.", path,
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(expected), errno,
                    strerror(errno));
    return -1;
}

// Copies ullLen bytes from the start of szSrc to szDst.  A source of any
// other length fails, unless `prefix` allows it to be longer (a backup of a
// whole partition whose data is its first bytes).
int copy_bytes(const char* szSrc, const char* szDst, uint64_t ullLen, size_t chunk, bool prefix)
{
    const Origin o{"UPDTCopyFile"};
    if (!szSrc || !szDst || chunk == 0 || ullLen == 0)
        return -1;
    kedo::Fd in, out;
    if (!open_pair(o, szSrc, O_RDONLY, &in, szDst, O_WRONLY, &out))
        return -1;
    std::vector<char> buf(chunk);
    uint64_t count = 0;
    for (;;) {
        // Never more than the expected length: a source that grew does not
        // spill past the partition's data.
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, ullLen - std::min(ullLen, count)));
        if (want == 0)
            want = 1;  // one more byte shows whether the source is longer
        ssize_t n = kedo::read_full(in.get(), buf.data(), want);
        if (n < 0) {
            UPDT_ORIGIN_LOG(o, "read file [%s] error: (%d) %s.", szSrc, errno, strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        if (count >= ullLen) {
            if (!prefix)
                count += static_cast<uint64_t>(n);
            break;
        }
        if (!kedo::write_full(out.get(), buf.data(), static_cast<size_t>(n))) {
            UPDT_ORIGIN_LOG(o, "write file [%s] error: (%d) %s.", szDst, errno, strerror(errno));
            return -1;
        }
        count += static_cast<uint64_t>(n);
        st().done += static_cast<uint64_t>(n);
        progress_bytes();
    }
    return check_count(o, szSrc, count, ullLen);
}

// Compares the first ullLen bytes of a file with a device; `progress`
// counts them towards the patch's progress.
int compare_bytes(const Origin& o, const char* szFile, const char* szDevice, uint64_t ullLen, size_t chunk,
                  bool progress)
{
    if (!szFile || !szDevice || chunk == 0 || ullLen == 0)
        return -1;
    kedo::Fd file, dev;
    if (!open_pair(o, szFile, O_RDONLY, &file, szDevice, O_RDONLY, &dev))
        return -1;
    std::vector<char> a(chunk), b(chunk);
    uint64_t count = 0;
    while (count < ullLen) {
        size_t want = static_cast<size_t>(std::min<uint64_t>(chunk, ullLen - count));
        ssize_t n = kedo::read_full(file.get(), a.data(), want);
        if (n < 0) {
            UPDT_ORIGIN_LOG(o, "read file [%s] error: (%d) %s.", szFile, errno, strerror(errno));
            return -1;
        }
        if (n == 0)
            break;
        if (kedo::read_full(dev.get(), b.data(), static_cast<size_t>(n)) != n) {
            UPDT_ORIGIN_LOG(o, "read file [%s] error: (%d) %s.", szDevice, errno, strerror(errno));
            return -1;
        }
        if (std::memcmp(a.data(), b.data(), static_cast<size_t>(n)) != 0) {
            UPDT_ORIGIN_LOG(o, "compare file [%s] vs [%s] error at offset 0x%llX", szFile, szDevice,
                            static_cast<unsigned long long>(count));
            return -1;
        }
        count += static_cast<uint64_t>(n);
        if (progress) {
            st().done += static_cast<uint64_t>(n);
            progress_bytes();
        }
    }
    return check_count(o, szFile, count, ullLen);
}

}  // namespace

int UPDTCopyFile(const char* szSrc, const char* szDst, uint64_t ullLen, size_t chunk)
{
    return copy_bytes(szSrc, szDst, ullLen, chunk, false);
}

int UPDTVerifyFile(const char* szFile, const char* szDevice, uint64_t ullLen, size_t chunk)
{
    return compare_bytes(Origin{"UPDTVerifyFile"}, szFile, szDevice, ullLen, chunk, true);
}

int UPDTICompare(const char* szCaller, int line, const char* szFile, const char* szDevice, uint64_t ullLen)
{
    return compare_bytes(Origin{szCaller ? szCaller : "UPDTVerifyFile", szCaller ? line : 0}, szFile, szDevice,
                         ullLen, kVerifyChunk, false);
}

// ------------------------------------------------------------ backup

namespace {

// The marker's text: one line per reason the backup is kept ("update in
// progress: ..." while a run writes, "rollback failed: ...", ...), then one
// line "write <partition>" for each partition the run that took the backup
// was to write.
constexpr const char* kInProgress = "update in progress: the flash may be half written";
constexpr const char* kRollbackFailed = "rollback failed";
constexpr const char* kWriteLine = "write ";

struct Marker {
    bool present = false;
    std::vector<std::string> reasons;
    std::vector<std::string> writes;

    std::string why() const
    {
        std::string out;
        for (const auto& r : reasons)
            out += (out.empty() ? "" : "; ") + r;
        return out.empty() ? std::string(kInProgress) : out;
    }
};

Marker read_marker()
{
    Marker m;
    std::vector<unsigned char> bytes;
    if (!read_all(marker_file().c_str(), &bytes))
        return m;
    m.present = true;
    std::string text(bytes.begin(), bytes.end());
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.empty())
            continue;
        if (line.rfind(kWriteLine, 0) == 0)
            m.writes.push_back(line.substr(std::strlen(kWriteLine)));
        else
            m.reasons.push_back(line);
    }
    return m;
}

// Writes the marker and syncs it and the backup directory.
bool write_marker(const Marker& m)
{
    std::string text;
    for (const auto& r : m.reasons)
        text += r + "\n";
    for (const auto& w : m.writes)
        text += kWriteLine + w + "\n";
    int fd = kedo::sys_open(marker_file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && kedo::write_full(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = kedo::sys_close(fd) == 0 && ok;
    return ok && sync_path(backup_dir(), true);
}

// Says in the syslog and the update log that the backup stays, and why.
void say_kept(const char* fn, int line, const Marker& m)
{
    std::string text = "The backup of the old flash is kept in " + backup_dir() + ": " + m.why();
    kedo::syslogf(LOG_ERR, "%s(%d): %s", fn, line, text.c_str());
    UPDTLogWrite(text.c_str());
}

}  // namespace

// The marker this run wrote before its first flash operation only guards
// against a later run: this run may still remove the backup.
BOOL BlUPDTBackupMarked()
{
    struct stat sb;
    return kedo::sys_stat(marker_file().c_str(), &sb) == 0 && !st().own_marker;
}

int UPDTBackupMark(const char* szFailure)
{
    // Earlier reasons stay (a failed configuration restore keeps its files
    // here whatever the rollback does), the run's own "in progress" goes.
    Marker m = read_marker();
    m.present = true;
    m.reasons.erase(std::remove(m.reasons.begin(), m.reasons.end(), std::string(kInProgress)), m.reasons.end());
    std::string reason = szFailure ? szFailure : "update failed";
    if (std::find(m.reasons.begin(), m.reasons.end(), reason) == m.reasons.end())
        m.reasons.push_back(reason);
    bool ok = write_marker(m);
    st().own_marker = false;
    st().marked_here = true;
    say_kept(__func__, __LINE__, m);
    return ok ? 0 : -1;
}

int UPDTBackupRemove()
{
    std::string dir = backup_dir();
    if (BlUPDTBackupMarked()) {
        kedo::syslogf(LOG_ERR, "%s(%d): keeping the marked backup [%s]", __func__, __LINE__, dir.c_str());
        if (!st().marked_here)
            say_kept(__func__, __LINE__, read_marker());
        return -1;
    }
    kedo::syslogf(LOG_ERR, "szCmd=[/bin/rm -rf %s]", dir.c_str());
    if (!remove_tree(dir))
        return -1;
    st().own_marker = false;
    st().backed_up = false;
    return 0;
}

BOOL BlUPDTBackupTaken() { return st().backed_up ? TRUE : FALSE; }

int UPDTBackupOldPartition(const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!pEntries || count <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::string dir = backup_dir();
    // A marked backup may be the only copy of an earlier flash; once this
    // run has begun writing, its own backup is.
    if (BlUPDTBackupMarked() || st().touched) {
        std::string text = "[" + dir + "] holds the only copy of an earlier flash (" + read_marker().why() +
                           "); not replacing it";
        kedo::syslogf(LOG_ERR, "%s(%d): %s", __func__, __LINE__, text.c_str());
        UPDTLogWrite(text.c_str());
        return -1;
    }
    st().backed_up = false;
    st().own_marker = false;
    kedo::syslogf(LOG_ERR, "szCmd=[/bin/rm -rf %s; /bin/mkdir -p %s]", dir.c_str(), dir.c_str());
    if (!remove_tree(dir) || kedo::sys_mkdir(dir.c_str(), 0755) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot make [%s], errno = %d", __func__, __LINE__, dir.c_str(), errno);
        return -1;
    }
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        std::string name = fis_name(pEntries[i]);
        const char* dev = safe_name(name) ? SzUPDTGetDeviceByName(name.c_str()) : nullptr;
        if (!dev) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        std::string file = backup_file(name);
        if (UPDTDd(__func__, __LINE__, dev, file, 0, true) != 0)
            return -1;
        uint64_t size = 0;
        if (!stat_file(file, &size) || size != pEntries[i].size) {
            kedo::syslogf(LOG_ERR, "%s(%d): backup [%s] holds %" PRIu64 " bytes, partition %u", __func__, __LINE__,
                          file.c_str(), size, static_cast<unsigned>(pEntries[i].size));
            return -1;
        }
        // Read back through the driver: a copy that differs from the
        // partition is no backup.
        if (size && UPDTICompare(__func__, __LINE__, file.c_str(), dev, size) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): backup [%s] differs from [%s]", __func__, __LINE__, file.c_str(), dev);
            return -1;
        }
        files.push_back(file);
        UPDTProgressSet('P', 30 + 5 * i);
    }
    // The backups must survive a power cut before the first erase.
    for (const auto& f : files)
        if (!sync_path(f, false)) {
            kedo::syslogf(LOG_ERR, "%s(%d): cannot sync [%s], errno = %d", __func__, __LINE__, f.c_str(), errno);
            return -1;
        }
    // The marker keeps a later run from replacing this backup should this
    // run end before it removes it (a power cut while writing): from here on
    // it may be the only copy of the old flash.
    Marker m;
    m.reasons.push_back(kInProgress);
    for (int i = 0; gPatchInfo[i].szPartName; ++i)
        if (gPatchInfo[i].fNeedUpdate)
            m.writes.push_back(gPatchInfo[i].szPartName);
    st().own_marker = true;
    if (!write_marker(m) || !sync_path(std::string(gszWorkDir), true)) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot sync [%s], errno = %d", __func__, __LINE__, dir.c_str(), errno);
        return -1;
    }
    st().backed_up = true;
    return 0;
}

// ------------------------------------------------------------ patch

BOOL BlUPDTFlashTouched() { return st().touched ? TRUE : FALSE; }

namespace {

KEDO_MTD_FIS_ENTRY fis_record(const char* name, uint32_t start, uint32_t size, uint32_t len)
{
    KEDO_MTD_FIS_ENTRY r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.name, name, 15);
    r.flash_base = start;
    r.size = size;
    r.data_length = len;
    return r;
}

// One partition's erase, write and verify.  The patch copies its image
// and counts progress; the rollback writes a whole backup with dd.
struct Write {
    const char* fn;
    const char* dev;
    std::string src;       // logical path of the bytes
    uint64_t len = 0;      // bytes to write and read back
    bool prefix = false;   // the source may be longer: only its first `len` bytes
    bool dd = false;       // write with dd (the rollback) instead of copying
    bool progress = false; // count towards the patch's progress
    uint64_t done_before = 0;
    int line = 0;          // the caller's line for the messages of a rollback or recovery
};

// Erase, write and verify, up to three times.  True after a good try.
bool write_partition(const Write& w)
{
    const char* fn = w.fn;
    const char* dev = w.dev;
    // The patch's messages are its own; a rollback's or recovery's name it
    // at its line, down to the dd and the read-back.
    auto ln = [&w](int own) { return w.line ? w.line : own; };
    const Origin verify = w.progress ? Origin{"UPDTVerifyFile"} : Origin{fn, w.line};
    for (int t = 0; t < kTries; ++t) {
        if (w.progress) {
            st().done = w.done_before;
            progress_bytes();
            kedo::syslogf(LOG_ERR, "%s:%d(%s) Try to Erase MTD Partition(%s), [%d/%d]...", KEDO_SRC, __LINE__, fn,
                          dev, t, kTries);
        } else {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDErasePartition(%s)...", KEDO_SRC, ln(__LINE__), fn, dev);
        }
        if (KEDOMTDErasePartition(dev) != 0) {
            kedo::syslogf(LOG_ERR, "%s: KEDOMTDErasePartition() fail", fn);
            continue;
        }
        if (w.len == 0)
            return true;
        if (w.progress)
            kedo::syslogf(LOG_ERR, "%s:%d(%s) Try to Write MTD Partition(%s), [%d/%d]...", KEDO_SRC, __LINE__, fn,
                          dev, t, kTries);
        if ((w.dd ? UPDTDd(fn, ln(__LINE__), w.src, dev, 0, false)
                  : copy_bytes(w.src.c_str(), dev, w.len, kWriteChunk, w.prefix)) != 0)
            continue;
        if (w.progress)
            kedo::syslogf(LOG_ERR, "%s:%d(%s) Try to Verify MTD Partition(%s), [%d/%d]...", KEDO_SRC, __LINE__, fn,
                          dev, t, kTries);
        if (compare_bytes(verify, w.src.c_str(), dev, w.len, kVerifyChunk, w.progress) != 0)
            continue;
        return true;
    }
    kedo::syslogf(LOG_ERR, "%s:%d(%s) Try to Update [%s] %d counts failed ...", KEDO_SRC, ln(__LINE__), fn, dev,
                  kTries);
    return false;
}

// Makes a window or FIS request up to `tries` times; false when every try failed.
template <class Request>
bool request(const char* fn, const char* what, int tries, Request req)
{
    for (int t = 0; t < tries; ++t) {
        if (req() == 0)
            return true;
        kedo::syslogf(LOG_ERR, "%s: %s() fail", fn, what);
    }
    return false;
}

}  // namespace

int UPDTDoPatch(const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!pEntries || count <= 0 || !st().planned) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    int n = table_count(gPatchInfo);
    if (BlUPDTNeedResize(gPatchInfo, n)) {
        kedo::syslogf(LOG_ERR, "%s(%d): fail to resize", __func__, __LINE__);
        return -1;
    }
    // Nothing is erased before every partition has a synced backup (a group
    // update has none and writes only what its package holds).
    if (!gblGroupUpdate && !st().backed_up) {
        kedo::syslogf(LOG_ERR, "%s(%d): no backup of the flash", __func__, __LINE__);
        return -1;
    }
    if (UPDTUnlockAllPartition() != 0) {
        kedo::syslogf(LOG_ERR, "%s: UPDTUnlockAllPartition() fail", __func__);
        return -1;
    }
    uint64_t done = 0;
    for (int i = 0; i < n; ++i) {
        const PATCHINFO& p = gPatchInfo[i];
        if (!p.fNeedUpdate) {
            kedo::syslogf(LOG_ERR, "%s: skip updating [%s]", __func__, p.szPartName);
            continue;
        }
        const Plan& plan = st().plan[static_cast<size_t>(i)];
        const char* dev = SzUPDTGetDeviceByName(p.szPartName);
        if (!dev) {
            kedo::syslogf(LOG_ERR, "%s(%d): fail to get device path", __func__, __LINE__);
            return -1;
        }
        st().touched = true;
        // The window and FIS requests are made once; only the erase, write
        // and verify are retried.
        if (!request(__func__, "KEDOMTDModifyPartitionSize", 1,
                     [&] { return KEDOMTDModifyPartitionSize(dev, p.ulStart, p.ulSize); }))
            return -1;
        if (!write_partition({__func__, dev, plan.source, plan.length, plan.prefix, false, true, done}))
            return -1;
        done += 2 * plan.length;
        KEDO_MTD_FIS_ENTRY rec = fis_record(p.szPartName, p.ulStart, p.ulSize, p.ulDataLen);
        if (!request(__func__, "KEDOMTDModifyFISEntry", 1,
                     [&] { return KEDOMTDModifyFISEntry(gszDevMtdPartition, &rec); }))
            return -1;
        kedo::syslogf(LOG_ERR, "%s: Finish updating [%s]", __func__, p.szPartName);
    }
    return 0;
}

// ------------------------------------------------------------ rollback

namespace {

// Puts one partition back to its place and contents as read before the
// update, and its FIS entry too with `entry`; each step is tried up to
// three times.  The messages name `fn` at `line`.
bool restore_partition(const char* fn, int line, const KEDO_MTD_FIS_DESC& e, const char* dev,
                       const std::string& file, bool entry)
{
    KEDO_MTD_FIS_ENTRY rec = fis_record(fis_name(e).c_str(), e.flash_base, e.size, e.data_length);
    Write w{fn, dev, file, e.size, false, true, false, 0, line};
    return request(fn, "KEDOMTDModifyPartitionSize", kTries,
                   [&] { return KEDOMTDModifyPartitionSize(dev, e.flash_base, e.size); }) &&
           write_partition(w) &&
           (!entry || request(fn, "KEDOMTDModifyFISEntry", kTries,
                              [&] { return KEDOMTDModifyFISEntry(gszDevMtdPartition, &rec); }));
}

}  // namespace

void UPDTIRollBackBegin()
{
    std::string text = "Rolling back the flash from the backup in " + backup_dir();
    kedo::syslogf(LOG_ERR, "UPDTRollBack: %s", text.c_str());
    UPDTLogWrite(text.c_str());
}

int UPDTIRollBackEnd(const std::string& failed)
{
    if (failed.empty()) {
        kedo::syslogf(LOG_ERR, "UPDTRollBack: the flash has been rolled back");
        UPDTLogWrite("The flash has been rolled back");
        return 0;
    }
    std::string text = "The rollback failed: " + failed + " could not be restored";
    kedo::syslogf(LOG_ERR, "UPDTRollBack: %s", text.c_str());
    UPDTLogWrite(text.c_str());
    UPDTBackupMark((std::string(kRollbackFailed) + ": " + failed).c_str());
    return -1;
}

int UPDTRollBack(const KEDO_MTD_FIS_DESC* pEntries, int count)
{
    if (!pEntries || count <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error ", __func__, __LINE__);
        return -1;
    }
    std::string failed;
    auto fail = [&failed](const std::string& what) { failed += (failed.empty() ? "" : ", ") + what; };
    UPDTIRollBackBegin();
    if (UPDTUnlockAllPartition() != 0) {
        kedo::syslogf(LOG_ERR, "%s: UPDTUnlockAllPartition() fail", __func__);
        fail("unlock");
    }
    int n = table_count(gPatchInfo);
    for (int i = 0; i < n; ++i) {
        const PATCHINFO& p = gPatchInfo[i];
        if (!p.fNeedUpdate) {
            kedo::syslogf(LOG_ERR, "%s: skip recoverying [%s]", __func__, p.szPartName);
            continue;
        }
        int fi = GetIdxByName(p.szPartName, pEntries, count);
        const char* dev = SzUPDTGetDeviceByName(p.szPartName);
        if (fi < 0 || !dev || !safe_name(fis_name(pEntries[fi]))) {
            kedo::syslogf(LOG_ERR, "%s(%d): get idx of partition %d [%s] fail", __func__, __LINE__, i, p.szPartName);
            fail(p.szPartName);
            continue;
        }
        std::string file = backup_file(fis_name(pEntries[fi]));
        if (!restore_partition(__func__, __LINE__, pEntries[fi], dev, file, true)) {
            kedo::syslogf(LOG_ERR, "%s(%d): cannot restore [%s] from [%s]", __func__, __LINE__, p.szPartName,
                          file.c_str());
            fail(p.szPartName);
            continue;
        }
        kedo::syslogf(LOG_ERR, "%s: Finish recoverying [%s]", __func__, p.szPartName);
    }
    return UPDTIRollBackEnd(failed);
}

// ------------------------------------------------------------ recovery

namespace {

// A backup marked only by an interrupted run (its "update in progress"
// marker, or a failed rollback) holds the flash as it was before that run.
bool recoverable(const Marker& m)
{
    for (const auto& r : m.reasons)
        if (r != kInProgress && r.rfind(kRollbackFailed, 0) != 0)
            return false;
    return true;
}

// The FIS directory kept in a backup file: its entries up to the first
// erased one.
std::vector<KEDO_MTD_FIS_DESC> saved_entries(const std::vector<unsigned char>& dir)
{
    std::vector<KEDO_MTD_FIS_DESC> out;
    for (size_t off = 0; off + KEDO_MTD_FIS_DESC_SIZE <= dir.size() && dir[off] != 0xFF; off += KEDO_MTD_FIS_DESC_SIZE)
        out.push_back(kedo::mtd::decode_fis_desc(dir.data() + off));
    return out;
}

// True when the device holds the backup file's first `len` bytes.
bool holds(const std::string& file, const char* dev, uint64_t len)
{
    return len > 0 && compare_bytes(Origin{nullptr}, file.c_str(), dev, len, kVerifyChunk, false) == 0;
}

// Brings the FIS directory partition back to its saved bytes: first through
// the FIS requests (the driver rewrites the entries, whatever the lock),
// and when that does not give the saved bytes (a directory torn by the
// power cut) by writing the whole partition, unlocked for that and locked
// again as the stored-table recovery leaves it.
bool restore_directory(const char* fn, const std::string& file, const std::vector<unsigned char>& bytes,
                       const std::vector<KEDO_MTD_FIS_DESC>& entries)
{
    const char* dev = gszDevMtdPartition;
    if (holds(file, dev, bytes.size()))
        return true;
    for (const auto& e : entries) {
        KEDO_MTD_FIS_ENTRY rec = fis_record(fis_name(e).c_str(), e.flash_base, e.size, e.data_length);
        if (KEDOMTDModifyFISEntry(dev, &rec) != 0)
            kedo::syslogf(LOG_ERR, "%s: KEDOMTDModifyFISEntry() fail", fn);
    }
    if (holds(file, dev, bytes.size()))
        return true;
    kedo::syslogf(LOG_ERR, "%s(%d): rewriting the whole FIS directory [%s] from [%s]", fn, __LINE__, dev,
                  file.c_str());
    if (KEDOMTDUnlockPartition(dev) != 0)
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDUnlockPartition(%s) fail", KEDO_SRC, __LINE__, fn, dev);
    bool ok = write_partition({fn, dev, file, bytes.size(), false, true, false, 0, __LINE__});
    if (KEDOMTDLockPartition(dev) != 0)
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDLockPartition(%s) fail", KEDO_SRC, __LINE__, fn, dev);
    return ok;
}

// Name of the FIS directory's own partition in the device table.
const char* directory_name()
{
    for (const UPDTDEVICE* d = gpDevTable; d && d->szPartName; ++d)
        if (std::strcmp(d->szDevice, gszDevMtdPartition) == 0)
            return d->szPartName;
    return nullptr;
}

}  // namespace

BOOL BlUPDTIRecoveryBegin(const char* szCaller, std::vector<std::string>* pWrites)
{
    Marker m = read_marker();
    if (!m.present || !recoverable(m))
        return FALSE;  // no backup to recover from, or one kept for a reason of its own
    UPDTProgressSet('P', 0);
    std::string text = "Recovering the flash from the backup in " + backup_dir() + " (" + m.why() + ")";
    kedo::syslogf(LOG_ERR, "%s(%d): %s", szCaller, __LINE__, text.c_str());
    UPDTLogWrite(text.c_str());
    if (pWrites)
        *pWrites = m.writes;
    return TRUE;
}

int UPDTIRecoveryEnd(const char* szCaller, const std::string& failed)
{
    std::string dir = backup_dir();
    if (!failed.empty()) {
        std::string text = "Cannot restore the flash from the backup in " + dir + ": " + failed +
                           " could not be restored; the backup and its marker are kept";
        kedo::syslogf(LOG_ERR, "%s(%d): %s", szCaller, __LINE__, text.c_str());
        UPDTLogWrite(text.c_str());
        return -1;
    }
    std::string text = "The flash has been restored from the backup in " + dir;
    kedo::syslogf(LOG_ERR, "%s(%d): %s", szCaller, __LINE__, text.c_str());
    UPDTLogWrite(text.c_str());
    // The marker goes first: a backup without it is only a copy, which the
    // next backup replaces.
    kedo::syslogf(LOG_ERR, "szCmd=[/bin/rm -rf %s]", dir.c_str());
    if (kedo::sys_unlink(marker_file().c_str()) != 0 || !sync_path(dir, true) || !remove_tree(dir))
        kedo::syslogf(LOG_ERR, "%s(%d): cannot remove [%s], errno = %d", szCaller, __LINE__, dir.c_str(), errno);
    return 0;
}

int UPDTRecoverFromBackup()
{
    static const char* const fn = "UPDTRecoverFromBackup";
    std::vector<std::string> names;
    if (!BlUPDTIRecoveryBegin(fn, &names))
        return 0;
    std::string dir = backup_dir();
    std::string failed;
    auto fail = [&failed](const std::string& what) { failed += (failed.empty() ? "" : ", ") + what; };
    const char* fisname = directory_name();
    std::vector<unsigned char> bytes;
    std::vector<KEDO_MTD_FIS_DESC> saved;
    if (fisname && read_all(backup_file(fisname).c_str(), &bytes))
        saved = saved_entries(bytes);
    if (saved.empty()) {
        kedo::syslogf(LOG_ERR, "%s(%d): no FIS directory in [%s]", fn, __LINE__, dir.c_str());
        fail(fisname ? fisname : "FIS Directory");
    }
    // What the interrupted run was to write, or every partition when its
    // marker does not say; the others it never touched.
    if (names.empty())
        for (const auto& e : saved)
            names.push_back(fis_name(e));
    int n = static_cast<int>(saved.size());
    if (failed.empty()) {
        if (UPDTUnlockAllPartition() != 0)
            kedo::syslogf(LOG_ERR, "%s: UPDTUnlockAllPartition() fail", fn);
        if (!restore_directory(fn, backup_file(fisname), bytes, saved))
            fail(fisname);
        for (const auto& name : names) {
            if (!failed.empty() || same_name(fisname, name))
                continue;
            int fi = GetIdxByName(name.c_str(), saved.data(), n);
            const char* dev = safe_name(name) ? SzUPDTGetDeviceByName(name.c_str()) : nullptr;
            std::string file = backup_file(name);
            if (fi < 0 || !dev) {
                fail(name);
                continue;
            }
            // The window goes back first: the bytes are compared where the
            // saved directory places them.
            const KEDO_MTD_FIS_DESC& e = saved[static_cast<size_t>(fi)];
            bool ok = request(fn, "KEDOMTDModifyPartitionSize", kTries,
                              [&] { return KEDOMTDModifyPartitionSize(dev, e.flash_base, e.size); });
            if (ok && holds(file, dev, e.size)) {
                kedo::syslogf(LOG_ERR, "%s: [%s] holds its backup", fn, name.c_str());
                continue;
            }
            if (!ok || !restore_partition(fn, __LINE__, e, dev, file, false)) {
                kedo::syslogf(LOG_ERR, "%s(%d): cannot restore [%s] from [%s]", fn, __LINE__, name.c_str(),
                              file.c_str());
                fail(name);
                continue;
            }
            kedo::syslogf(LOG_ERR, "%s: Finish recoverying [%s]", fn, name.c_str());
        }
    }
    // The whole flash against the backup: what was restored must read back
    // as saved; a partition the interrupted run never wrote may have been
    // changed since (the boot loader's configuration), and stays as it is.
    for (int i = 0; failed.empty() && i < n; ++i) {
        std::string name = fis_name(saved[static_cast<size_t>(i)]);
        const char* dev = safe_name(name) ? SzUPDTGetDeviceByName(name.c_str()) : nullptr;
        if (!dev || holds(backup_file(name), dev, saved[static_cast<size_t>(i)].size))
            continue;
        bool restored = same_name(fisname, name) || std::find(names.begin(), names.end(), name) != names.end();
        if (restored) {
            kedo::syslogf(LOG_ERR, "%s(%d): [%s] differs from [%s] after the restore", fn, __LINE__, dev,
                          backup_file(name).c_str());
            fail(name);
        } else {
            kedo::syslogf(LOG_ERR, "%s(%d): [%s] differs from [%s]; the interrupted update did not write it", fn,
                          __LINE__, dev, backup_file(name).c_str());
        }
    }
    return UPDTIRecoveryEnd(fn, failed);
}

// ------------------------------------------------------------ FIS recovery

namespace {

// The FIS directory of the small model as its boot loader writes it: six
// 256-byte descriptors, integers big-endian, everything else zero.
std::vector<unsigned char> stored_fis_table()
{
    struct Row {
        const char* name;
        uint32_t base, size, len;
    };
    static const Row rows[] = {
        {"RedBoot", 0xfff00000, 0x40000, 0x3a448},       {"zImage", 0xffe00000, 0xd0000, 0xc5eda},
        {"rd.gz", 0xfff40000, 0xb0000, 0xaee2c},         {"vendor", 0xffed0000, 0x10000, 0x10000},
        {"RedBoot Config", 0xffee0000, 0x10000, 0x10000}, {"FIS Directory", 0xffff0000, 0x10000, 0x600},
    };
    std::vector<unsigned char> t(sizeof rows / sizeof rows[0] * 256, 0);
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        unsigned char* d = t.data() + i * 256;
        std::memcpy(d, rows[i].name, std::strlen(rows[i].name));
        kedo::mtd::put_be32(d + 16, rows[i].base);  // flash_base
        kedo::mtd::put_be32(d + 20, rows[i].base);  // mem_base
        kedo::mtd::put_be32(d + 24, rows[i].size);
        kedo::mtd::put_be32(d + 28, 0);  // entry_point
        kedo::mtd::put_be32(d + 32, rows[i].len);
    }
    return t;
}

// Erases the device and writes `data` at its start, then reads it back.
bool write_device(const char* fn, const char* dev, const std::vector<unsigned char>& data)
{
    if (KEDOMTDErasePartition(dev) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDErasePartition(%s) fail", KEDO_SRC, __LINE__, fn, dev);
        return false;
    }
    {
        kedo::Fd fd(kedo::sys_open(dev, O_WRONLY | O_CLOEXEC));
        if (fd.get() < 0) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) open(%s) fail", KEDO_SRC, __LINE__, fn, dev);
            return false;
        }
        if (!kedo::write_full(fd.get(), reinterpret_cast<const char*>(data.data()), data.size())) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) write(%s) fail", KEDO_SRC, __LINE__, fn, dev);
            return false;
        }
    }
    std::vector<unsigned char> back;
    if (!read_all(dev, &back) || back.size() < data.size() ||
        !std::equal(data.begin(), data.end(), back.begin())) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) verify(%s) fail", KEDO_SRC, __LINE__, fn, dev);
        return false;
    }
    return true;
}

}  // namespace

int RecoverFISDirTable_R5XPlus_V284()
{
    static const char* const fn = "RecoverFISDirTable_R5XPlus_V284";
    const char* dev = gszDevMtdPartition;
    // Keep the whole directory partition, in memory and on disk, before
    // erasing it: it is written back when the new table does not take.  A
    // copy left by an earlier run that was cut off may be the only one.
    std::vector<unsigned char> saved;
    std::string saved_file = work_path("mtd_FIS_Directory.saved");
    struct stat sb;
    if (kedo::sys_lstat(saved_file.c_str(), &sb) == 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) [%s] holds the directory of an interrupted recovery; not replacing it",
                      KEDO_SRC, __LINE__, fn, saved_file.c_str());
        UPDTLogPrintf("[%s] holds the FIS directory of an interrupted recovery; not replacing it",
                      saved_file.c_str());
        return -1;
    }
    if (!read_all(dev, &saved) || saved.empty()) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) read(%s) fail", KEDO_SRC, __LINE__, fn, dev);
        return -1;
    }
    {
        kedo::Fd fd(kedo::sys_open(saved_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (fd.get() < 0 || !kedo::write_full(fd.get(), reinterpret_cast<const char*>(saved.data()), saved.size()) ||
            ::fsync(fd.get()) != 0 || !sync_path(std::string(gszWorkDir), true)) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) cannot save [%s]", KEDO_SRC, __LINE__, fn, saved_file.c_str());
            if (fd.get() >= 0)
                kedo::sys_unlink(saved_file.c_str());
            return -1;
        }
    }
    if (KEDOMTDUnlockPartition(dev) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDUnlockPartition(%s) fail", KEDO_SRC, __LINE__, fn, dev);
        KEDOMTDLockPartition(dev);
        kedo::sys_unlink(saved_file.c_str());
        return -1;
    }
    int rc = 0;
    bool keep = false;
    if (!write_device(fn, dev, stored_fis_table())) {
        rc = -1;
        keep = !write_device(fn, dev, saved);
        if (keep) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) cannot write back the saved directory; it is kept in [%s]", KEDO_SRC,
                          __LINE__, fn, saved_file.c_str());
            UPDTLogPrintf("Cannot write back the saved FIS directory; it is kept in [%s]", saved_file.c_str());
        }
    }
    if (KEDOMTDLockPartition(dev) != 0)
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOMTDLockPartition(%s) fail", KEDO_SRC, __LINE__, fn, dev);
    if (!keep)
        kedo::sys_unlink(saved_file.c_str());
    return rc;
}
