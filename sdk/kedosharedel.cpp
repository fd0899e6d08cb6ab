// Deleting shared folders: their sections of smb.conf in one rewrite, then
// their directories (only those that no remaining share needs), then the
// other settings that name them (USB backup list, network-backup records,
// USB copy destination).
#include "kedoshare.h"
#include "kedoshareint.h"

#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedolockhold.h"
#include "kedorewrite.h"
#include "kedosharedir.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedonetbkp.h"
#include "kedousbbkp.h"
#include "kedousbcopy.h"
#include "kedoutil.h"

#include <dirent.h>
#include <sys/stat.h>
#include <syslog.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

using kedo::fail;
using kedo::kErrLock;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::kErrUnlock;
using kedo::kErrWrite;
using kedo::acct::kSmbConf;

namespace {

using kedo::share::ascii_iequal;
using kedo::share::default_switch;
using kedo::share::kSmbConfTmp;
using kedo::share::reserved;

constexpr int kShareNameMax = 492;

// Copies the text of smb.conf without the sections whose upper-cased
// names `doomed` answers true for; every line of such a section goes,
// comments and blank lines included, and its "path" value is handed to
// `found`.  Header lines may start with blanks.  The count of sections
// removed.
int drop_sections(std::string_view text, const std::function<bool(const std::string&)>& doomed,
                  const std::function<void(const std::string&, const std::string&)>& found, std::string* out)
{
    int removed = 0;
    bool dropping = false;
    std::string current;
    while (!text.empty()) {
        size_t nl = text.find('\n');
        std::string_view line = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
        text.remove_prefix(line.size());
        std::string_view t = kedo::trim_space(line);
        size_t close = t.find(']');
        if (!t.empty() && t[0] == '[' && close != std::string_view::npos) {
            std::string key;
            std::string name(kedo::trim_space(t.substr(1, close - 1)));
            if (!kedo::acct::upper_key(name, &key))
                key = name;
            dropping = doomed(key);
            if (dropping) {
                ++removed;
                current = key;
                kedo::syslogf(LOG_ERR, "kedoshare: delete share %s ......\n", name.c_str());
                continue;
            }
        }
        if (!dropping) {
            out->append(line);
            continue;
        }
        size_t eq = t.find('=');
        if (eq != std::string_view::npos && t.rfind("path", 0) == 0)
            found(current, std::string(kedo::trim_space(t.substr(eq + 1))));
    }
    return removed;
}

// Whether a path is a normalised directory path strictly below a data
// volume's root, with no symbolic link on the way.
bool removable_path(const std::string& path)
{
    if (path.size() < 10 || path.compare(0, 7, "/volume") != 0 || path[7] < '1' || path[7] > '4' ||
        path[8] != '/')
        return false;
    std::string prefix = path.substr(0, 8);
    std::string_view rest(path);
    rest.remove_prefix(9);
    struct stat st;
    if (kedo::sys_lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    for (std::string_view c : kedo::acct::split(rest, '/')) {
        if (c.empty() || c == "." || c == "..")
            return false;
        prefix += '/';
        prefix.append(c);
        if (kedo::sys_lstat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

std::string without_trailing_slash(std::string_view p) { return std::string(kedo::share::without_trailing_slash(p)); }

// Whether a share of smb.conf still uses the path, holds it or lies inside
// it.  A file that cannot be read counts as "in use".
bool path_in_use(const std::string& path)
{
    auto under = [](const std::string& a, const std::string& b) {
        return a.size() > b.size() && a.compare(0, b.size(), b) == 0 && a[b.size()] == '/';
    };
    bool used = false;
    if (kedo::share::for_each_section([&](const std::string&, const kedo::share::Record* rec) {
            if (!rec || !rec->path)
                return;
            std::string o = without_trailing_slash(*rec->path);
            used = used || o == path || under(o, path) || under(path, o);
        }) < 0)
        return KLIBErrGet() != kedo::kErrOpen;
    if (used)
        return true;
    return false;
}

}  // namespace

extern "C" {

int SHAREIRemoveDir(const char* szPath, int type)
{
    return kedo::guarded([&]() -> int {
        if (!szPath || type < 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: SHAREIRemoveDir(): Bad arguments; type = [%d], szPath = [%s]\n", type,
                          szPath ? szPath : "(null)");
            return fail(kErrParam);
        }
        if (type & 1)
            return 1;
        std::string path = without_trailing_slash(szPath);
        if (KEDOPathIsDir(path.c_str()) != 1)
            return 1;
        if (!removable_path(path)) {
            kedo::syslogf(LOG_ERR, "%s(%d) %s is not a share directory of a volume: kept", KEDO_SRC, __LINE__,
                          path.c_str());
            return 1;
        }
        if (path_in_use(path)) {
            kedo::syslogf(LOG_ERR, "%s(%d) %s is used by another share: kept", KEDO_SRC, __LINE__, path.c_str());
            return 1;
        }
        if (kedo::run({"/bin/rm", "-Rf", path}) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to remove %s", KEDO_SRC, __LINE__, path.c_str());
            KLIBErrSet(kErrWrite);
        }
        return 1;
    });
}

int SHAREIDelNetBkpSetting(char** pszList, int count)
{
    if (!pszList)
        return -1;
    if (!ascii_iequal(default_switch("netbkp"), "yes"))
        return 0;
    if (KEDONetBackupDelete(pszList, count) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBackupDelete(pszList, nItem=[%d]) fail", KEDO_SRC, __LINE__, count);
        return -1;
    }
    return 0;
}

int SDKIModifySmbConf(PKLIBSZHASH* ppshHashDel)
{
    return kedo::guarded([&]() -> int {
        if (!ppshHashDel || !*ppshHashDel) {
            kedo::syslogf(LOG_ERR, "kedoshare: SDKIModifySmbConf(): Bad arguments: [ppshHashDel] == [NULL]\n");
            return -1;
        }
        std::string text;
        if (kedo::acct::read_text(kSmbConf, &text) <= 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: SDKIModifySmbConf(): fopen(SZF_SMBCONF, \"r\") failed\n");
            return fail(kedo::kErrOpen);
        }
        std::string out;
        bool stored = true;
        int removed = drop_sections(
            text, [&](const std::string& key) { return SzKLIBSzHashGetValue(*ppshHashDel, key.c_str()) != nullptr; },
            [&](const std::string& key, const std::string& path) {
                if (KLIBSzHashSetValue(ppshHashDel, key.c_str(), path.c_str()) < 0) {
                    kedo::syslogf(LOG_ERR, "kedoshare: SDKIModifySmbConf(): replace failed");
                    stored = false;
                }
            },
            &out);
        if (!stored)
            return -1;
        if (removed <= 0) {
            kedo::sys_unlink(kSmbConfTmp);
            return 0;
        }
        // The copy is itself written whole and renamed into place.
        kedo::Rewrite rw;
        if (rw.begin(kSmbConfTmp, static_cast<const struct stat*>(nullptr)) < 0)
            return -1;
        rw.write(out);
        if (rw.commit() < 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: SDKIModifySmbConf(): fsync(fileno(pfStreamOut)) failed!\n");
            return -1;
        }
        return removed;
    });
}

int KEDOIShareDelete(char** pszList, int count, int type)
{
    return kedo::guarded([&]() -> int {
        if (count < 0 || type < 0 || !pszList) {
            kedo::syslogf(LOG_ERR,
                          "kedoshare: KEDOIShareDelete(): Bad arguments; type = [%d], nItem = [%d], pszList = [%p]\n",
                          type, count, static_cast<void*>(pszList));
            return fail(kErrParam);
        }
        const bool usbcopy = default_switch("usbcopy") != "no";
        char dest[kShareNameMax] = "";
        if (usbcopy && USBCopyGetDestFolder(dest, sizeof dest) < 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): get USBCopy destination folder fail");
            return -1;
        }
        kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive);
        if (!lock.held())
            return fail(kErrLock);
        // The USB backup share list, when there is one.
        std::vector<char*> backup;
        int needed = 0;
        int nbackup = USBBKPGetBackupShares(nullptr, 0, &needed);
        if (nbackup < 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): USBBKPGetBackupShares() failed\n");
        } else if (needed > 0) {
            backup.resize(static_cast<size_t>(needed) / sizeof(char*) + 1);
            nbackup = USBBKPGetBackupShares(backup.data(), needed, &needed);
            if (nbackup < 0)
                kedo::syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): USBBKPGetBackupShares() failed\n");
        }
        // Upper-cased name -> path of its removed section.
        std::unordered_map<std::string, std::string> doomed;
        std::vector<std::string> keys(static_cast<size_t>(count));
        bool dest_deleted = false;
        for (int i = 0; i < count; ++i) {
            const char* name = pszList[i];
            if (!name || reserved(name)) {
                kedo::syslogf(LOG_ERR, "kedoshare: KEDOIShareDelete(): can not delete private groups! pszList[%d] = [%s]\n",
                              i, name ? name : "(null)");
                continue;
            }
            std::string key;
            if (!kedo::acct::upper_key(name, &key) || key.size() >= kShareNameMax) {
                kedo::syslogf(LOG_ERR,
                              "kedoshare: KEDOIShareDelete(): KLIBUnicodeUTF8StrUpper() failed; [pszList[%d]] = [%s]\n",
                              i, name);
                return fail(kErrParam);
            }
            if (doomed.count(key)) {
                kedo::syslogf(LOG_ERR,
                              "kedoshare: KEDOIShareDelete(): SzKLIBSzHashGetValue(*pshHashDel, szNameUpper); "
                              "\t\t\t\t   Duplicate share name; szNameUpper = [%s]\n",
                              key.c_str());
                continue;
            }
            doomed.emplace(key, "");
            keys[static_cast<size_t>(i)] = key;
            if (usbcopy && std::strcmp(name, dest) == 0)
                dest_deleted = true;
        }
        // The sections go in one rewrite of smb.conf.
        FILE* raw = nullptr;
        if (kedo::open_original(kSmbConf, &raw) <= 0) {
            kedo::syslogf(LOG_ERR, "kedoshare: SDKIModifySmbConf(): fopen(SZF_SMBCONF, \"r\") failed\n");
            return fail(kedo::kErrOpen);
        }
        kedo::File in(raw);
        std::string text;
        if (kedo::acct::read_text(kSmbConf, &text) <= 0)
            return fail(kedo::kErrOpen);
        std::string out;
        int removed = drop_sections(
            text, [&](const std::string& key) { return doomed.count(key) > 0; },
            [&](const std::string& key, const std::string& path) { doomed[key] = path; }, &out);
        if (removed > 0) {
            kedo::Rewrite rw;
            if (rw.begin(kSmbConf, in.get()) < 0)
                return -1;
            rw.write(out);
            if (rw.commit() < 0) {
                kedo::syslogf(LOG_ERR, "kedoshare: KEDODeleteShare(): rename failed\n");
                return fail(0x8100);
            }
        }
        in.reset();
        int rc = removed;
        for (int i = 0; i < count; ++i) {
            const std::string& key = keys[static_cast<size_t>(i)];
            if (key.empty())
                continue;
            const std::string& path = doomed[key];
            if (!path.empty() && SHAREIRemoveDir(path.c_str(), type) < 0)
                kedo::syslogf(LOG_ERR,
                              "kedoshare: KEDOIShareDelete(): SHAREIRemoveDir() failed; \t\t\t\t   szPath == [%s], "
                              "type == [%d]\n",
                              path.c_str(), type);
        }
        // The other settings follow only once the sections are gone.
        int code = 0;
        if (nbackup > 0) {
            for (int i = 0; i < count; ++i) {
                if (keys[static_cast<size_t>(i)].empty())
                    continue;
                if (USBBKPDeleteBackupShare(backup.data(), pszList[i], nbackup) < 0) {
                    kedo::syslogf(LOG_ERR,
                                  "kedoshare: KEDOIShareDelete(): USBBKPDeleteBackupShare(pszBackupShares, "
                                  "pszList[i]) failed; \t\t\t\t   [i] == [%d], [pszList[i]] == [%s]\n",
                                  i, pszList[i]);
                    code = KLIBErrGet();
                }
            }
        }
        if (SHAREIDelNetBkpSetting(pszList, count) < 0) {
            kedo::syslogf(LOG_ERR,
                          "kedoshare: KEDOIDeleteShare(): SHAREIDelNetBkpSetting(pszList, nItem=[%d], type=[%d]) "
                          "failed",
                          count, type);
            code = KLIBErrGet();
        }
        if (dest_deleted && USBCopyResetShareFolder(dest, dest) < 1)
            kedo::syslogf(LOG_ERR, "kedoshare: RmUSBCopyShareFolder failed");
        if (!lock.release())
            return fail(kErrUnlock);
        if (code)
            return fail(code);
        return rc;
    });
}

int KEDOShareDelete(char** pszList, int count) { return KEDOIShareDelete(pszList, count, 0); }

int KEDOIShareDeleteOne(const char* szName)
{
    if (!szName) {
        kedo::syslogf(LOG_ERR, "kedoshare: KEDOIShareDeleteOne(): Bad arguments; szName is NULL\n");
        return fail(kErrParam);
    }
    char* list[1] = {const_cast<char*>(szName)};
    return KEDOIShareDelete(list, 1, 0);
}

}  // extern "C"

bool kedo::share::dir_removable(const std::string& path)
{
    std::string p(without_trailing_slash(path));
    return removable_path(p) && !path_in_use(p);
}

bool kedo::share::path_is_share(const std::string& path)
{
    const std::string p(without_trailing_slash(path));
    bool named = false;
    if (for_each_section(
            [&](const std::string&, const Record* rec) {
                named = named || (rec && rec->path && without_trailing_slash(*rec->path) == p);
            },
            false) < 0)
        return KLIBErrGet() != kedo::kErrOpen;
    return named;
}

bool kedo::share::empty_dir(const std::string& path)
{
    DIR* d = kedo::sys_opendir(path.c_str());
    if (!d)
        return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}
