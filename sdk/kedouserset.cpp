// User create, rename and modify (KEDOUserSet) and the uid allocation.
// One request rewrites passwd, shadow, the SMB password file, /etc/mail,
// the member lists of /etc/group and smb.conf, .htpasswd and afpd.conf as
// twins and renames them together through the account commit.
#include "kedoacct.h"
#include "kedoacctcommit.h"
#include "kedoacctwrite.h"
#include "kedomemberlist.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedonetbkp.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedounicase.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <syslog.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

using kedo::fail;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

const char kSrc[] = KEDO_SRC;

constexpr int kErrBadName = 0x1a00;
constexpr int kErrExists = 0x1c00;
constexpr int kErrNoUid = 0x1f00;
constexpr int kErrRename = 0x2800;
constexpr int kErrCrossDup = 0x2f00;
constexpr int kErrMissingFile = 0x700;

constexpr uid_t kLastUserUid = 2048;
constexpr size_t kMaxPasswdLine = 1023;
constexpr size_t kMaxMail = 127;
constexpr int kSetHashSize = 1024;
constexpr char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";
constexpr char kSmbFlags[] = "[U          ]";

// One entry of the request that validation kept.
struct Entry {
    const KEDOUSERSET1* req;
    std::string cur;   // current name ("" for a new user)
    std::string name;  // new name
    bool is_new;
    uid_t uid = 0;
    bool pw_changed = false;
    std::string hash;  // the shadow hash written
};

// The users of /etc/passwd, by upper-cased name.
struct Known {
    std::string name;
    uid_t uid;
};

bool same_name_ci(const char* a, const char* b) { return KLIBUnicodeUTF8StrCaseCmp(a, b) == 0; }

bool is_fixed_user(const std::string& name)
{
    return same_name_ci(name.c_str(), "root") || same_name_ci(name.c_str(), "admin") ||
           same_name_ci(name.c_str(), "guest");
}

// Reads /etc/passwd into the known users: 0, or the code.
int load_known(const std::string& text, std::unordered_map<std::string, Known>* known, std::set<uid_t>* uids)
{
    for (const Line& l : lines_of(text)) {
        if (l.text.empty() || l.text[0] == '#')
            continue;
        PwEntry pw;
        std::string key;
        if (!parse_pw_line(l.text, &pw) || (pw.name == "root" && pw.uid != 0) || !upper_key(pw.name, &key)) {
            kedo::syslogf(LOG_ERR, "kedouser: SDKIGetUserPasswd(): master.passwd corrupt; [user name] = [%.*s]\n",
                          static_cast<int>(l.text.find(':') == std::string_view::npos ? l.text.size()
                                                                                      : l.text.find(':')),
                          l.text.data());
            return kErrDamaged;
        }
        (*known)[key] = {pw.name, pw.uid};
        uids->insert(pw.uid);
    }
    return 0;
}

// The next free uid after the one stored in /etc/curUID.conf, skipping
// those in use; stored back at once.  0, or the code (0x1f00 none left).
int allocate_uid(const std::set<uid_t>& used, uid_t* out)
{
    char value[32] = "";
    long last = kFirstUserUid;
    if (KLIBFileGetKeyValue(kCurUid, "UID", value, sizeof value, 0) > 0)
        last = std::strtol(value, nullptr, 10);
    if (last < static_cast<long>(kFirstUserUid) || last > static_cast<long>(kLastUserUid))
        last = kLastUserUid;  // the next candidate is then 1024
    const long span = kLastUserUid - kFirstUserUid + 1;
    for (long n = 1; n <= span; ++n) {
        long cand = kFirstUserUid + (last - kFirstUserUid + n) % span;
        if (used.count(static_cast<uid_t>(cand)))
            continue;
        std::string text = std::to_string(cand);
        if (KLIBFileSetKeyValue(kCurUid, "UID", text.c_str(), "%s=%s\n") < 0)
            return KLIBErrGet();
        *out = static_cast<uid_t>(cand);
        return 0;
    }
    kedo::syslogf(LOG_ERR, "(%d) Out of UID, counts=%d\n", __LINE__, static_cast<int>(span));
    return kErrNoUid;
}

long today() { return static_cast<long>(kedo::now() / 86400); }

std::string lct_stamp()
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "LCT-%08X", static_cast<unsigned>(kedo::now()));
    return buf;
}

// The colon-escaped full name; false when it cannot be escaped.
bool escaped(const char* text, std::string* out)
{
    out->clear();
    if (!text || !*text)
        return true;
    std::vector<char> buf(std::strlen(text) * 2 + 1);
    if (KLIBStrEncodeColon(text, buf.data(), static_cast<int>(buf.size())) < 0)
        return false;
    out->assign(buf.data());
    return true;
}

// The LM and NT hex fields of a plain password: 0, or the code (the NT
// hash must succeed; a failed LM hash writes the 32-'X' marker).
int smb_hashes(const char* plain, std::string* lm, std::string* nt)
{
    char l[64], n[64];
    if (SDKINTPwdEncrypt(plain, n) != 0 || std::strlen(n) != 32)
        return kErrDamaged;
    if (SDKILMPwdEncrypt(plain, l) != 0)
        std::memset(l, 'X', 32), l[32] = '\0';
    *lm = l;
    *nt = n;
    return 0;
}

// A mail address KEDOUserSet writes for the user: at most 127 bytes and
// one key line.
bool mail_fits(const std::string& name, const char* mail)
{
    return std::strlen(mail) <= kMaxMail && kedo::key_value_writable(name.c_str(), mail);
}

// The passwd line of a new user with the full name fits the line limit.
bool new_line_fits(const char* name, const char* fullname)
{
    std::string full;
    if (!escaped(fullname, &full))
        return false;
    return std::strlen(name) + full.size() + std::strlen(":x:2048:100::/:/bin/csh") <= kMaxPasswdLine;
}

class UserSet {
public:
    UserSet(PKEDOUSERSET1 set, int count) : set_(set), count_(count), commit_(kLockPasswd | kLockGroup | kLockSmb) {}
    // The worker's result: 0, -1 ... -7 (see KEDOUserSet).
    int run();
    // Side effects once the commit stands and the locks are released.
    void after();

private:
    int validate();
    int check_limit();
    int write_passwd();
    int write_shadow();
    int write_smbpasswd();
    int write_mail();
    int write_lists();
    int write_htpasswd();
    int write_afpd();
    int reject(int kind, const char* name);

    PKEDOUSERSET1 set_;
    int count_;
    AccountCommit commit_;
    std::string passwd_;
    std::unordered_map<std::string, Known> known_;
    std::set<uid_t> uids_;
    std::vector<Entry> entries_;                       // array order
    std::map<std::string, size_t> modify_;             // upper current name -> entry
    std::map<std::string, size_t> new_;                // upper new name -> entry
    std::vector<size_t> new_order_;                    // the new set's slot order
    int first_reject_ = 0;
    std::string admin_plain_;
    bool admin_changed_ = false;
};

int UserSet::reject(int kind, const char*)
{
    if (!first_reject_)
        first_reject_ = kind;
    return 0;
}

int UserSet::validate()
{
    std::set<std::string> targets;  // upper-cased rename targets
    for (int i = 0; i < count_; ++i) {
        const KEDOUSERSET1& e = set_[i];
        const KEDOUSER1& u = e.kedouserData;
        const char* nn = u.szName;
        if (!nn || !*nn)
            continue;
        const int fields = user_fields_check(nn, u.szFullname, nullptr);
        if (fields == kErrBadName) {
            kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): Bad parameter; [i] = [%d], type = [%d], szName = [%s]", i,
                          e.type, nn);
            reject(kErrBadName, nn);
            continue;
        }
        if (fields || !field_text_ok(u.szMail ? u.szMail : "")) {
            kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): a full name or mail address is refused; [i] = [%d]",
                          i);
            return fail(kErrParam);
        }
        const char* cur = e.szName;
        bool same = false;
        if (cur && *cur) {
            int c = KLIBUnicodeUTF8StrCaseCmp(cur, nn);
            if (c == -2)
                return -1;
            same = c == 0;
        }
        std::string key;
        if (!upper_key(nn, &key))
            return fail(kErrBadName);
        if (!same) {
            bool exists = known_.count(key) != 0;
            for (auto it = known_.begin(); !exists && it != known_.end(); ++it)
                exists = same_name_ci(it->second.name.c_str(), nn);
            if (exists) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): user [%s] exists", nn);
                reject(kErrExists, nn);
                continue;
            }
        }
        std::string curkey;
        if (cur) {
            if (!name_ok(cur) || !upper_key(cur, &curkey) || !known_.count(curkey)) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): user [%s] does not exist", nn);
                reject(kErrNoUser, nn);
                continue;
            }
        }
        Entry en{&e, cur ? known_[curkey].name : std::string(), nn, !(cur && *cur)};
        if (!en.is_new) {
            // Against the name as it is spelled now: a current name given
            // in another case is still a rename.
            if (en.cur != nn && is_fixed_user(en.cur)) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): user [%s] cannot be renamed", en.cur.c_str());
                return fail(kErrParam);
            }
            if (modify_.count(curkey) || !targets.insert(key).second) {
                kedo::syslogf(LOG_ERR, "kedouser: SDKISetUserPtr(): Duplicate user names\n");
                return fail(kErrBadName);
            }
            en.uid = known_[curkey].uid;
            modify_[curkey] = entries_.size();
        } else {
            if (new_.count(key)) {
                kedo::syslogf(LOG_ERR, "kedouser: SDKISetUserPtr(): Duplicate user names\n");
                return fail(kErrBadName);
            }
            if (!u.szPasswd) {
                kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): no password for the new user [%s]", nn);
                return fail(kErrParam);
            }
            new_[key] = entries_.size();
        }
        entries_.push_back(std::move(en));
    }
    if (modify_.empty() && new_.empty()) {
        kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): no one is allowed to set");
        return fail(first_reject_ ? first_reject_ : kErrParam);
    }
    if (first_reject_) {
        KLIBErrSet(first_reject_);
        return first_reject_ == kErrBadName ? -2 : first_reject_ == kErrExists ? -3 : -4;
    }
    for (const auto& m : modify_) {
        std::string key;
        upper_key(entries_[m.second].name, &key);
        if (new_.count(key)) {
            KLIBErrSet(kErrCrossDup);
            return -5;
        }
    }
    // The new users in the slot order of the new set.
    PKLIBSZHASH raw = PshKLIBSzHashAlloc(kSetHashSize);
    if (!raw)
        return -1;
    Hash hash(raw);
    for (const auto& n : new_) {
        PKLIBSZHASH h = hash.release();
        int r = KLIBSzHashSetValue(&h, n.first.c_str(), std::to_string(n.second).c_str());
        hash.reset(h);
        if (r < 0)
            return -1;
    }
    PKLIBSZLIST keys = PslKLIBSzListAlloc(1024);
    if (!keys)
        return -1;
    List klist(keys);
    PKLIBSZLIST kl = klist.release();
    int nk = KLIBSzHashEnumKey(hash.get(), &kl);
    klist.reset(kl);
    if (nk < 0)
        return -1;
    for (int i = 0; i < nk; ++i)
        new_order_.push_back(new_.at(SzKLIBSzListGet(klist.get(), i)));
    return 0;
}

int UserSet::check_limit()
{
    if (new_.empty())
        return 0;
    char value[33] = "";
    long max = 0;
    if (KLIBFileGetKeyValue(kInfoDefaults, "maxaccounts", value, sizeof value, 0) > 0)
        max = std::strtol(value, nullptr, 10);
    const bool guest = KEDOIsGuestSupported() != 0;
    long local = 0;
    for (const auto& k : known_)
        if (k.second.uid >= kFirstUserUid && (k.second.uid != kGuestUid || guest))
            ++local;
    if (static_cast<long>(new_.size()) > max - local) {
        kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet():  numNew > numAllowedNewUsers");
        KLIBErrSet(kErrNoUid);
        return -6;
    }
    return 0;
}

int UserSet::write_passwd()
{
    // The ids first: with none left nothing else is touched.
    for (size_t idx : new_order_) {
        Entry& e = entries_[idx];
        if (int code = allocate_uid(uids_, &e.uid))
            return fail(code);
        uids_.insert(e.uid);
    }
    std::string out;
    out.reserve(passwd_.size() + 128 * new_order_.size());
    std::string full;
    for (const Line& l : lines_of(passwd_)) {
        PwEntry pw;
        std::string key;
        if (!modify_.empty() && !l.text.empty() && l.text[0] != '#' && parse_pw_line(l.text, &pw) &&
            upper_key(pw.name, &key) && modify_.count(key)) {
            const Entry& e = entries_[modify_[key]];
            if (!escaped(e.req->kedouserData.szFullname, &full))
                return fail(kErrParam);
            // A modified user keeps its gid.
            std::string line = e.name + ":x:" + std::to_string(pw.uid) + ":" + std::to_string(pw.gid) + ":" + full +
                               ":" + pw.dir + ":" + pw.shell;
            if (line.size() > kMaxPasswdLine)
                return fail(kErrParam);
            out += line;
            out += l.end.empty() ? "\n" : std::string(l.end);
            continue;
        }
        out.append(l.text).append(l.end);
    }
    if (!out.empty() && out.back() != '\n' && !new_order_.empty())
        out += '\n';
    for (size_t idx : new_order_) {
        const Entry& e = entries_[idx];
        if (!escaped(e.req->kedouserData.szFullname, &full))
            return fail(kErrParam);
        std::string line = e.name + ":x:" + std::to_string(e.uid) + ":100:" + full + ":/:/bin/csh";
        if (line.size() > kMaxPasswdLine)
            return fail(kErrParam);
        out += line + "\n";
    }
    return commit_.put(AcctFile::Passwd, out);
}

int UserSet::write_shadow()
{
    std::string text;
    if (read_file_or_empty(kShadow, &text) < 0)
        return -1;
    std::string out;
    std::set<std::string> seen;
    const long day = today();
    for (const Line& l : lines_of(text)) {
        std::string key;
        size_t colon = l.text.find(':');
        if (l.text.empty() || l.text[0] == '#' || colon == std::string_view::npos ||
            !upper_key(l.text.substr(0, colon), &key)) {
            out.append(l.text).append(l.end);
            continue;
        }
        if (new_.count(key))
            continue;  // an orphan of a crash or restore under a new user's name
        auto m = modify_.find(key);
        if (m == modify_.end() || seen.count(key)) {
            out.append(l.text).append(l.end);
            continue;
        }
        seen.insert(key);
        std::vector<std::string_view> f = split(l.text, ':');
        if (f.size() != 9) {
            kedo::syslogf(LOG_ERR, "%s(%d): shadow file corrupted", kSrc, __LINE__);
            return fail(kErrFormat);
        }
        Entry& e = entries_[m->second];
        const char* pw = e.req->kedouserData.szPasswd;
        std::string hash(f[1]);
        if (pw && hash != pw) {
            char* h = SDKIPwdCrypt(pw, hash.c_str());
            if (!h || std::strncmp(h, "$1$", 3) != 0)
                return fail(kErrDamaged);
            hash = h;
            e.pw_changed = true;
            if (same_name_ci(e.cur.c_str(), "admin")) {
                admin_changed_ = true;
                admin_plain_ = pw;
            }
        }
        e.hash = hash;
        int32_t expire = e.req->kedouserData.expire;
        out += e.name + ":" + hash + ":" + std::to_string(day) + ":" + std::string(f[3]) + ":" + std::string(f[4]) +
               ":" + std::string(f[5]) + ":" + std::string(f[6]) + ":" + (expire > 0 ? std::to_string(expire) : "") +
               ":" + std::string(f[8]);
        out += l.end.empty() ? "\n" : std::string(l.end);
    }
    for (const auto& m : modify_) {
        if (!seen.count(m.first)) {
            kedo::syslogf(LOG_ERR, "%s(%d): shadow file corrupted: no line of %s", kSrc, __LINE__,
                          entries_[m.second].cur.c_str());
            return fail(kErrFormat);
        }
    }
    if (!out.empty() && out.back() != '\n' && !new_order_.empty())
        out += '\n';
    for (size_t idx : new_order_) {
        Entry& e = entries_[idx];
        char* h = SDKIPwdCrypt(e.req->kedouserData.szPasswd, "");
        if (!h || std::strncmp(h, "$1$", 3) != 0)
            return fail(kErrDamaged);
        e.hash = h;
        int32_t expire = e.req->kedouserData.expire;
        out += e.name + ":" + e.hash + ":" + std::to_string(day) + ":0:99999:7::" +
               (expire > 0 ? std::to_string(expire) : "") + ":\n";
    }
    return commit_.put(AcctFile::Shadow, out);
}

int UserSet::write_smbpasswd()
{
    std::string text;
    if (read_file_or_empty(kSmbPasswd, &text) < 0)
        return -1;
    std::string out;
    std::set<std::string> seen;
    for (const Line& l : lines_of(text)) {
        std::string key;
        size_t colon = l.text.find(':');
        if (l.text.empty() || l.text[0] == '#' || colon == std::string_view::npos ||
            !upper_key(l.text.substr(0, colon), &key)) {
            out.append(l.text).append(l.end);
            continue;
        }
        if (new_.count(key))
            continue;
        auto m = modify_.find(key);
        if (m == modify_.end() || seen.count(key)) {
            out.append(l.text).append(l.end);
            continue;
        }
        seen.insert(key);
        std::vector<std::string_view> f = split(l.text, ':');
        if (f.size() != 7) {
            kedo::syslogf(LOG_ERR, "%s(%d): smbpasswd format error", kSrc, __LINE__);
            return fail(kErrFormat);
        }
        const Entry& e = entries_[m->second];
        std::string lm(f[2]), nt(f[3]), flags(f[4]), stamp(f[5]);
        if (e.pw_changed) {
            if (int code = smb_hashes(e.req->kedouserData.szPasswd, &lm, &nt))
                return fail(code);
            flags = kSmbFlags;
        }
        if (e.pw_changed || e.name != e.cur)
            stamp = lct_stamp();
        out += e.name + ":" + std::string(f[1]) + ":" + lm + ":" + nt + ":" + flags + ":" + stamp + ":";
        out += l.end.empty() ? "\n" : std::string(l.end);
    }
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    // A user whose password changed and who has no line gets one.
    for (const auto& m : modify_) {
        const Entry& e = entries_[m.second];
        if (seen.count(m.first) || !e.pw_changed || e.uid < kFirstUserUid)
            continue;
        std::string lm, nt;
        if (int code = smb_hashes(e.req->kedouserData.szPasswd, &lm, &nt))
            return fail(code);
        out += e.name + ":" + std::to_string(e.uid) + ":" + lm + ":" + nt + ":" + kSmbFlags + ":" + lct_stamp() + ":\n";
    }
    for (size_t idx : new_order_) {
        const Entry& e = entries_[idx];
        std::string lm, nt;
        if (int code = smb_hashes(e.req->kedouserData.szPasswd, &lm, &nt))
            return fail(code);
        out += e.name + ":" + std::to_string(e.uid) + ":" + lm + ":" + nt + ":" + kSmbFlags + ":" + lct_stamp() + ":\n";
    }
    if (out == text)
        return 0;
    return commit_.put(AcctFile::SmbPasswd, out);
}

int UserSet::write_mail()
{
    std::string text;
    if (read_file_or_empty(kMail, &text) < 0)
        return -1;
    std::vector<std::string> lines;
    for (const Line& l : lines_of(text))
        lines.push_back(std::string(l.text) + (l.end.empty() ? "\n" : std::string(l.end)));
    auto remove_key = [&](const std::string& key) {
        for (auto it = lines.begin(); it != lines.end();)
            it = kedo::line_has_key(*it, key) ? lines.erase(it) : it + 1;
    };
    auto stored = [&](const std::string& key, std::string* value) {
        for (const auto& l : lines) {
            std::string_view v;
            if (kedo::line_has_key(l, key)) {
                *value = kedo::line_value(l, &v) ? std::string(v) : std::string();
                return true;
            }
        }
        return false;
    };
    for (const Entry& e : entries_) {
        const char* mail = e.req->kedouserData.szMail;
        std::string old;
        bool had = !e.is_new && stored(e.cur, &old);
        if (!e.is_new && e.cur != e.name)
            remove_key(e.cur);
        if (!mail)
            continue;
        // An unchanged stored address is written back whatever its length.
        if (!(had && old == mail) && !mail_fits(e.name, mail)) {
            kedo::syslogf(LOG_ERR, "%s(%d): Set [%s] Mail[%s] failed", kSrc, __LINE__, e.name.c_str(), mail);
            return fail(kErrParam);
        }
        std::string line;
        if (!kedo::key_value_writable(e.name.c_str(), mail) ||
            !kedo::format_key_line("%s=\"%s\"\n", e.name, mail, &line))
            return fail(kErrParam);
        remove_key(e.name);
        lines.push_back(line);
    }
    std::string out;
    for (const auto& l : lines)
        out += l;
    if (out == text)
        return 0;
    return commit_.put(AcctFile::Mail, out);
}

int UserSet::write_lists()
{
    std::unordered_map<std::string, std::string> rename;
    for (const auto& m : modify_) {
        const Entry& e = entries_[m.second];
        if (e.name != e.cur)
            rename[m.first] = e.name;
    }
    if (rename.empty())
        return 0;
    ItemMap map = [&](std::string_view item, std::string* out) {
        std::string key;
        if (!upper_key(item, &key))
            return false;
        auto it = rename.find(key);
        if (it == rename.end() || item == it->second)
            return false;
        *out = it->second;
        return true;
    };
    const struct {
        AcctFile file;
        ListFile kind;
    } files[] = {{AcctFile::Group, ListFile::Group}, {AcctFile::SmbConf, ListFile::SmbConf}};
    for (const auto& f : files) {
        std::string text, out;
        if (read_file_or_empty(acct_path(f.file), &text) < 0)
            return -1;
        if (!rewrite_member_lists(text, f.kind, map, &out))
            continue;
        if (commit_.put(f.file, out) < 0)
            return -1;
    }
    return 0;
}

int UserSet::write_htpasswd()
{
    if (!admin_changed_)
        return 0;
    const Entry* admin = nullptr;
    for (const Entry& e : entries_)
        if (!e.is_new && same_name_ci(e.cur.c_str(), "admin"))
            admin = &e;
    if (!admin)
        return 0;
    std::string text;
    if (read_file_or_empty(kHtpasswd, &text) < 0)
        return -1;
    std::string out;
    bool done = false;
    for (const Line& l : lines_of(text)) {
        if (!done && l.text.substr(0, 6) == "admin:") {
            out += "admin:" + admin->hash + "\n";
            done = true;
            continue;
        }
        out.append(l.text).append(l.end);
    }
    if (!done) {
        if (!out.empty() && out.back() != '\n')
            out += '\n';
        out += "admin:" + admin->hash + "\n";
    }
    return commit_.put(AcctFile::Htpasswd, out);
}

// AFP guest login follows the guest password: off when it is set, on when
// it is empty.  afpd.conf changes under the AppleTalk lock, every other
// line kept.
int UserSet::write_afpd()
{
    const Entry* guest = nullptr;
    for (const Entry& e : entries_)
        if (!e.is_new && e.pw_changed && same_name_ci(e.cur.c_str(), "guest"))
            guest = &e;
    if (!guest)
        return 0;
    if (!commit_.add_lock(kLockApple)) {
        kedo::syslogf(LOG_ERR, "kedouser: SDKISetGuestAfpd(): lock failed\n");
        return -1;
    }
    std::string text;
    int r = read_text(kAfpdConf, &text);
    if (r < 0)
        return -1;
    if (r == 0) {
        kedo::syslogf(LOG_ERR, "kedouser: SDKISetGuestAfpd(): %s not found!\n", kAfpdConf);
        KLIBErrSet(kErrMissingFile);
        return 0;  // no AFP service to tell
    }
    std::string out;
    if (!afpd_guest_text(text, guest->req->kedouserData.szPasswd[0] == '\0', &out))
        return 0;
    return commit_.put(AcctFile::Afpd, out);
}

int UserSet::run()
{
    if (!commit_.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d): lock file failed", kSrc, __LINE__);
        return fail(kedo::kErrLock);
    }
    if (commit_.clean_stale() < 0)
        return -1;
    int r = read_text(kPasswd, &passwd_);
    if (r <= 0)
        return fail(r == 0 ? kedo::kErrOpen : KLIBErrGet());
    if (int code = load_known(passwd_, &known_, &uids_))
        return fail(code);
    if ((r = validate()) != 0)
        return r;
    if ((r = check_limit()) != 0)
        return r;
    if (write_passwd() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): write passwd failed", kSrc, __LINE__);
        return -1;
    }
    if (write_shadow() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): write shadow failed", kSrc, __LINE__);
        return -1;
    }
    if (write_smbpasswd() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): write smbpasswd failed", kSrc, __LINE__);
        return -1;
    }
    if (write_mail() < 0 || write_lists() < 0 || write_htpasswd() < 0 || write_afpd() < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): account files not written (%X)", kSrc, __LINE__,
                      static_cast<unsigned>(KLIBErrGet()));
        return -1;
    }
    // A twin that could not be written keeps its 0xb00; only a failed
    // rename is 0x2800.
    if (const int r = commit_.commit(); r < 0) {
        if (r == -2)
            KLIBErrSet(kErrRename);
        return -1;
    }
    if (!commit_.release()) {
        kedo::syslogf(LOG_ERR, "%s(%d): unlock failed after a complete commit", kSrc, __LINE__);
    }
    return 0;
}

void UserSet::after()
{
    // The rsync server's secret follows the administrator's password only.
    if (admin_changed_ && KEDONetBackupSetServerPasswd(admin_plain_.c_str()) < 0)
        kedo::syslogf(LOG_ERR, "%s(%d): the backup server password was not set (%X)", kSrc, __LINE__,
                      static_cast<unsigned>(KLIBErrGet()));
    signal_scheduler();
}

}  // namespace

namespace kedo::acct {

int user_fields_check(const char* name, const char* fullname, const char* mail)
{
    if (!name || !BlKLIBIsUserName(name) || !new_name_form_ok(name))
        return kErrBadName;
    const char* full = fullname ? fullname : "";
    if (!field_text_ok(full) || !new_line_fits(name, full))
        return kErrParam;
    if (mail && (!field_text_ok(mail) || !mail_fits(name, mail)))
        return kErrParam;
    return 0;
}

bool afpd_guest_text(std::string_view text, bool guest_on, std::string* out)
{
    const bool off = !guest_on;
    const std::string from = off ? "uams_guest.so" : "uams_noguest.so";
    const std::string to = off ? "uams_noguest.so" : "uams_guest.so";
    out->clear();
    bool changed = false;
    for (const Line& l : lines_of(text)) {
        std::string line(l.text);
        if (line.find("-uamlist") != std::string::npos) {
            for (size_t at = 0; (at = line.find(from, at)) != std::string::npos; at += to.size()) {
                // "uams_guest.so" is also the tail of "uams_noguest.so".
                if (!off || at < 2 || line.compare(at - 2, 2, "no") != 0) {
                    line.replace(at, from.size(), to);
                    changed = true;
                }
            }
        }
        *out += line;
        out->append(l.end);
    }
    return changed;
}

}  // namespace kedo::acct

extern "C" {

int USERGetUid(uid_t* puid)
{
    if (!puid)
        return fail(kErrParam);
    return kedo::guarded([&]() -> int {
        std::string text;
        std::unordered_map<std::string, Known> known;
        std::set<uid_t> uids;
        if (read_file_or_empty(kPasswd, &text) < 0)
            return -1;
        if (int code = load_known(text, &known, &uids))
            return fail(code);
        if (int code = allocate_uid(uids, puid))
            return fail(code);
        return 0;
    });
}

int KEDOUserSet(int type, PKEDOUSERSET1 pSet, int count)
{
    if (type != 1 || !pSet || count < 1) {
        kedo::syslogf(LOG_ERR, "kedouser: KEDOUserSet(): Bad arguments; type = [%d], count = [%d]", type, count);
        return fail(kErrParam);
    }
    return kedo::guarded([&]() -> int {
        UserSet req(pSet, count);
        int r = req.run();
        if (r < 0)
            return -1;
        req.after();
        return count;
    });
}

}  // extern "C"
