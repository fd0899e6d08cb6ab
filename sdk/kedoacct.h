// Internal surface of the account modules: the account files' names, the
// name checks, the colon-line lookups, the local user index, the group
// reader, the domain listing-line reader and the winbind tool.  The account
// readers (kedouser, kedogroupget, kedodomain, kedogrent, kedopwent,
// kedowini) and the account writers build on it.
#ifndef KEDOACCT_H
#define KEDOACCT_H

#include "kedoaccount.h"
#include "kedohash.h"
#include "kedolist.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kedo::acct {

// ------------------------------------------------------------------- files

inline constexpr char kPasswd[] = "/etc/passwd";
inline constexpr char kShadow[] = "/etc/shadow";
inline constexpr char kGroup[] = "/etc/group";
inline constexpr char kGroupDesc[] = "/etc/group_desc";
inline constexpr char kMail[] = "/etc/mail";
inline constexpr char kCurUid[] = "/etc/curUID.conf";
inline constexpr char kHtpasswd[] = "/usr/kedo/etc/.htpasswd";
inline constexpr char kSmbPasswd[] = "/usr/kedo/etc/private/smbpasswd";
inline constexpr char kDomainUser[] = "/usr/kedo/etc/private/domain_user";
inline constexpr char kDomainGroup[] = "/usr/kedo/etc/private/domain_group";
inline constexpr char kDomainMember[] = "/usr/kedo/etc/private/domain_group_member";
inline constexpr char kWorkgroup[] = "/usr/kedo/etc/private/workgroup";
inline constexpr char kSmbConf[] = "/usr/kedo/etc/smb.conf";
inline constexpr char kInfo[] = "/etc/kedoinfo.conf";
inline constexpr char kInfoDefaults[] = "/etc.defaults/kedoinfo.conf";
inline constexpr char kWbinfo[] = "/usr/kedo/bin/wbinfo";

inline constexpr uid_t kFirstUserUid = 1024;
inline constexpr uid_t kGuestUid = 1025;
inline constexpr int kMaxNameChars = 64;
inline constexpr char kNobody[] = "nobody";

inline constexpr int kErrGroup = 0x1800;
inline constexpr int kErrNoUser = 0x1d00;
inline constexpr int kErrFormat = 0x4000;
inline constexpr int kErrWorkgroup = 0x8000;
inline constexpr int kErrDamaged = 0x8100;

// ------------------------------------------------------------------- names

// True for a name that may be looked up: not null, not empty, valid UTF-8,
// and free of ':', ',' and control bytes (which would reach into other
// fields, lists or lines of the account files).
bool name_ok(const char* name);
// True when the text holds no control byte (a domain name passed to the
// winbind tool; blanks and backslashes pass).
bool text_ok(const char* text);
// The key of a name in the case-insensitive indexes: the UTF-8 upper case
// (ASCII without a detour through ICU).  False for invalid UTF-8.
bool upper_key(std::string_view name, std::string* key);
// Splits at the separator, keeping empty fields.
std::vector<std::string_view> split(std::string_view text, char sep);
// Whether a group name holds "\domain users" (ASCII case ignored): such a
// domain group holds every domain user.
bool is_domain_users(std::string_view group);

// --------------------------------------------------------- colon-file lines

// Reads a whole file: 1 read, 0 missing, -1 with 0x900 / 0xa00.
int read_text(const char* file, std::string* text);

// While one lives (in this thread), the lookups of local users and groups
// (lookup_pw, PpwKLIBGetLocalPwName, PgrpKLIBGetLocalGrName, ...) read
// /etc/passwd and /etc/group once each and answer every later lookup from
// that text: for a request that checks many names and writes neither file.
// Scopes nest; the outermost one keeps the texts.
class AccountFilesOnce {
public:
    AccountFilesOnce();
    ~AccountFilesOnce();
    AccountFilesOnce(const AccountFilesOnce&) = delete;
    AccountFilesOnce& operator=(const AccountFilesOnce&) = delete;

private:
    bool outer_;
};
// The text of passwd or group as the scope above holds it (read now when
// it is not yet): 1 with *text set, 0 missing, -1 with the code; 2 outside
// a scope or for any other file (the caller reads the file itself).
int scoped_text(const char* file, const std::string** text);
// The first line of a colon file (passwd, shadow, group) whose whole first
// field equals `name` by the upper-cased comparison, without its line end.
// Lines starting with '#' or ';' are skipped.  1 found, 0 none, -1 with the
// error code (0x900 not opened, 0xa00, 0x8000 invalid UTF-8 in the name).
int find_colon_line(const char* file, const char* name, std::string* line);

// One entry of /etc/passwd.
struct PwEntry {
    std::string name, passwd, gecos, dir, shell;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Splits a seven-field passwd line; false when it has another field count.
bool parse_pw_line(std::string_view line, PwEntry* pw, int* fields = nullptr);
// The passwd entry of a local user: 0, or the error code (0xd00 bad name,
// 0x1d00 no such user, 0x4000 malformed line, 0x900 ...).  A name of more
// than 64 characters gives -1 (no code: it is not a user's).
int lookup_pw(const char* name, PwEntry* pw);
// The shadow line of a local user, split into its nine fields: 0, or the
// code; a missing line and a malformed one are logged.
int lookup_shadow(const char* name, std::vector<std::string>* fields);

// A field of one to nine decimal digits alone (the usual id or day count),
// read without the C library: true with its value, which is what strtoul
// reads from it.  False for any other field.
inline bool plain_digits(std::string_view field, unsigned long* value)
{
    if (field.empty() || field.size() > 9)
        return false;
    unsigned long v = 0;
    for (char c : field) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(c - '0');
    }
    *value = v;
    return true;
}

// The local users of passwd text as the user enumeration lists them (uid
// 1024 and up, guest only with guest support), as the C library's passwd
// reader takes the lines: the names in file order (views into the text,
// or only the count without `names`), with the damaged-file test.  0, or
// 0x8100.
int local_user_lines(std::string_view passwd, bool guest, std::vector<std::string_view>* names, int* count);

// Every local user once: the passwd entries in file order and the
// upper-cased names that have a shadow line of nine fields.  Reads each file
// once, so a group of n members costs n look-ups in memory.
struct LocalUsers {
    std::vector<PwEntry> users;                       // passwd file order
    std::unordered_map<std::string, size_t> by_key;   // upper-cased name -> index
    std::unordered_set<std::string> shadowed;         // upper-cased names
    // 0, or the error code (0x900, 0xa00, 0x200).
    int load(bool with_shadow);
    // The passwd entry of a name, or nullptr.
    const PwEntry* find(std::string_view name, std::string* key) const;
};

// The local members of a group, in the slot order of a string hash keyed by
// the upper-cased name: for "users" every passwd entry with the group's gid
// (guest only with guest support), then every listed member that has a
// passwd and a shadow entry and is not "nobody", under its passwd spelling.
// The number pushed, or -1 with the code.
int GROUPIGetLocalMember(const char* group, gid_t gid, char* const* members, PKLIBSZLIST* list);

// ------------------------------------------------------------ group reader

enum class GrMode { Next, ByGid, ByName };
// The group reader over its open file: the next entry that the mode
// selects, or nullptr at the end (the static entry is overwritten).
PKLIBGROUP KLIBIGetGrEnt(GrMode mode, gid_t gid, const char* name);

// ---------------------------------------------------- domain listing files

// One line of a domain listing without its line end: one "\n", then one "\r".
std::string_view listing_line(std::string_view raw);
// Reads a listing file (domain_user, domain_group) line by line: every
// non-empty line, in file order, with `skip_machines` without those holding
// '$'.  0, or -1 with 0x900 / 0xa00 / 0x200.
int read_listing(const char* file, bool skip_machines, std::vector<std::string>* names);
// The domain group member file parsed once: group name -> value (the
// members joined by ',').  0, or -1 with the code (0x900 when missing).
int read_member_file(std::unordered_map<std::string, std::string>* groups);
// The members of a value: split at ',', without empty items and items
// holding '$'.
std::vector<std::string_view> member_items(std::string_view value);

// The domain mode of smb.conf's text as WINIQuery1 tells it from the file:
// 0 with *domain set, or -1 with the code (0x2000 and a syslog line when
// [global] lacks the keys, 0x200).
int domain_mode_in(std::string_view smb_conf, int* domain);

// Whether the key "domainjoined" of /etc/kedoinfo.conf is exactly "yes".
bool domain_joined();

// -------------------------------------------------------------- winbind tool

// Runs the winbind tool with the arguments (each one word, never a shell
// line) and gives the first blank-separated word of its first output line.
// 0, or -1 with the failure logged under `fn`.
int wbinfo_word(const char* fn, const std::vector<std::string>& args, std::string* word);

// -------------------------------------------------------------- RAII owners

struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};
using List = std::unique_ptr<KLIBSZLIST, ListFree>;
struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;

// Pushes into a list held by an owner (the push may move the list): false
// with the code set when it fails.
bool push(List* list, std::string_view item);

}  // namespace kedo::acct

#endif  // KEDOACCT_H
