// Services on volumes, the data: preparing, removing and moving a
// service's data place, the room check before a move, the stop and start
// of all network services, and the PHP register_globals switch.
#include "kedoservice.h"

#include "kedofile.h"
#include "kedolockhold.h"
#include "kedonetserv.h"
#include "kedorewrite.h"
#include "kedoserviceint.h"
#include "kedoshare.h"
#include "kedosys.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <strings.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kPhpIni = "/usr/kedo/etc/php.ini";
constexpr const char* kDownloadScript = "/usr/kedo/etc/rc.d/S25download.sh";
constexpr const char* kMysqlScript = "/usr/kedo/etc/rc.d/S21mysql.sh";

std::string vol_dir(int vol)
{
    return "/volume" + std::to_string(vol);
}

// The daemon that owns a service's data while it is copied: stopped before
// the copy, started again afterwards only when the service is on.
class DaemonPause {
public:
    explicit DaemonPause(SERVICE_ID id)
        : id_(id),
          script_(id == SERVICE_ID_DOWNLOAD ? kDownloadScript : id == SERVICE_ID_MYSQL ? kMysqlScript : nullptr)
    {
        // A service that is on has a live daemon: its data may be copied
        // only once the stop has worked.
        if (script_ && kedo::run({script_, "stop"}) != 0 && KEDOServiceIsEnabled(id_) == 1)
            stopped_ = false;
    }
    // False when the daemon of a service that is on could not be stopped.
    bool stopped() const { return stopped_; }
    ~DaemonPause()
    {
        if (script_ && KEDOServiceIsEnabled(id_) == 1)
            kedo::run({script_, "start"});
    }
    DaemonPause(const DaemonPause&) = delete;
    DaemonPause& operator=(const DaemonPause&) = delete;

private:
    SERVICE_ID id_;
    const char* script_;
    bool stopped_ = true;
};

}  // namespace

using kedo::ServiceEntry;

extern "C" int KEDOServiceVolumeSet(const SERVICE_SETTING* pSetting, int iVol)
{
    return kedo::guarded([&]() -> int {
        if (!pSetting || !KEDOVolIdIsValid(iVol))
            return kedo::fail(kedo::kErrParam);
        const ServiceEntry* e = kedo::service_entry(pSetting->id);
        std::string name(pSetting->szName, strnlen(pSetting->szName, sizeof pSetting->szName));
        if (!e || !kedo::service_plain_name(name.c_str()))
            return kedo::fail(kedo::kErrParam);
        if (pSetting->iShareType == 1) {
            std::string path = vol_dir(iVol) + "/" + name;
            std::string comment, deny, rw = "admin", ro;
            KEDOSHARE1 share = {};
            share.szName = name.data();
            share.szComment = comment.data();
            share.szPath = path.data();
            share.szDeny = deny.data();
            share.szRW = rw.data();
            share.szRO = ro.data();
            share.fType = SHARE_RW;
            share.fBrowseable = 1;
            if (KEDOShareSet(1, nullptr, &share) != 1 && KLIBErrGet() != 0x1300) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] failed to Set share", KEDO_SRC, __LINE__, KLIBErrGet());
                return -1;
            }
            ErrServiceHup();
            return 0;
        }
        if (pSetting->iShareType != 0)
            return 0;
        // The data place is the table's, never a caller's other name.
        if (name != e->name || e->share_type != 0)
            return kedo::fail(kedo::kErrParam);
        std::string path = kedo::service_data_path(*e, iVol, e->name);
        // Only what is known to be no directory is cleared away: a failed
        // check must not remove the data place.
        int is_dir = KEDOPathIsDir(path.c_str());
        if (is_dir == 1)
            return 0;
        if (is_dir < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to prepare path = %s", KEDO_SRC, __LINE__, KLIBErrGet(),
                          path.c_str());
            return -1;
        }
        int rc = kedo::service_remove_data(*e, path);
        if (rc < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to rmdir : %s , err=%d", KEDO_SRC, __LINE__, path.c_str(), rc);
            return kedo::fail(0x3900);
        }
        if (KEDOShareSetDestFolder(path.c_str(), 0, 0755) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to prepare path = %s", KEDO_SRC, __LINE__, KLIBErrGet(),
                          path.c_str());
            return -1;
        }
        return 0;
    });
}

extern "C" int KEDOServiceShareRemove(const SERVICE_SETTING* pSetting)
{
    return kedo::guarded([&]() -> int {
        if (!pSetting)
            return kedo::fail(kedo::kErrParam);
        const ServiceEntry* e = kedo::service_entry(pSetting->id);
        if (!e)
            return kedo::fail(kedo::kErrParam);
        std::string name(pSetting->szName, strnlen(pSetting->szName, sizeof pSetting->szName));
        if (pSetting->iShareType == 1) {
            // Only the service's own shared folder, never another one a
            // record names.
            if (e->share_type != 1 || strcasecmp(name.c_str(), e->name) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)refused to remove share %s: not the share of service %d", KEDO_SRC,
                              __LINE__, name.c_str(), static_cast<int>(e->id));
                return kedo::fail(kedo::kErrParam);
            }
            PKEDOSHARE1 share = KEDOShareGetCaseLess(name.c_str());
            if (!share) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X]KEDOShareGetCaseLess , ShareName=%s", KEDO_SRC, __LINE__, 0x1400,
                              name.c_str());
                return kedo::fail(0x1400);
            }
            std::string stored = share->szName ? share->szName : name;
            KEDOShareFree(share);
            char* names[] = {stored.data()};
            if (KEDOShareDelete(names, 1) < 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to remove share %s", KEDO_SRC, __LINE__, KLIBErrGet(),
                              stored.c_str());
                return -1;
            }
            ErrServiceHup();
            return 0;
        }
        std::string path(pSetting->szPath, strnlen(pSetting->szPath, sizeof pSetting->szPath));
        if (path.empty() || KEDOPathIsDir(path.c_str()) != 1)
            return 0;
        if (kedo::service_remove_data(*e, path) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to rmdir : %s", KEDO_SRC, __LINE__, path.c_str());
            return kedo::fail(0x3900);
        }
        return 0;
    });
}

extern "C" int KEDOServiceEmptyDataRemove(SERVICE_ID id)
{
    SERVICE_SETTING s;
    int r = KEDOServiceInfoGet(id, &s);
    if (r < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to get volume path  : id = %d , sharename = %s", KEDO_SRC, __LINE__,
                      KLIBErrGet(), static_cast<int>(id), s.szName);
        return -1;
    }
    if (r == 0 || s.iVol == 0)
        return 0;
    if (KEDOIDirIsEmpty(s.szPath) != 1)
        return 0;
    if (KEDOServiceShareRemove(&s) != 0 && KLIBErrGet() != 0x1400) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOServiceShareRemove : share name= %s ", KEDO_SRC, __LINE__,
                      KLIBErrGet(), s.szName);
        return -1;
    }
    if (KEDOServiceLinkRemove(id) != 0 && KLIBErrGet() != 0x700) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to remove link : id = %d , sharename = %s", KEDO_SRC, __LINE__,
                      KLIBErrGet(), static_cast<int>(id), s.szName);
        return -1;
    }
    return 1;
}

extern "C" int CheckTargetFolderSize(const char* szName, const char* szSubDir, int iOldVol, int iNewVol)
{
    return kedo::guarded([&]() -> int {
        if (iOldVol <= 0 || iNewVol <= 0 || !szName || !*szName) {
            kedo::syslogf(LOG_ERR, "%s(%d) Bad parameters.", KEDO_SRC, __LINE__);
            return kedo::fail(kedo::kErrParam);
        }
        std::string dir = vol_dir(iOldVol) + "/" + (szSubDir && *szSubDir ? std::string(szSubDir) + "/" : "") + szName;
        long long size = KLIBGetDirSize(dir.c_str());
        if (size < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) function KLIBGetDirSize error", KEDO_SRC, __LINE__);
            return -1;
        }
        unsigned long long free_bytes = KLIBGetFsFreeSize(vol_dir(iNewVol).c_str());
        if (free_bytes == 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) function KLIBGetFsFreeSize error", KEDO_SRC, __LINE__);
            return -1;
        }
        kedo::syslogf(LOG_ERR, "%lld %lld", size, static_cast<long long>(free_bytes));
        return free_bytes < static_cast<unsigned long long>(size) ? 1 : 0;
    });
}

extern "C" int KEDOServiceDataMove(SERVICE_ID id, int iVol)
{
    return kedo::guarded([&]() -> int {
        if (!KEDOVolIdIsValid(iVol))
            return kedo::fail(kedo::kErrParam);
        SERVICE_SETTING s;
        if (KEDOServiceInfoGet(id, &s) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Get info of service id = %d: iVolID = %d", KEDO_SRC,
                          __LINE__, KLIBErrGet(), static_cast<int>(id), iVol);
            return -1;
        }
        const ServiceEntry* e = kedo::service_entry(id);
        int old = s.iVol;
        bool move = old >= 1 && old != iVol;
        bool relink = old == 0 || move;
        std::string name = e->name;
        switch (e->share_type) {
        case 0:
            if (KEDOPathIsDir(kedo::service_data_path(*e, iVol, name).c_str()) != 1 &&
                KEDOServiceVolumeSet(&s, iVol) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOServiceVolumeSet : iVolID = %d , szVol=%s", KEDO_SRC,
                              __LINE__, KLIBErrGet(), iVol, vol_dir(iVol).c_str());
                return -1;
            }
            break;
        case 1: {
            PKEDOSHARE1 share = KEDOShareGetCaseLess(name.c_str());
            if (share) {
                if (share->szName && kedo::service_plain_name(share->szName))
                    name = share->szName;
                KEDOShareFree(share);
            } else if (KEDOServiceVolumeSet(&s, iVol) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to KEDOServiceVolumeSet : iVolID = %d , szVol=%s", KEDO_SRC,
                              __LINE__, KLIBErrGet(), iVol, vol_dir(iVol).c_str());
                return -1;
            }
            break;
        }
        case 2:
            break;
        default:
            kedo::syslogf(LOG_ERR, "%s(%d)Error share type for service = %d", KEDO_SRC, __LINE__, static_cast<int>(id));
            return kedo::fail(kedo::kErrParam);
        }
        if (move) {
            // A shared folder moves with the share functions.
            if (e->share_type == 1)
                return 0;
            std::string dir = e->share_type == 0 ? "@" + name : name;
            const char* sub = e->share_type == 2 ? "@database" : nullptr;
            if (e->share_type == 2) {
                std::string db = vol_dir(iVol) + "/@database";
                if (KEDOShareSetDestFolder(db.c_str(), 1, 0755) != 0) {
                    kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to prepare dir = %s", KEDO_SRC, __LINE__, KLIBErrGet(),
                                  db.c_str());
                    return -1;
                }
                if (kedo::run({"/bin/chown", "admin", db}) != 0) {
                    kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to chown admin : %s , errno=%s", KEDO_SRC, __LINE__,
                                  KLIBErrGet(), db.c_str(), std::strerror(errno));
                    return -1;
                }
            }
            kedo::syslogf(LOG_ERR, "szTmpShareName: %s", dir.c_str());
            int fits = CheckTargetFolderSize(dir.c_str(), sub, old, iVol);
            if (fits != 0) {
                if (fits < 0)
                    kedo::syslogf(LOG_ERR, "%s (%d) Failed to get check free space. [Volume %d] ", KEDO_SRC, __LINE__,
                                  iVol);
                else
                    kedo::syslogf(LOG_ERR, "%s (%d) Not enough free space", KEDO_SRC, __LINE__);
                return kedo::fail(0x2500);
            }
            DaemonPause pause(id);
            if (!pause.stopped()) {
                kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to stop service %d before copying its data", KEDO_SRC,
                              __LINE__, 0x3b00, static_cast<int>(id));
                return kedo::fail(0x3b00);
            }
            if (KEDOShareCopy2Tmp(old, iVol, sub, dir.c_str(), dir.c_str()) != 0) {
                kedo::syslogf(LOG_ERR,
                              "%s(%d)[%X] Failed to Copy share's data to @tmp: oldvolume = %d , newvolume = %d , "
                              "oldshare=%s, newshare=%s",
                              KEDO_SRC, __LINE__, 0x3b00, old, iVol, dir.c_str(), dir.c_str());
                return kedo::fail(0x3b00);
            }
            if (KEDOShareTmp2New(iVol, sub, dir.c_str()) != 0) {
                kedo::syslogf(LOG_ERR,
                              "%s(%d)[%X] Failed to Move share's data to new share: oldvolume = %d , newvolume = %d , "
                              "oldshare=%s, newshare=%s",
                              KEDO_SRC, __LINE__, 0x2800, old, iVol, dir.c_str(), dir.c_str());
                // The staging copy would keep the target volume full.
                kedo::run_rm(vol_dir(iVol) + "/@tmp/" + dir);
                return kedo::fail(0x2800);
            }
            std::string old_path = kedo::service_data_path(*e, old, e->name);
            if (kedo::service_remove_data(*e, old_path) != 0)
                kedo::syslogf(LOG_ERR, "%s(%d)[%X]SHAREIRemoveDir() failed, szPath == [%s], type == [0]\n", KEDO_SRC,
                              __LINE__, KLIBErrGet(), old_path.c_str());
        }
        if (relink && KEDOServiceLinkSet(id, name.c_str(), iVol) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] Failed to Set link for sharename = %s: iVolID = %d", KEDO_SRC, __LINE__,
                          KLIBErrGet(), name.c_str(), iVol);
            return -1;
        }
        return 0;
    });
}

extern "C" int KEDONetServiceAllControl(int action)
{
    if (action != 1 && action != 2)
        return 0;
    if ((action == 1 ? ErrNetServiceStop() : ErrNetServiceStart()) != 0) {
        int err = errno;
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to stop net  error=%d ,strerr=%s", KEDO_SRC, __LINE__, KLIBErrGet(),
                      std::strerror(err));
        return -1;
    }
    return 0;
}

extern "C" int KEDOServiceRestartfromVolumeNone(int action)
{
    if (action != ACTION_RESTART)
        return kedo::fail(kedo::kErrParam);
    if (KEDONetService(NETSERV_PRINTER, ACTION_RESTART) == -1) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDONetService return -1", "KEDOServiceRestartfromVolumeNone", __LINE__);
        return -1;
    }
    return 0;
}

extern "C" int KEDOSetPHPConf(int on)
{
    return kedo::guarded([&]() -> int {
        kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockExclusive);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "%s(%d): Failed to lock KEDOINFO", KEDO_SRC, __LINE__);
            return -1;
        }
        if (KLIBFileSetKeyValue(kInfo, "phpregisterglobal", on ? "yes" : "no", "%s=\"%s\"\n") < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): Failed to set key value phpregisterglobal", KEDO_SRC, __LINE__);
        FILE* raw = nullptr;
        if (kedo::open_original(kPhpIni, &raw) <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): cannot open %s", "KEDOSetPHPConf", __LINE__, kPhpIni);
            if (!raw)
                KLIBErrSet(kedo::kErrOpen);
            return -1;
        }
        kedo::File in(raw);
        kedo::Rewrite rw;
        if (rw.begin(kPhpIni, in.get()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): cannot open %s.tmp", "KEDOSetPHPConf", __LINE__, kPhpIni);
            return -1;
        }
        const std::string setting = std::string("register_globals = ") + (on ? "On" : "Off") + "\n";
        bool replaced = false;
        size_t len;
        while (char* line = fgetln(in.get(), &len)) {
            char c = len ? line[0] : '\n';
            if (c == '#' || c == ';' || c == '\r' || c == '\n')
                continue;
            if (len >= 16 && std::memcmp(line, "register_globals", 16) == 0) {
                rw.write(setting);
                replaced = true;
                continue;
            }
            rw.write(line, len);
            if (line[len - 1] != '\n')
                rw.write("\n");
        }
        if (!replaced)
            rw.write(setting);
        if (rw.commit(in.get()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): rename to SZF_KEDO_PHP_CONF failed", KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}
