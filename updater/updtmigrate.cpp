// Configuration migration: repairs that configuration files written by older
// builds need once the new flash images are in place, the FTP passive port
// correction made before the flash work, and the database steps.
//
// The files the migration may touch are copied into "b@ckup/config/" first;
// when a counted step fails they are put back, so that the rollback of the
// flash finds the configuration the old images were running with.
#include "updater.h"

#include "kedoaccount.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedosdk.h"
#include "updtpatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <strings.h>

namespace {

constexpr const char* kSrc = "updater";
constexpr const char* kInfo = "/etc/kedoinfo.conf";
constexpr const char* kCrontab = "/etc/crontab";

// --------------------------------------------------------- account lookups

// The id of a local group, compared without case; false when none.
bool LocalGroupId(const char* name, gid_t* gid)
{
    FILE* f = kedo::sys_fopen("/etc/group", "r");
    if (!f)
        return false;
    bool found = false;
    while (struct group* g = fgetgrent(f)) {
        if (g->gr_name && strcasecmp(g->gr_name, name) == 0) {
            *gid = g->gr_gid;
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

// The uid of a local user, compared without case; false when none.
bool LocalUserId(const char* name, uid_t* uid)
{
    FILE* f = kedo::sys_fopen("/etc/passwd", "r");
    if (!f)
        return false;
    bool found = false;
    while (struct passwd* p = fgetpwent(f)) {
        if (p->pw_name && strcasecmp(p->pw_name, name) == 0) {
            *uid = p->pw_uid;
            found = true;
            break;
        }
    }
    std::fclose(f);
    return found;
}

bool GroupExists(const char* name)
{
    gid_t gid;
    return LocalGroupId(name, &gid);
}

bool UserExists(const char* name)
{
    uid_t uid;
    return LocalUserId(name, &uid);
}

// --------------------------------------------------- configuration snapshot

// Every file a migration step may change.
const char* const kMigratedFiles[] = {
    "/usr/kedo/etc/rc.atalk",
    "/usr/kedo/etc/papd.conf",
    "/etc/group",
    "/etc/group_desc",
    "/etc/passwd",
    "/etc/shadow",
    "/etc/mail",
    "/usr/kedo/etc/private/smbpasswd",
    "/usr/kedo/etc/smb.conf",
    "/etc/profile",
    "/usr/kedo/etc/rc.d/S78JumboFrame.sh",
    "/usr/kedo/etc/manutil.conf",
    "/etc/rc",
    "/etc/fstab",
    "/usr/kedo/etc/php.ini",
    "/etc/crontab",
    "/etc/kedoinfo.conf",
};

bool ReadWholeFile(const char* path, std::string* data)
{
    int fd = kedo::sys_open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    data->clear();
    char buf[8192];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        data->append(buf, static_cast<size_t>(n));
    close(fd);
    return n == 0;
}

// Writes a file whole through a synced copy renamed over it, with the mode
// and owner of `attrs` (or of the file it replaces).  0 or -1.
int WriteWholeFile(const char* path, const std::string& data, const struct stat* attrs)
{
    kedo::Rewrite rw;
    if (rw.begin(path, attrs) < 0)
        return -1;
    rw.write(data);
    return rw.commit();
}

// Creates the directories of a logical path's parent.
bool MakeParents(const std::string& path)
{
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        std::string dir = path.substr(0, pos);
        if (kedo::sys_mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

class ConfigSnapshot {
public:
    // Copies the files into "<work>/b@ckup/config/" and notes which were
    // missing.  False when a copy cannot be made.
    bool Take()
    {
        dir_ = std::string(gszWorkDir) + "/" + SZ_UPDT_BACKUP_DIR + "/config";
        for (const char* path : kMigratedFiles) {
            Entry e{path, Kind::Missing, {}, {}};
            struct stat st;
            if (kedo::sys_lstat(path, &st) == 0 && S_ISLNK(st.st_mode)) {
                // A link is kept as a link: removing it must not turn into
                // a copy of what it pointed to.
                char target[4096];
                ssize_t n = kedo::sys_readlink(path, target, sizeof target);
                if (n < 0 || static_cast<size_t>(n) >= sizeof target)
                    return Fail(path);
                e = Entry{path, Kind::Link, st, std::string(target, static_cast<size_t>(n))};
            } else if (kedo::sys_stat(path, &st) == 0) {
                std::string data;
                if (!S_ISREG(st.st_mode)) {
                    errno = EINVAL;
                    return Fail(path);
                }
                std::string copy = dir_ + path;
                if (!ReadWholeFile(path, &data) || !MakeParents(copy) || WriteWholeFile(copy.c_str(), data, &st) != 0)
                    return Fail(path);
                e = Entry{path, Kind::File, st, {}};
            } else if (errno != ENOENT) {
                return Fail(path);
            }
            entries_.push_back(e);
        }
        return true;
    }

    // Puts every file back as it was; files the migration created are removed.
    // The files shared with other processes are written under their locks
    // when those can be had, and restored in any case.
    bool Restore() const
    {
        const int mask = KLIB_LOCK_PW | KLIB_LOCK_GR | KLIB_LOCK_SMB | KLIB_LOCK_KEDOINFO;
        bool locked = ErrKLIBFileLock(mask | 6, 5) == 0;
        if (!locked)
            kedo::syslogf(LOG_ERR, "%s:%d(%s) restoring without the account and settings locks (0x%x)", kSrc, __LINE__,
                          "UPDTUpdateConfig", static_cast<unsigned>(KLIBErrGet()));
        bool ok = RestoreFiles();
        if (locked)
            KLIBErrKLIBFileUnlock(mask);
        return ok;
    }

private:
    bool RestoreFiles() const
    {
        bool ok = true;
        for (const Entry& e : entries_) {
            if (e.kind == Kind::Missing) {
                if (kedo::sys_unlink(e.path) != 0 && errno != ENOENT)
                    ok = false;
                continue;
            }
            if (e.kind == Kind::Link) {
                char now[4096];
                ssize_t n = kedo::sys_readlink(e.path, now, sizeof now);
                if (n >= 0 && std::string(now, static_cast<size_t>(n)) == e.target)
                    continue;
                if ((kedo::sys_unlink(e.path) != 0 && errno != ENOENT) ||
                    kedo::sys_symlink(e.target.c_str(), e.path) != 0) {
                    kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to restore the link [%s] -> [%s]", kSrc, __LINE__,
                                  "UPDTUpdateConfig", e.path, e.target.c_str());
                    ok = false;
                }
                continue;
            }
            std::string data;
            std::string copy = dir_ + e.path;
            if (!ReadWholeFile(copy.c_str(), &data) || !MakeParents(e.path) ||
                WriteWholeFile(e.path, data, &e.attrs) != 0) {
                kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to restore [%s] from [%s]", kSrc, __LINE__, "UPDTUpdateConfig",
                              e.path, copy.c_str());
                ok = false;
            }
        }
        return ok;
    }

    enum class Kind { Missing, File, Link };
    struct Entry {
        const char* path;
        Kind kind;
        struct stat attrs;   // mode and owner to give the restored file
        std::string target;  // of a link
    };

    bool Fail(const char* path)
    {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to save [%s] into [%s], errno=(%d)[%s]", kSrc, __LINE__,
                      "UPDTUpdateConfig", path, dir_.c_str(), errno, std::strerror(errno));
        return false;
    }

    std::string dir_;
    std::vector<Entry> entries_;
};

// ----------------------------------------------------------- migration steps

// Removes a file; a missing file is no failure.  0, or the errno.
int RemoveFile(const char* path)
{
    if (kedo::sys_unlink(path) == 0 || errno == ENOENT)
        return 0;
    return errno;
}

// A removal whose failure counts: logged with the step's message.
bool RemoveCounted(const char* path, const char* fmtWithPath, const char* fmtFixed, int line)
{
    int err = RemoveFile(path);
    if (err == 0)
        return true;
    if (fmtWithPath)
        kedo::syslogf(LOG_ERR, fmtWithPath, kSrc, line, "UPDTUpdateConfig", path, err, std::strerror(err));
    else
        kedo::syslogf(LOG_ERR, fmtFixed, kSrc, line, "UPDTUpdateConfig", err, std::strerror(err));
    return false;
}

// The names a shell glob "dir/*" would give: entries not starting with '.',
// sorted; none when the directory is missing or empty.
std::vector<std::string> GlobAll(const char* dir)
{
    std::vector<std::string> names;
    DIR* d = kedo::sys_opendir(dir);
    if (!d)
        return names;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(std::string(dir) + "/" + e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

// Runs one command of a counted step; logs its text form on failure.
bool RunCounted(const std::vector<std::string>& argv, int line)
{
    int rc = kedo::run(argv);
    if (rc == 0)
        return true;
    int err = rc < 0 ? errno : 0;
    kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to execute szCmd=[%s], errno=(%d)[%s]", kSrc, line, "UPDTUpdateConfig",
                  kedo::command_text(argv).c_str(), err, std::strerror(err));
    return false;
}

// Saves the old writable area's configuration and logs on the volume.
bool SaveWriteableConfig()
{
    std::string dest = std::string(gszVolume) + "/s@vedconfig";
    if (!RunCounted({"/bin/mkdir", "-p", dest}, __LINE__))
        return false;
    std::vector<std::string> argv = {"/bin/cp", "-a"};
    for (const char* dir : {"/writeable/configs", "/writeable/logs"})
        for (std::string& name : GlobAll(dir))
            argv.push_back(std::move(name));
    if (argv.size() == 2)
        return true;  // nothing to copy
    argv.push_back(dest);
    return RunCounted(argv, __LINE__);
}

// grep's match of a pattern in which '.' stands for any character.
bool ContainsPattern(const std::string& line, const char* pattern)
{
    size_t n = std::strlen(pattern);
    for (size_t start = 0; start + n <= line.size(); ++start) {
        size_t i = 0;
        while (i < n && (pattern[i] == '.' || pattern[i] == line[start + i]))
            ++i;
        if (i == n)
            return true;
    }
    return false;
}

// Drops the database vacuum lines and the lines that remove the HTML files
// of /var/log from the crontab.  Failures are logged only.
void FilterCrontab()
{
    std::string text;
    if (!ReadWholeFile(kCrontab, &text)) {
        if (errno != ENOENT)
            kedo::syslogf(LOG_ERR, "%s(%d) Failed to remove vacuumdb from crontab.", "UPDTUpdateConfig", __LINE__);
        return;
    }
    std::string kept;
    bool changed = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        std::string line = text.substr(pos, end - pos);
        if (line.find("vacuumdb") != std::string::npos || ContainsPattern(line, "/bin/rm -f /var/log/*.html"))
            changed = true;
        else
            kept += line;
        pos = end;
    }
    if (!changed)
        return;
    struct stat st;
    if (WriteWholeFile(kCrontab, kept, kedo::sys_stat(kCrontab, &st) == 0 ? &st : nullptr) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to remove \"rm -f /var/log/*.html\" from crontab.", "UPDTUpdateConfig",
                      __LINE__);
}

void FixMtuValue()
{
    char szMtu[32] = "";
    if (KLIBFileGetKeyValue(kInfo, "MTUValue", szMtu, sizeof szMtu, 0) <= 0)
        return;
    const char* replacement = std::strcmp(szMtu, "4074") == 0 ? "4000" : std::strcmp(szMtu, "9000") == 0 ? "8000" : nullptr;
    if (replacement && KEDOINFOSetKeyValue("MTUValue", replacement) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to update MTUValue in /etc/kedoinfo.conf.", "UPDTUpdateConfig", __LINE__);
}

// A port number: decimal digits only, 1 to 65535.
bool ParsePort(const char* text, long* port)
{
    if (!text[0] || std::strlen(text) > 5)
        return false;
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    *port = std::strtol(text, nullptr, 10);
    return *port >= 1 && *port <= 65535;
}

}  // namespace

int UpdateFTPPassivePortRange()
{
    char szLow[128] = "";
    char szHigh[128] = "";
    if (KLIBFileGetKeyValue(kInfo, "ftplowport", szLow, sizeof szLow, 0) < 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KLIBFileGetKeyValue(SZF_KEDO_INFO, SZK_FTP_LOW_PORT) fail", kSrc, __LINE__,
                      __func__);
        return -1;
    }
    if (KLIBFileGetKeyValue(kInfo, "ftphighport", szHigh, sizeof szHigh, 0) < 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KLIBFileGetKeyValue(SZF_KEDO_INFO, SZK_FTP_HIGH_PORT) fail", kSrc, __LINE__,
                      __func__);
        return -1;
    }
    long low = 0, high = 0;
    // Only a sound range is cut: missing or foreign values stay as they are.
    if (!ParsePort(szLow, &low) || !ParsePort(szHigh, &high) || low > high)
        return 0;
    if (high - low + 1 <= 1024)
        return 0;
    char szBuf[24];
    std::snprintf(szBuf, sizeof szBuf, "%ld", low + 1023);
    if (KEDOINFOSetKeyValue("ftphighport", szBuf) != 0) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) KEDOINFOSetKeyValue(SZK_FTP_HIGH_PORT, szBuf=[%s]) fail", kSrc, __LINE__,
                      __func__, szBuf);
        return -1;
    }
    return 0;
}

int UPDTMediaDBUpgrade()
{
    // The database must run for either step; it is started when this run
    // stopped it with the other services.
    if ((gUpdtFlags.blPhotoDb || gUpdtFlags.blMediaDb) && gblServicesStopped &&
        KLIBExecWait("/usr/kedo/etc/rc.d/S20pgsql.sh", "start", nullptr, nullptr, nullptr) != 0)
        kedo::syslogf(LOG_ERR, "%s: %d: failed to start postgre database.", kSrc, __LINE__);
    if (gUpdtFlags.blPhotoDb) {
        kedo::run({"su", "-l", "admin", "-c",
                   "/usr/kedo/pgsql/bin/psql photo -c 'ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)'"});
        kedo::run({"su", "-l", "admin", "-c",
                   "/usr/kedo/pgsql/bin/psql photo -c 'ALTER TABLE photo_user ADD COLUMN admin bool DEFAULT false'"});
    }
    if (gUpdtFlags.blMediaDb)
        kedo::run({"su", "-l", "admin", "-c", "/usr/kedo/pgsql/bin/dropdb mediaserver"});
    kedo::run({"/usr/kedo/bin/kedoindex", "-R", "all"});
    return 0;
}

int UPDTRenameUserAside(const char* szName)
{
    uid_t uid;
    if (!szName || !LocalUserId(szName, &uid) || uid <= 1024)
        return 0;
    std::string newName;
    for (int n = 1; n <= 127 && newName.empty(); ++n) {
        std::string candidate = std::string(szName) + std::to_string(n);
        if (candidate.size() <= 63 && !UserExists(candidate.c_str()))
            newName = candidate;
    }
    if (newName.empty())
        return -1;

    int needed = 0;
    if (KEDOUserGet(1, szName, nullptr, 0, &needed) < 0 || needed <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to run KEDOUserGet() for user %s", __func__, __LINE__, szName);
        return -1;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(needed)]());
    if (!buf) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed KEDOMalloc(%d).", __func__, __LINE__, needed);
        return -1;
    }
    auto* user = reinterpret_cast<PKEDOUSER1>(buf.get());
    if (KEDOUserGet(1, szName, user, needed, &needed) != 1) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to KEDOUserGet() user [%s].", __func__, __LINE__, szName);
        return -1;
    }
    std::string current = user->szName ? user->szName : szName;
    KEDOUSERSET1 req{};
    req.type = 1;
    req.szName = current.data();
    req.kedouserData = *user;
    req.kedouserData.szName = newName.data();
    // A rename that did not happen must stop the fix: adding the system
    // account beside the old one would give two accounts of one name.
    if (KEDOUserSet(1, &req, 1) <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to rename user [%s] to [%s] (0x%x).", __func__, __LINE__,
                      current.c_str(), newName.c_str(), static_cast<unsigned>(KLIBErrGet()));
        return -1;
    }
    KEDOLogSet1(2, 1, 0x11800e02, current.c_str(), newName.c_str(), "", "");
    return 0;
}

namespace {

// Moves a user-created group "ftp" (gid above 1024) aside to ftp<n>.
int RenameGroupAside()
{
    gid_t gid;
    if (!LocalGroupId("ftp", &gid) || gid <= 1024)
        return 0;
    std::string newName;
    for (int n = 1; n <= 63 && newName.empty(); ++n) {
        std::string candidate = "ftp" + std::to_string(n);
        if (!GroupExists(candidate.c_str()))
            newName = candidate;
    }
    if (newName.empty())
        return -1;
    const char* fn = "UPDTFtpAccountFix";
    int needed = 0;
    if (KEDOGroupGet(1, 1, "ftp", nullptr, 0, &needed) < 0 || needed <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to KEDOGroupGet() group [ftp].", fn, __LINE__);
        return -1;
    }
    std::unique_ptr<char[]> buf(new (std::nothrow) char[static_cast<size_t>(needed)]());
    if (!buf) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed KEDOMalloc(%d).", fn, __LINE__, needed);
        return -1;
    }
    auto* group = reinterpret_cast<PKEDOGROUP1>(buf.get());
    if (KEDOGroupGet(1, 1, "ftp", group, needed, &needed) != 1) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to KEDOGroupGet() group [ftp].", fn, __LINE__);
        return -1;
    }
    group->szName = newName.data();
    if (KEDOGroupSet(1, 1, "ftp", group) <= 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to rename group [ftp] to [%s] (0x%x).", fn, __LINE__, newName.c_str(),
                      static_cast<unsigned>(KLIBErrGet()));
        return -1;
    }
    KEDOLogSet1(2, 1, 0x11800602, "ftp", newName.c_str(), "", "");
    return 0;
}

bool AddAccountLine(const char* file, const char* line)
{
    if (KLIBFileAddLine(file, nullptr, line, 0) == 1)
        return true;
    kedo::syslogf(LOG_ERR, "%s (%d) Failed to KLIBFileAddLine in to /etc/shadow.", "UPDTFtpAccountFix", __LINE__);
    return false;
}

// Adds the system FTP accounts that are missing.  The account files are
// shared with the account functions of other processes: their lock bits are
// held from the look-up to the last line written.
int AddSystemFtpAccounts()
{
    const int mask = KLIB_LOCK_PW | KLIB_LOCK_GR;
    if (ErrKLIBFileLock(mask | 6, 5) != 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to lock the account files (0x%x).", "UPDTFtpAccountFix", __LINE__,
                      static_cast<unsigned>(KLIBErrGet()));
        return -1;
    }
    bool ok = true;
    if (!GroupExists("ftp"))
        ok = AddAccountLine("/etc/group", "ftp:x:21:nobody,ftp,nobody");
    if (ok && !UserExists("anonymous"))
        ok = AddAccountLine("/etc/passwd", "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin") &&
             AddAccountLine("/etc/shadow", "anonymous:*:10933:0:99999:7:::");
    if (ok && !UserExists("ftp"))
        ok = AddAccountLine("/etc/passwd", "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin") &&
             AddAccountLine("/etc/shadow", "ftp:*:10933:0:99999:7:::");
    KLIBErrKLIBFileUnlock(mask);
    return ok ? 0 : -1;
}

}  // namespace

int UPDTFtpAccountFix()
{
    if (RenameGroupAside() != 0)
        return -1;
    if (UPDTRenameUserAside("ftp") != 0 || UPDTRenameUserAside("anonymous") != 0)
        return -1;
    return AddSystemFtpAccounts();
}

int UPDTUpdateConfig()
{
    ConfigSnapshot snapshot;
    if (!snapshot.Take())
        return -1;

    const UPDTFLAGS& f = gUpdtFlags;
    bool ok = true;
    const char* fmtUpdate = "%s:%d(%s) Failed to update [%s], errno=(%d)[%s]";
    if (f.blAppleTalkScript)
        ok &= RemoveCounted("/usr/kedo/etc/rc.atalk", fmtUpdate, nullptr, __LINE__);
    if (f.blPrinterConfig)
        ok &= RemoveCounted("/usr/kedo/etc/papd.conf", fmtUpdate, nullptr, __LINE__);
    if (f.blFtpAccount && UPDTFtpAccountFix() != 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to add ftp user/group.", __func__, __LINE__);
        ok = false;
    }
    if (f.blProfile)
        ok &= RemoveCounted("/etc/profile", nullptr, "%s:%d(%s) Failed to remove /etc/profile, errno=(%d)[%s]",
                            __LINE__);
    if (f.blJumboFrameScript)
        ok &= RemoveCounted("/usr/kedo/etc/rc.d/S78JumboFrame.sh", nullptr,
                            "%s:%d(%s) Failed to remove /usr/kedo/etc/rc.d, errno=(%d)[%s]", __LINE__);
    ok &= RemoveCounted("/usr/kedo/etc/manutil.conf", fmtUpdate, nullptr, __LINE__);
    if (f.blDefaultFs) {
        ok &= RemoveCounted("/etc/rc", nullptr, "%s:%d(%s) Failed to remove /etc/rc, errno=(%d)[%s]", __LINE__);
        ok &= RemoveCounted("/etc/fstab", nullptr, "%s:%d(%s) Failed to remove /etc/fstab, errno=(%d)[%s]", __LINE__);
        ok &= SaveWriteableConfig();
    }
    if (int err = RemoveFile("/usr/kedo/etc/php.ini"))
        kedo::syslogf(LOG_ERR, "%s:%d(%s) Failed to remove /usr/kedo/etc/php.ini, errno=(%d)[%s]", kSrc, __LINE__,
                      __func__, err, std::strerror(err));
    FilterCrontab();
    if (f.blMtu)
        FixMtuValue();

    if (ok)
        return 0;
    if (!snapshot.Restore()) {
        // The saved copies are now the only copy of the old configuration:
        // the backup directory that holds them must outlive the run.
        kedo::syslogf(LOG_ERR, "%s:%d(%s) configuration only partly restored from [%s/%s/config]", kSrc, __LINE__,
                      __func__, gszWorkDir, SZ_UPDT_BACKUP_DIR);
        UPDTBackupMark("configuration restore failed: the old files are in config/");
    }
    return -1;
}
