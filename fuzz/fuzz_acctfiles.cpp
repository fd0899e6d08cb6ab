// The account-file rewriters on arbitrary files: passwd, shadow, the SMB
// password file, group, smb.conf and /etc/mail come from the input, then
// the user and share blocks are exported from them, then one request (a
// rename, a password change, a delete, a create, a group rename) runs on
// them.  A failed request leaves every file byte for byte;
// a complete one leaves no twin or backup, keeps the private files private
// and copies every line that does not name the request's users unchanged.
#include "kedofuzzacct.h"
#include "kedosysbkp.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <set>

using namespace fuzzacct;

namespace {

std::string lower(std::string s)
{
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// The first field of a colon line, lower-cased.
std::string key_of(const std::string& line) { return lower(line.substr(0, line.find(':'))); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lay_out_once("fuzz_acctfiles");
    if (size < 1 || size > 16384)
        return 0;
    // The files are the input's parts between 0xff bytes.
    std::vector<std::string> parts(6);
    size_t part = 0;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0xff) {
            if (++part == parts.size())
                break;
            continue;
        }
        parts[part] += static_cast<char>(data[i]);
    }
    const char* paths[] = {kPasswd, kShadow, kSmbPasswd, kGroup, kSmbConf, kMail};
    for (size_t i = 0; i < parts.size(); ++i)
        put(paths[i], parts[i], i == 1 || i == 2 ? 0600 : 0644);
    kedo::sys_unlink("/etc/group_desc");
    std::map<std::string, std::string> before;
    for (const char* f : kFiles)
        before[f] = get(f);

    // The user list read from the arbitrary passwd: every name stands in
    // it before a ':' and holds none, and the count agrees.
    int needed = 0;
    if (KEDOUserEnum(KEDO_USER_LOCAL, nullptr, 0, &needed) == 0 && needed > 0) {
        std::vector<char> block(static_cast<size_t>(needed));
        char** names = reinterpret_cast<char**>(block.data());
        const int n = KEDOUserEnum(KEDO_USER_LOCAL, names, needed, &needed);
        FUZZ_CHECK(n >= 0 && n == KEDOUserTotalNum(KEDO_USER_LOCAL));
        for (int i = 0; i < n; ++i) {
            const std::string name = names[i];
            FUZZ_CHECK(name.find_first_of(":\n") == std::string::npos);
            FUZZ_CHECK(parts[0].find(name + ":") != std::string::npos);
        }
        FUZZ_CHECK(names[n] == nullptr);
    }

    // The user and share blocks exported from the arbitrary files: an
    // export that succeeds wrote its block.
    {
        const int fd = kedo::sys_open("/tmp/export.kvb", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        FUZZ_CHECK(fd >= 0);
        for (int (*exporter)(int) : {KEDOSysbkpUserExport, KEDOSysbkpShareExport}) {
            const off_t at = ::lseek(fd, 0, SEEK_END);
            if (exporter(fd) == 0)
                FUZZ_CHECK(::lseek(fd, 0, SEEK_END) > at);
        }
        kedo::sys_close(fd);
    }

    // The names the request is about; lines of others are kept.
    std::set<std::string> touched;
    int rc;
    switch (data[0] % 5) {
    case 0: {
        UserReq r{"bob", "rob", "", "Rob", "rob@x"};
        r.keep_pass = true;
        touched = {"bob", "rob"};
        rc = r.run();
        break;
    }
    case 1: {
        UserReq r{"bob", "bob", "n3w", "", ""};
        touched = {"bob"};
        rc = r.run();
        break;
    }
    case 2:
        touched = {"bob"};
        rc = delete_user("bob");
        break;
    case 3: {
        UserReq r{"", "carol", "pw", "C", "c@x"};
        r.is_new = true;
        touched = {"carol"};
        rc = r.run();
        break;
    }
    default:
        touched = {"staff", "crew"};
        rc = set_group("staff", "crew", {"bob"});
        break;
    }

    for (const char* f : kFiles) {
        FUZZ_CHECK(!present(std::string(f) + ".tmp"));
        FUZZ_CHECK(!present(std::string(f) + ".old"));
        FUZZ_CHECK(!present(std::string(f) + ".new"));
    }
    FUZZ_CHECK(mode_of(kShadow) == 0600);
    FUZZ_CHECK(mode_of(kSmbPasswd) == 0600);
    if (rc < 0) {
        for (const char* f : kFiles)
            FUZZ_CHECK(get(f) == before[f]);
        return 0;
    }
    // Lines of users the request is not about are copied as they were
    // (a delete may take the user out of other users' lines only where
    // they are lists, which passwd and shadow are not).
    for (const char* f : {kPasswd, kShadow}) {
        std::multiset<std::string> now;
        for (const std::string& l : lines_of(get(f)))
            now.insert(l);
        for (const std::string& l : lines_of(before[f])) {
            if (l.empty() || l.find(':') == std::string::npos || touched.count(key_of(l)))
                continue;
            auto it = now.find(l);
            FUZZ_CHECK(it != now.end());
            now.erase(it);
        }
    }
    return 0;
}
