// Network backup, recovery: the backed-up folders listed from a server
// (rsync's directory listing, decoded as untrusted names), the settings
// backup file fetched into a private directory and imported, the folders'
// data restored one by one, and the progress file /tmp/do_recover.chk that
// the user interface follows.  Every failure ends the recovery with
// error "1", the error mail and done "1".
#include "kedonetbkp.h"
#include "kedonetbkpint.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedolist.h"
#include "kedolog.h"
#include "kedonetserv.h"
#include "kedoseam.h"
#include "kedosection.h"
#include "kedoshare.h"
#include "kedosysbkp.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovalid.h"
#include "kedovol.h"

#include <fcntl.h>
#include <syslog.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using kedo::fail;
using kedo::kErrParam;
using kedo::netbkp::kDoRecover;
using kedo::netbkp::kModule;
using kedo::netbkp::kRestorePass;

namespace {

const char kSettingsFile[] = "configbackup.kvb";
// Shared folders, users, groups, user quotas and the end entry.
constexpr long kRestoreMask = 0x3000320;
// Names with escapes at least this long are not decoded.
constexpr size_t kEscapedNameMax = 494;

constexpr uint32_t kEvRecovered = 0x12900014;
constexpr uint32_t kEvFolderFailed = 0x12900015;
constexpr uint32_t kEvNoSettingsFile = 0x12900016;
constexpr uint32_t kEvImportFailed = 0x11600021;
constexpr uint32_t kEvFolderMade = 0x11800d01;
constexpr uint32_t kEvFolderNotMade = 0x11800d07;

const std::string kPassOption = std::string("--password-file=") + kRestorePass;

struct List {
    PKLIBSZLIST p;
    explicit List(int size = 1024) : p(PslKLIBSzListAlloc(size)) {}
    ~List() { KLIBSzListFree(p); }
    List(const List&) = delete;
    List& operator=(const List&) = delete;
};

struct Hash {
    PKLIBSZHASH p;
    explicit Hash(int size) : p(PshKLIBSzHashAlloc(size)) {}
    ~Hash() { KLIBSzHashFree(p); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
};

std::string remote(const char* addr, const std::string& path) { return std::string("root@") + addr + "::" + path; }

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Decodes rsync's escapes of a listed name: '\' with three octal digits,
// or "\#" with three, is the byte they give.  False for a backslash
// without them.
bool unescape(std::string_view in, std::string* out)
{
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out->push_back(in[i]);
            continue;
        }
        size_t d = i + 1;
        if (d < in.size() && in[d] == '#')
            ++d;
        if (d + 3 > in.size() || !is_octal(in[d]) || !is_octal(in[d + 1]) || !is_octal(in[d + 2]))
            return false;
        const int v = (in[d] - '0') * 64 + (in[d + 1] - '0') * 8 + (in[d + 2] - '0');
        if (v > 0xff)
            return false;
        out->push_back(static_cast<char>(v));
        i = d + 2;
    }
    return true;
}

struct ListingSink {
    PKLIBSZLIST* list;
    const char* source;
    bool failed = false;
};

void take_line(std::string_view line, void* arg)
{
    auto* sink = static_cast<ListingSink*>(arg);
    std::string name, why;
    if (kedo::netbkp::listing_name(line, &name, &why)) {
        if (!sink->failed && KLIBSzListPush(sink->list, name.c_str()) < 0)
            sink->failed = true;
    } else if (!why.empty()) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s: %s", KEDO_SRC, __LINE__, sink->source, why.c_str());
    }
}

// Upper-cased form of a name for the hash of folders.
bool upper(const char* name, std::string* out)
{
    char buf[493];
    if (KLIBUnicodeUTF8StrUpper(name, buf, sizeof buf) < 0)
        return false;
    *out = buf;
    return true;
}

std::string key_of(const char* name)
{
    std::string key;
    return upper(name, &key) ? key : std::string(name);
}

// The shared folders here: upper-cased name -> name.
bool local_folders(std::map<std::string, std::string>* out)
{
    int needed = 0;
    if (KEDOShareEnum(nullptr, 0, &needed) < 0 || needed <= 0)
        return false;
    std::vector<char*> names(static_cast<size_t>(needed) / sizeof(char*) + 1);
    const int n = KEDOShareEnum(names.data(), needed, &needed);
    if (n < 0)
        return false;
    for (int i = 0; i < n; ++i)
        (*out)[key_of(names[static_cast<size_t>(i)])] = names[static_cast<size_t>(i)];
    return true;
}

// Recreates the progress file: removed, then made exclusively (never
// through a link left at its name), mode 0644.
bool fresh_progress_file()
{
    if (kedo::sys_unlink(kDoRecover) != 0 && errno != ENOENT)
        return false;
    kedo::Fd fd(kedo::sys_open(kDoRecover, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW, 0644));
    if (fd.get() < 0)
        return false;
    return kedo::sys_close(fd.release()) == 0;
}

bool progress(const char* key, const char* value)
{
    return KLIBFileSetKeyValue(kDoRecover, key, value, "%s=\"%s\"\n") == 1;
}

// The event of a folder whose data could not be restored.
void folder_failed_event(const char* name, int code)
{
    char key[64];
    KEDONetBkpErrKeyGet(code, key, sizeof key);
    std::string text;
    if (*key) {
        char buf[1024];
        if (NetBkpGetErrSting(key, buf, sizeof buf) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) NetBkpGetErrSting(szKey=%s) failed.", KEDO_SRC, __LINE__, key);
            return;
        }
        text = buf;
    }
    const std::string shown = "[" + std::to_string(code) + "] " + text;
    KEDOLogSet1(KEDO_LOG_NETBACKUP, KEDONetBkpLogLevelGet(code), kEvFolderFailed, name, shown.c_str(), "", "");
}

// True when `path` is, or holds, the directory of one of the folders here
// (or a folder's directory cannot be read).
bool holds_local_folder(const std::map<std::string, std::string>& local, const std::string& path)
{
    for (const auto& entry : local) {
        char dir[1024];
        if (KEDONetBkpGetSharePath(entry.second.c_str(), dir, sizeof dir) != 0)
            return true;
        const std::string_view d(dir);
        if (d == path || (d.size() > path.size() && d.compare(0, path.size(), path) == 0 && d[path.size()] == '/'))
            return true;
    }
    return false;
}

// Creates a missing folder for the restore on volume `vol`: its path, or
// "" when it could not be made.
std::string create_folder(const char* name, int vol)
{
    const std::string param = std::string(name) + "::/volume" + std::to_string(vol) + "/" + name + "::admin::SHARE_RW:1";
    std::vector<char> block(4096);
    auto* rec = reinterpret_cast<PKEDOSHARE1>(block.data());
    if (ParseShareParam(param.c_str(), rec, static_cast<int>(block.size())) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): ParseShareParam() failed!!", KEDO_SRC, __LINE__);
        return "";
    }
    if (KEDOShareSet(1, nullptr, rec) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): KEDOShareSet() failed!! share name=[%s]", KEDO_SRC, __LINE__, name);
        return "";
    }
    return "/volume" + std::to_string(vol) + "/" + name;
}

}  // namespace

namespace kedo::netbkp {

bool listing_name(std::string_view line, std::string* name, std::string* why)
{
    why->clear();
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    if (line.empty() || line.front() != 'd')
        return false;
    size_t colon = line.find(':');
    size_t blank = colon == std::string_view::npos ? colon : line.find(' ', colon);
    if (blank == std::string_view::npos || blank + 1 >= line.size()) {
        *why = "format error!!";
        return false;
    }
    std::string_view raw = line.substr(blank + 1);
    if (raw == "." || raw == ".." || raw == "@eaDir")
        return false;
    if (raw.find('\\') != std::string_view::npos) {
        if (raw.size() >= kEscapedNameMax || !unescape(raw, name)) {
            *why = "skipped a name with bad escapes";
            return false;
        }
    } else {
        name->assign(raw);
    }
    // Names come from the server: only a valid share name, with no path
    // separator or control byte, may name a folder here.
    bool bad = name->empty() || *name == "." || *name == ".." || *name == "@eaDir";
    for (unsigned char c : *name)
        if (c < 0x20 || c == 0x7f || c == '/')
            bad = true;
    if (bad || !BlKLIBIsShareName(name->c_str())) {
        *why = "skipped the name [" + *name + "]: not a shared folder name";
        return false;
    }
    return true;
}

}  // namespace kedo::netbkp

// ------------------------------------------------------------------ listing

extern "C" int KEDONetBkpParseListFile(const char* szFile, PKLIBSZLIST* ppList)
{
    return kedo::guarded([&]() -> int {
        if (!szFile || !ppList || !*ppList)
            return fail(kErrParam);
        kedo::Fd fd(kedo::sys_open(szFile, O_RDONLY));
        if (fd.get() < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDOFOpen(%s) failed!!", KEDO_SRC, __LINE__, szFile);
            return fail(kedo::kErrOpen);
        }
        ListingSink sink{ppList, szFile};
        std::string pending;
        char buf[4096];
        ssize_t n;
        while ((n = kedo::sys_read(fd.get(), buf, sizeof buf)) > 0) {
            pending.append(buf, static_cast<size_t>(n));
            size_t start = 0, end;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                take_line(std::string_view(pending).substr(start, end - start), &sink);
                start = end + 1;
            }
            pending.erase(0, start);
        }
        if (n < 0)
            return fail(kedo::kErrRead);
        if (!pending.empty())
            take_line(pending, &sink);
        return sink.failed ? -1 : 0;
    });
}

extern "C" int KEDONetBkpListDir(const char* szAddr, const char* szPath, PKLIBSZLIST* ppList)
{
    return kedo::guarded([&]() -> int {
        if (!szAddr || !szPath || !ppList || !*ppList)
            return fail(kErrParam);
        if (!kedo::netbkp::host_ok(szAddr) || szPath[0] == '-') {
            kedo::syslogf(LOG_ERR, "%s(%d): bad server [%s] or path [%s]", KEDO_SRC, __LINE__, szAddr, szPath);
            return fail(kErrParam);
        }
        ListingSink sink{ppList, "listing"};
        const std::vector<std::string> args{"--list-only", "--timeout=60", kPassOption,
                                            remote(szAddr, std::string(szPath) + "/")};
        const int status = kedo::netbkp::rsync_listing(args, take_line, &sink);
        if (status != 0) {
            // A listing cut short is no list of folders: nothing is taken
            // from it.
            kedo::syslogf(LOG_ERR, "%s(%d): list backup host dir(s) failed!! cmd=[%s] errcode=[%d]", KEDO_SRC, __LINE__,
                          kedo::command_text(args).c_str(), status == -1 ? -1 : (status >> 8) & 0xff);
            KLIBSzListClear(*ppList);
            return fail(kedo::kErrProgram);
        }
        if (sink.failed) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpParseListFile(listing) failed!!", KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}

// ------------------------------------------------------ folders to restore

extern "C" int KEDONetBkpGetRestoreShare(const char* szAddr, const char* szFolder, PKLIBSZHASH* ppHash, int blOverwrite)
{
    return kedo::guarded([&]() -> int {
        if (!szAddr || !szFolder || !ppHash || !*ppHash)
            return fail(kErrParam);
        if (!kedo::netbkp::folder_ok(szFolder)) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad backup folder [%s]", KEDO_SRC, __LINE__, szFolder);
            return fail(kErrParam);
        }
        const std::string path = std::string(kModule) + "/" + szFolder;
        if (path.size() > 127)
            return fail(kErrParam);
        List names;
        if (!names.p)
            return fail(kedo::kErrNoMemory);
        if (KEDONetBkpListDir(szAddr, path.c_str(), &names.p) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpListDir(ip=%s, path=%s, err=%d) failed!!", KEDO_SRC, __LINE__,
                          szAddr, path.c_str(), KLIBErrGet());
            return -1;
        }
        for (int i = 0; i < names.p->nItem; ++i) {
            const char* name = names.p->pszItem[i];
            std::string key;
            if (!upper(name, &key) || KLIBSzHashSetValue(ppHash, key.c_str(), name) < 0)
                return -1;
        }
        if (!blOverwrite) {
            std::map<std::string, std::string> local;
            if (!local_folders(&local))
                return -1;
            for (const auto& entry : local)
                SzKLIBSzHashRemoveKey(*ppHash, entry.first.c_str());
        }
        if (ErrKLIBFileAddSection(kDoRecover, "share_list", *ppHash, "\t%s=%s\n") <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): ErrKLIBFileAddSection(SZF_NETBKP_DO_RECOVER, \"share_list\") failed.\n",
                          KEDO_SRC, __LINE__);
            return -1;
        }
        return 0;
    });
}

// ----------------------------------------------------------------- settings

extern "C" int KEDONetBkpRestoreConfig(const char* szAddr, const char* szFolder, int blOverwrite)
{
    return kedo::guarded([&]() -> int {
        if (!szAddr || !szFolder)
            return fail(kErrParam);
        if (!kedo::netbkp::host_ok(szAddr) || !kedo::netbkp::folder_ok(szFolder)) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad server [%s] or folder [%s]", KEDO_SRC, __LINE__, szAddr, szFolder);
            return fail(kErrParam);
        }
        // A private directory: nobody else can plant or read the file there.
        char dir[] = "/tmp/netbkpconfXXXXXX";
        if (!kedo::sys_mkdtemp(dir)) {
            kedo::syslogf(LOG_ERR, "%s(%d): mkdtemp(%s) failed!!", KEDO_SRC, __LINE__, dir);
            return fail(kedo::kErrCreate);
        }
        const std::string file = std::string(dir) + "/" + kSettingsFile;
        const std::vector<std::string> args{"-a", "--timeout=60", kPassOption,
                                            remote(szAddr, std::string(kModule) + "/" + szFolder + "/" + kSettingsFile),
                                            std::string(dir) + "/"};
        int r = 0;
        if (kedo::netbkp::rsync_status(args) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): get confbackup.kvb failed!! cmd=[rsync %s]", KEDO_SRC, __LINE__,
                          kedo::command_text(args).c_str());
            KEDOLogSet1(KEDO_LOG_NETBACKUP, KEDO_LOG_ERR, kEvNoSettingsFile, kSettingsFile, "", "", "");
            r = -1;
        } else if (KEDOSysbkpImport(file.c_str(), kRestoreMask, blOverwrite) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDOSysbkpImport() failed!!", KEDO_SRC, __LINE__);
            KEDOLogSet1(KEDO_LOG_NETBACKUP, KEDO_LOG_INFO, kEvImportFailed, "", "", "", "");
            r = -1;
        }
        const int err = KLIBErrGet();
        // The whole directory goes: the server may have sent a tree, and
        // a killed transfer leaves its partial file there.
        kedo::remove_tree(dir);
        if (r != 0)
            KLIBErrSet(err);
        return r;
    });
}

// --------------------------------------------------------------------- data

extern "C" int KEDONetBkpRestoreData(const char* szAddr, const char* szFolder, PKLIBSZHASH pHash)
{
    return kedo::guarded([&]() -> int {
        if (!szAddr || !szFolder || !pHash)
            return fail(kErrParam);
        if (!kedo::netbkp::host_ok(szAddr) || !kedo::netbkp::folder_ok(szFolder)) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad server [%s] or folder [%s]", KEDO_SRC, __LINE__, szAddr, szFolder);
            return fail(kErrParam);
        }
        const int vol = KEDOVolFirstWritableGet();
        if (vol <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): No good volume for restore.\n", KEDO_SRC, __LINE__);
            return fail(kedo::kErrNotFound);
        }
        List keys;
        if (!keys.p)
            return fail(kedo::kErrNoMemory);
        KLIBSzListSort(keys.p, OP_UNICODE_SORTED);
        if (KLIBSzHashEnumKey(pHash, &keys.p) < 0)
            return -1;
        // The folders here by their upper-cased names: names compare
        // without regard to case.
        std::map<std::string, std::string> local;
        if (!local_folders(&local))
            return -1;
        bool failed = false;
        for (int i = 0; i < keys.p->nItem; ++i) {
            const char* name = SzKLIBSzHashGetValue(pHash, keys.p->pszItem[i]);
            if (!name) {
                kedo::syslogf(LOG_ERR, "%s(%d): SzKLIBSzHashGetValue() failed.\n", KEDO_SRC, __LINE__);
                return -1;
            }
            if (!BlKLIBIsShareName(name) || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): skipped the folder [%s]: not a shared folder name", KEDO_SRC, __LINE__,
                              name);
                failed = true;
                continue;
            }
            std::string dest;
            auto here = local.find(key_of(name));
            if (here != local.end()) {
                // An existing folder receives the data in its own
                // directory, whatever that directory is called.
                char path[1024];
                if (KEDONetBkpGetSharePath(here->second.c_str(), path, sizeof path) != 0) {
                    kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpGetSharePath() failed.\n", KEDO_SRC, __LINE__);
                    return -1;
                }
                if (path[0] != '/') {
                    kedo::syslogf(LOG_ERR, "%s(%d): share path format error.\n", KEDO_SRC, __LINE__);
                    return -1;
                }
                dest = path;
            } else {
                // The new folder's directory must not be, or hold, the
                // directory of a folder here: its files would be overwritten.
                const std::string path = "/volume" + std::to_string(vol) + "/" + name;
                if (holds_local_folder(local, path)) {
                    kedo::syslogf(LOG_ERR, "%s(%d): %s is a shared folder's directory: [%s] not restored", KEDO_SRC,
                                  __LINE__, path.c_str(), name);
                } else {
                    dest = create_folder(name, vol);
                }
                if (dest.empty()) {
                    KEDOLogSet1(KEDO_LOG_NETBACKUP, KEDO_LOG_INFO, kEvFolderNotMade, name, "", "", "");
                    failed = true;
                    continue;
                }
                KEDOLogSet1(KEDO_LOG_MANAGEMENT, KEDO_LOG_INFO, kEvFolderMade, name, "", "", "");
            }
            progress("share", name);
            const std::vector<std::string> args{
                "-a", "--timeout=60", kPassOption,
                remote(szAddr, std::string(kModule) + "/" + szFolder + "/" + name + "/"), dest + "/"};
            const int status = kedo::netbkp::rsync_status(args);
            if (status != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): exec [rsync %s] fail! return [%d]", KEDO_SRC, __LINE__,
                              kedo::command_text(args).c_str(), status);
                folder_failed_event(name, KEDONetBkpRsyncResult(status));
                failed = true;
            }
        }
        ErrServiceHup();
        return failed ? -1 : 0;
    });
}

// ----------------------------------------------------------------- recovery

extern "C" int KEDONetBkpRecovery(const char* szAddr, const char* szPasswd, const char* szFolder, int blOverData,
                                  int blRestoreConfig, int blOverConfig)
{
    return kedo::guarded([&]() -> int {
        if (!szAddr || !szFolder || !kedo::netbkp::host_ok(szAddr) || !kedo::netbkp::folder_ok(szFolder)) {
            kedo::syslogf(LOG_ERR, "%s: %s(%d) - wrong parameter\n", KEDO_SRC, "KEDONetBkpRecovery", __LINE__);
            return fail(kErrParam);
        }
        bool ok = fresh_progress_file();
        if (!ok)
            kedo::syslogf(LOG_ERR, "%s(%d): cannot make %s", KEDO_SRC, __LINE__, kDoRecover);
        if (ok && KEDONetBkpGenPassfile(szPasswd, kRestorePass) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpIGenPassfile() failed!!", KEDO_SRC, __LINE__);
            ok = false;
        }
        Hash folders(1024);
        if (ok && !folders.p) {
            kedo::syslogf(LOG_ERR, "%s(%d): PshKLIBSzHashAlloc(BUFSIZ) failed!!", KEDO_SRC, __LINE__);
            ok = false;
        }
        if (ok && KEDONetBkpGetRestoreShare(szAddr, szFolder, &folders.p, blOverData) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpGetRestoreShare(szBkpIp=[%s], szFolder=[%s], fOverData=[%d]) failed!!",
                          KEDO_SRC, __LINE__, szAddr, szFolder, blOverData);
            ok = false;
        }
        if (ok && blRestoreConfig) {
            progress("stage", "config");
            if (KEDONetBkpRestoreConfig(szAddr, szFolder, blOverConfig) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpRestoreConfig(szBkpIp=[%s], szFolder=[%s], fOverConfig=[%d]) failed!!",
                              KEDO_SRC, __LINE__, szAddr, szFolder, blOverConfig);
                ok = false;
            }
        }
        if (ok) {
            progress("stage", "share");
            if (KEDONetBkpRestoreData(szAddr, szFolder, folders.p) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d): KEDONetBkpRestoreData(szBkpIp=[%s], szFolder=[%s], fOverwrite=[%d]) failed!!",
                              KEDO_SRC, __LINE__, szAddr, szFolder, blOverData);
                ok = false;
            }
        }
        KLIBSzHashFree(folders.p);
        folders.p = nullptr;
        KEDONetFileServiceRestart(0x1);
        // A progress file that cannot take "done" goes, so the user
        // interface does not wait for a recovery that has ended.
        const bool file_kept = progress("done", "1");
        if (!file_kept) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBFileSetKeyValue(SZF_NETBKP_DO_RECOVER, SZF_RECOVER_KEY_DONE, \"1\") failed!! ",
                          KEDO_SRC, __LINE__);
            kedo::sys_unlink(kDoRecover);
        }
        if (!ok) {
            if (file_kept)
                progress("error", "1");
            KEDONetRecoveryMail(szFolder, szAddr, "NetRecoverError");
            return -1;
        }
        if (file_kept)
            progress("error", "0");
        KEDOLogSet1(KEDO_LOG_NETBACKUP, KEDO_LOG_INFO, kEvRecovered, "", "", "", "");
        KEDONetRecoveryMail(szFolder, szAddr, "NetRecoverFinished");
        return 0;
    });
}
