// Request sequences against a model: creates, renames and deletes of users
// and groups, drawn from the input over a small pool of names, run through
// the SDK and applied to an in-memory model of who exists and who belongs
// to which group.  Requests the model calls sound must succeed, those it
// calls impossible must fail, and after each one the account files must
// agree with the model: the same users in passwd, shadow and the SMB
// password file, the same groups with the same members, smb.conf lists
// naming only what exists.
#include "kedofuzzacct.h"

#include <cctype>
#include <cstdint>
#include <map>
#include <set>

using namespace fuzzacct;

namespace {

const char* const kUsers[] = {"u0", "u1", "u2", "u3", "u4", "bob"};
const char* const kGroups[] = {"g0", "g1", "g2", "staff"};

struct Model {
    std::set<std::string> users;
    std::map<std::string, std::set<std::string>> groups;

    void rename_user(const std::string& from, const std::string& to)
    {
        users.erase(from);
        users.insert(to);
        for (auto& g : groups)
            if (g.second.erase(from))
                g.second.insert(to);
    }
    void delete_user(const std::string& name)
    {
        users.erase(name);
        for (auto& g : groups)
            g.second.erase(name);
    }
    std::set<std::string> members(const std::vector<std::string>& wanted) const
    {
        std::set<std::string> m;
        for (const auto& w : wanted)
            if (users.count(w))
                m.insert(w);
        return m;
    }
};

std::vector<std::string> fields(const std::string& line, char sep)
{
    std::vector<std::string> f;
    size_t pos = 0;
    for (;;) {
        size_t at = line.find(sep, pos);
        f.push_back(line.substr(pos, at == std::string::npos ? std::string::npos : at - pos));
        if (at == std::string::npos)
            return f;
        pos = at + 1;
    }
}

const std::set<std::string> kSystemUsers = {"root", "admin", "guest"};

void check_files(const Model& m)
{
    std::set<std::string> pw, sh, smb;
    for (const auto& l : lines_of(get(kPasswd))) {
        auto f = fields(l, ':');
        FUZZ_CHECK(f.size() == 7);
        if (!kSystemUsers.count(f[0]))
            pw.insert(f[0]);
    }
    for (const auto& l : lines_of(get(kShadow))) {
        auto f = fields(l, ':');
        FUZZ_CHECK(f.size() == 9);
        if (!kSystemUsers.count(f[0]))
            sh.insert(f[0]);
    }
    for (const auto& l : lines_of(get(kSmbPasswd))) {
        auto f = fields(l, ':');
        FUZZ_CHECK(f.size() == 7);
        smb.insert(f[0]);
    }
    FUZZ_CHECK(pw == m.users);
    FUZZ_CHECK(sh == m.users);
    FUZZ_CHECK(smb == m.users);
    std::map<std::string, std::set<std::string>> groups;
    for (const auto& l : lines_of(get(kGroup))) {
        if (l.empty() || l[0] == '#')
            continue;
        auto f = fields(l, ':');
        FUZZ_CHECK(f.size() == 4);
        if (f[0] == "users")
            continue;
        std::set<std::string> mem;
        for (const auto& x : fields(f[3], ','))
            if (!x.empty() && x != "nobody")
                FUZZ_CHECK(mem.insert(x).second);
        groups[f[0]] = mem;
    }
    FUZZ_CHECK(groups == m.groups);
    for (const auto& l : lines_of(get(kSmbConf))) {
        size_t eq = l.find('=');
        if (eq == std::string::npos || l.find("list") > eq)
            continue;
        for (const auto& x : fields(l.substr(eq + 1), ',')) {
            if (!x.empty() && x[0] == '@')
                FUZZ_CHECK(m.groups.count(x.substr(1)));
            else
                FUZZ_CHECK(x.empty() || x == "nobody" || m.users.count(x));
        }
    }
    for (const char* f : kFiles) {
        FUZZ_CHECK(!present(std::string(f) + ".tmp"));
        FUZZ_CHECK(!present(std::string(f) + ".old"));
        FUZZ_CHECK(!present(std::string(f) + ".new"));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    lay_out_once("fuzz_acctmodel");
    if (size > 64)
        return 0;  // sequences of up to 21 requests
    const std::string lm(32, 'A');
    put(kPasswd, "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100::/:/bin/csh\nguest:x:1025:100::/:/bin/csh\n"
                 "bob:x:1026:100::/:/bin/csh\n");
    put(kShadow, "root:*:10933:0:99999:7:::\nadmin:$1$a$X:10933:0:99999:7:::\nguest:$1$g$X:10933:0:99999:7:::\n"
                 "bob:$1$b$X:10933:0:99999:7:::\n", 0600);
    put(kSmbPasswd, "bob:1026:" + lm + ":" + lm + ":[U          ]:LCT-00000001:\n", 0600);
    put(kGroup, "#$_@GID__INDEX@_$65537$\nusers:x:100:nobody,nobody\nstaff:x:65536:nobody,bob,nobody\n");
    put(kSmbConf, "[global]\n\tworkgroup=W\n[pub]\n\tpath=/volume1/pub\n\twrite list=nobody,bob,@staff,nobody\n");
    put(kMail, "bob=\"bob@x\"\n");
    put("/etc/curUID.conf", "UID=1026\n");
    kedo::sys_unlink("/etc/group_desc");
    Model m;
    m.users = {"bob"};
    m.groups["staff"] = {"bob"};

    for (size_t i = 0; i + 2 < size; i += 3) {
        const std::string u = kUsers[data[i + 1] % 6], v = kUsers[data[i + 2] % 6];
        const std::string g = kGroups[data[i + 1] % 4], h = kGroups[data[i + 2] % 4];
        int rc;
        bool sound;
        switch (data[i] % 6) {
        case 0: {
            UserReq r{"", u, "pw", "", ""};
            r.is_new = true;
            rc = r.run();
            sound = !m.users.count(u);
            if (rc > 0)
                m.users.insert(u);
            break;
        }
        case 1: {
            UserReq r{u, v, "", "", ""};
            r.keep_pass = true;
            rc = r.run();
            sound = m.users.count(u) && (u == v || !m.users.count(v));
            if (rc > 0)
                m.rename_user(u, v);
            break;
        }
        case 2:
            rc = delete_user(u);
            // A name without a passwd line is no deletion: 0 with 0x1a00.
            sound = m.users.count(u);
            if (!sound) {
                FUZZ_CHECK(rc == 0);
                rc = -1;
            } else if (rc > 0) {
                m.delete_user(u);
            }
            break;
        case 3:
            rc = set_group(nullptr, g, {u, v});
            sound = !m.groups.count(g);
            if (rc > 0)
                m.groups[g] = m.members({u, v});
            break;
        case 4:
            rc = set_group(g.c_str(), h, {u});
            sound = m.groups.count(g) && (g == h || !m.groups.count(h));
            if (rc > 0) {
                m.groups.erase(g);
                m.groups[h] = m.members({u});
            }
            break;
        default:
            rc = delete_group(g);
            sound = m.groups.count(g);
            if (rc > 0)
                m.groups.erase(g);
            break;
        }
        if (sound != (rc > 0)) {
            std::fprintf(stderr, "request %zu (kind %d): rc %d, code %X, model %s\n", i / 3, data[i] % 6, rc,
                         static_cast<unsigned>(KLIBErrGet()), sound ? "sound" : "impossible");
            std::abort();
        }
        check_files(m);
    }
    return 0;
}
