// The share numbers of USB disks: the device table rows, the GUID map
// (/usr/kedo/etc/usbno_guid.map, number -> GUID), the "used" list of
// /tmp/usbdiskapplying, and the registration and its roll-back, all under
// the usbidmap lock.
#include "kedousb.h"

#include "kedofilehelp.h"
#include "kedomounts.h"
#include "kedousbint.h"
#include "kedousbparse.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace kedo::usb {

std::string key_value(const char* file, const char* key, int size)
{
    std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
    int err = KLIBErrGet();
    if (KLIBFileGetKeyValue(file, key, buf.data(), size, 0) <= 0) {
        KLIBErrSet(err);
        return {};
    }
    return buf.data();
}

namespace {

// True when a device other than `dev` is mounted at /volumeUSB<n> or below.
bool mounted_by_other(int num, const char* dev)
{
    std::string dir = std::string(kVolumePrefix) + std::to_string(num);
    bool other = false;
    kedo::walk_mounts("/proc/mounts", [&](const kedo::RawMount& m) {
        std::string d = kedo::decode_mount_field(m.dir);
        if (d != dir && d.compare(0, dir.size() + 1, dir + "/") != 0)
            return true;
        std::string_view device = m.device;
        if (device.substr(0, 5) == "/dev/")
            device.remove_prefix(5);
        while (!device.empty() && device.back() >= '0' && device.back() <= '9')
            device.remove_suffix(1);
        if (device != dev) {
            other = true;
            return false;
        }
        return true;
    });
    return other;
}

int modify_used(int num, bool remove)
{
    IdMapLock lock;
    if (!lock.held())
        return -1;
    std::string used = key_value(kApplying, kUsedKey, 1024);
    std::string next = used_modify(used, num, remove);
    if (KLIBFileSetKeyValueEx(kApplying, kUsedKey, next.c_str(), kQuotedFormat) != 1)
        return -1;
    return lock.release() ? 0 : -1;
}

}  // namespace

}  // namespace kedo::usb

using namespace kedo::usb;

extern "C" {

int KEDOUSBIGetNumByName(const char* szDev, int* pBus, int* pDevNum)
{
    if (!szDev || !*szDev || !pBus || !pDevNum) {
        kedo::syslogf(LOG_ERR, "%s(%d): parameter error", KEDO_SRC, __LINE__);
        return -1;
    }
    int err = KLIBErrGet();
    char value[256] = "";
    if (KLIBFileGetKeyValue(kUsbTab, szDev, value, sizeof value, 0) <= 0) {
        KLIBErrSet(err);
        kedo::syslogf(LOG_ERR, "%s(%d): fail to get the value for key [%s]", KEDO_SRC, __LINE__, szDev);
        return -1;
    }
    if (!usb_path_numbers(value, pBus, pDevNum)) {
        kedo::syslogf(LOG_ERR, "%s(%d): format error, szValue = [%s]", KEDO_SRC, __LINE__, value);
        return -1;
    }
    return 0;
}

int KEDOUSBGuidNumGet(const char* szGuid, int* pNum)
{
    if (!szGuid || !pNum)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        for (int n = 1; n <= KEDOUSB_MAX_NUM; ++n) {
            std::string v = key_value(kGuidMap, std::to_string(n).c_str(), kGuidSize + 1);
            if (!v.empty() && v == szGuid) {
                *pNum = n;
                return 0;
            }
        }
        return -1;
    });
}

int KEDOUSBDevNumGet(const char* szDev, int* pNum)
{
    if (!szDev || !pNum)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        std::string guid = key_value(kGuidTab, szDev, kGuidSize);
        if (guid.empty())
            return kedo::fail(kedo::kErrNotFound);
        return KEDOUSBGuidNumGet(guid.c_str(), pNum);
    });
}

int KEDOUSBFreeNumGet(const char* szDev)
{
    if (!szDev)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        bool marks[16];
        std::string guid = key_value(kGuidTab, szDev, kGuidSize);
        int own = 0;
        if (!guid.empty() && KEDOUSBGuidNumGet(guid.c_str(), &own) == 0) {
            // The number stays the GUID's unless another disk sits on it now.
            if (!mounted_by_other(own, szDev))
                return own;
            kedo::syslogf(LOG_NOTICE, "%s(%d): number %d of %s is mounted by another disk", KEDO_SRC, __LINE__, own,
                          szDev);
        }
        std::vector<std::string> bad;
        used_marks(key_value(kApplying, kUsedKey, 1024), marks, &bad);
        for (const auto& b : bad)
            kedo::syslogf(LOG_ERR, "%d: Find an unreasonable share number %d", __LINE__, std::atoi(b.c_str()));
        if (own > 0)
            marks[own] = true;
        for (int n = 1; n <= KEDOUSB_MAX_NUM; ++n)
            if (!marks[n])
                return n;
        return -1;
    });
}

int KEDOIModifyUSBUsedList(int num, int flag)
{
    if (num < 1 || num > KEDOUSB_MAX_NUM || (flag != 0 && flag != 1))
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] { return modify_used(num, flag == 1); });
}

int KEDOUSBRegisterPostFixNumberEx(const char* szDev, int* pNum, char* szPrevGuid, int cbPrevGuid, int preset)
{
    if (!szDev || preset > KEDOUSB_MAX_NUM || (szPrevGuid && cbPrevGuid <= 0))
        return kedo::fail(kedo::kErrParam);
    if (szPrevGuid)
        szPrevGuid[0] = '\0';
    return kedo::guarded([&] {
        IdMapLock lock;
        if (!lock.held())
            return -1;
        int num = preset > 0 ? preset : KEDOUSBFreeNumGet(szDev);
        if (num < 0)
            return -1;
        if (pNum)
            *pNum = num;
        std::string guid = key_value(kGuidTab, szDev, kGuidSize);
        if (guid.empty())
            return kedo::fail(kedo::kErrNotFound);
        std::string key = std::to_string(num);
        std::string prev = key_value(kGuidMap, key.c_str(), kGuidSize + 1);
        if (szPrevGuid)
            std::snprintf(szPrevGuid, static_cast<size_t>(cbPrevGuid), "%s", prev.c_str());
        // One number for one GUID: a binding the GUID had under another
        // number goes, so that the disk's number is always the one it was
        // given last.
        std::vector<std::string> others;
        for (int n = 1; n <= KEDOUSB_MAX_NUM; ++n)
            if (n != num && key_value(kGuidMap, std::to_string(n).c_str(), kGuidSize + 1) == guid)
                others.push_back(std::to_string(n));
        // A failed step puts the map back as it was.
        auto undo = [&] {
            int err = KLIBErrGet();
            if (prev.empty())
                KLIBFileRemoveKey(kGuidMap, key.c_str());
            else
                KLIBFileSetKeyValueEx(kGuidMap, key.c_str(), prev.c_str(), kQuotedFormat);
            for (const auto& o : others)
                KLIBFileSetKeyValueEx(kGuidMap, o.c_str(), guid.c_str(), kQuotedFormat);
            KLIBErrSet(err);
            return -1;
        };
        if (KLIBFileSetKeyValueEx(kGuidMap, key.c_str(), guid.c_str(), kQuotedFormat) != 1)
            return undo();
        for (const auto& o : others)
            if (KLIBFileRemoveKey(kGuidMap, o.c_str()) < 0)
                return undo();
        if (modify_used(num, false) != 0) {
            kedo::syslogf(LOG_ERR, "%d:KEDOIModifyUSBUsedList add %d failed. ", __LINE__, num);
            return undo();
        }
        return lock.release() ? 0 : -1;
    });
}

int KEDOUSBRegisterPostFixNumber(const char* szDev, int* pNum, char* szPrevGuid, int cbPrevGuid)
{
    return KEDOUSBRegisterPostFixNumberEx(szDev, pNum, szPrevGuid, cbPrevGuid, 0);
}

int KEDOUSBRollBackPostFixNumberMap(int num, const char* szPrevGuid)
{
    if (num < 1 || num > KEDOUSB_MAX_NUM || !szPrevGuid)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        IdMapLock lock;
        if (!lock.held())
            return -1;
        std::string key = std::to_string(num);
        int rc = *szPrevGuid ? KLIBFileSetKeyValueEx(kGuidMap, key.c_str(), szPrevGuid, kQuotedFormat)
                             : (KLIBFileRemoveKey(kGuidMap, key.c_str()) >= 0 ? 1 : -1);
        if (rc != 1)
            return -1;
        if (modify_used(num, true) != 0) {
            kedo::syslogf(LOG_ERR, "%d:KEDOIModifyUSBUsedList remove %d failed. ", __LINE__, num);
            return -1;
        }
        return lock.release() ? 0 : -1;
    });
}

}  // extern "C"
