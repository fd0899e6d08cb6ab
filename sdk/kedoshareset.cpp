// Writing shared folders: creating and changing a share (its directory, its
// section of smb.conf, the settings that follow a rename), writing the
// stored shares again, the list filters of a share section and the one-key
// setter of files in the smb.conf form.
#include "kedoshare.h"
#include "kedoshareint.h"
#include "kedosharedir.h"
#include "kedosharemove.h"

#include "kedoacct.h"
#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedolockhold.h"
#include "kedomiscseam.h"
#include "kedomounts.h"
#include "kedorewrite.h"
#include "kedosection.h"
#include "kedoseam.h"
#include "kedonetbkp.h"
#include "kedounicase.h"
#include "kedousbbkp.h"
#include "kedoutil.h"
#include "kedovol.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrLock;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::kErrUnlock;
using kedo::kErrWrite;
using kedo::acct::Hash;
using kedo::acct::kSmbConf;
using kedo::share::empty_dir;
using kedo::share::kErrNoShare;
using kedo::share::Record;

namespace {

constexpr char kPairFormat[] = "\t%s=%s\n";
constexpr int kPairHashSize = 1024;
// The quoted comment holds at most 1022 bytes.
constexpr size_t kCommentMax = 1020;
constexpr int kErrPathMissing = 0x600;
constexpr int kErrMove = 0x3a00;
constexpr int kErrVolNotFound = 0x8300;
constexpr int kErrVolReadOnly = 0x8400;

// Cuts a text to at most `max` bytes without splitting a UTF-8 character.
std::string cut_utf8(std::string_view text, size_t max)
{
    if (text.size() <= max)
        return std::string(text);
    size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80)
        --n;
    return std::string(text.substr(0, n));
}

// A lookup that could not read its file is an error, never taken for "no
// such user": the name would silently leave the list.  A missing file
// holds no names.
bool unreadable(const char* what)
{
    const int code = KLIBErrGet();
    if (code != kedo::kErrOpen && code != kedo::kErrRead && code != kErrNoMemory)
        return false;
    struct stat st;
    if (code == kedo::kErrOpen && kedo::sys_stat(what, &st) != 0 && errno == ENOENT)
        return false;
    kedo::syslogf(LOG_ERR, "%s(%d) %s not read [%X]", KEDO_SRC, __LINE__, what, code);
    return true;
}

// The domain mode of smb.conf's text read by the caller, or of smb.conf
// itself (`text` nullptr): 1 domain, 0 not (also when smb.conf does not
// say), -1 when it could not be read.
int domain_mode(const std::string* text)
{
    char workgroup[256] = "";
    int domain = 0;
    KLIBErrSet(0);
    const int r = text ? kedo::acct::domain_mode_in(*text, &domain)
                       : WINIQuery1(workgroup, sizeof workgroup, &domain);
    if (r < 0)
        return unreadable(kSmbConf) ? -1 : 0;
    return domain;
}

// SHAREIGetValidUserList: the entries of a list that name an existing
// user, group or domain account, in the comma form.  The domain mode comes
// from `conf`, smb.conf's text read by the caller, or from smb.conf.  The
// account files are read once for the whole list.  1; -1.
int valid_user_list(const char* list, char* out_buf, const std::string* conf)
{
    kedo::acct::AccountFilesOnce once;
    const int domain = domain_mode(conf);
    if (domain < 0)
        return -1;
    std::string out;
    for (std::string_view e : kedo::share::caller_entries(list)) {
        std::string entry(e);
        std::string bare(e.substr(e[0] == '@' ? 1 : 0));
        KLIBErrSet(0);
        const int ug = domain ? IsDomainUG(bare.c_str()) : 0;
        if (ug < 0 && unreadable(kSmbConf))
            return -1;
        bool keep = ug == 2;
        if (!keep) {
            KLIBErrSet(0);
            keep = PpwKLIBGetLocalPwName(entry.c_str()) != nullptr;
            if (!keep && unreadable(kedo::acct::kPasswd))
                return -1;
        }
        if (!keep && e[0] == '@' && !bare.empty()) {
            KLIBErrSet(0);
            keep = PgrpKLIBGetLocalGrName(bare.c_str()) != nullptr;
            if (!keep && unreadable(kedo::acct::kGroup))
                return -1;
        }
        if (!keep)
            continue;
        if (!out.empty())
            out += ',';
        out += entry;
    }
    std::memcpy(out_buf, out.c_str(), out.size() + 1);
    return 1;
}

// The existing users and groups of a caller's list, each once, in the
// comma form (no "nobody" frame); the domain mode from smb.conf's text.
bool valid_entries(const char* list, const std::string& conf, std::string* out)
{
    out->clear();
    if (!list || !*list)
        return true;
    std::vector<char> buf(std::strlen(list) + 1);
    if (valid_user_list(list, buf.data(), &conf) < 0)
        return false;
    if (buf[0] && RemoveSameUsers(buf.data()) < 0)
        return false;
    *out = buf.data();
    return true;
}

// The stored value of a list: "nobody,<entries>,nobody", or "nobody,nobody"
// for none; an entry Samba would split is written in double quotes.
std::string framed(std::string_view entries)
{
    std::vector<std::string> all{"nobody"};
    for (std::string_view e : kedo::share::caller_entries(entries))
        all.emplace_back(e);
    all.emplace_back("nobody");
    return kedo::share::stored_list(all);
}

// The text of a section: its header and one line per pair in slot order.
std::string section_text(const std::string& name, const KLIBSZHASH* h)
{
    std::string text = "[" + name + "]\n";
    for (int i = 0; i < h->nHash; ++i)
        if (h->pPairs[i].szKey)
            text.append("\t").append(h->pPairs[i].szKey).append("=").append(h->pPairs[i].szVal).append("\n");
    return text;
}

// Appends a section to smb.conf, whose text and attributes were read under
// the lock held since, through a whole rewrite: 0; -1 with the code.
int append_section(const std::string& name, const KLIBSZHASH* h, std::string_view text, const struct stat& st)
{
    kedo::Rewrite rw;
    if (rw.begin(kSmbConf, &st) < 0)
        return -1;
    rw.write(text);
    if (!text.empty() && text.back() != '\n')
        rw.write("\n");
    rw.write(section_text(name, h));
    return rw.commit();
}

// A data volume that directories may be made on, as the mount table tells
// and its file system still answers (the volume's sizes are not needed): 0;
// -1 with 0x8300 (not mounted), 0x8400 (read-only), 0xa00 (the file system
// does not answer, e.g. shut down after I/O errors) or 0x900 (no mount
// table).
int volume_writable(int vol)
{
    kedo::MountEntry m;
    const int mounted = kedo::find_volume_mount(vol, &m);
    if (mounted < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to open /proc/mounts", KEDO_SRC, __LINE__, kedo::kErrOpen);
        return fail(kedo::kErrOpen);
    }
    const VOLUME_HEALTH health =
        !mounted ? VOLUME_NOT_FOUND : kedo::mount_writeable(m.options) ? VOLUME_MOUNTED_RW : VOLUME_MOUNTED_RO;
    if (health == VOLUME_MOUNTED_RW) {
        struct statfs fs;
        if (kedo::fs_statfs(m.dir.c_str(), &fs) == 0)
            return 0;
        kedo::syslogf(LOG_ERR, "%s(%d)[%X]Failed to statfs mount point : %s", KEDO_SRC, __LINE__, kedo::kErrRead,
                      m.dir.c_str());
        return fail(kedo::kErrRead);
    }
    kedo::syslogf(LOG_ERR, "%s(%d)volume health has problem, volID = %d, VolHealth=%d", KEDO_SRC, __LINE__, vol,
                  static_cast<int>(health));
    return fail(health == VOLUME_MOUNTED_RO ? kErrVolReadOnly : kErrVolNotFound);
}

// Makes the directory of a new share (its path already checked: no link on
// the way; `missing` when that check found no entry there).  A
// non-directory entry there is unlinked first.  *made tells whether the
// directory is new.  0; -1.
int prepare_new_dir(const std::string& path, bool missing, int vol, bool* made)
{
    struct stat st;
    const bool there = !missing && kedo::sys_lstat(path.c_str(), &st) == 0;
    *made = false;
    if (!there || !S_ISDIR(st.st_mode)) {
        if (vol > 0 && volume_writable(vol) < 0)
            return -1;
        if (there) {
            kedo::syslogf(LOG_ERR, "%s(%d) %s is not a directory: removed", KEDO_SRC, __LINE__, path.c_str());
            if (kedo::sys_unlink(path.c_str()) != 0)
                return fail(kErrWrite);
        }
        if (kedo::sys_mkdir(path.c_str(), 0777) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to mkdir , path=%s, errno=%s", KEDO_SRC, __LINE__, path.c_str(),
                          std::strerror(errno));
            return fail(kErrWrite);
        }
        *made = true;
    }
    if (kedo::sys_chmod(path.c_str(), 0777) != 0)
        return fail(kErrWrite);
    return 0;
}

int mv(const std::string& from, const std::string& to) { return kedo::run({"/bin/mv", "-f", from, to}); }

// Moves a share directory to a new path on the same volume.  An existing
// target is refused unless it is an empty directory, which goes first; a
// case-only change passes through a free temporary name.  0; -1 (0x3a00).
int move_local(const std::string& from, const std::string& to)
{
    const bool case_only = KLIBUnicodeUTF8StrCaseCmp(from.c_str(), to.c_str()) == 0;
    struct stat sf, st;
    if (kedo::sys_lstat(to.c_str(), &st) == 0) {
        const bool same = case_only && kedo::sys_lstat(from.c_str(), &sf) == 0 && sf.st_dev == st.st_dev &&
                          sf.st_ino == st.st_ino;
        if (!same) {
            if (!S_ISDIR(st.st_mode) || !empty_dir(to) || kedo::sys_rmdir(to.c_str()) != 0) {
                kedo::syslogf(LOG_ERR, "%s(%d) %s exists: share not moved", KEDO_SRC, __LINE__, to.c_str());
                return fail(kErrMove);
            }
        }
    }
    if (!case_only) {
        if (mv(from, to) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X] /bin/mv -f szTmpPath=%s ,szTmpNewPath=%s", KEDO_SRC, __LINE__, kErrMove,
                          from.c_str(), to.c_str());
            return fail(kErrMove);
        }
        return 0;
    }
    std::string tmp = from + "@@";
    for (int n = 1; kedo::sys_lstat(tmp.c_str(), &st) == 0; ++n)
        tmp = from + "@@" + std::to_string(n);
    if (tmp.size() > kedo::share::kPathMax)
        return fail(kErrBufferSmall);
    if (mv(from, tmp) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) /bin/mv -f szTmpOldPath=%s ,szTmpPath=%s", KEDO_SRC, __LINE__, from.c_str(),
                      tmp.c_str());
        return fail(kErrMove);
    }
    if (mv(tmp, to) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) /bin/mv -f szTmpPath=%s ,szTmpNewPath=%s", KEDO_SRC, __LINE__, tmp.c_str(),
                      to.c_str());
        mv(tmp, from);
        return fail(kErrMove);
    }
    return 0;
}

// Moves a share directory to a new path on the same volume together with
// the rewrite of its section, as one change of several files: an empty
// directory at the new path goes first, anything else there refuses the
// move.  0; -1 (0x3a00 refused, or the code of the rewrite).
int move_with_section(const std::string& from, const std::string& to, const std::string& section, const char* name,
                      KLIBSZHASH* pairs)
{
    struct stat st;
    if (kedo::sys_lstat(to.c_str(), &st) == 0 &&
        (!S_ISDIR(st.st_mode) || !empty_dir(to) || kedo::sys_rmdir(to.c_str()) != 0)) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s exists: share not moved", KEDO_SRC, __LINE__, to.c_str());
        return fail(kErrMove);
    }
    kedo::Change change;
    if (change.move_dir(from.c_str(), to.c_str()) < 0)
        return fail(kErrMove);
    kedo::Rewrite* w = change.file(kSmbConf);
    if (!w)
        return -1;
    if (kedo::section_set_into(kSmbConf, section.c_str(), name, pairs, kPairFormat, w) != 1) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to set smb.conf with name=%s ,new name=%s", KEDO_SRC, __LINE__,
                      section.c_str(), name);
        if (KLIBErrGet() == 0)
            KLIBErrSet(kErrWrite);
        return -1;
    }
    const int r = change.commit();
    if (r < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] %s not moved to %s with its section", KEDO_SRC, __LINE__, kErrMove,
                      from.c_str(), to.c_str());
        return -1;
    }
    return 0;
}

// The settings that name a changed share follow it (the section is written).
// 0; -1 when the network-backup records could not follow.
int follow_change(const char* cur, const char* name, const std::string& comment, const std::string* lists)
{
    const bool renamed = std::strcmp(cur, name) != 0;
    // USB backup share list.
    std::vector<char*> backup;
    int needed = 0;
    int nbackup = USBBKPGetBackupShares(nullptr, 0, &needed);
    if (nbackup >= 0 && needed > 0) {
        backup.resize(static_cast<size_t>(needed) / sizeof(char*) + 1);
        nbackup = USBBKPGetBackupShares(backup.data(), needed, &needed);
    }
    if (nbackup < 0)
        kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareSet(): USBBKPGetBackupShares() failed\n");
    if (renamed && nbackup > 0 && USBBKPRenameBackupShare(backup.data(), cur, name, nbackup) < 0)
        kedo::syslogf(LOG_ERR,
                      "kedoshare: KEDOShareSet(): USBBKPRenameBackupShare() failed; \t\t\t\t   while Set %s to %s \n",
                      cur, name);
    int rc = 0;
    if (renamed && kedo::share::ascii_iequal(kedo::share::default_switch("netbkp"), "yes") &&
        KEDONetBkpRename(cur, name) < 0) {
        kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareSet(): KEDONetBkpRename() failed; \t\t\t\t   while Set %s to %s \n",
                      cur, name);
        rc = -1;
    }
    const int code = rc < 0 ? KLIBErrGet() : 0;
    // Default share.
    // A key that cannot be read is left alone (never taken for absent).
    char def[256] = "";
    struct stat st;
    const int got = KLIBFileGetKeyValue(kedo::acct::kInfo, "defshare", def, sizeof def, 0);
    const bool absent = got == 0 || (got < 0 && kedo::sys_stat(kedo::acct::kInfo, &st) != 0 && errno == ENOENT);
    if (got < 0 && !absent)
        kedo::syslogf(LOG_ERR, "%s(%d)[%X] defshare not read", KEDO_SRC, __LINE__, KLIBErrGet());
    const char* value = absent ? "public" : (got > 0 && renamed && std::strcmp(cur, def) == 0 ? name : nullptr);
    if (value && KEDOINFOSetKeyValue("defshare", value) < 0)
        kedo::syslogf(LOG_ERR, "(%d): KLIBFileSetKeyValue (%s=\"%s\") failed.(%X)", __LINE__, "defshare", value,
                      KLIBErrGet());
    // Rights remembered for a removable disk's share.
    if (std::strncmp(cur, "usbshare", 8) == 0 || std::strcmp(cur, "satashare") == 0) {
        PKLIBSZHASH raw = PshKLIBSzHashAlloc(512);
        if (!raw) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to allocate memory for hash. errno:%d", KEDO_SRC, __LINE__, ENOMEM);
        } else {
            int n = KLIBFileGetSection(kedo::share::kShareRightMap, cur, &raw);
            Hash h(raw);
            if (n < 5) {
                kedo::syslogf(LOG_ERR, "%s (%d) Failed to get section [%s] from %s", KEDO_SRC, __LINE__, cur,
                              kedo::share::kShareRightMap);
            } else {
                KLIBSZHASH* p = h.release();
                bool ok = KLIBSzHashSetValue(&p, "comment", ("\"" + comment + "\"").c_str()) >= 0 &&
                          KLIBSzHashSetValue(&p, "write list", lists[1].c_str()) >= 0 &&
                          KLIBSzHashSetValue(&p, "read list", lists[2].c_str()) >= 0 &&
                          KLIBSzHashSetValue(&p, "invalid users", lists[0].c_str()) >= 0;
                h.reset(p);
                if (ok)
                    ErrKLIBFileSetSection(kedo::share::kShareRightMap, cur, nullptr, h.get(), kPairFormat);
            }
        }
    }
    if (rc < 0)
        KLIBErrSet(code);
    return rc;
}

int share_set(const char* cur, const KEDOSHARE1* share)
{
    const char* name = share->szName;
    const std::string path = share->szPath;
    const bool is_new = cur == nullptr;
    const bool renamed = !is_new && std::strcmp(cur, name) != 0;
    if (!is_new && (!*cur || kedo::share::reserved(cur)))
        return fail(kErrNoShare);
    if ((is_new || renamed) && !kedo::share::new_name_ok(name)) {
        kedo::syslogf(LOG_ERR, "kedoshare: KEDOShareSet(): BlKLIBIsShareName() failed\t\t\t   pshareNewShare->szName=%s",
                      name);
        return fail(kedo::share::kErrBadName);
    }
    if (path.size() > kedo::share::kPathMax)
        return fail(kErrBufferSmall);
    if (!(share->fType & (SHARE_NA | SHARE_RW | SHARE_RO)))
        return fail(kErrParam);

    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive);
    if (!lock.held())
        return fail(kErrLock);
    // A share change killed part-way is completed before the shares are
    // read, once: no other writer of the share files can leave one while
    // the lock is held.
    std::optional<kedo::SettleOnce> settle_once(std::in_place);
    if (kedo::change_settle() < 0)
        return -1;
    // smb.conf is read once; a new share needs only the section names.
    std::string text;
    struct stat conf_st;
    if (kedo::share::read_conf_for_rewrite(&text, &conf_st) < 0)
        return -1;
    std::vector<std::string> names;
    std::vector<std::optional<Record>> records;
    if (!is_new)
        kedo::share::for_each_section_in(text, [&](const std::string& n, Record* rec) {
            names.push_back(n);
            records.emplace_back(rec ? std::optional<Record>(std::move(*rec)) : std::nullopt);
        });
    const Record* stored = nullptr;
    std::string name_key;
    if (!kedo::share::name_key(name, &name_key))
        return fail(kedo::share::kErrBadName);
    // Samba takes names for one share when their keys are equal.
    const std::string_view name_view(name);
    auto taken = [&](std::string_view n) {
        return n == name_view || (kedo::share::has_name_key(n, name_key) && (is_new || n != cur));
    };
    bool exists = false;
    if (is_new)
        kedo::share::for_each_header(text, [&](std::string_view n) { return !(exists = taken(n)); });
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string& n = names[i];
        if (!is_new && n == cur && !stored) {
            if (!records[i])
                return fail(kErrNoShare);
            stored = &*records[i];
            continue;
        }
        if (renamed && taken(n))
            return fail(kedo::share::kErrExists);
    }
    if (exists)
        return fail(kedo::share::kErrExists);
    if (!is_new && !stored)
        return fail(kErrNoShare);
    if (stored && !stored->path)
        return fail(kErrPathMissing);

    // Text that changes is checked before anything is touched; what equals
    // the stored values is written back as it is.
    const std::string given = share->szComment ? share->szComment : "";
    if ((is_new || given != stored->comment.value_or("")) && !kedo::share::text_ok(given, true))
        return fail(kErrParam);
    // The comment is stored as Samba shows it: a run of blanks as one.
    const std::string comment = kedo::share::samba_text(given);
    const char* in_lists[3] = {share->szDeny, share->szRW, share->szRO};
    const std::optional<std::string>* old_lists[3] = {};
    if (stored) {
        old_lists[0] = &stored->deny;
        old_lists[1] = &stored->rw;
        old_lists[2] = &stored->ro;
    }
    for (int i = 0; i < 3; ++i) {
        std::string_view v = in_lists[i] ? in_lists[i] : "";
        if ((is_new || v != old_lists[i]->value_or("")) && !kedo::share::list_ok(v))
            return fail(kErrParam);
    }
    const bool path_changed = is_new || path != *stored->path;
    int new_vol = -1;
    bool path_missing = false;
    if (path_changed) {
        new_vol = kedo::share::share_path_volume(path);
        // Samba reads '%' as the start of a substitution and a run of blanks
        // as one blank: either would serve another directory than this one.
        if (new_vol < 0 || !kedo::share::text_ok(path, false) || path.find('%') != std::string::npos ||
            path.find("  ") != std::string::npos || !kedo::share::no_link_on_way(path, &path_missing)) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad share path %s", KEDO_SRC, __LINE__, path.c_str());
            return fail(kErrParam);
        }
    }

    // The pairs of the section; the account files are read once for all
    // three lists.
    std::string lists[3];
    {
        kedo::acct::AccountFilesOnce once;
        for (int i = 0; i < 3; ++i)
            if (!valid_entries(in_lists[i], text, &lists[i]))
                return -1;
    }
    std::string both = lists[1] + "," + lists[2];
    if (RemoveSameUsers(both.data()) < 0)
        return -1;
    both.resize(std::strlen(both.c_str()));
    PKLIBSZHASH raw = PshKLIBSzHashAlloc(kPairHashSize);
    if (!raw)
        return fail(kErrNoMemory);
    Hash pairs(raw);
    const char* guest = share->fType & SHARE_NA ? "no" : "yes";
    const char* writeable = share->fType & SHARE_NA ? "no" : share->fType & SHARE_RW ? "yes" : "no";
    const std::pair<const char*, std::string> values[] = {
        {"comment", "\"" + cut_utf8(comment, kCommentMax) + "\""},
        {"path", path},
        {"browseable", share->fBrowseable ? "yes" : "no"},
        {"invalid users", framed(lists[0])},
        {"write list", framed(lists[1])},
        {"read list", framed(lists[2])},
        {"valid users", framed(both)},
        {"guest ok", guest},
        {"writeable", writeable},
    };
    for (const auto& [k, v] : values) {
        raw = pairs.release();
        int r = KLIBSzHashSetValue(&raw, k, v.c_str());
        pairs.reset(raw);
        if (r < 0)
            return fail(kErrNoMemory);
    }

    if (is_new) {
        bool made = false;
        if (prepare_new_dir(path, path_missing, new_vol, &made) < 0)
            return -1;
        if (append_section(name, pairs.get(), text, conf_st) < 0) {
            // No share, no new directory.
            const int code = KLIBErrGet();
            if (made)
                kedo::sys_rmdir(path.c_str());
            return fail(code);
        }
        if (!lock.release())
            return fail(kErrUnlock);
        return 1;
    }

    // A changed share: its section is rewritten under the new name, with
    // the data moved first when the path changed.
    std::string section = cur;
    bool written = false;
    auto write_section = [&](const std::string& p) -> int {
        KLIBSZHASH* h = pairs.release();
        int r = KLIBSzHashSetValue(&h, "path", p.c_str());
        pairs.reset(h);
        if (r < 0)
            return fail(kErrNoMemory);
        if (ErrKLIBFileSetSection(kSmbConf, section.c_str(), name, pairs.get(), kPairFormat) != 1) {
            kedo::syslogf(LOG_ERR, "%s(%d)Failed to set smb.conf with name=%s ,new name=%s", KEDO_SRC, __LINE__, cur,
                          name);
            if (KLIBErrGet() == 0)
                KLIBErrSet(kErrWrite);
            return -1;
        }
        section = name;
        written = true;
        return 0;
    };
    int rc = 0;
    if (!path_changed) {
        rc = write_section(path);
    } else {
        const std::string from(kedo::share::without_trailing_slash(*stored->path));
        const int old_vol = KEDOVolIdGetByPath(from.c_str());
        const int vol = KEDOVolIdGetByPath(path.c_str());
        if (old_vol < 0 || vol < 0 || kedo::share::share_path_volume(from) != old_vol ||
            !kedo::share::no_link_on_way(from)) {
            kedo::syslogf(LOG_ERR, "%s(%d)[%X]failed to get volume ID , old path : %s , szNewPath : %s", "KEDOShareSet",
                          __LINE__, kErrPathMissing, from.c_str(), path.c_str());
            return fail(kErrPathMissing);
        }
        for (const auto& rec : records)
            if (rec && rec->path && &*rec != stored &&
                kedo::share::without_trailing_slash(*rec->path) == path) {
                kedo::syslogf(LOG_ERR, "%s(%d) %s is the path of share %s", KEDO_SRC, __LINE__, path.c_str(),
                              rec->name.c_str());
                return fail(kErrMove);
            }
        if (vol != old_vol) {
            rc = kedo::share_move_volume(from, path, write_section);
            if (rc < 0 && !written)
                return -1;
        } else {
            // The directory itself moves: another share that uses it or lies
            // inside it would lose its data.
            for (const auto& rec : records) {
                if (!rec || !rec->path || &*rec == stored)
                    continue;
                const std::string_view o = kedo::share::without_trailing_slash(*rec->path);
                if (o.compare(0, from.size(), from) == 0 && (o.size() == from.size() || o[from.size()] == '/')) {
                    kedo::syslogf(LOG_ERR, "%s(%d) %s holds the path of share %s", KEDO_SRC, __LINE__, from.c_str(),
                                  rec->name.c_str());
                    return fail(kErrMove);
                }
            }
            if (volume_writable(vol) < 0)
                return -1;
            if (KLIBUnicodeUTF8StrCaseCmp(from.c_str(), path.c_str()) != 0) {
                // The directory and the section change as one: a request
                // killed between them is completed by the next writer.
                KLIBSZHASH* h = pairs.release();
                const int set = KLIBSzHashSetValue(&h, "path", path.c_str());
                pairs.reset(h);
                if (set < 0)
                    return fail(kErrNoMemory);
                if (move_with_section(from, path, section, name, pairs.get()) < 0)
                    return -1;
                section = name;
                written = true;
                rc = 0;
            } else if (move_local(from, path) < 0) {
                return -1;
            } else if ((rc = write_section(path)) < 0) {
                const int code = KLIBErrGet();
                if (mv(path, from) != 0)
                    kedo::syslogf(LOG_ERR, "%s(%d) /bin/mv -f %s %s: share data left at the new path", KEDO_SRC,
                                  __LINE__, path.c_str(), from.c_str());
                return fail(code);
            }
        }
    }
    if (!written)
        return -1;
    const int code = rc < 0 ? KLIBErrGet() : 0;
    // The settings that follow lie in files of other locks: their writers
    // settle as usual.
    settle_once.reset();
    if (follow_change(cur, name, comment, lists) < 0)
        return -1;
    if (!lock.release())
        return fail(kErrUnlock);
    if (rc < 0)
        return fail(code);
    return 1;
}

// Makes a missing directory of a stored share, only on a writable data
// volume and never through a symbolic link; anything else is logged and
// left.  0; -1 (0xb00).
int refresh_dir(const char* name, const std::string& path)
{
    if (KEDOPathIsDir(path.c_str()) == 1)
        return 0;
    struct stat st;
    const int vol = kedo::share::share_path_volume(path);
    VOLUME_HEALTH health = VOLUME_NOT_FOUND;
    if (vol < 1 || !kedo::share::no_link_on_way(path) || kedo::sys_lstat(path.c_str(), &st) == 0 ||
        KEDOVolHealthCheck(vol, &health) != 0 || health != VOLUME_MOUNTED_RW) {
        kedo::syslogf(LOG_ERR, "%s(%d) share %s: directory %s not made", KEDO_SRC, __LINE__, name, path.c_str());
        return 0;
    }
    if (kedo::sys_mkdir(path.c_str(), 0777) != 0 || kedo::sys_chmod(path.c_str(), 0777) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d)Failed to mkdir , path=%s, errno=%s", KEDO_SRC, __LINE__, path.c_str(),
                      std::strerror(errno));
        return fail(kErrWrite);
    }
    return 0;
}

int refresh_one(const char* name)
{
    int needed = 0;
    if (KEDOShareGet(1, name, nullptr, 0, &needed) < 0 || needed <= 0)
        return fail(kErrParam);
    std::vector<std::max_align_t> block(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1);
    PKEDOSHARE1 rec = reinterpret_cast<PKEDOSHARE1>(block.data());
    if (KEDOShareGet(1, name, rec, needed, &needed) != 1)
        return -1;
    if (refresh_dir(name, rec->szPath) < 0)
        return -1;
    return KEDOShareSet(1, name, rec) == 1 ? 0 : -1;
}

}  // namespace

bool kedo::share::list_ok(std::string_view list)
{
    // A quote inside an entry or a run of blanks would make Samba read
    // another name than the one meant.
    for (std::string_view e : caller_entries(list))
        if (!text_ok(e, false) || e.find('"') != std::string_view::npos || e.find("  ") != std::string_view::npos)
            return false;
    return true;
}

extern "C" {

int KEDOShareSet(int type, const char* szCurName, const KEDOSHARE1* pShare)
{
    return kedo::guarded([&]() -> int {
        if (type != 1 || !pShare || !pShare->szName || !pShare->szPath)
            return fail(kErrParam);
        return share_set(szCurName, pShare);
    });
}

int KEDOShareRefresh(const char* szName)
{
    return kedo::guarded([&]() -> int {
        // A folder is made only where no pending move is still to bring it.
        if (kedo::change_settle() < 0)
            return -1;
        if (szName)
            return refresh_one(szName) < 0 ? -1 : 1;
        int needed = 0;
        if (KEDOShareEnum(nullptr, 0, &needed) < 0)
            return KLIBErrGet() == kErrNoShare ? 1 : -1;
        std::vector<char*> names(static_cast<size_t>(needed) / sizeof(char*) + 1);
        int n = KEDOShareEnum(names.data(), needed, &needed);
        if (n < 0)
            return -1;
        std::vector<std::string> copy(names.begin(), names.begin() + n);
        for (const std::string& name : copy)
            if (refresh_one(name.c_str()) < 0)
                return -1;
        return 1;
    });
}

int SHAREIGetValidUserList(const char* szList, char* szOut)
{
    if (!szOut) {
        kedo::syslogf(LOG_ERR, "kedoshare: SHAREIGetValidUserList(): Bad arguments: [szUserValid] == [NULL]\n");
        return -1;
    }
    if (!szList) {
        *szOut = '\0';
        return 0;
    }
    return kedo::guarded([&]() -> int { return valid_user_list(szList, szOut, nullptr); });
}

int RemoveSameUsers(char* szList)
{
    if (!szList) {
        kedo::syslogf(LOG_ERR, "kedoshare: RemoveSameUsers: szUserList is NULL!!\n");
        return fail(kErrParam);
    }
    if (!*szList)
        return 0;
    return kedo::guarded([&]() -> int {
        PKLIBSZHASH raw = PshKLIBSzHashAlloc(1024);
        if (!raw)
            return fail(kErrNoMemory);
        Hash h(raw);
        for (std::string_view e : kedo::share::caller_entries(szList)) {
            raw = h.release();
            int r = KLIBSzHashSetValue(&raw, std::string(e).c_str(), "1");
            h.reset(raw);
            if (r < 0)
                return fail(kErrNoMemory);
        }
        std::string out;
        for (int i = 0; i < h->nHash; ++i) {
            if (!h->pPairs[i].szKey)
                continue;
            if (!out.empty())
                out += ',';
            out += h->pPairs[i].szKey;
        }
        std::memcpy(szList, out.c_str(), out.size() + 1);
        return 1;
    });
}

int ModifySmbLikeConf(const char* szFile, const char* szSection, const char* szKey, const char* szValue,
                      const char* szFormat)
{
    if (!szFile || !szSection || !szKey || !szValue) {
        kedo::syslogf(LOG_ERR, "return -1");
        return -1;
    }
    return kedo::guarded([&]() -> int {
        // The share files are written under the smb lock, by every writer.
        const bool smb = std::strcmp(szFile, kSmbConf) == 0 || std::strcmp(szFile, kedo::share::kShareRightMap) == 0;
        std::optional<kedo::LockHold> lock;
        if (smb) {
            lock.emplace(KLIB_LOCK_SMB, kedo::kLockExclusive);
            if (!lock->held())
                return fail(kErrLock);
        }
        PKLIBSZHASH raw = PshKLIBSzHashAlloc(1024);
        if (!raw) {
            kedo::syslogf(LOG_ERR, "%s(%d):  PshKLIBSzHashAlloc failed", KEDO_SRC, __LINE__);
            return fail(kErrNoMemory);
        }
        int n = KLIBFileGetSection(szFile, szSection, &raw);
        Hash h(raw);
        if (n < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileGetSection error,section=%s", KEDO_SRC, __LINE__, szSection);
            return -1;
        }
        raw = h.release();
        int r = KLIBSzHashSetValue(&raw, szKey, szValue);
        h.reset(raw);
        if (r < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) KLIBSzHashSetValue error!", KEDO_SRC, __LINE__);
            return fail(kErrNoMemory);
        }
        if (ErrKLIBIFileModifySection(szFile, szSection, nullptr, h.get(), 1, szFormat ? szFormat : kPairFormat) !=
            1) {
            kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBIFileModifySection error", KEDO_SRC, __LINE__);
            return -1;
        }
        if (lock && !lock->release())
            return fail(kErrUnlock);
        return 0;
    });
}

}  // extern "C"
