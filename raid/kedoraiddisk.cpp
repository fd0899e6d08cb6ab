// RAID member disks: the partition layout, laying it out with sfdisk,
// checking a disk against it, a disk's state toward the arrays, its model
// and its sizes.
#include "kedoblockemu.h"
#include "kedofile.h"
#include "kedomounts.h"
#include "kedoraid.h"
#include "kedoraidint.h"
#include "kedoraidparse.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/hdreg.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <syslog.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

RAIDISKERR g_diskerr = RAIDISKERR_NOERR;

constexpr const char* kSfdisk = "/sbin/sfdisk";
constexpr const char* kMdadm = "mdadm";
constexpr const char* kInfoDefaults = "/etc.defaults/kedoinfo.conf";
constexpr int kModelBytes = 40;

const char* const kDiskPaths[4] = {"/dev/sda", "/dev/sdb", "/dev/sdc", "/dev/sdd"};
const char* const kSysPaths[4] = {"/sys/block/sda", "/sys/block/sdb", "/sys/block/sdc", "/sys/block/sdd"};
const char* const kPartPaths[4][4] = {{"/dev/sda1", "/dev/sda2", "/dev/sda3", "/dev/sda4"},
                                      {"/dev/sdb1", "/dev/sdb2", "/dev/sdb3", "/dev/sdb4"},
                                      {"/dev/sdc1", "/dev/sdc2", "/dev/sdc3", "/dev/sdc4"},
                                      {"/dev/sdd1", "/dev/sdd2", "/dev/sdd3", "/dev/sdd4"}};

int fail(RAIDISKERR err)
{
    g_diskerr = err;
    return 1;
}

// A block device's size in sectors (64 bits wide): 0, or 1 with the error set.
int device_sectors(const char* path, uint64_t* sectors)
{
    kedo::blockemu::install();
    kedo::Fd fd(kedo::sys_open(path, O_RDONLY));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to open %s , errno = %d (%s)", KEDO_SRC, __LINE__, path, errno,
                      std::strerror(errno));
        return fail(RAIDISKERR_OPEN);
    }
    uint64_t bytes = 0;
    if (kedo::sys_ioctl(fd.get(), BLKGETSIZE64, &bytes) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get size of %s , errno = %d (%s)", KEDO_SRC, __LINE__, path, errno,
                      std::strerror(errno));
        return fail(RAIDISKERR_HD_SIZE);
    }
    *sectors = bytes / 512;
    return 0;
}

// Stores a sector count in a u32, refusing one that does not fit.
int store_u32(uint64_t value, uint32_t* out, const char* path)
{
    if (value > UINT32_MAX) {
        kedo::syslogf(LOG_ERR, "%s(%d)%s : %llu sectors do not fit in 32 bits", KEDO_SRC, __LINE__, path,
                      static_cast<unsigned long long>(value));
        return fail(RAIDISKERR_HD_SIZE);
    }
    *out = static_cast<uint32_t>(value);
    return 0;
}

int run_logged(const std::vector<std::string>& argv, int line)
{
    int rc = kedo::raid::run_command(argv);
    if (rc != 0)
        KEDORaidILogCmd(KEDO_SRC, line, argv, rc);
    return rc;
}

// Cleans the selected partitions of a disk: wipes md superblocks and clears
// the partition entries.
int part_clean(int disk, int type)
{
    const char* dev = kDiskPaths[disk];
    if (type & RAID_DISK_INIT_SYSTEM) {
        if (run_logged({kSfdisk, "-M1", dev}, __LINE__) != 0)
            return fail(RAIDISKERR_PROGRAM_FAILED);
    }
    std::vector<int> parts;
    if (type == RAID_DISK_INIT_SYSTEM)
        parts = {1, 2};
    else if (type == RAID_DISK_INIT_DATA)
        parts = {3};
    else
        parts = {1, 2, 3, 4};
    for (int p : parts) {
        kedo::raid::run_command({kMdadm, "--zero-superblock", kPartPaths[disk][p - 1]});
        kedo::raid::run_command({kSfdisk, std::string("-N") + static_cast<char>('0' + p), "-q", "-f", "--no-reread",
                                 "-o0", "-z0", "-t0", "-F", "-D", dev});
    }
    return 0;
}

// Partitions (1..4) of the disk that must not be touched: members of a
// running array, mounted, or active swap.  False when that cannot be told.
bool busy_partitions(int disk, std::set<int>* busy)
{
    int highest = kedo::raid::max_md_id(__func__);
    for (int md = 0; md <= highest && md <= 5; ++md) {
        KEDORaidVolumeStatus status;
        if (KEDORaidVolStatusGet(md, &status) != 0) {
            if (KEDORaidErrGet() == RAIDERR_NOT_FOUND)
                continue;
            return false;
        }
        if (status.vs_diskmask & (1 << disk))
            busy->insert(kedo::raid::kind_of_md(md) + 1);
    }
    std::vector<std::string> devices;
    if (!kedo::raid::mounted_devices(&devices, nullptr))
        return false;
    FILE* swaps = kedo::sys_fopen("/proc/swaps", "r");
    if (swaps) {
        char line[512];
        while (std::fgets(line, sizeof line, swaps)) {
            kedo::MountEntry e;
            if (kedo::parse_mount_line(line, &e))
                devices.push_back(e.device);
        }
        std::fclose(swaps);
    }
    std::string whole = kDiskPaths[disk];
    for (const auto& d : devices) {
        if (d == whole) {
            for (int p = 1; p <= 4; ++p)
                busy->insert(p);
        }
        for (int p = 1; p <= 4; ++p)
            if (d == kPartPaths[disk][p - 1])
                busy->insert(p);
    }
    return true;
}

// The system and data states mapped to the disk's status.
bool status_map(int sys, int data, DISK_STATUS* out)
{
    if (sys == 1 && data == 1)
        *out = DS_NEW;
    else if (data == 2)
        *out = DS_FAILED;
    else if (sys == 0 && data == 1)
        *out = DS_INITED;
    else if (sys == 2 && data == 1)
        *out = DS_SYSFAIL_INITED;
    else if ((sys == 1 || sys == 2) && data == 0)
        *out = DS_SYSFAIL_NORMAL;
    else if (sys == 0 && data == 0)
        *out = DS_NORMAL;
    else
        return false;
    return true;
}

}  // namespace

int KEDORaidIDiskNumGet(int iMdId, int major, int minor)
{
    if (iMdId < 0 || iMdId > 5 || major <= 0 || minor <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Bad parameter : md%d %d:%d", KEDO_SRC, __LINE__, iMdId, major, minor);
        return -1;
    }
    kedo::blockemu::install();
    int kind = kedo::raid::kind_of_md(iMdId);
    for (int disk = 0; disk < 4; ++disk) {
        struct stat st;
        if (kedo::sys_stat(kPartPaths[disk][kind], &st) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to stat %s", KEDO_SRC, __LINE__, kPartPaths[disk][kind]);
            continue;
        }
        if (S_ISBLK(st.st_mode) && static_cast<int>(::major(st.st_rdev)) == major &&
            static_cast<int>(::minor(st.st_rdev)) == minor)
            return disk + 1;
    }
    return -1;
}

namespace kedo::raid {

const char* part_path(int disk, int kind)
{
    if (disk < 0 || disk > 3 || kind < 0 || kind > 3)
        return nullptr;
    return kPartPaths[disk][kind];
}

}  // namespace kedo::raid

extern "C" {

RAIDISKERR KEDORaidDiskErrGet(void) { return g_diskerr; }
void KEDORaidDiskErrSet(RAIDISKERR err) { g_diskerr = err; }

int KEDORaidDiskIdIsValid(int iDisk) { return iDisk >= 0 && iDisk <= 3 ? 1 : 0; }
int KEDORaidPartIdIsValid(int iPart) { return iPart >= 0 && iPart <= 3 ? 1 : 0; }
const char* SzKEDORaidDiskPath(int iDisk) { return KEDORaidDiskIdIsValid(iDisk) ? kDiskPaths[iDisk] : nullptr; }
const char* SzKEDORaidDiskSysPath(int iDisk) { return KEDORaidDiskIdIsValid(iDisk) ? kSysPaths[iDisk] : nullptr; }
const char* SzKEDORaidPartPath(int iDisk, int iPart) { return kedo::raid::part_path(iDisk, iPart); }

int KEDORaidDiskMaxNumGet(void)
{
    // The value of "maxdisks", as /bin/get_key_value prints it.
    char value[64] = "";
    if (KLIBFileGetKeyValue(kInfoDefaults, "maxdisks", value, sizeof value, 0) <= 0 || !value[0]) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to fgets cmd = '%s %s %s', errno=%s/%d.", KEDO_SRC, __LINE__,
                      "/bin/get_key_value", kInfoDefaults, "maxdisks", std::strerror(errno), errno);
        return 0;
    }
    long n = std::strtol(value, nullptr, 10);
    return n > 0 && n <= 4 ? static_cast<int>(n) : 0;
}

int KEDORaidDiskAllMaskGet(void) { return (1 << KEDORaidDiskMaxNumGet()) - 1; }

int KEDORaidDiskPartSizeGet(int iDisk, int iPart, uint32_t* pSectors)
{
    if (!KEDORaidDiskIdIsValid(iDisk) || iPart < -1 || iPart > 3 || !pSectors)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    const char* path = iPart < 0 ? kDiskPaths[iDisk] : kPartPaths[iDisk][iPart];
    uint64_t sectors;
    if (device_sectors(path, &sectors) != 0)
        return 1;
    return store_u32(sectors, pSectors, path);
}

int KEDORaidPartUsableSizeGet(int iDisk, int iPart, uint32_t* pSectors)
{
    if (!KEDORaidDiskIdIsValid(iDisk) || !KEDORaidPartIdIsValid(iPart) || !pSectors)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    uint64_t sectors;
    if (device_sectors(kPartPaths[iDisk][iPart], &sectors) != 0)
        return 1;
    return store_u32(KEDORaidIMDUsableSize(sectors), pSectors, kPartPaths[iDisk][iPart]);
}

int KEDORaidDiskDataSizeGet(int iDisk, uint32_t* pSectors)
{
    if (!KEDORaidDiskIdIsValid(iDisk) || !pSectors)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    uint64_t sectors;
    if (device_sectors(kDiskPaths[iDisk], &sectors) != 0)
        return 1;
    return store_u32(KEDORaidIMDUsableSize(KEDORaidIDataPartSize(sectors)), pSectors, kDiskPaths[iDisk]);
}

int KEDORaidDiskMinSizeGet(int iDiskMask, uint32_t* pSectors)
{
    if (iDiskMask <= 0 || !pSectors)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    int maxdisks = kedo::raid::max_disks(__func__);
    uint64_t smallest = 0;
    bool any = false;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        if (!(iDiskMask & (1 << disk)))
            continue;
        uint64_t sectors = 0;
        if (device_sectors(kDiskPaths[disk], &sectors) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%d]Failed to get disk %d 's size %lu", KEDO_SRC, __LINE__,
                          static_cast<int>(g_diskerr), disk + 1, static_cast<unsigned long>(sectors));
            return 1;
        }
        if (!any || sectors < smallest)
            smallest = sectors;
        any = true;
    }
    if (!any)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    return store_u32(KEDORaidIDataPartSize(smallest), pSectors, "disk mask");
}

int KEDORaidDiskModelGet(const char* szDev, char* szBuf, int cbBuf)
{
    if (!szDev || !szBuf || cbBuf <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Bad parameters.", KEDO_SRC, __LINE__);
        g_diskerr = RAIDISKERR_INVALID_PARAMETER;
        return -1;
    }
    kedo::blockemu::install();
    kedo::Fd fd(kedo::sys_open(szDev, O_RDONLY | O_NONBLOCK));
    if (fd.get() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to open %s. %d (%s)", KEDO_SRC, __LINE__, szDev, errno,
                      std::strerror(errno));
        g_diskerr = RAIDISKERR_HD_IDENTITY;
        return -1;
    }
    unsigned char args[4 + 512] = {WIN_IDENTIFY, 0, 0, 1};
    std::string model;
    if (kedo::sys_ioctl(fd.get(), HDIO_DRIVE_CMD, args) == 0) {
        model = kedo::raid::identify_model(args + 4, 512);
    } else {
        const char* slash = std::strrchr(szDev, '/');
        std::string path = std::string("/sys/block/") + (slash ? slash + 1 : szDev) + "/device/model";
        FILE* f = kedo::sys_fopen(path.c_str(), "r");
        if (!f) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to open %s", KEDO_SRC, __LINE__, path.c_str());
            return -1;
        }
        char line[128];
        bool got = std::fgets(line, sizeof line, f) != nullptr;
        std::fclose(f);
        if (!got) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed get disk model", KEDO_SRC, __LINE__);
            return -1;
        }
        model = line;
    }
    std::snprintf(szBuf, static_cast<size_t>(cbBuf), "%s", model.c_str());
    return 0;
}

int KEDORAIDStatusGetDATA(int* piState, int* piVolMask, int iDisk)
{
    if (!piState || !piVolMask || !KEDORaidDiskIdIsValid(iDisk))
        return fail(RAIDISKERR_INVALID_PARAMETER);
    *piState = 1;
    int highest = kedo::raid::max_md_id(__func__);
    for (int md = 2; md <= highest && md <= 5; ++md) {
        KEDORaidVolumeStatus status;
        if (KEDORaidVolStatusGet(md, &status) != 0) {
            if (KEDORaidErrGet() == RAIDERR_NOT_FOUND)
                continue;
            return fail(RAIDISKERR_STATUS);
        }
        int bit = 1 << iDisk;
        if (!(status.vs_diskmask & bit))
            continue;
        *piVolMask |= 1 << (md - 2);
        *piState = (status.vs_faileddiskmask & bit) || (status.vs_crasheddiskmask & bit) ? 2 : 0;
        break;
    }
    return 0;
}

int KEDORAIDStatusGetSYS(int* piState, int iDisk)
{
    if (!piState || !KEDORaidDiskIdIsValid(iDisk))
        return fail(RAIDISKERR_INVALID_PARAMETER);
    int members = 0;
    bool faulty = false;
    for (int md = 0; md <= 1; ++md) {
        KEDORaidVolumeStatus status;
        if (KEDORaidVolStatusGet(md, &status) != 0) {
            if (KEDORaidErrGet() == RAIDERR_NOT_FOUND)
                continue;
            return fail(RAIDISKERR_STATUS);
        }
        int bit = 1 << iDisk;
        if (status.vs_diskmask & bit) {
            ++members;
            faulty = faulty || (status.vs_faileddiskmask & bit);
        }
    }
    *piState = members == 0 ? 1 : (members == 1 || faulty) ? 2 : 0;
    return 0;
}

int KEDORaidDiskStatusGet(int iDisk, PKEDORaidDiskdevStatus pStatus)
{
    if (!KEDORaidDiskIdIsValid(iDisk) || !pStatus)
        return fail(RAIDISKERR_INVALID_PARAMETER);
    struct stat st;
    if (kedo::sys_stat(kSysPaths[iDisk], &st) != 0) {
        if (errno == ENOENT) {
            pStatus->ds_status = DS_NODISK;
            return 0;
        }
        return fail(RAIDISKERR_NOT_FOUND);
    }
    std::snprintf(pStatus->ds_devname, sizeof pStatus->ds_devname, "%s", kDiskPaths[iDisk]);
    uint32_t sectors;
    if (KEDORaidDiskPartSizeGet(iDisk, -1, &sectors) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get device's size", KEDO_SRC, __LINE__);
        return fail(RAIDISKERR_HD_SIZE);
    }
    pStatus->ds_size = static_cast<float>(sectors) / static_cast<float>(1 << 21);
    char model[kModelBytes];
    if (KEDORaidDiskModelGet(kDiskPaths[iDisk], model, sizeof model) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to open device's model", KEDO_SRC, __LINE__);
        return fail(RAIDISKERR_HD_IDENTITY);
    }
    std::snprintf(pStatus->ds_model, sizeof pStatus->ds_model, "%s", model);
    int sys = -1, data = -1, mask = 0;
    if (KEDORAIDStatusGetSYS(&sys, iDisk) != 0 || KEDORAIDStatusGetDATA(&data, &mask, iDisk) != 0) {
        kedo::syslogf(LOG_ERR,
                      "%s(%d)[%d]Failed to get status of RAID : %s , disknum = %d , system status = %d, data vol "
                      "status = %d",
                      KEDO_SRC, __LINE__, static_cast<int>(g_diskerr), kDiskPaths[iDisk], iDisk + 1, sys, data);
        return fail(RAIDISKERR_STATUS);
    }
    pStatus->ds_volumemask = mask;
    if (!status_map(sys, data, &pStatus->ds_status)) {
        kedo::syslogf(LOG_ERR, "%s(%d)Unknown status of disk %d : system %d , data %d", KEDO_SRC, __LINE__, iDisk + 1,
                      sys, data);
        return fail(RAIDISKERR_STATUS);
    }
    return 0;
}

int KEDORaidDiskUnused(void)
{
    int maxdisks = kedo::raid::max_disks(__func__);
    int n = 0;
    for (int disk = 0; disk < maxdisks && disk < 4; ++disk) {
        KEDORaidDiskdevStatus status{};
        if (KEDORaidDiskStatusGet(disk, &status) == 0 &&
            (status.ds_status == DS_NEW || status.ds_status == DS_INITED))
            ++n;
    }
    return n;
}

BOOL BlKEDORaidDiskCheckPartitions(const char* szDisk)
{
    if (!szDisk)
        return FALSE;
    std::string name = szDisk;
    if (name.compare(0, 5, "/dev/") == 0)
        name.erase(0, 5);
    // A disk name is letters and digits: anything else never reaches sfdisk.
    if (name.empty() || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789") != std::string::npos)
        return FALSE;
    struct Expect {
        bool check_place;
        uint64_t start, size;
    } const expect[3] = {{true, kRaidSysStart, kRaidSysSize}, {true, kRaidSwapStart, kRaidSwapSize}, {false, 0, 0}};
    for (int n = 1; n <= 3; ++n) {
        std::string out;
        kedo::RunOptions opt;
        opt.capture = &out;
        kedo::run({kSfdisk, "-l", "-uS", "-N" + std::to_string(n), "/dev/" + name}, opt);
        kedo::raid::PartEntry e = kedo::raid::sfdisk_entry(out);
        const Expect& x = expect[n - 1];
        if (!e.present) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) %s: dont contain partition [%d]\n", KEDO_SRC, __LINE__, __func__, szDisk,
                          n);
            return FALSE;
        }
        if (e.type != 0xfd) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) %s%d: ulFsType=[0x%lX] not match [0x%X]\n", KEDO_SRC, __LINE__, __func__,
                          szDisk, n, e.type, 0xfd);
            return FALSE;
        }
        if (x.check_place && e.start != x.start) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) %s%d: ulStartOffset=[%llu] not match [%llu]\n", KEDO_SRC, __LINE__,
                          __func__, szDisk, n, static_cast<unsigned long long>(e.start),
                          static_cast<unsigned long long>(x.start));
            return FALSE;
        }
        if (x.check_place && e.size != x.size) {
            kedo::syslogf(LOG_ERR, "%s:%d(%s) %s%d: ulSize=[%llu] not match [%llu]\n", KEDO_SRC, __LINE__, __func__,
                          szDisk, n, static_cast<unsigned long long>(e.size), static_cast<unsigned long long>(x.size));
            return FALSE;
        }
    }
    return TRUE;
}

int KEDORaidDiskInit(int iDisk, DISK_INIT_TYPE type)
{
    if (!KEDORaidDiskIdIsValid(iDisk))
        return fail(RAIDISKERR_INVALID_PARAMETER);
    KEDORaidDiskdevStatus status{};
    if (KEDORaidDiskStatusGet(iDisk, &status) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to get RAID disk status : disk %d", KEDO_SRC, __LINE__, iDisk + 1);
        return fail(RAIDISKERR_STATUS);
    }
    int t = static_cast<int>(type);
    if (!(t & (RAID_DISK_INIT_SYSTEM | RAID_DISK_INIT_DATA)) || t & ~RAID_DISK_INIT_ALL) {
        kedo::syslogf(LOG_ERR, "%s(%d): Parameter error : disk %d ,status = %d, init_type=%d \n", KEDO_SRC, __LINE__,
                      iDisk + 1, static_cast<int>(status.ds_status), t);
        return fail(RAIDISKERR_STATUS);
    }
    const char* dev = kDiskPaths[iDisk];
    int clean = t;
    if ((t & RAID_DISK_INIT_SYSTEM) && !BlKEDORaidDiskCheckPartitions(dev))
        clean = RAID_DISK_INIT_ALL;

    // Nothing is cleaned or laid out on a partition that is in use.
    std::set<int> touched;
    if (clean & RAID_DISK_INIT_SYSTEM)
        touched.insert({1, 2});
    if (clean & RAID_DISK_INIT_DATA)
        touched.insert(3);
    if (clean == RAID_DISK_INIT_ALL)
        touched.insert(4);
    std::set<int> busy;
    if (!busy_partitions(iDisk, &busy)) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to tell the partitions in use of disk %d", KEDO_SRC, __LINE__, iDisk + 1);
        return fail(RAIDISKERR_STATUS);
    }
    for (int p : touched) {
        if (busy.count(p)) {
            kedo::syslogf(LOG_ERR, "%s(%d): partition %d of disk %d is in use : init_type=%d", KEDO_SRC, __LINE__, p,
                          iDisk + 1, t);
            return fail(RAIDISKERR_STATUS);
        }
    }

    if (clean == RAID_DISK_INIT_ALL && t != RAID_DISK_INIT_ALL) {
        if (part_clean(iDisk, RAID_DISK_INIT_ALL) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): Failed to clean partition of disk %d : type = RAID_DISK_INIT_ALL",
                          KEDO_SRC, __LINE__, iDisk + 1);
            return 1;
        }
    } else {
        kedo::syslogf(LOG_INFO, "%s(%d): Clean partition of disk %d : type = %d\n", KEDO_SRC, __LINE__, iDisk + 1, t);
        if (part_clean(iDisk, t) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): Failed to clean partition of disk %d : type = %d", KEDO_SRC, __LINE__,
                          iDisk + 1, t);
            return 1;
        }
    }
    if (t & RAID_DISK_INIT_SYSTEM) {
        if (run_logged({kSfdisk, "-N1", "-uS", "-q", "-f", "-j" + std::to_string(kRaidSysStart),
                        "-z" + std::to_string(kRaidSysSize), "-tfd", "-F", dev},
                       __LINE__) != 0 ||
            run_logged({kSfdisk, "-N2", "-uS", "-q", "-f", "-j0", "-z" + std::to_string(kRaidSwapSize), "-tfd", "-F",
                        dev},
                       __LINE__) != 0)
            return fail(RAIDISKERR_PROGRAM_FAILED);
    }
    if (t & RAID_DISK_INIT_DATA) {
        if (run_logged({kSfdisk, "-N3", "-uS", "-q", "-f", "-j" + std::to_string(kRaidDataGap), "-z-1", "-tfd", "-F",
                        dev},
                       __LINE__) != 0)
            return fail(RAIDISKERR_PROGRAM_FAILED);
        const char* part = kPartPaths[iDisk][2];
        // Only a real block device is written: a missing node never
        // becomes a regular file in /dev.
        if (!kedo::raid::is_block_device(part)) {
            kedo::syslogf(LOG_ERR, "%s(%d)%s is not a block device", KEDO_SRC, __LINE__, part);
            return fail(RAIDISKERR_OPEN);
        }
        if (run_logged({"dd", "if=/dev/zero", std::string("of=") + part, "count=16"}, __LINE__) != 0)
            return fail(RAIDISKERR_PROGRAM_FAILED);
    }
    return 0;
}

}  // extern "C"
