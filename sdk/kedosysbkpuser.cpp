// The users of the settings backup file: each local user with its shadow
// and SMB hashes written as records, and applied back through the user
// setter.  A restored user changes nothing but its own record and hashes:
// the setter gets the current hash (an existing user) or a random
// throwaway password (a new one), so it detects no password change, and
// the stored hashes are then written into the shadow and smbpasswd lines.
// The set of users that an import created is kept for the quota import.
#include "kedosysbkp.h"

#include "kedoacct.h"
#include "kedoacctcommit.h"
#include "kedoacctwrite.h"
#include "kedobytes.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedokeyline.h"
#include "kedolockhold.h"
#include "kedolog.h"
#include "kedoseam.h"
#include "kedostr.h"
#include "kedosysbkpint.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <strings.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

using namespace kedo::acct;
using kedo::fail;
using kedo::syslogf;

namespace kedo::sysbkp {

namespace {

constexpr long kUserId = 0x100;
constexpr uint32_t kEventExportFailed = 0x12100011;
constexpr uint32_t kEventImportFailed = 0x12100012;
constexpr uint32_t kEventUserLimit = 0x12100052;
constexpr int kHashBytes = 2048;
constexpr int kKeyBytes = 492;
constexpr char kHashChars[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789./$!*";
constexpr char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";

// The users the last user import created, keyed by the upper-cased name.
PKLIBSZHASH g_created = nullptr;

// One stored user.
struct StoredUser {
    std::string name, hash, full, lm, nt, mail;
    int32_t expire = 0;
};

// A shadow hash that cannot reach into another field or line.
bool shadow_hash_ok(const char* h) { return *h && std::strspn(h, kHashChars) == std::strlen(h); }

// An SMB hash field: 32 hex digits, or the 32-'X' marker.
bool smb_hash_ok(const char* h)
{
    if (std::strlen(h) != 32)
        return false;
    return std::strspn(h, "0123456789ABCDEFabcdef") == 32 || std::strspn(h, "X") == 32;
}

// The upper-cased key of a name (at most 492 bytes): false when it fails.
bool name_key(const char* name, std::string* key)
{
    char buf[kKeyBytes];
    int n = KLIBUnicodeUTF8StrUpper(name, buf, sizeof buf);
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        syslogf(LOG_ERR, "%s(%d): KLIBUnicodeUTF8StrUpper() failed; [username] = [%s]\n", KEDO_SRC, __LINE__, name);
        return false;
    }
    key->assign(buf);
    return true;
}

bool is_admin(const std::string& name)
{
    std::string key;
    return name_key(name.c_str(), &key) && key == "ADMIN";
}

// Reads one user's records and checks every field as the user setter and
// the hash reset would: false with the reason.
bool read_user(RecordReader* rr, StoredUser* u, std::string* why)
{
    if (!rr->string(&u->name, why) || !rr->string(&u->hash, why) || !rr->string(&u->full, why) ||
        !rr->string(&u->lm, why) || !rr->string(&u->nt, why) || !rr->number(&u->expire, why) ||
        !rr->string(&u->mail, why))
        return false;
    switch (user_fields_check(u->name.c_str(), u->full.c_str(), u->mail.c_str())) {
    case 0:
        break;
    case 0x1a00:
        *why = "bad user name [" + u->name + "]";
        return false;
    default:
        *why = "bad full name or mail address of [" + u->name + "]";
        return false;
    }
    if (!shadow_hash_ok(u->hash.c_str()) || !smb_hash_ok(u->lm.c_str()) || !smb_hash_ok(u->nt.c_str())) {
        *why = "bad password hash of [" + u->name + "]";
        return false;
    }
    return true;
}

// The whole block: the count and every user.
bool read_users(RecordReader* rr, std::vector<StoredUser>* users, std::string* why)
{
    int32_t count = 0;
    if (!rr->number(&count, why))
        return false;
    if (count < 0) {
        *why = "negative user count";
        return false;
    }
    users->clear();
    for (int32_t i = 0; i < count; ++i) {
        StoredUser u;
        if (!read_user(rr, &u, why))
            return false;
        users->push_back(std::move(u));
    }
    return true;
}

// A password nobody knows: 32 hex digits from the kernel's random source.
bool throwaway_password(std::string* out)
{
    unsigned char raw[16];
    Fd fd(sys_open("/dev/urandom", O_RDONLY));
    if (fd.get() < 0 || read_full(fd.get(), raw, sizeof raw) != static_cast<ssize_t>(sizeof raw))
        return false;
    static const char hex[] = "0123456789abcdef";
    out->clear();
    for (unsigned char c : raw) {
        out->push_back(hex[c >> 4]);
        out->push_back(hex[c & 15]);
    }
    return true;
}

// Replaces the fields of the first line whose first field is the user's
// (names without case) that has exactly `nfields` fields: true with the
// new text; false with the code set.
bool replace_fields(const std::string& text, const std::string& key, size_t nfields,
                    void (*edit)(std::vector<std::string>*, const void*), const void* arg, std::string* out)
{
    out->clear();
    bool done = false;
    for (const Line& l : lines_of(text)) {
        size_t colon = l.text.find(':');
        std::string k;
        if (!done && !l.text.empty() && l.text[0] != '#' && colon != std::string_view::npos &&
            upper_key(l.text.substr(0, colon), &k) && k == key) {
            std::vector<std::string_view> parts = split(l.text, ':');
            if (parts.size() != nfields) {
                KLIBErrSet(kErrFormat);
                return false;
            }
            std::vector<std::string> f(parts.begin(), parts.end());
            edit(&f, arg);
            for (size_t i = 0; i < f.size(); ++i)
                *out += (i ? ":" : "") + f[i];
            *out += l.end.empty() ? "\n" : std::string(l.end);
            done = true;
            continue;
        }
        out->append(l.text).append(l.end);
    }
    if (!done)
        KLIBErrSet(kErrNoUser);
    return done;
}

struct SmbHashes {
    const char* lm;
    const char* nt;
};

void set_smb(std::vector<std::string>* f, const void* arg)
{
    const SmbHashes* h = static_cast<const SmbHashes*>(arg);
    (*f)[2] = h->lm;
    (*f)[3] = h->nt;
}

void set_shadow(std::vector<std::string>* f, const void* arg) { (*f)[1] = static_cast<const char*>(arg); }

// Whether the NT hash is that of the empty password.
bool empty_nt(const char* nt)
{
    char empty[64] = "";
    return SDKINTPwdEncrypt("", empty) == 0 && strcasecmp(empty, nt) == 0;
}

int reset_passwd(const char* name, const char* hash, const char* lm, const char* nt)
{
    std::string key;
    if (!name_ok(name) || !upper_key(name, &key) || !shadow_hash_ok(hash) || !smb_hash_ok(lm) || !smb_hash_ok(nt)) {
        syslogf(LOG_ERR, "%s(%d): parameter failed", "KEDOImportUserResetPasswd", __LINE__);
        return fail(kErrParam);
    }
    AccountCommit commit(kLockPasswd | kLockSmb);
    if (!commit.held()) {
        syslogf(LOG_ERR, "%s(%d): lock file failed", KEDO_SRC, __LINE__);
        return fail(kErrLock);
    }
    if (commit.clean_stale() < 0)
        return -1;
    std::string text, out;
    int r = read_text(kSmbPasswd, &text);
    if (r <= 0)
        return r == 0 ? fail(kErrNoUser) : -1;
    const SmbHashes smb{lm, nt};
    if (!replace_fields(text, key, 7, set_smb, &smb, &out)) {
        syslogf(LOG_ERR, "%s(%d): no smbpasswd line of seven fields for [%s]", KEDO_SRC, __LINE__, name);
        return -1;
    }
    if (commit.put(AcctFile::SmbPasswd, out) < 0)
        return -1;
    if ((r = read_text(kShadow, &text)) <= 0)
        return r == 0 ? fail(kErrNoUser) : -1;
    if (!replace_fields(text, key, 9, set_shadow, hash, &out)) {
        syslogf(LOG_ERR, "%s(%d): no shadow line of nine fields for [%s]", KEDO_SRC, __LINE__, name);
        return -1;
    }
    if (commit.put(AcctFile::Shadow, out) < 0)
        return -1;
    // AFP guest login follows guest's password, as the user setter keeps it.
    if (key == "GUEST") {
        if (!commit.add_lock(kLockApple))
            return -1;
        if ((r = read_text(kAfpdConf, &text)) < 0)
            return -1;
        if (r > 0 && afpd_guest_text(text, empty_nt(nt), &out) && commit.put(AcctFile::Afpd, out) < 0)
            return -1;
    }
    if (commit.commit() < 0)
        return -1;
    if (!commit.release())
        syslogf(LOG_ERR, "%s(%d): unlock failed after a complete commit", KEDO_SRC, __LINE__);
    return 0;
}

// Writes one user's records: 0, -1.
int write_user(const char* name, int fd)
{
    int needed = 0;
    if (KEDOUserGet(1, name, nullptr, 0, &needed) < 0 || needed <= 0) {
        syslogf(LOG_ERR, "%s(%d): fail to get size of user data", "KEDOSysbkpIWriteUserData", __LINE__);
        return -1;
    }
    std::vector<char> block(static_cast<size_t>(needed));
    PKEDOUSER1 u = reinterpret_cast<PKEDOUSER1>(block.data());
    if (KEDOUserGet(1, name, u, needed, &needed) != 1) {
        syslogf(LOG_ERR, "%s(%d): fail to get user data", "KEDOSysbkpIWriteUserData", __LINE__);
        return -1;
    }
    std::string line;
    int r = find_colon_line(kSmbPasswd, name, &line);
    if (r <= 0) {
        syslogf(LOG_ERR, "%s(%d), file get line with key [%s] error no [%d]", "KEDOSysbkpIWriteUserData", __LINE__,
                name, KLIBErrGet());
        return -1;
    }
    std::vector<std::string_view> f = split(line, ':');
    if (f.size() != 7) {
        syslogf(LOG_ERR, "%s(%d), KLIBStrSep failed", "KEDOSysbkpIWriteUserData", __LINE__);
        return fail(kErrFormat);
    }
    const std::string lm(f[2]), nt(f[3]);
    if (KEDOSysbkpIWriteString(fd, u->szName ? u->szName : name) < 0 ||
        KEDOSysbkpIWriteString(fd, u->szPasswd ? u->szPasswd : "") < 0 ||
        KEDOSysbkpIWriteString(fd, u->szFullname ? u->szFullname : "") < 0 ||
        KEDOSysbkpIWriteString(fd, lm.c_str()) < 0 || KEDOSysbkpIWriteString(fd, nt.c_str()) < 0 ||
        KEDOSysbkpIWriteLong(fd, u->expire > 0 ? u->expire : 0) < 0 ||
        KEDOSysbkpIWriteString(fd, u->szMail ? u->szMail : "") < 0)
        return -1;
    return 0;
}

// The fields of a line split at `sep` when it has exactly `n` of them:
// true with the views in `out`.
bool exact_fields(std::string_view line, char sep, std::string_view* out, size_t n)
{
    size_t i = 0, from = 0, at = 0;
    // Ends the field at a separator: true when that makes one too many.
    auto cut = [&](size_t pos) {
        if (i + 1 >= n)
            return true;
        out[i++] = line.substr(from, pos - from);
        from = pos + 1;
        return false;
    };
    // The separators found sixteen bytes at a time, the tail byte by byte.
    for (; at + 16 <= line.size(); at += 16)
        if (kedo::first_set(kedo::bytes_equal(kedo::load_bytes(line.data() + at), sep),
                            [&](int j) { return cut(at + static_cast<size_t>(j)); }) >= 0)
            return false;
    for (; at < line.size(); ++at)
        if (line[at] == sep && cut(at))
            return false;
    out[i++] = line.substr(from);
    return i == n;
}

// The account lines of every local user, each file read once: by the
// upper-cased name, the first passwd line of seven fields, the first
// shadow and smbpasswd lines, and the first /etc/mail line of its passwd
// spelling (the line the user getter reads).  Entries hold where their
// lines lie in the texts and are found through an open-addressed table
// of entry numbers; an ASCII name is its own key (compared upper-cased),
// so only other names keep a copy of their key.  No line costs an
// allocation of its own, and the index stays small beside the texts.
class UserLines {
public:
    // Where a line or field lies in its text; an empty one is unset.
    struct Span {
        uint32_t at = 0, len = 0;
    };
    struct Entry {
        Span name, gecos, shadow, smb, mail;
        uint32_t key;  // index of its copied key, or kAsciiName
    };

    // Indexes the passwd lines of seven fields (the table is sized for
    // the text's lines).  False for a text too large to index.
    bool add_passwd(std::string_view text)
    {
        if (text.size() >= kAsciiName)
            return false;
        pw_ = text;
        const size_t lines = 1 + static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
        size_t size = 16;
        while (size < 2 * lines)
            size *= 2;
        slots_.assign(size, 0);
        mask_ = size - 1;
        entries_.clear();
        entries_.reserve(lines);
        std::string_view f[7];
        for_lines(text, [&](std::string_view l) {
            if (l.empty() || l[0] == '#' || l[0] == ';' || !exact_fields(l, ':', f, 7) || !upper_key(f[0], &scratch_))
                return true;
            uint32_t* at = slot(scratch_);
            if (*at)
                return true;
            Entry e{span(text, f[0]), span(text, f[4]), {}, {}, {}, kAsciiName};
            if (!ascii(f[0])) {
                e.key = static_cast<uint32_t>(keys_.size());
                keys_.push_back(scratch_);
            }
            entries_.push_back(e);
            *at = static_cast<uint32_t>(entries_.size());
            return true;
        });
        return true;
    }

    // Takes the first line of each indexed user from a colon file (comment
    // lines skipped; the name ends at the first ':').
    bool add_colon(std::string_view text, Span Entry::*line, std::string_view* kept)
    {
        if (text.size() >= kAsciiName)
            return false;
        *kept = text;
        for_lines(text, [&](std::string_view l) {
            Entry* e = nullptr;
            if (!l.empty() && l[0] != '#' && l[0] != ';' && (e = find(l.substr(0, l.find(':')))) && !(e->*line).len)
                e->*line = span(text, l);
            return true;
        });
        return true;
    }
    bool add_shadow(std::string_view text) { return add_colon(text, &Entry::shadow, &shadow_); }
    bool add_smb(std::string_view text) { return add_colon(text, &Entry::smb, &smb_); }

    // Takes each indexed user's first key line of /etc/mail whose key is
    // the passwd spelling (with its line end, as the key readers see it).
    bool add_mail(std::string_view text)
    {
        if (text.size() >= kAsciiName)
            return false;
        mail_ = text;
        for (size_t pos = 0; pos < text.size();) {
            const size_t nl = text.find('\n', pos);
            const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
            const std::string_view line = text.substr(pos, end - pos);
            pos = end;
            std::string_view key;
            Entry* e = nullptr;
            if (kedo::line_key(line, &key) && (e = find(key)) && !e->mail.len && name(*e) == key)
                e->mail = span(text, line);
        }
        return true;
    }

    // The entry of a name (any case), or nullptr.  The account files
    // mostly list users in the same order: the entry after the one found
    // last is tried before the table.
    Entry* find(std::string_view name)
    {
        if (next_ < entries_.size() && entries_[next_].key == kAsciiName && same_ascii(this->name(entries_[next_]), name))
            return &entries_[next_++];
        if (slots_.empty() || !upper_key(name, &scratch_))
            return nullptr;
        const uint32_t at = *slot(scratch_);
        if (!at)
            return nullptr;
        next_ = at;
        return &entries_[at - 1];
    }

    std::string_view name(const Entry& e) const { return of(pw_, e.name); }
    std::string_view gecos(const Entry& e) const { return of(pw_, e.gecos); }
    std::string_view shadow(const Entry& e) const { return of(shadow_, e.shadow); }
    std::string_view smb(const Entry& e) const { return of(smb_, e.smb); }
    std::string_view mail(const Entry& e) const { return of(mail_, e.mail); }

private:
    static constexpr uint32_t kAsciiName = 0xffffffff;

    static bool ascii(std::string_view s)
    {
        for (unsigned char c : s)
            if (c >= 0x80)
                return false;
        return true;
    }
    static Span span(std::string_view text, std::string_view part)
    {
        return Span{static_cast<uint32_t>(part.data() - text.data()), static_cast<uint32_t>(part.size())};
    }
    static std::string_view of(std::string_view text, Span s) { return text.substr(s.at, s.len); }

    // Whether an ASCII name and another name are the same without regard
    // to ASCII case (the other then has the same upper-cased key).
    static bool same_ascii(std::string_view ascii_name, std::string_view other)
    {
        if (ascii_name.size() != other.size())
            return false;
        for (size_t i = 0; i < other.size(); ++i) {
            const unsigned char a = static_cast<unsigned char>(ascii_name[i]), b = static_cast<unsigned char>(other[i]);
            if (a != b && (b >= 0x80 || (a | 0x20) != (b | 0x20) || (a | 0x20) < 'a' || (a | 0x20) > 'z'))
                return false;
        }
        return true;
    }

    // Whether an entry's name has the upper-cased key.
    bool has_key(const Entry& e, std::string_view key) const
    {
        if (e.key != kAsciiName)
            return keys_[e.key] == key;
        const std::string_view n = name(e);
        if (n.size() != key.size())
            return false;
        for (size_t i = 0; i < n.size(); ++i) {
            const char c = n[i] >= 'a' && n[i] <= 'z' ? static_cast<char>(n[i] - 'a' + 'A') : n[i];
            if (c != key[i])
                return false;
        }
        return true;
    }

    // The slot of a key: its entry's number, or the free slot where it
    // would go (0).
    uint32_t* slot(std::string_view key)
    {
        size_t i = std::hash<std::string_view>()(key) & mask_;
        while (slots_[i] && !has_key(entries_[slots_[i] - 1], key))
            i = (i + 1) & mask_;
        return &slots_[i];
    }

    std::string_view pw_, shadow_, smb_, mail_;
    std::vector<uint32_t> slots_;
    size_t mask_ = 0;
    std::vector<Entry> entries_;
    std::vector<std::string> keys_;
    std::string scratch_;
    size_t next_ = 0;  // the entry after the one found last
};

// A string record of a field: the field up to its first NUL, as the C
// string it was once copied into.  `plain` says its text holds no NUL.
bool field(RecordBuffer* rec, std::string_view text, bool plain)
{
    const size_t nul = plain ? std::string_view::npos : text.find('\0');
    return rec->string(nul == std::string_view::npos ? text : text.substr(0, nul));
}

// The full name of a passwd comment field, its escaped colons decoded.
bool full_name(RecordBuffer* rec, std::string_view gecos, bool plain, std::string* scratch)
{
    if (gecos.find(';') == std::string_view::npos)
        return field(rec, gecos, plain);
    const std::string stored(gecos);
    scratch->assign(stored.size() + 1, '\0');
    const int n = KLIBStrDecodeColon(stored.c_str(), scratch->data(), static_cast<int>(scratch->size()));
    if (n < 0)
        return field(rec, stored, false);
    scratch->resize(static_cast<size_t>(n));
    return field(rec, *scratch, false);
}

// The expiry day of a shadow field as strtol reads it, 0 when it is empty.
long expiry(std::string_view text)
{
    if (text.empty())
        return 0;
    unsigned long days = 0;
    if (plain_digits(text, &days))
        return static_cast<long>(days);
    const std::string s(text);
    return std::strtol(s.c_str(), nullptr, 10);
}

// The user block from one snapshot of the account files: the passwd,
// shadow, smbpasswd and mail files read once each under one hold of the
// account lock, the block written through one buffer.
int export_users(int fd)
{
    static const char kFn[] = "KEDOSysbkpUserExport";
    if (fd < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
        return fail(kErrParam);
    }
    LockHold lock(KLIB_LOCK_PW, kLockShared);
    if (!lock.held()) {
        syslogf(LOG_ERR, "%s(%d): fail to enumerate users", kFn, __LINE__);
        return fail(kErrLock);
    }
    std::string pw_text, shadow_text, smb_text, mail_text;
    std::vector<std::string_view> names;
    int count = 0;
    const int r = read_text(kPasswd, &pw_text);
    int code = r < 0 ? KLIBErrGet() : r == 0 ? kErrOpen : 0;
    if (!code)
        code = local_user_lines(pw_text, KEDOIsGuestSupported() != 0, &names, &count);
    if (code) {
        syslogf(LOG_ERR, "%s(%d): fail to enumerate users", kFn, __LINE__);
        return fail(code);
    }
    if (read_text(kShadow, &shadow_text) < 0 || read_text(kSmbPasswd, &smb_text) < 0)
        return -1;
    if (key_file_text(kMail, &mail_text) < 0) {
        syslogf(LOG_ERR, "%s(%d): fail to read %s", kFn, __LINE__, kMail);
        return -1;
    }
    UserLines index;
    if (!index.add_passwd(pw_text) || !index.add_shadow(shadow_text) || !index.add_smb(smb_text) ||
        !index.add_mail(mail_text)) {
        syslogf(LOG_ERR, "%s(%d): account files too large", kFn, __LINE__);
        return fail(kErrNoMemory);
    }
    // Fields are cut at a NUL only in texts that hold one.
    bool plain = true;
    for (const std::string* t : {&pw_text, &shadow_text, &smb_text, &mail_text})
        plain = plain && t->find('\0') == std::string::npos;
    std::string scratch;
    if (write_records_block(fd, kUserId, kFn, [&](RecordBuffer* rec) -> int {
        rec->number(static_cast<long>(names.size()));
        std::string_view sh[9], sm[7];
        for (std::string_view name : names) {
            const UserLines::Entry* e = index.find(name);
            if (!e || !e->shadow.len || !exact_fields(index.shadow(*e), ':', sh, 9)) {
                syslogf(LOG_ERR, "%s(%d): fail to get user data", kFn, __LINE__);
                return fail(kErrFormat);
            }
            if (!e->smb.len) {
                syslogf(LOG_ERR, "%s(%d), file get line with key [%s] error no [%d]", kFn, __LINE__,
                        std::string(name).c_str(), kErrNotFound);
                return fail(kErrNotFound);
            }
            if (!exact_fields(index.smb(*e), ':', sm, 7)) {
                syslogf(LOG_ERR, "%s(%d), KLIBStrSep failed", kFn, __LINE__);
                return fail(kErrFormat);
            }
            std::string_view mail;
            if (e->mail.len && !kedo::line_value(index.mail(*e), &mail))
                mail = {};
            const long expire = expiry(sh[7]);
            if (!field(rec, index.name(*e), plain) || !field(rec, sh[1], plain) ||
                !full_name(rec, index.gecos(*e), plain, &scratch) || !field(rec, sm[2], plain) ||
                !field(rec, sm[3], plain))
                return -1;
            rec->number(expire > 0 ? expire : 0);
            if (!field(rec, mail, plain) || rec->run(fd, kFn) < 0)
                return -1;
        }
        return 0;
    }) < 0)
        return -1;
    return lock.release() ? 0 : fail(kErrUnlock);
}

// Applies one stored user: 0, or -1 when it failed.
int apply_user(const StoredUser& u, int overwrite, int* remaining, bool* limit_hit)
{
    std::string full = u.full, mail = u.mail, name = u.name;
    KEDOUSERSET1 set;
    std::memset(&set, 0, sizeof set);
    set.type = 1;
    set.kedouserData.szFullname = &full[0];
    set.kedouserData.szMail = &mail[0];
    set.kedouserData.expire = u.expire;
    std::string password;
    const struct passwd* pw = PpwKLIBGetLocalPwName(name.c_str());
    const bool exists = pw != nullptr;
    if (exists) {
        if (overwrite != 1)
            return 0;
        if (pw->pw_uid < kFirstUserUid) {
            syslogf(LOG_ERR, "%s(%d): [%s] is a system account, not restored", "KEDOSysbkpUserImport", __LINE__,
                    name.c_str());
            return fail(kErrParam);
        }
        // guest keeps its spelling: a stored "GUEST" would rename it.
        if (strcasecmp(pw->pw_name, "guest") == 0)
            name = pw->pw_name;
        // The current hash: the setter sees no password change.
        struct passwd* sh = PpwKLIBGetLocalShadow(name.c_str());
        if (!sh || !sh->pw_passwd) {
            syslogf(LOG_ERR, "%s(%d): no shadow entry of [%s]", "KEDOSysbkpUserImport", __LINE__, name.c_str());
            return -1;
        }
        password = sh->pw_passwd;
        set.szName = &name[0];
    } else {
        if (*remaining <= 0) {
            syslogf(LOG_ERR, "%s(%d): encounter the condition that user capacity limit = 0", "KEDOSysbkpUserImport",
                    __LINE__);
            KEDOLogSet1(1, 3, kEventUserLimit, name.c_str(), "", "", "");
            *limit_hit = true;
            return 0;
        }
        std::string key;
        if (!name_key(name.c_str(), &key) || KLIBSzHashSetValue(&g_created, key.c_str(), "") < 0)
            return -1;
        if (!throwaway_password(&password)) {
            syslogf(LOG_ERR, "%s(%d): no random password for [%s]", "KEDOSysbkpUserImport", __LINE__, name.c_str());
            return -1;
        }
        set.szName = nullptr;
    }
    set.kedouserData.szName = &name[0];
    set.kedouserData.szPasswd = &password[0];
    if (KEDOUserSet(1, &set, 1) < 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOUserSet() failed", "KEDOSysbkpUserImport", __LINE__);
        return -1;
    }
    if (reset_passwd(name.c_str(), u.hash.c_str(), u.lm.c_str(), u.nt.c_str()) < 0) {
        syslogf(LOG_ERR, "%s(%d): KEDOImportUserResetPasswd for user [%s] failed", "KEDOSysbkpUserImport", __LINE__,
                name.c_str());
        return -1;
    }
    if (!exists)
        --*remaining;
    return 0;
}

int import_users(int fd, int overwrite)
{
    // A refused block leaves no set of an earlier import behind.
    release_created_users();
    int64_t left = fd < 0 ? -1 : bytes_left(fd);
    if (left < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", "KEDOSysbkpUserImport", __LINE__);
        return fail(kErrParam);
    }
    int remaining = IMCIUserGetLimit();
    if (remaining == -1) {
        syslogf(LOG_ERR, "%s(%d): fail to get capacity limit for user", "KEDOSysbkpUserImport", __LINE__);
        return -1;
    }
    // Every record is read and checked before anything changes.
    std::vector<StoredUser> users;
    std::string why;
    RecordReader rr(fd, left);
    if (!read_users(&rr, &users, &why)) {
        syslogf(LOG_ERR, "%s(%d): fail to get user setting: %s", "KEDOSysbkpUserImport", __LINE__, why.c_str());
        return fail(kErrParam);
    }
    g_created = PshKLIBSzHashAlloc(kHashBytes);
    if (!g_created) {
        syslogf(LOG_ERR, "%s(%d): fail to alloc hash", "KEDOSysbkpUserImport", __LINE__);
        return -1;
    }
    bool failed = false, limit_hit = false;
    int code = 0;
    for (const StoredUser& u : users) {
        if (is_admin(u.name))
            continue;
        if (apply_user(u, overwrite, &remaining, &limit_hit) < 0) {
            failed = true;
            if (!code)
                code = KLIBErrGet();
        }
    }
    if (failed || limit_hit) {
        if (code)
            KLIBErrSet(code);
        return -1;
    }
    return 0;
}

}  // namespace

void release_created_users()
{
    if (g_created)
        KLIBSzHashFree(g_created);
    g_created = nullptr;
}

bool restorable_user(const char* name)
{
    const struct passwd* pw = PpwKLIBGetLocalPwName(name);
    return pw && pw->pw_uid >= kFirstUserUid;
}

bool created_user(const char* name)
{
    std::string key;
    return g_created && name_key(name, &key) && SzKLIBSzHashGetValue(g_created, key.c_str()) != nullptr;
}

bool local_user_names(std::vector<std::string>* names)
{
    int needed = 0;
    if (KEDOUserEnum(1, nullptr, 0, &needed) < 0 || needed <= 0)
        return false;
    std::vector<char> block(static_cast<size_t>(needed));
    char** list = reinterpret_cast<char**>(block.data());
    int n = KEDOUserEnum(1, list, needed, &needed);
    if (n < 0)
        return false;
    names->clear();
    for (int i = 0; i < n && list[i]; ++i)
        names->push_back(list[i]);
    return true;
}

bool read_user_block(RecordReader* rr, std::string* why)
{
    std::vector<StoredUser> users;
    return read_users(rr, &users, why);
}

bool users_fit(RecordReader* rr, int overwrite, std::string* why)
{
    std::vector<StoredUser> users;
    if (!read_users(rr, &users, why))
        return false;
    std::unordered_set<std::string> fresh;
    for (const StoredUser& u : users) {
        if (is_admin(u.name))
            continue;
        const struct passwd* pw = PpwKLIBGetLocalPwName(u.name.c_str());
        if (pw && overwrite == 1 && pw->pw_uid < kFirstUserUid) {
            *why = "[" + u.name + "] is a system account";
            return false;
        }
        if (!pw) {
            std::string key;
            if (!name_key(u.name.c_str(), &key)) {
                *why = "user name [" + u.name + "] not upper-cased";
                return false;
            }
            fresh.insert(key);
        }
    }
    if (fresh.empty())
        return true;
    const int room = IMCIUserGetLimit();
    if (room < 0 || fresh.size() > static_cast<size_t>(room)) {
        *why = room < 0 ? std::string("account limit not readable")
                        : std::to_string(fresh.size()) + " new users, room for " + std::to_string(room);
        return false;
    }
    return true;
}

}  // namespace kedo::sysbkp

using namespace kedo::sysbkp;

extern "C" int KEDOSysbkpIWriteUserData(const char* szName, int fd)
{
    if (!szName || !*szName || fd < 0) {
        syslogf(LOG_ERR, "%s(%d): parameter error", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&] { return write_user(szName, fd); });
}

extern "C" int KEDOSysbkpIGetUserSetting(int fd, PKEDOUSERSET1 pSet, char** pszLM, char** pszNT)
{
    static const char kFn[] = "KEDOSysbkpIGetUserSetting";
    return kedo::guarded([&]() -> int {
        int64_t left = fd < 0 ? -1 : bytes_left(fd);
        if (!pSet || !pszLM || !pszNT || left < 0) {
            syslogf(LOG_ERR, "%s(%d): parameter error", kFn, __LINE__);
            return fail(kedo::kErrParam);
        }
        StoredUser u;
        std::string why;
        RecordReader rr(fd, left);
        if (!read_user(&rr, &u, &why)) {
            syslogf(LOG_ERR, "%s(%d): %s", kFn, __LINE__, why.c_str());
            return fail(kedo::kErrParam);
        }
        char* s[6] = {strdup(u.name.c_str()), strdup(u.hash.c_str()), strdup(u.full.c_str()),
                      strdup(u.mail.c_str()), strdup(u.lm.c_str()),   strdup(u.nt.c_str())};
        for (char* p : s) {
            if (!p) {
                for (char* q : s)
                    std::free(q);
                return fail(kedo::kErrNoMemory);
            }
        }
        std::memset(pSet, 0, sizeof *pSet);
        pSet->type = 1;
        pSet->szName = s[0];
        pSet->kedouserData.szName = s[0];
        pSet->kedouserData.szPasswd = s[1];
        pSet->kedouserData.szFullname = s[2];
        pSet->kedouserData.expire = u.expire;
        pSet->kedouserData.szMail = s[3];
        *pszLM = s[4];
        *pszNT = s[5];
        return 0;
    });
}

extern "C" int KEDOImportUserResetPasswd(const char* szName, const char* szPasswd, const char* szLM,
                                         const char* szNT)
{
    if (!szName || !szPasswd || !szLM || !szNT) {
        syslogf(LOG_ERR, "%s(%d): parameter failed", __func__, __LINE__);
        return fail(kedo::kErrParam);
    }
    return kedo::guarded([&] { return reset_passwd(szName, szPasswd, szLM, szNT); });
}

extern "C" int IMCIUserGetLimit(void)
{
    return kedo::guarded([&]() -> int {
        char value[33] = "";
        int r = KLIBFileGetKeyValue(kInfoDefaults, "maxaccounts", value, sizeof value, 0);
        if (r < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to get maxaccounts", "IMCIUserGetLimit", __LINE__);
            return -1;
        }
        if (r == 0 || !*value)
            return 0;
        char* end = nullptr;
        long max = std::strtol(value, &end, 10);
        if (*end || max < 0 || max > 0x7fffffff) {
            syslogf(LOG_ERR, "%s(%d): maxaccounts [%s] is not a number", "IMCIUserGetLimit", __LINE__, value);
            return fail(kedo::kErrParam);
        }
        int users = KEDOUserTotalNum(1);
        if (users < 0) {
            syslogf(LOG_ERR, "%s(%d): fail to count users (%X)", "IMCIUserGetLimit", __LINE__,
                    static_cast<unsigned>(KLIBErrGet()));
            return -1;
        }
        // More users than the maximum leaves no room (-1 is the failure).
        return max > users ? static_cast<int>(max - users) : 0;
    });
}

extern "C" int KEDOSysbkpUserExport(int fd)
{
    return with_event(kEventExportFailed, [&] { return export_users(fd); });
}

extern "C" int KEDOSysbkpUserImport(int fd, long, int overwrite)
{
    return with_event(kEventImportFailed, [&] { return import_users(fd, overwrite); });
}
