// Services on volumes: the service table, the links under /var/services,
// where a service's data lie, and switching services off.
#include "kedoservice.h"

#include "kedodownload.h"
#include "kedofile.h"
#include "kedoserviceint.h"
#include "kedoshare.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace kedo {

namespace {

constexpr const char* kServices = "/var/services";
constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr int kListCapacity = 10;

const ServiceEntry kTable[] = {
    {SERVICE_ID_WEB, "web", "web", "runweb", 1, 1},
    {SERVICE_ID_PHOTO, "photo", "photo", "runphoto", 1, 1},
    {SERVICE_ID_NETBKP, "NetBackup", "NetBackup", "runnetbkp", 1, 1},
    {SERVICE_ID_DOWNLOAD, "download", "download", "download_enabled", 0, 1},
    {SERVICE_ID_VIDEO, "video", "video", "runmediaservice", 1, 1},
    {SERVICE_ID_MUSIC, "music", "music", "runmediaservice", 1, 1},
    {SERVICE_ID_MYSQL, "mysql", "mysql", "runmysql", 2, 1},
    {SERVICE_ID_PRINTER, "spool", "printer", "", 0, 0},
};

void copy_field(char* dst, const std::string& src)
{
    // Every string of the table and every accepted link target is shorter
    // than the 52-byte fields.
    std::memcpy(dst, src.c_str(), src.size() + 1);
}

}  // namespace

const ServiceEntry* service_entry(int id)
{
    for (const ServiceEntry& e : kTable)
        if (static_cast<int>(e.id) == id)
            return &e;
    return nullptr;
}

std::string service_data_path(const ServiceEntry& e, int vol, const std::string& name)
{
    std::string base = "/volume" + std::to_string(vol) + "/";
    switch (e.share_type) {
    case 0: return base + "@" + name;
    case 2: return base + "@database/" + name;
    default: return base + name;
    }
}

bool service_plain_name(const char* name)
{
    if (!name || !*name || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; ++p)
        if (*p == '/' || static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f)
            return false;
    return true;
}

int run_rm(const std::string& path)
{
    return kedo::run({"/bin/rm", "-Rf", path});
}

int service_remove_data(const ServiceEntry& e, const std::string& path)
{
    // Only the table's own place of the service on a volume 1..4 is ever
    // removed, whatever a record or a link says.
    for (int vol = 1; vol <= 4; ++vol) {
        if (path == service_data_path(e, vol, e.name))
            return run_rm(path);
    }
    kedo::syslogf(LOG_ERR, "%s(%d)refused to remove %s: not the data place of service %d", KEDO_SRC, __LINE__,
                  path.c_str(), static_cast<int>(e.id));
    errno = EINVAL;
    return -2;
}

}  // namespace kedo

using kedo::ServiceEntry;

extern "C" int KEDOServiceVolumeGetbyLink(const char* szLink)
{
    if (!szLink || !*szLink)
        return kedo::fail(kedo::kErrParam);
    char target[256] = {};
    ssize_t n = kedo::sys_readlink(szLink, target, sizeof target - 1);
    if (n < 0) {
        // No link, also when /var/services is no directory.
        if (errno == ENOENT || errno == ENOTDIR)
            return 0;
        kedo::syslogf(LOG_ERR, "%s(%d)szLinkPath = %s ,link value = %s , errno=%s", KEDO_SRC, __LINE__, szLink, target,
                      std::strerror(errno));
        return kedo::fail(kedo::kErrSystem);
    }
    if (static_cast<size_t>(n) >= sizeof(SERVICE_SETTING::szPath)) {
        kedo::syslogf(LOG_ERR, "%s(%d)szLinkPath = %s ,link value too long", KEDO_SRC, __LINE__, szLink);
        return kedo::fail(kedo::kErrSystem);
    }
    if (std::strncmp(target, "/volume", 7) != 0)
        return 0;
    int vol = KEDOVolIdGetByPath(target);
    return KEDOVolIdIsValid(vol) ? vol : 0;
}

extern "C" int KEDOServiceInfoGet(SERVICE_ID id, SERVICE_SETTING* pSetting)
{
    if (!pSetting)
        return kedo::fail(kedo::kErrParam);
    const ServiceEntry* e = kedo::service_entry(id);
    std::memset(pSetting, 0, sizeof *pSetting);
    pSetting->id = id;
    if (!e) {
        kedo::syslogf(LOG_ERR, "%s(%d)NO Service found", KEDO_SRC, __LINE__);
        return kedo::fail(kedo::kErrParam);
    }
    kedo::copy_field(pSetting->szName, e->name);
    kedo::copy_field(pSetting->szLink, std::string(kedo::kServices) + "/" + e->link);
    kedo::copy_field(pSetting->szRunkey, e->runkey);
    pSetting->iShareType = e->share_type;
    pSetting->iServiceType = e->service_type;
    int vol = KEDOServiceVolumeGetbyLink(pSetting->szLink);
    if (vol < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get volume : iShareType=%d, linkpath = %s , volume=%d", KEDO_SRC,
                      __LINE__, KLIBErrGet(), pSetting->iShareType, pSetting->szLink, vol);
        return -1;
    }
    if (vol == 0)
        return 0;
    char target[sizeof pSetting->szPath + 1] = {};
    ssize_t n = kedo::sys_readlink(pSetting->szLink, target, sizeof target - 1);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof pSetting->szPath || KEDOPathIsDir(target) != 1)
        return 0;
    std::memcpy(pSetting->szPath, target, static_cast<size_t>(n) + 1);
    pSetting->iVol = vol;
    return 1;
}

extern "C" int KEDOServiceVolumeGetbyShare(const char* szShare)
{
    if (!szShare || !*szShare) {
        kedo::syslogf(LOG_ERR, "%s(%d)szShareName = %s", KEDO_SRC, __LINE__, szShare ? szShare : "(null)");
        return kedo::fail(kedo::kErrParam);
    }
    PKEDOSHARE1 share = KEDOShareGetCaseLess(szShare);
    if (!share)
        return -1;
    std::string path = share->szPath ? share->szPath : "";
    KEDOShareFree(share);
    int vol = KEDOVolIdGetByPath(path.c_str());
    if (vol < 0) {
        KLIBErrSet(0x6000);
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to parse volume ID , path : %s", KEDO_SRC, __LINE__, 0x6000,
                      path.c_str());
        return -1;
    }
    return vol;
}

extern "C" int KEDOServiceDataSearch(const SERVICE_SETTING* pSetting)
{
    if (!pSetting)
        return kedo::fail(kedo::kErrParam);
    std::string name(pSetting->szName, strnlen(pSetting->szName, sizeof pSetting->szName));
    int vol;
    switch (pSetting->iShareType) {
    case 0:
    case 2:
        if (!kedo::service_plain_name(name.c_str()))
            return kedo::fail(kedo::kErrParam);
        vol = KEDOVolAllVolumeScan(((pSetting->iShareType == 0 ? "/@" : "/@database/") + name).c_str());
        if (vol < 0)
            kedo::syslogf(LOG_ERR,
                          "%s(%d)[%X] Failed to Get Volume by Scan all volumes for service: share name = %s",
                          KEDO_SRC, __LINE__, KLIBErrGet(), name.c_str());
        return vol;
    case 1:
        vol = KEDOServiceVolumeGetbyShare(name.c_str());
        if (vol < 0)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Get Volume by Share path for service: share name = %s",
                          KEDO_SRC, __LINE__, KLIBErrGet(), name.c_str());
        return vol;
    default:
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Bad Share type %d for service: share name = %s", KEDO_SRC, __LINE__,
                      kedo::kErrParam, pSetting->iShareType, name.c_str());
        return kedo::fail(kedo::kErrParam);
    }
}

extern "C" int KEDOServiceNewVolumeDecide(const SERVICE_SETTING* pSetting)
{
    if (!pSetting)
        return kedo::fail(kedo::kErrParam);
    int vol = KEDOServiceDataSearch(pSetting);
    if (vol != 0)
        return vol;
    PKEDOVOLINFOLIST list = KEDOMountVolInfoGet(0);
    int found = 0;
    for (PKEDOVOLINFOLIST p = list; p && !found; p = p->next) {
        if (!p->sInfo.svi_writeable)
            continue;
        int vol = KEDOVolIdGetByPath((std::string(p->sInfo.svi_mountpoint) + "/x").c_str());
        if (KEDOVolIdIsValid(vol))
            found = vol;
    }
    KEDOMountVolInfoFree(list);
    return found;
}

extern "C" int KEDOServiceIdGetbyShare(const char* szShare)
{
    if (!szShare || !*szShare) {
        KLIBErrSet(kedo::kErrParam);
        return 0;
    }
    for (int id : {SERVICE_ID_WEB, SERVICE_ID_PHOTO, SERVICE_ID_NETBKP, SERVICE_ID_VIDEO, SERVICE_ID_MUSIC})
        if (strcasecmp(szShare, kedo::service_entry(id)->name) == 0)
            return id;
    return 0;
}

extern "C" int KEDOServiceIsEnabled(SERVICE_ID id)
{
    if (id == SERVICE_ID_DOWNLOAD) {
        KEDO_FETCHPORT_CONF conf;
        if (KEDODownloadInfoGet(&conf) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get info of fetchport", KEDO_SRC, __LINE__, KLIBErrGet());
            return 0;
        }
        return conf.DLEnabled != 0;
    }
    const ServiceEntry* e = kedo::service_entry(id);
    if (!e || !*e->runkey)
        return 0;
    char value[5] = "";
    if (KLIBFileGetKeyValue(kedo::kInfo, e->runkey, value, sizeof value, 0) <= 0)
        return 0;
    return strcasecmp(value, "yes") == 0;
}

namespace {

// Adds an id to a caller's list of the given capacity (no list: only
// counted).  False when the list is full.
bool list_add(int* ids, int capacity, int* found, int id)
{
    if (ids) {
        if (*found >= capacity)
            return false;
        ids[*found] = id;
    }
    ++*found;
    return true;
}

}  // namespace

extern "C" int KEDOServiceGetAll(int* pIds, int* piCount, int all)
{
    if (!piCount || (!pIds && *piCount != 0) || *piCount < 0)
        return kedo::fail(kedo::kErrParam);
    int found = 0;
    for (const ServiceEntry& e : kedo::kTable) {
        bool take = all == 1 || KEDOServiceIsEnabled(e.id) ||
                    (e.id == SERVICE_ID_PHOTO && KEDOServiceIsEnabled(SERVICE_ID_VIDEO));
        if (!take)
            continue;
        if (!list_add(pIds, *piCount, &found, e.id)) {
            kedo::syslogf(LOG_ERR, "%s(%d): iCount exceeds the size of pID array", "KEDOServiceGetAll", __LINE__);
            return kedo::fail(kedo::kErrBufferSmall);
        }
    }
    *piCount = found;
    return 0;
}

extern "C" int KEDOServiceIsOnVolume(SERVICE_ID id, int iVol)
{
    if (!KEDOVolIdIsValid(iVol))
        return kedo::fail(kedo::kErrParam);
    SERVICE_SETTING s;
    if (KEDOServiceInfoGet(id, &s) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get service info : id=%d", KEDO_SRC, __LINE__, KLIBErrGet(),
                      static_cast<int>(id));
        return -1;
    }
    int vol;
    if (s.iShareType == 1)
        vol = KEDOServiceVolumeGetbyShare(s.szName);
    else
        vol = KEDOServiceVolumeGetbyLink(s.szLink);
    if (vol < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Get Volume by Share path for service: share name = %s", KEDO_SRC,
                      __LINE__, KLIBErrGet(), s.szName);
        return -1;
    }
    return vol == iVol ? 1 : 0;
}

extern "C" int KEDOServiceEnumOnVolume(int* pIds, int* piCount, int iVol)
{
    if (!piCount || (!pIds && *piCount != 0) || *piCount < 0 || !KEDOVolIdIsValid(iVol))
        return kedo::fail(kedo::kErrParam);
    int all[kedo::kListCapacity];
    int count = kedo::kListCapacity;
    if (KEDOServiceGetAll(all, &count, 1) < 0)
        return -1;
    int found = 0;
    for (int i = 0; i < count; ++i) {
        int on = KEDOServiceIsOnVolume(static_cast<SERVICE_ID>(all[i]), iVol);
        if (on < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to check if service %d is on volume : id=%d", KEDO_SRC,
                          __LINE__, KLIBErrGet(), all[i], iVol);
            continue;
        }
        if (on == 1 && !list_add(pIds, *piCount, &found, all[i])) {
            kedo::syslogf(LOG_ERR, "%s(%d)service count is not enough when count service %d : %d", KEDO_SRC,
                          __LINE__, all[i], *piCount);
            return kedo::fail(kedo::kErrBufferSmall);
        }
    }
    *piCount = found;
    return 0;
}

extern "C" int KEDOServiceDisable(SERVICE_ID id)
{
    static const char* const kKeys[][2] = {
        {nullptr, nullptr},                    // (no id 0)
        {"runweb", nullptr},                   // web
        {"runphoto", "runmediaservice"},       // photo
        {"runnetbkp", nullptr},                // network backup
        {nullptr, nullptr},                    // download: its settings record
        {"runmediaservice", nullptr},          // video
        {"runitunes", "runmediaservice"},      // music
        {"runmysql", nullptr},                 // database
    };
    if (id == SERVICE_ID_DOWNLOAD) {
        KEDO_FETCHPORT_CONF off;
        std::memset(&off, 0, sizeof off);
        if (KEDODownloadInfoSet(&off) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to disable fetchport", KEDO_SRC, __LINE__, KLIBErrGet());
            return -1;
        }
        return 0;
    }
    if (id == SERVICE_ID_PRINTER) {
        kedo::syslogf(LOG_ERR, "%s(%d)printer has no disable option", KEDO_SRC, __LINE__);
        return 0;
    }
    if (id < SERVICE_ID_WEB || id > SERVICE_ID_MYSQL) {
        kedo::syslogf(LOG_ERR, "%s(%d)Not defined date : id=%d", KEDO_SRC, __LINE__, static_cast<int>(id));
        return 0;
    }
    // Each key under the kedoinfo lock; a key that cannot be written stays.
    for (const char* key : kKeys[id])
        if (key)
            KEDOINFOSetKeyValue(key, "no");
    return 0;
}

extern "C" int KEDOServiceLinkRemove(SERVICE_ID id)
{
    SERVICE_SETTING s;
    if (KEDOServiceInfoGet(id, &s) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get service info : id = %d", KEDO_SRC, __LINE__, KLIBErrGet(),
                      static_cast<int>(id));
        return -1;
    }
    if (kedo::sys_unlink(s.szLink) != 0) {
        int code = errno == ENOENT ? 0x700 : kedo::kErrSystem;
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] unlink : %s", KEDO_SRC, __LINE__, code, s.szLink);
        return kedo::fail(code);
    }
    return 0;
}

extern "C" int KEDOServiceDisableAll(void)
{
    int ids[kedo::kListCapacity];
    int count = kedo::kListCapacity;
    if (KEDOServiceGetAll(ids, &count, 1) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Get all services", KEDO_SRC, __LINE__, KLIBErrGet());
        return -1;
    }
    for (int i = 0; i < count; ++i) {
        SERVICE_ID id = static_cast<SERVICE_ID>(ids[i]);
        if (KEDOServiceDisable(id) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Disable services : ID=%d", KEDO_SRC, __LINE__, KLIBErrGet(),
                          ids[i]);
            return -1;
        }
        if (KEDOServiceLinkRemove(id) != 0 && KLIBErrGet() != 0x700)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to remove link : id = %d, maybe link not found", KEDO_SRC,
                          __LINE__, KLIBErrGet(), ids[i]);
    }
    return 0;
}

extern "C" int KEDOServiceDisableOnVolume(int iVol)
{
    if (!KEDOVolIdIsValid(iVol))
        return kedo::fail(kedo::kErrParam);
    int ids[kedo::kListCapacity];
    int count = kedo::kListCapacity;
    if (KEDOServiceEnumOnVolume(ids, &count, iVol) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to search services on volume %d : service count = %d", KEDO_SRC,
                      __LINE__, KLIBErrGet(), iVol, count);
        return -1;
    }
    int removed = 0;
    for (int i = 0; i < count; ++i) {
        SERVICE_ID id = static_cast<SERVICE_ID>(ids[i]);
        if (KEDOServiceDisable(id) != 0)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Disable services : ID=%d", KEDO_SRC, __LINE__, KLIBErrGet(),
                          ids[i]);
        if (KEDOServiceLinkRemove(id) == 0)
            ++removed;
        else if (KLIBErrGet() != 0x700)
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to remove link : id = %d, maybe link not found", KEDO_SRC,
                          __LINE__, KLIBErrGet(), ids[i]);
    }
    return removed == count ? 0 : -1;
}

extern "C" int KEDOServiceLinkSet(SERVICE_ID id, const char* szName, int iVol)
{
    return kedo::guarded([&]() -> int {
        if (!KEDOVolIdIsValid(iVol) || !kedo::service_plain_name(szName))
            return kedo::fail(kedo::kErrParam);
        SERVICE_SETTING s;
        if (KEDOServiceInfoGet(id, &s) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get service info : id = %d", KEDO_SRC, __LINE__,
                          KLIBErrGet(), static_cast<int>(id));
            return -1;
        }
        const ServiceEntry* e = kedo::service_entry(id);
        std::string target = kedo::service_data_path(*e, iVol, szName);
        if (target.size() >= sizeof s.szPath)
            return kedo::fail(kedo::kErrParam);
        struct stat st;
        if (kedo::sys_lstat(kedo::kServices, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (kedo::sys_lstat(kedo::kServices, &st) == 0)
                kedo::run({"/bin/rm", "-rf", kedo::kServices});
            // Sticky: others may add links, never replace root's.
            if (kedo::sys_mkdir(kedo::kServices, 01777) != 0 || kedo::sys_chmod(kedo::kServices, 01777) != 0) {
                int code = errno == ENOSPC ? 0x2900 : 0x3c00;
                kedo::syslogf(LOG_ERR, "%s(%d)Failed to mkdir : %s", KEDO_SRC, __LINE__, kedo::kServices);
                return kedo::fail(code);
            }
        }
        kedo::sys_unlink(s.szLink);
        if (kedo::sys_symlink(target.c_str(), s.szLink) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to create link of %s for share=%s", KEDO_SRC, __LINE__, s.szLink,
                          szName);
            return kedo::fail(kedo::kErrSystem);
        }
        return 0;
    });
}

extern "C" int KEDOIDirIsEmpty(const char* szDir)
{
    if (!szDir || !*szDir) {
        KLIBErrSet(kedo::kErrParam);
        return 0;
    }
    DIR* dir = kedo::sys_opendir(szDir);
    if (!dir) {
        KLIBErrSet(errno == ENOENT || errno == ENOTDIR ? 0xa300 : kedo::kErrSystem);
        return 1;
    }
    int empty = 1;
    while (struct dirent* d = readdir(dir)) {
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0) {
            empty = 0;
            break;
        }
    }
    closedir(dir);
    return empty;
}
