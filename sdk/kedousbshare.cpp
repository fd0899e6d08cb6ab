// The shares of removable disks: the access record in share_right.map, the
// share itself, and the AppleTalk database of a removable volume.
#include "kedousb.h"

#include "kedofilehelp.h"
#include "kedonetserv.h"
#include "kedosection.h"
#include "kedoshare.h"
#include "kedousbint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace kedo;
using namespace kedo::usb;

namespace {

constexpr const char* kRightMap = "/usr/kedo/etc/share_right.map";
constexpr const char* kRightFormat = "\t%s=%s\n";
constexpr const char* kSataGuid = "CZWXKEFOEEVB";
constexpr const char* kMacRoot = "/volume1/@pplepriv@te";
constexpr const char* kListKeys[] = {"write list", "read list", "invalid users"};

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;

Hash new_hash()
{
    Hash h(PshKLIBSzHashAlloc(512));
    if (!h)
        throw std::bad_alloc();
    return h;
}

bool set(Hash& h, const char* key, const std::string& value)
{
    KLIBSZHASH* raw = h.release();
    int rc = KLIBSzHashSetValue(&raw, key, value.c_str());
    h.reset(raw);
    return rc >= 0;
}

std::string get(const Hash& h, const char* key)
{
    const char* v = SzKLIBSzHashGetValue(h.get(), key);
    return v ? v : "";
}

// Only existing users and groups stay in the comma list.
bool valid_users(const std::string& list, std::string* out)
{
    std::vector<char> buf(list.size() + 512, '\0');
    if (SHAREIGetValidUserList(list.c_str(), buf.data()) < 0)
        return false;
    *out = buf.data();
    return true;
}

std::string manufacturer(const char* dev, const char* fallback)
{
    KEDOUSB1 rec;
    if (KEDOUSBDevGetInfo(dev, &rec) != 0) {
        syslogf(LOG_ERR, "%d:KEDOUSBDevGetInfo(%s) failed.(0X%X)", __LINE__, dev, KLIBErrGet());
        return fallback;
    }
    return rec.szManufacturer[0] ? rec.szManufacturer : fallback;
}

// The first two components of a share path ("/volumeUSB3/usbshare" gives
// "/volumeUSB3") and the rest after them.
bool split_prefix(const std::string& path, std::string* prefix, std::string* rest)
{
    if (path.size() < 2 || path[0] != '/')
        return false;
    size_t second = path.find('/', 1);
    *prefix = path.substr(0, second);
    *rest = second == std::string::npos ? std::string() : path.substr(second + 1);
    return prefix->size() > 1;
}

// The AppleTalk database folder of a removable volume for the kind.
std::string mac_folder(const std::string& prefix, int kind, bool sata)
{
    if (kind != FSTYPE_FAT)
        return prefix + "/@pplepriv@te";
    if (sata)
        return std::string(kMacRoot) + "/SATA";
    // The whole share number, so that USB10..15 never meet USB1..5.
    const std::string usb = kVolumePrefix;
    if (prefix.compare(0, usb.size(), usb) != 0 || prefix.size() == usb.size())
        return {};
    return std::string(kMacRoot) + "/USB" + prefix.substr(usb.size());
}

}  // namespace

extern "C" {

int KEDOIUSBShareRightSet(const char* szDev, const char* szShare, const char* szPath, PKLIBSZHASH* ppHash,
                          int blSATA)
{
    if (!szDev || !szShare || !*szShare || !szPath || !ppHash || !*ppHash)
        return fail(kErrParam);
    return guarded([&]() -> int {
        const char* comment = blSATA ? "SATA Disk" : "USB Disk";
        std::string guid = blSATA ? kSataGuid : key_value(kGuidTab, szDev, kGuidSize);
        if (guid.empty())
            return -1;
        bool ntfs = KEDOGetFSType(szPath, 0) == FSTYPE_NTFS;
        IdMapLock idmap;
        if (!idmap.held())
            return -1;
        LockHold smb(KLIB_LOCK_SMB, kLockExclusive);
        if (!smb.held())
            return -1;
        Hash record = new_hash();
        KLIBSZHASH* raw = record.release();
        int keys = KLIBFileGetSection(kRightMap, szShare, &raw);
        record.reset(raw);
        if (keys >= 5 && get(record, "guid") == guid) {
            // The same disk again: keep the record, drop users that are gone.
            bool changed = ntfs;
            for (const char* key : kListKeys) {
                std::string now = get(record, key), kept;
                if (ntfs)
                    kept = std::strcmp(key, "read list") == 0 ? "@users" : "";
                else if (!valid_users(now, &kept))
                    return -1;
                if (kept != now) {
                    changed = true;
                    set(record, key, kept);
                }
            }
            if (changed && ErrKLIBFileSetSection(kRightMap, szShare, nullptr, record.get(), kRightFormat) < 0)
                return -1;
        } else {
            bool existed = keys > 0;
            struct stat st;
            if (sys_stat(kRightMap, &st) != 0) {
                Fd fd(sys_open(kRightMap, O_WRONLY | O_CREAT, 0644));
                if (fd.get() < 0) {
                    syslogf(LOG_ERR, "%s (%d) Failed to create %s", KEDO_SRC, __LINE__, kRightMap);
                    return fail(kErrCreate);
                }
            }
            record = new_hash();
            set(record, "guid", guid);
            set(record, "invalid users", "");
            set(record, "write list", ntfs ? "" : "@users");
            set(record, "read list", ntfs ? "@users" : "");
            set(record, "comment", blSATA ? std::string(comment) : manufacturer(szDev, comment));
            int rc = existed ? ErrKLIBFileSetSection(kRightMap, szShare, nullptr, record.get(), kRightFormat)
                             : ErrKLIBFileAddSection(kRightMap, szShare, record.get(), kRightFormat);
            if (rc < 0)
                return -1;
        }
        for (const char* key : {"guid", "comment", "write list", "read list", "invalid users"})
            if (KLIBSzHashSetValue(ppHash, key, get(record, key).c_str()) < 0)
                return fail(kErrNoMemory);
        if (!smb.release() || !idmap.release())
            return -1;
        return 0;
    });
}

int KEDOIUSBVolExport(const char* szDev, const char* szShare, const char* szPath, int blSATA)
{
    if (!szDev || !szShare || !szPath)
        return fail(kErrParam);
    return guarded([&] {
        Hash h = new_hash();
        KLIBSZHASH* raw = h.release();
        int rc = KEDOIUSBShareRightSet(szDev, szShare, szPath, &raw, blSATA);
        h.reset(raw);
        if (rc != 0)
            return KEDOIUSBVolExportEx(szDev, szShare, szPath, 2, "@users", "", "", blSATA ? "SATA Disk" : "USB Disk");
        return KEDOIUSBVolExportEx(szDev, szShare, szPath, 2, get(h, "write list").c_str(),
                                   get(h, "read list").c_str(), get(h, "invalid users").c_str(),
                                   get(h, "comment").c_str());
    });
}

int KEDOIUSBVolExportEx(const char* szDev, const char* szShare, const char* szPath, int type, const char* szRW,
                        const char* szRO, const char* szDeny, const char* szComment)
{
    if (!szDev || !szShare || !*szShare || !szPath || !*szPath)
        return fail(kErrParam);
    return guarded([&] {
        std::string name = std::string(szShare).substr(0, 63);
        std::string path = std::string(szPath).substr(0, 127);
        std::string comment = szComment ? szComment : manufacturer(szDev, "USB Disk");
        std::string rw = szRW ? szRW : "", ro = szRO ? szRO : "", deny = szDeny ? szDeny : "";
        KEDOSHARE1 share{};
        share.szName = name.data();
        share.szComment = comment.data();
        share.szPath = path.data();
        share.szDeny = deny.data();
        share.szRW = rw.data();
        share.szRO = ro.data();
        share.fType = static_cast<SHARE_ACCESS>(type);
        share.fBrowseable = 1;
        if (KEDOShareSet(1, nullptr, &share) <= 0) {
            syslogf(LOG_ERR, "(%d)Failed to create the usb share, error number:0x%x", __LINE__, KLIBErrGet());
            return -1;
        }
        // The reload answers with the mask of the daemons it reached: only
        // -1 is a failure.
        if (ErrServiceHup() == -1) {
            syslogf(LOG_ERR, "%s(%d): ErrServiceHup failed", KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}

int KEDOIMacRemoveDb(const char* szSharePath, int kind, int blSATA)
{
    if (!szSharePath)
        return fail(kErrParam);
    return guarded([&] {
        std::string prefix, rest;
        // Only the database of a removable volume: an internal volume's
        // path would name that volume's whole database.
        if (!split_prefix(szSharePath, &prefix, &rest) || !removable_mount_point(prefix))
            return fail(kErrParam);
        std::string folder = mac_folder(prefix, kind, blSATA != 0);
        if (folder.empty())
            return fail(kErrParam);
        struct stat st;
        if (sys_lstat(folder.c_str(), &st) != 0)
            return 0;
        // One rename within the folder's own directory, then the removal in
        // the background.
        std::string aside = folder.substr(0, folder.rfind('/')) + "/DEVTMP" + std::to_string(::getpid());
        if (sys_rename(folder.c_str(), aside.c_str()) != 0) {
            syslogf(LOG_ERR, "%s(%d) MV %s to %s fail", KEDO_SRC, __LINE__, folder.c_str(), aside.c_str());
            return -1;
        }
        if (spawn({"/bin/rm", "-r", aside}) < 0) {
            syslogf(LOG_ERR, "%s(%d) DEL %s fail", KEDO_SRC, __LINE__, aside.c_str());
            return -1;
        }
        return 0;
    });
}

const char* KEDOIMacDbPathGet(const char* szPath, int kind)
{
    static thread_local char buf[1024];
    if (!szPath)
        return nullptr;
    try {
        std::string prefix, rest;
        if (!split_prefix(szPath, &prefix, &rest))
            return nullptr;
        std::string folder = mac_folder(prefix, kind, false);
        if (folder.empty())
            return nullptr;
        std::string out = folder + "/" + rest;
        if (out.size() >= sizeof buf)
            return nullptr;
        std::snprintf(buf, sizeof buf, "%s", out.c_str());
        return buf;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

}  // extern "C"
