// Shared mechanisms of the account modules: name checks, colon-file
// lookups, the local user index, the domain listing-line reader and the
// winbind tool.
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedounicode.h"
#include "kedoutil.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kedo::acct {

namespace {

const char kSrc[] = KEDO_SRC;
constexpr size_t kLoadHint = 1024;  // users an appliance holds at most, about

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Reads a file's lines: calls visit(line without "\n") for each; 0 or the code.
template <class Visit>
int for_each_line(const char* file, Visit visit)
{
    std::string own;
    const std::string* text = &own;
    int r = scoped_text(file, &text);
    if (r == 2)
        r = read_text(file, &own);
    if (r <= 0)
        return r == 0 ? kErrOpen : KLIBErrGet();
    std::string_view all = *text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        size_t end = nl == std::string_view::npos ? all.size() : nl;
        if (!visit(all.substr(pos, end - pos)))
            break;
        pos = end + 1;
    }
    return 0;
}

uid_t parse_id(std::string_view text)
{
    std::string s(text);
    return static_cast<uid_t>(std::strtoul(s.c_str(), nullptr, 10));
}

}  // namespace

// ------------------------------------------------------------------- names

bool name_ok(const char* name)
{
    if (!name || !*name)
        return false;
    bool ascii = true;
    for (const char* p = name; *p; ++p) {
        if (*p == ':' || *p == ',' || is_control(static_cast<unsigned char>(*p)))
            return false;
        ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
    }
    // Account names are UTF-8: other bytes name no account.
    return ascii || KLIBUnicodeUTF8StrCountChar(name) >= 0;
}

bool text_ok(const char* text)
{
    if (!text)
        return false;
    for (const char* p = text; *p; ++p)
        if (is_control(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

bool upper_key(std::string_view name, std::string* key)
{
    bool ascii = true;
    for (unsigned char c : name)
        ascii = ascii && c < 0x80;
    if (ascii) {
        key->assign(name);
        for (char& c : *key)
            if (c >= 'a' && c <= 'z')
                c = static_cast<char>(c - 'a' + 'A');
        return true;
    }
    std::string src(name);
    int n = KLIBUnicodeUTF8StrUpper(src.c_str(), nullptr, 0);
    if (n < 0)
        return false;
    key->assign(static_cast<size_t>(n) + 1, '\0');
    if (KLIBUnicodeUTF8StrUpper(src.c_str(), key->data(), n + 1) != n)
        return false;
    key->resize(static_cast<size_t>(n));
    return true;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> out;
    size_t pos = 0;
    for (;;) {
        size_t at = text.find(sep, pos);
        if (at == std::string_view::npos) {
            out.push_back(text.substr(pos));
            return out;
        }
        out.push_back(text.substr(pos, at - pos));
        pos = at + 1;
    }
}

bool is_domain_users(std::string_view group)
{
    static constexpr std::string_view kWord = "\\domain users";
    if (group.size() < kWord.size())
        return false;
    for (size_t i = 0; i + kWord.size() <= group.size(); ++i) {
        size_t k = 0;
        while (k < kWord.size()) {
            char c = group[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
            if (c != kWord[k])
                break;
            ++k;
        }
        if (k == kWord.size())
            return true;
    }
    return false;
}

// --------------------------------------------------------- colon-file lines

namespace {

// The account files a scope of AccountFilesOnce has read, in this thread.
struct OnceFiles {
    bool active = false;
    bool have_passwd = false, have_group = false;
    std::string passwd, group;
};
thread_local OnceFiles t_once;

}  // namespace

AccountFilesOnce::AccountFilesOnce() : outer_(!t_once.active) { t_once.active = true; }

AccountFilesOnce::~AccountFilesOnce()
{
    if (outer_)
        t_once = OnceFiles{};
}

int scoped_text(const char* file, const std::string** text)
{
    if (!t_once.active)
        return 2;
    bool* have;
    std::string* slot;
    if (std::strcmp(file, kPasswd) == 0) {
        have = &t_once.have_passwd;
        slot = &t_once.passwd;
    } else if (std::strcmp(file, kGroup) == 0) {
        have = &t_once.have_group;
        slot = &t_once.group;
    } else {
        return 2;
    }
    if (!*have) {
        // A missing file or a failed read is looked at again next time.
        const int r = read_text(file, slot);
        if (r <= 0)
            return r;
        *have = true;
    }
    *text = slot;
    return 1;
}

int read_text(const char* file, std::string* text)
{
    File in(sys_fopen(file, "r"));
    if (!in)
        return errno == ENOENT ? 0 : fail(kErrOpen);
    // Read straight into the text past the stream's buffer.
    struct stat st;
    const bool known = ::fstat(fileno(in.get()), &st) == 0;
    if (!read_to_end(fileno(in.get()), known ? &st : nullptr, text))
        return fail(kErrRead);
    return 1;
}

int find_colon_line(const char* file, const char* name, std::string* line)
{
    std::string want;
    if (!upper_key(name, &want))
        return -1;
    std::string key;
    bool found = false, bad = false;
    int code = for_each_line(file, [&](std::string_view l) {
        if (l.empty() || l[0] == '#' || l[0] == ';')
            return true;
        const size_t colon = l.find(':');
        if (colon == std::string_view::npos)
            return true;
        if (!upper_key(l.substr(0, colon), &key)) {
            if (KLIBErrGet() == kErrNoMemory) {
                bad = true;
                return false;
            }
            return true;  // a line whose name is not UTF-8 is never the one asked for
        }
        if (key != want)
            return true;
        line->assign(l);
        found = true;
        return false;
    });
    if (bad)
        return fail(kErrNoMemory);
    if (code)
        return fail(code);
    return found ? 1 : 0;
}

bool parse_pw_line(std::string_view line, PwEntry* pw, int* fields)
{
    std::vector<std::string_view> f = split(line, ':');
    if (fields)
        *fields = static_cast<int>(f.size());
    if (f.size() != 7)
        return false;
    pw->name.assign(f[0]);
    pw->passwd.assign(f[1]);
    pw->uid = parse_id(f[2]);
    pw->gid = static_cast<gid_t>(parse_id(f[3]));
    pw->gecos.assign(f[4]);
    pw->dir.assign(f[5]);
    pw->shell.assign(f[6]);
    return true;
}

int lookup_pw(const char* name, PwEntry* pw)
{
    if (!name_ok(name))
        return kErrParam;
    int chars = KLIBUnicodeUTF8StrCountChar(name);
    if (chars < 0)
        return KLIBErrGet();
    if (chars > kMaxNameChars)
        return -1;
    std::string line;
    int r = find_colon_line(kPasswd, name, &line);
    if (r < 0)
        return KLIBErrGet();
    if (r == 0)
        return kErrNoUser;
    return parse_pw_line(line, pw) ? 0 : kErrFormat;
}

int lookup_shadow(const char* name, std::vector<std::string>* fields)
{
    std::string line;
    int r = find_colon_line(kShadow, name, &line);
    if (r <= 0) {
        int code = r < 0 ? KLIBErrGet() : kErrNotFound;
        syslogf(LOG_ERR, "%s(%d) cant get line by %s(%X)\n", kSrc, __LINE__, name, code);
        return code;
    }
    std::vector<std::string_view> f = split(line, ':');
    if (f.size() != 9) {
        syslogf(LOG_ERR, "%s(%d) szLine[%s] has %d entries format error\n", kSrc, __LINE__, line.c_str(),
                static_cast<int>(f.size()));
        return kErrFormat;
    }
    fields->assign(f.begin(), f.end());
    return 0;
}

int LocalUsers::load(bool with_shadow)
{
    users.clear();
    by_key.clear();
    shadowed.clear();
    std::string key;
    PwEntry pw;
    int code = for_each_line(kPasswd, [&](std::string_view l) {
        // Room for an appliance's users at once: entries moved while the
        // vector grows cost page faults that outweigh the whole scan.
        if (users.empty() && users.capacity() == 0) {
            users.reserve(kLoadHint);
            by_key.reserve(kLoadHint);
        }
        if (l.empty() || l[0] == '#' || l[0] == ';' || !parse_pw_line(l, &pw))
            return true;
        if (upper_key(pw.name, &key) && by_key.emplace(std::move(key), users.size()).second)
            users.push_back(std::move(pw));
        return true;
    });
    if (code)
        return code;
    if (!with_shadow)
        return 0;
    shadowed.reserve(users.size());
    code = for_each_line(kShadow, [&](std::string_view l) {
        if (l.empty() || l[0] == '#' || l[0] == ';')
            return true;
        std::vector<std::string_view> f = split(l, ':');
        if (f.size() == 9 && upper_key(f[0], &key))
            shadowed.insert(key);
        return true;
    });
    return code;
}

const PwEntry* LocalUsers::find(std::string_view name, std::string* key) const
{
    if (!upper_key(name, key))
        return nullptr;
    auto it = by_key.find(*key);
    return it == by_key.end() ? nullptr : &users[it->second];
}

// ---------------------------------------------------- domain listing files

std::string_view listing_line(std::string_view raw)
{
    if (!raw.empty() && raw.back() == '\n')
        raw.remove_suffix(1);
    if (!raw.empty() && raw.back() == '\r')
        raw.remove_suffix(1);
    return raw;
}

int read_listing(const char* file, bool skip_machines, std::vector<std::string>* names)
{
    File in(sys_fopen(file, "r"));
    if (!in)
        return fail(kErrOpen);
    names->clear();
    size_t len;
    char* raw;
    while ((raw = fgetln(in.get(), &len)) != nullptr) {
        std::string_view name = listing_line(std::string_view(raw, len));
        name = name.substr(0, name.find('\0'));  // a name ends at a NUL, as C sees it
        if (name.empty() || (skip_machines && name.find('$') != std::string_view::npos))
            continue;
        names->emplace_back(name);
    }
    if (std::ferror(in.get()))
        return fail(kErrRead);
    return 0;
}

int read_member_file(std::unordered_map<std::string, std::string>* groups)
{
    groups->clear();
    std::string text;
    int r = read_text(kDomainMember, &text);
    if (r <= 0)
        return r == 0 ? fail(kErrOpen) : -1;
    std::string_view all = text;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        size_t end = nl == std::string_view::npos ? all.size() : nl;
        std::string_view line = all.substr(pos, end - pos), key, value;
        pos = end + 1;
        // The first line of a group counts, as in every key file.
        if (line_key(line, &key) && line_value(line, &value))
            groups->emplace(key, value);
    }
    return 0;
}

std::vector<std::string_view> member_items(std::string_view value)
{
    std::vector<std::string_view> out;
    for (std::string_view item : split(value, ','))
        if (!item.empty() && item.find('$') == std::string_view::npos)
            out.push_back(item);
    return out;
}

bool domain_joined()
{
    char value[8];
    return KLIBFileGetKeyValue(kInfo, "domainjoined", value, sizeof value, 0) > 0 && std::strcmp(value, "yes") == 0;
}

// -------------------------------------------------------------- winbind tool

int wbinfo_word(const char* fn, const std::vector<std::string>& args, std::string* word)
{
    std::vector<std::string> argv{kWbinfo};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    RunOptions opt;
    opt.capture = &out;
    int rc = run(argv, opt);
    if (rc != 0) {
        syslogf(LOG_ERR, "%s(%d) :%s fail", fn, __LINE__, command_text(argv).c_str());
        return -1;
    }
    std::string_view first = out;
    first = first.substr(0, first.find('\n'));
    size_t start = first.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        syslogf(LOG_ERR, "%s(%d) :%s gave no answer", fn, __LINE__, command_text(argv).c_str());
        return -1;
    }
    first = first.substr(start);
    word->assign(first.substr(0, first.find_first_of(" \t\r")));
    return 0;
}

// -------------------------------------------------------------- RAII owners

bool push(List* list, std::string_view item)
{
    std::string s(item);
    PKLIBSZLIST l = list->release();
    int r = KLIBSzListPush(&l, s.c_str());
    list->reset(l);
    return r >= 0;
}

}  // namespace kedo::acct
