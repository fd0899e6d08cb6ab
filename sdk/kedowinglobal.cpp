// The checks of the Windows networking values and the one rewrite of the
// [global] section of smb.conf.
#include "kedowinint.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedolist.h"
#include "kedosection.h"
#include "kedochange.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"
#include "kedovalid.h"
#include "kedowin.h"

#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <vector>

namespace {

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
using Hash = std::unique_ptr<KLIBSZHASH, HashFree>;
struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};
using List = std::unique_ptr<KLIBSZLIST, ListFree>;

// The pairs of [global] without its commented-out ones: 1, 0 no section, -1.
int read_global(const char* fn, Hash* out, const char* file = kedo::win::kSmbConf)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    if (!h)
        return kedo::fail(kedo::kErrNoMemory);
    Hash owner(h);
    int n = KLIBFileGetSection(file, "global", &h);
    owner.release();
    owner.reset(h);
    if (n < 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) KLIBFileGetSection failed [%X]!!", fn, __LINE__, KLIBErrGet());
        return -1;
    }
    if (WINIHashDropComments(owner.get()) < 0)
        return -1;
    *out = std::move(owner);
    return 1;
}

// The keys of the hash that Samba reads as `key`.
std::vector<std::string> keys_like(KLIBSZHASH* hash, const std::string& key)
{
    std::vector<std::string> keys;
    PKLIBSZLIST l = PslKLIBSzListAlloc(1024);
    if (!l)
        throw std::bad_alloc();
    List owner(l);
    int n = KLIBSzHashEnumKey(hash, &l);
    owner.release();
    owner.reset(l);
    if (n < 0)
        throw std::bad_alloc();
    std::string wanted = kedo::win::samba_key(key);
    for (int i = 0; i < owner->nItem; ++i)
        if (kedo::win::samba_key(owner->pszItem[i]) == wanted)
            keys.emplace_back(owner->pszItem[i]);
    return keys;
}

// The name check reads up to a NUL: a name holding one is refused whole,
// so that nothing after it escapes the check.
bool win_name_ok(const std::string& name, size_t max)
{
    return name.size() <= max && name.find('\0') == std::string::npos && BlKLIBIsWinName(name.c_str());
}

}  // namespace

namespace kedo::win {

bool workgroup_ok(const std::string& name) { return win_name_ok(name, 15); }

bool domain_ok(const std::string& name) { return win_name_ok(name, 1023); }

bool realm_ok(const std::string& realm)
{
    if (realm.empty() || realm.size() > 512)
        return false;
    for (unsigned char c : realm)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

bool ipv4_ok(const std::string& text)
{
    if (text.empty() || text.size() > 15)
        return false;
    char buf[16];
    std::memcpy(buf, text.c_str(), text.size() + 1);
    return BlKLIBIsIPv4Addr(buf) && text == buf;
}

bool security_ok(const std::string& value)
{
    if (value.empty() || value.size() > 31)
        return false;
    for (unsigned char c : value)
        if (c < 'a' || c > 'z')
            return false;
    return true;
}

bool account_ok(const std::string& user)
{
    if (user.empty() || user.size() > 256)
        return false;
    for (unsigned char c : user)
        if (c < 32 || c == 127 || c == '%')
            return false;
    return true;
}

bool password_ok(const std::string& password)
{
    return password.size() <= 1000 && password.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string samba_key(const std::string& key)
{
    std::string out;
    for (unsigned char c : key)
        if (c != ' ' && c != '\t')
            out += static_cast<char>(std::tolower(c));
    return out;
}

int set_global(const char* fn, const std::vector<GlobalChange>& changes)
{
    return guarded([&]() -> int {
        Hash global;
        if (read_global(fn, &global) < 0)
            return -1;
        for (const auto& change : changes) {
            for (const auto& k : keys_like(global.get(), change.first))
                SzKLIBSzHashRemoveKey(global.get(), k.c_str());
            if (!change.second)
                continue;
            PKLIBSZHASH h = global.release();
            int r = KLIBSzHashSetValue(&h, change.first.c_str(), change.second->c_str());
            global.reset(h);
            if (r < 0)
                return -1;
        }
        int r = ErrKLIBFileSetSection(kSmbConf, "global", nullptr, global.get(), kGlobalFormat);
        if (r < 0)
            syslogf(LOG_ERR, "%s (%d) ErrKLIBFileSetSection failed [%X]!!", fn, __LINE__, KLIBErrGet());
        return r;
    });
}

int get_global(const char* key, std::string* value, const char* file)
{
    return guarded([&]() -> int {
        Hash global;
        if (read_global("get_global", &global, file) < 0)
            return -1;
        std::vector<std::string> keys = keys_like(global.get(), key);
        if (keys.empty())
            return 0;
        *value = SzKLIBSzHashGetValue(global.get(), keys[0].c_str());
        return 1;
    });
}

int store_file(const char* path, const std::string& content, unsigned mode)
{
    return guarded([&]() -> int {
        struct stat st {};
        const struct stat* attrs = !mode && sys_stat(path, &st) == 0 ? &st : nullptr;
        Rewrite rw;
        if (rw.begin(path, attrs, mode ? static_cast<mode_t>(mode) : kModeByName) < 0)
            return -1;
        rw.write(content);
        return rw.commit();
    });
}

int load_file(const char* path, std::string* content)
{
    return guarded([&]() -> int {
        // A change of several files that a killed writer left is completed
        // before the text a rewrite starts from is read.
        if (change_settle() < 0)
            return -1;
        File in(sys_fopen(path, "re"));
        if (!in)
            return errno == ENOENT ? 0 : fail(kErrOpen);
        content->clear();
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
            content->append(buf, n);
        if (std::ferror(in.get()))
            return fail(kErrRead);
        return 1;
    });
}

int read_key(const char* file, const char* key, std::string* value)
{
    return guarded([&]() -> int {
        struct stat st;
        if (sys_stat(file, &st) != 0 && errno == ENOENT)
            return 0;
        int need = KLIBFileGetKeyValue(file, key, nullptr, 0, 0);
        if (need <= 0)
            return need;
        std::string buf(static_cast<size_t>(need), '\0');
        int got = KLIBFileGetKeyValue(file, key, buf.data(), need, 0);
        if (got <= 0)
            return got;
        value->assign(buf.c_str());
        return 1;
    });
}

}  // namespace kedo::win

extern "C" int WINIHashDropComments(PKLIBSZHASH pHash)
{
    if (!pHash)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        PKLIBSZLIST l = PslKLIBSzListAlloc(1024);
        if (!l)
            return kedo::fail(kedo::kErrNoMemory);
        List owner(l);
        int n = KLIBSzHashEnumKey(pHash, &l);
        owner.release();
        owner.reset(l);
        if (n < 0)
            return kedo::fail(kedo::kErrNoMemory);
        int dropped = 0;
        for (int i = 0; i < owner->nItem; ++i) {
            const char* key = owner->pszItem[i];
            if (key[0] == ';' || key[0] == '#') {
                SzKLIBSzHashRemoveKey(pHash, key);
                ++dropped;
            }
        }
        return dropped;
    });
}
