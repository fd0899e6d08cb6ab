// The user quotas of the settings backup file: each local user's limit on
// every data volume (the RAID arrays, or the single disk's data partition)
// written as records, and applied back to users that exist here on
// volumes that are mounted.  Without overwrite a quota is set only for a
// user that the user import of the same run created.
#include "kedosysbkp.h"

#include "kedoacctwrite.h"
#include "kedoerr.h"
#include "kedolog.h"
#include "kedoquota.h"
#include "kedoquotaid.h"
#include "kedoraid.h"
#include "kedoseam.h"
#include "kedosysbkpint.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using kedo::fail;
using kedo::syslogf;

namespace kedo::sysbkp {

namespace {

constexpr long kQuotaId = 0x1000000;
constexpr uint32_t kEventExportFailed = 0x12100115;
constexpr uint32_t kEventImportFailed = 0x12100116;
constexpr char kMd[] = "/dev/md";
constexpr char kHda[] = "/dev/hda";

struct StoredDevice {
    std::string prefix;
    int32_t number = 0;
    int32_t quota = 0;
};

struct StoredQuota {
    std::string name;
    std::vector<StoredDevice> devices;
};

// The data devices a quota record may name: md2 to md5 (volumes 1 to 4)
// and hda3 (volume 1 of a single disk).
bool device_ok(const StoredDevice& d)
{
    return (d.prefix == kMd && d.number >= 2 && d.number <= 5) || (d.prefix == kHda && d.number == 3);
}

// Reads the whole block and checks every field as the quota setter would:
// false with the reason.
bool read_quotas(RecordReader* rr, std::vector<StoredQuota>* users, std::string* why)
{
    int32_t count = 0, raid = 0, arrays = 1;
    if (!rr->number(&count, why) || !rr->number(&raid, why) || (raid && !rr->number(&arrays, why)))
        return false;
    if (count < 0 || arrays < 0) {
        *why = "negative count";
        return false;
    }
    users->clear();
    for (int32_t i = 0; i < count; ++i) {
        StoredQuota q;
        if (!rr->string(&q.name, why))
            return false;
        if (kedo::acct::user_fields_check(q.name.c_str(), nullptr, nullptr) != 0) {
            *why = "bad user name [" + q.name + "]";
            return false;
        }
        for (int32_t k = 0; k < arrays; ++k) {
            StoredDevice d;
            if (!rr->string(&d.prefix, why) || !rr->number(&d.number, why) || !rr->number(&d.quota, why))
                return false;
            if (!device_ok(d)) {
                *why = "bad quota device [" + d.prefix + "] " + std::to_string(d.number);
                return false;
            }
            if (!kedo::acct::quota_ok(static_cast<float>(d.quota))) {
                *why = "bad quota " + std::to_string(d.quota) + " of [" + q.name + "]";
                return false;
            }
            q.devices.push_back(std::move(d));
        }
        users->push_back(std::move(q));
    }
    return true;
}

// One device's records of a user.
int write_device(const char* name, int fd, const char* prefix, int number)
{
    const std::string dev = prefix + std::to_string(number);
    KEDOQUOTA q;
    std::memset(&q, 0, sizeof q);
    if (KEDOQuotaGet(name, dev.c_str(), &q) < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to get user quota,user=[%s]", "KEDOSysbkpIWriteUserQuota", __LINE__, name);
        return -1;
    }
    if (KEDOSysbkpIWriteString(fd, prefix) < 0 || KEDOSysbkpIWriteLong(fd, number) < 0 ||
        KEDOSysbkpIWriteLong(fd, static_cast<long>(q.quota)) < 0)
        return -1;
    return 0;
}

int write_quota(const char* name, int fd, int raid, int count, int mask)
{
    if (KEDOSysbkpIWriteString(fd, name) < 0)
        return -1;
    if (!raid)
        return write_device(name, fd, kHda, 3);
    int max = KEDORaidMaxVolNumGet();
    if (max <= 0) {
        syslogf(LOG_ERR, "(%s)%s(%d):Failed to get Max volume number, give default value 1", KEDO_SRC,
                "KEDOSysbkpIWriteUserQuota", __LINE__);
        max = 1;
    }
    int written = 0;
    for (int i = 0; i < max && i < 31 && written < count; ++i) {
        if (!(mask & (1 << i)))
            continue;
        if (write_device(name, fd, kMd, i + 2) < 0)
            return -1;
        ++written;
    }
    // The block says how many devices follow each name: fewer would make
    // the file unreadable.
    if (written != count) {
        syslogf(LOG_ERR, "%s(%d): %d of %d arrays written for [%s]", "KEDOSysbkpIWriteUserQuota", __LINE__, written,
                count, name);
        return fail(kErrParam);
    }
    return 0;
}

int export_quotas(int fd)
{
    if (fd < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", "KEDOSysbkpUserQuotaExport", __LINE__);
        return fail(kErrParam);
    }
    if (!KEDOQuotaIsSupported())
        return 0;
    std::vector<std::string> names;
    if (!local_user_names(&names)) {
        syslogf(LOG_ERR, "%s(%d): fail to enumerate users", "KEDOSysbkpUserQuotaExport", __LINE__);
        return -1;
    }
    const int raid = KEDOVolIsRaidSupported() ? 1 : 0;
    int mask = 0, count = 0;
    if (raid && KEDORaidDevEnum(&mask, nullptr, &count) < 0) {
        if (KEDORaidErrGet() != RAIDERR_NOT_FOUND) {
            syslogf(LOG_ERR, "(%s)%s(%d)(%d):Failed to Enum Raid volume", KEDO_SRC, "KEDOSysbkpUserQuotaExport",
                    __LINE__, static_cast<int>(KEDORaidErrGet()));
            return -1;
        }
        syslogf(LOG_INFO, "(%s)%s(%d)(%d):No Raid volume need to be backup", KEDO_SRC, "KEDOSysbkpUserQuotaExport",
                __LINE__, static_cast<int>(KEDORaidErrGet()));
        mask = count = 0;
    }
    if (KEDOSysbkpIWriteHeader(fd, kQuotaId) < 0)
        return -1;
    off_t begin = sys_lseek(fd, 0, SEEK_CUR);
    if (begin < 0 || KEDOSysbkpIWriteLong(fd, static_cast<long>(names.size())) < 0 ||
        KEDOSysbkpIWriteLong(fd, raid) < 0 || (raid && KEDOSysbkpIWriteLong(fd, count) < 0))
        return -1;
    for (const std::string& n : names)
        if (write_quota(n.c_str(), fd, raid, count, mask) < 0)
            return -1;
    off_t end = sys_lseek(fd, 0, SEEK_CUR);
    if (end < 0 || KEDOSysbkpIWriteBlkSize(fd, begin, end) < 0)
        return -1;
    return 0;
}

// Whether the volume of a checked device is mounted.
bool device_mounted(const StoredDevice& d)
{
    const int vol = d.prefix == kMd ? d.number - 1 : d.number - 2;
    KEDOVOLInfo info;
    std::memset(&info, 0, sizeof info);
    return KEDOVolInfoGet(vol, &info) == 0 && info.svi_mounted;
}

int import_quotas(int fd, int overwrite)
{
    int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (left < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", "KEDOSysbkpUserQuotaImport", __LINE__);
        return fail(kErrParam);
    }
    std::vector<StoredQuota> users;
    std::string why;
    RecordReader rr(fd, left);
    if (!read_quotas(&rr, &users, &why)) {
        syslogf(LOG_ERR, "%s(%d): fail to read user quotas: %s", "KEDOSysbkpUserQuotaImport", __LINE__, why.c_str());
        return fail(kErrParam);
    }
    const bool supported = KEDOQuotaIsSupported() == 1;
    bool failed = false;
    int code = 0;
    for (const StoredQuota& u : users) {
        const bool exists = restorable_user(u.name.c_str());
        if (!exists)
            syslogf(LOG_INFO, "%s(%d)user=%s not exist", "KEDOSysbkpUserQuotaImport", __LINE__, u.name.c_str());
        if (!exists || !supported || !(overwrite || created_user(u.name.c_str())))
            continue;
        for (const StoredDevice& d : u.devices) {
            if (!device_mounted(d))
                continue;
            const std::string dev = d.prefix + std::to_string(d.number);
            KEDOQUOTA q;
            q.quota = static_cast<float>(d.quota);
            q.used = 0;
            if (KEDOQuotaSet(u.name.c_str(), dev.c_str(), &q) < 0) {
                syslogf(LOG_ERR, "%s(%d): fail to set user quota,user=[%s] device=[%s] (%X)",
                        "KEDOSysbkpUserQuotaImport", __LINE__, u.name.c_str(), dev.c_str(),
                        static_cast<unsigned>(KLIBErrGet()));
                if (!failed)
                    code = KLIBErrGet();
                failed = true;
            }
        }
    }
    if (failed) {
        KLIBErrSet(code);
        return -1;
    }
    return 0;
}

}  // namespace

bool read_quota_block(RecordReader* rr, std::string* why)
{
    std::vector<StoredQuota> users;
    return read_quotas(rr, &users, why);
}

}  // namespace kedo::sysbkp

using namespace kedo::sysbkp;

extern "C" int KEDOSysbkpIWriteUserQuota(const char* szName, int fd, int blRaid, int iCount, int iMask)
{
    if (!szName || !*szName || fd < 0 || iCount < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&] { return write_quota(szName, fd, blRaid, iCount, iMask); });
}

extern "C" int KEDOSysbkpUserQuotaExport(int fd)
{
    return with_event(kEventExportFailed, [&] { return export_quotas(fd); });
}

extern "C" int KEDOSysbkpUserQuotaImport(int fd, long, int overwrite)
{
    return with_event(kEventImportFailed, [&] { return import_quotas(fd, overwrite); });
}
