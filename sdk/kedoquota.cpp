// User quotas on the data volumes, through quotactl (vfsv0 user quotas).
#include "kedoquota.h"
#include "kedoquotaid.h"

#include "kedoacct.h"
#include "kedoaccount.h"
#include "kedoacctwrite.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedoraid.h"
#include "kedoutil.h"

#include <strings.h>
#include <sys/quota.h>
#include <syslog.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

constexpr int kQGetQuota = static_cast<int>(0x80000700u);
constexpr int kQSetQuota = static_cast<int>(0x80000800u);
constexpr int kQSync = static_cast<int>(0x80000100u);
constexpr int kQQuotaOff = static_cast<int>(0x80000300u);
constexpr int kQGetFmt = static_cast<int>(0x80000400u);
constexpr uint32_t kValidMask = 53;  // block limits, inode limits, block and inode times

constexpr int kErrQuotaOff = 0x9100;
constexpr int kErrInvalid = 0x9200;
constexpr int kErrNoDevice = 0x700;
constexpr int kErrOther = 0x8100;
constexpr int kErrRemount = 0x9300;
constexpr int kErrCheck = 0x9400;
constexpr int kErrQuotaOn = 0x9500;
constexpr int kErrCommand = 0x9600;
constexpr int kErrRaidList = 0x9700;
constexpr char kPlainData[] = "/dev/hda3";

int errno_code(int err, bool with_enoent)
{
    if (err == ESRCH)
        return kErrQuotaOff;
    if (err == EINVAL && with_enoent)
        return kErrInvalid;
    if (err == ENOENT && with_enoent)
        return kErrNoDevice;
    return kErrOther;
}

// The uid of a local or domain user: 0, or the code.
int quota_id(const char* user, uid_t* uid)
{
    int kind = IsDomainUG(user);
    if (kind != 1 && kind != 2)
        return kErrOther;
    if (kind == 1) {
        struct passwd* pw = PpwKLIBGetLocalPwName(user);
        if (!pw)
            return kErrNoUser;
        *uid = pw->pw_uid;
        return 0;
    }
    int id = KEDOGetDUserUid(user);
    if (id <= 0)
        return kErrNoUser;
    *uid = static_cast<uid_t>(id);
    return 0;
}

// Sets the limits of one uid: 0, or the code.
int set_limit(uid_t uid, const char* device, double megabytes)
{
    struct dqblk q;
    std::memset(&q, 0, sizeof q);
    // 64-bit kilobyte blocks: 4 TiB and more stay limits.
    double kb = std::floor(megabytes * 1024.0);
    q.dqb_bhardlimit = q.dqb_bsoftlimit = static_cast<uint64_t>(kb);
    q.dqb_valid = kValidMask;
    if (kedo::sys_quotactl(kQSetQuota, device, static_cast<int>(uid), &q) != 0 ||
        kedo::sys_quotactl(kQSync, device, 0, nullptr) != 0)
        return errno_code(errno, true);
    return 0;
}

// Runs the clean on every mounted RAID data volume ("/dev/md" and the
// index plus 2): 0, or -1 when any failed.
int for_raid_volumes(const std::function<int(const char*)>& clean)
{
    int max = KEDORaidMaxVolNumGet();
    if (max <= 0) {
        kedo::syslogf(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number, give default value 1", kSrc,
                      "KEDOQuotaCleanRAID", __LINE__);
        max = 1;
    }
    int mask = 0;
    if (KEDOVolRaidEnum(&mask, nullptr, nullptr) != 0)
        return fail(kErrRaidList);
    int result = 0;
    for (int i = 0; i < max && i < 31; ++i) {
        if (!(mask & (1 << i)))
            continue;
        std::string dev = "/dev/md" + std::to_string(i + 2);
        if (clean(dev.c_str()) < 0)
            result = -1;
    }
    return result;
}

// Clears on each data volume: the RAID volumes, or /dev/hda3 without RAID.
int clean_on_volumes(const std::function<int(const char*)>& clean)
{
    return KEDOVolIsRaidSupported() ? for_raid_volumes(clean) : clean(kPlainData);
}

int clean_list(PKLIBSZLIST list, const char* device)
{
    int result = 0, code = 0;
    KEDOQUOTA zero{0, 0};
    for (int i = 0; list && SzKLIBSzListGet(list, i); ++i) {
        if (KEDOQuotaSet(SzKLIBSzListGet(list, i), device, &zero) < 0) {
            if (!code)
                code = KLIBErrGet();
            result = -1;
        }
    }
    if (code)
        KLIBErrSet(code);
    return result;
}

}  // namespace

namespace kedo::acct {

bool quota_ok(float quota) { return std::isfinite(quota) && quota >= 0 && quota < 1.0e15f; }

int quota_clean_uids(const std::vector<uid_t>& uids)
{
    if (uids.empty() || !KEDOQuotaIsSupported())
        return 0;
    return clean_on_volumes([&](const char* dev) {
        int r = 0;
        for (uid_t uid : uids)
            if (int code = set_limit(uid, dev, 0)) {
                KLIBErrSet(code);
                r = -1;
            }
        return r;
    });
}

}  // namespace kedo::acct

extern "C" {

int KEDOQuotaGet(const char* szUser, const char* szDevice, PKEDOQUOTA pQuota)
{
    if (!szUser || !*szUser || !szDevice || !*szDevice || !pQuota || !name_ok(szUser) || !text_ok(szDevice))
        return fail(kErrParam);
    uid_t uid;
    if (int code = quota_id(szUser, &uid))
        return fail(code);
    struct dqblk q;
    std::memset(&q, 0, sizeof q);
    if (kedo::sys_quotactl(kQGetQuota, szDevice, static_cast<int>(uid), &q) != 0)
        return fail(errno == ESRCH ? kErrQuotaOff : kErrOther);
    pQuota->quota = static_cast<float>(static_cast<double>(q.dqb_bhardlimit) / 1024.0);
    pQuota->used = static_cast<float>(static_cast<double>(q.dqb_curspace) / 1048576.0);
    return 0;
}

int KEDOQuotaSet(const char* szUser, const char* szDevice, PKEDOQUOTA pQuota)
{
    if (!szUser || !*szUser || !szDevice || !*szDevice || !pQuota || !quota_ok(pQuota->quota) || !name_ok(szUser) ||
        !text_ok(szDevice))
        return fail(kErrParam);
    uid_t uid;
    if (int code = quota_id(szUser, &uid))
        return fail(code);
    if (int code = set_limit(uid, szDevice, pQuota->quota))
        return fail(code);
    return 0;
}

int KEDOQuotaIsSupported(void)
{
    char value[16] = "";
    if (KLIBFileGetKeyValue(kInfoDefaults, "supportquota", value, sizeof value, 0) <= 0)
        return 0;
    return strcasecmp(value, "yes") == 0 ? 1 : 0;
}

int KEDOQuotaEnable(int iVolume)
{
    if (iVolume < 0)
        return fail(kErrParam);
    const std::string vol = "/volume" + std::to_string(iVolume);
    kedo::RunOptions quiet;
    quiet.stdout_path = "/dev/null";
    quiet.stderr_path = "/dev/null";
    struct Step {
        std::vector<std::string> argv;
        int code;
    } steps[] = {
        {{"grep", "volume" + std::to_string(iVolume), "/proc/mounts"}, kErrParam},
        {{"mount", "-o", "remount,usrquota,grpquota", vol}, kErrRemount},
        {{"quotacheck", "-c", "-g", "-u", "-F", "vfsv0", vol}, kErrCheck},
        {{"quotaon", "-F", "vfsv0", vol}, kErrQuotaOn},
    };
    for (const Step& s : steps) {
        int rc = kedo::run(s.argv, quiet);
        if (rc < 0 || rc == 127)
            return fail(kErrCommand);
        if (rc != 0)
            return fail(s.code);
    }
    return 0;
}

int KEDOQuotaCleanList(PKLIBSZLIST pList, const char* szDevice)
{
    if (!pList || !szDevice)
        return fail(kErrParam);
    return clean_list(pList, szDevice);
}

int KEDOQuotaClean(PKLIBSZLIST pList) { return KEDOQuotaCleanList(pList, kPlainData); }

int KEDOQuotaCleanRAID(PKLIBSZLIST pList)
{
    if (!pList)
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        return for_raid_volumes([&](const char* dev) { return clean_list(pList, dev); });
    });
}

int KEDOQuotaOff(const char* szDevice)
{
    if (szDevice)
        kedo::sys_quotactl(kQQuotaOff, szDevice, 0, nullptr);
    return 0;
}

int KEDOQuotaGetFormat(const char* szDevice)
{
    uint32_t fmt = 0;
    if (!szDevice) {
        KLIBErrSet(kErrParam);
        return 0;
    }
    if (kedo::sys_quotactl(kQGetFmt, szDevice, 0, &fmt) != 0)
        KLIBErrSet(errno_code(errno, true));
    return static_cast<int>(fmt);
}

float KEDOQuotaUnitTrans(UNIT_TRANS unit, float value)
{
    // A C caller may pass any int: read it as one, not as the enumeration.
    static_assert(sizeof(UNIT_TRANS) == sizeof(int), "the unit is an int");
    int u;
    std::memcpy(&u, &unit, sizeof u);
    switch (u) {
    case UNIT_MB_B: return value * 1048576.0f;
    case UNIT_B_MB: return value / 1048576.0f;
    case UNIT_MB_GB: return value / 1024.0f;
    case UNIT_GB_MB: return value * 1024.0f;
    case UNIT_MB_KB: return value * 1024.0f;
    case UNIT_KB_MB: return value / 1024.0f;
    }
    return 0;
}

}  // extern "C"
