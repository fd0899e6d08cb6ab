// Generated systems through the settings backup file: users, groups,
// shared folders and user quotas are exported, imported into a clean
// system with the same volumes and exported again.  The two files must
// agree block by block (only the gids a target allocates may differ), and
// the two systems must hold the same hashes, members, descriptions, share
// sections and quotas.
#include "kedoaccount.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedosysbkp.h"
#include "kedosysbkptest.h"
#include "kedotest.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kFile[] = "/volume1/settings.kvb";
const char kShadow[] = "/etc/shadow";
const char kSmbpasswd[] = "/usr/kedo/etc/private/smbpasswd";
const char kSmbConf[] = "/usr/kedo/etc/smb.conf";
constexpr long kMask = 0x1000320;  // users, folders, groups, quotas
constexpr int32_t kUserId = 0x100, kShareId = 0x20, kGroupId = 0x200, kQuotaId = 0x1000000;
// The longest full name a passwd line of a user takes.
constexpr size_t kMaxPasswdLine = 1023;
const size_t kPasswdRest = std::strlen(":x:2048:100::/:/bin/csh");

// The seeds of the systems this run generates, "first-last" in
// KEDO_ROUND_SEEDS: the build registers several ranges as separate ctest
// entries so that they run side by side.  Without it, the first range.
#ifndef KEDO_ROUND_CHUNK
#define KEDO_ROUND_CHUNK 12
#endif

std::pair<unsigned, unsigned> seed_range()
{
    unsigned first = 1, last = KEDO_ROUND_CHUNK;
    if (const char* range = std::getenv("KEDO_ROUND_SEEDS")) {
        char dash = 0;
        char extra = 0;
        std::istringstream in(range);
        if (!(in >> first >> dash >> last) || dash != '-' || first < 1 || last < first || (in >> extra))
            ADD_FAILURE() << "KEDO_ROUND_SEEDS is \"" << range << "\", not first-last";
    }
    return {first, last};
}

struct User {
    std::string name, hash, full, lm, nt, mail;
    int expire = 0;
    int quota_mb = 0;  // on each data device
};

struct Group {
    std::string name, desc;
    std::vector<std::string> members;
};

struct Folder {
    std::string name, path, comment, rw, ro, deny;
    int type = SHARE_RW;
    int browseable = 1;
};

struct System {
    bool raid = false;
    std::vector<User> users;
    std::vector<Group> groups;
    std::vector<Folder> folders;
};

std::string hex(std::mt19937& rng, size_t n, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += digits[rng() % 16];
    return s;
}

// A system drawn from the seed: single disk (hda3, one volume) or RAID
// (md2 and md3, two volumes).
System generate(unsigned seed)
{
    std::mt19937 rng(seed);
    System s;
    s.raid = seed % 2 == 0;
    static const char* const prefixes[] = {"user", "zoë", "Ünï", "日本", "a.b-c", "x_y"};
    const int nusers = 1 + static_cast<int>(rng() % 8);
    for (int k = 0; k < nusers; ++k) {
        User u;
        u.name = prefixes[rng() % 6] + std::to_string(k);
        u.hash = "$1$" + hex(rng, 8, false) + "$" + hex(rng, 22, false);
        u.lm = hex(rng, 32, true);
        u.nt = hex(rng, 32, true);
        switch (rng() % 3) {
        case 0: break;
        case 1: u.full = std::string(kMaxPasswdLine - u.name.size() - kPasswdRest, 'F'); break;
        default: u.full = "Fülle Name " + std::to_string(k);
        }
        switch (rng() % 3) {
        case 0: break;
        case 1: u.mail = std::string(127 - 12, 'm') + "@example.com"; break;
        default: u.mail = u.name + "@example.com";
        }
        u.expire = rng() % 2 ? 0 : 20000 + static_cast<int>(rng() % 1000);
        u.quota_mb = static_cast<int>(rng() % 4) * static_cast<int>(rng() % 3000);
        s.users.push_back(u);
    }
    static const char* const gprefixes[] = {"grp", "Grüppe", "équipe", "チーム"};
    const int ngroups = static_cast<int>(rng() % 5);
    for (int k = 0; k < ngroups; ++k) {
        Group g;
        g.name = gprefixes[rng() % 4] + std::to_string(k);
        switch (rng() % 3) {
        case 0: break;
        case 1: g.desc = std::string(300 + rng() % 400, 'd'); break;
        default: g.desc = "Beschreibung \"" + std::to_string(k) + "\": ü";
        }
        for (const User& u : s.users)
            if (rng() % 2)
                g.members.push_back(u.name);
        s.groups.push_back(g);
    }
    const int nfolders = static_cast<int>(rng() % 6);
    for (int k = 0; k < nfolders; ++k) {
        Folder f;
        f.name = (rng() % 2 ? "share" : "Ördner") + std::to_string(k);
        const int volume = s.raid ? 1 + static_cast<int>(rng() % 2) : 1;
        f.path = "/volume" + std::to_string(volume) + "/" + f.name;
        f.comment = rng() % 2 ? "" : "Kommentar " + std::to_string(k) + " \"quoted\"";
        // Long lists: every user and group lands in one of them, or none.
        std::string* lists[] = {&f.rw, &f.ro, &f.deny};
        auto add = [&](const std::string& who) {
            const unsigned pick = rng() % 4;
            if (pick == 3)
                return;
            std::string& l = *lists[pick];
            l += (l.empty() ? "" : ",") + who;
        };
        for (const User& u : s.users)
            add(u.name);
        for (const Group& g : s.groups)
            add("@" + g.name);
        static const int types[] = {SHARE_RW, SHARE_RO, SHARE_NA};
        f.type = types[rng() % 3];
        f.browseable = static_cast<int>(rng() % 2);
        s.folders.push_back(f);
    }
    return s;
}

// Field `n` (from 0) of each line of a colon file, by its first field.
std::map<std::string, std::string> column(const char* file, size_t n)
{
    std::map<std::string, std::string> out;
    const std::string text = read_file(file);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        std::vector<std::string> f;
        for (size_t p = 0;;) {
            const size_t c = line.find(':', p);
            f.push_back(line.substr(p, c - p));
            if (c == std::string::npos)
                break;
            p = c + 1;
        }
        if (n < f.size())
            out[f[0]] = f[n];
    }
    return out;
}

// A comma list with its entries sorted: the share owner keeps a list's
// entries in the order of its duplicate-removing hash, which another pass
// over the same entries may change.
std::string sorted_list(const std::string& list)
{
    std::vector<std::string> entries;
    for (size_t p = 0;;) {
        const size_t c = list.find(',', p);
        entries.push_back(list.substr(p, c - p));
        if (c == std::string::npos)
            break;
        p = c + 1;
    }
    std::sort(entries.begin(), entries.end());
    std::string out;
    for (const auto& e : entries)
        out += (out.empty() ? "" : ",") + e;
    return out;
}

// A folders block body with the entries of each list sorted.
std::string share_body_sorted(std::string body)
{
    size_t r = 12;
    const int32_t count = word_at(body, 8);
    for (int32_t n = 0; n < count && r < body.size(); ++n) {
        for (int field = 0; field < 6 && r < body.size(); ++field) {
            const size_t size = static_cast<size_t>(word_at(body, r + 4));
            if (field >= 3 && size > 0 && r + 8 + size <= body.size())
                body.replace(r + 8, size - 1, sorted_list(body.substr(r + 8, size - 1)));
            r += 8 + size;
        }
        r += 24;  // type, browseable
    }
    return body;
}

// The sections of smb.conf other than [global], their user lists sorted.
std::map<std::string, std::string> share_sections()
{
    std::map<std::string, std::string> out;
    const std::string text = read_file(kSmbConf);
    std::string name, body;
    auto flush = [&] {
        if (!name.empty() && name != "global")
            out[name] = body;
    };
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line[0] == '[' && line.back() == ']') {
            flush();
            name = line.substr(1, line.size() - 2);
            body.clear();
        } else {
            const size_t eq = line.find('=');
            const std::string key = eq == std::string::npos ? "" : line.substr(0, eq);
            if (key == "\tinvalid users" || key == "\tvalid users" || key == "\tread list" || key == "\twrite list")
                body += key + "=" + sorted_list(line.substr(eq + 1)) + "\n";
            else
                body += line + "\n";
        }
    }
    flush();
    return out;
}

// Members and description of every group but "users".
std::map<std::string, std::string> group_contents()
{
    std::map<std::string, std::string> out;
    for (const auto& [name, members] : column("/etc/group", 3)) {
        if (name == "users" || name.empty() || name[0] == '#')
            continue;
        char desc[1100] = "";
        int needed = 0;
        const int r = KEDOGroupGetDesc(name.c_str(), desc, sizeof desc, &needed);
        out[name] = members + "|" + (r == 1 ? desc : "(no description)");
    }
    return out;
}

// The quotas of the quota fixture as "<device> <user> <kilobytes>".
std::set<std::string> quotas_by_name()
{
    std::map<std::string, std::string> names;
    for (const auto& [name, uid] : column("/etc/passwd", 2))
        names[uid] = name;
    std::set<std::string> out;
    for (const std::string& line : fixture_quotas())
        if (line.find(" format ") == std::string::npos) {
            const size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
            const std::string uid = line.substr(a + 1, b - a - 1);
            const std::string kb = line.substr(b + 1, c - b - 1);
            if (kb != "0")
                out.insert(line.substr(0, a) + " " + names[uid] + " " + kb);
        }
    return out;
}

// The blocks of a settings file by id, each group's gid set to 0 and the
// folders' lists sorted.
std::map<int32_t, std::string> blocks_without_gids(const std::string& f)
{
    std::map<int32_t, std::string> out;
    for (size_t pos = 12; pos + 12 <= f.size();) {
        const int32_t id = word_at(f, pos);
        const size_t size = static_cast<size_t>(word_at(f, pos + 8));
        std::string body = f.substr(pos + 12, size);
        if (id == kGroupId)
            body = group_body_without_gids(body);
        if (id == kShareId)
            body = share_body_sorted(body);
        out[id] = body;
        pos += 12 + size;
    }
    return out;
}

class SysbkpRound : public storage::StorageTest {
protected:
    // An empty fixture root with the volumes of the system: hda3 as
    // volume 1, or md2 and md3 as volumes 1 and 2.
    void machine(bool raid)
    {
        for (const auto& e : std::filesystem::directory_iterator(root()))
            std::filesystem::remove_all(e.path());
        kedo::reload_root();
        storage::StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        KEDOSysbkpEndImport(-1, 1, 0);  // no created set of an earlier system
        if (raid) {
            storage::set_model(4);
            for (int d = 0; d < 4; ++d) {
                storage::add_disk(d, 4096);
                storage::lay_out(d);
            }
            storage::add_md(2, 1, 2, {{0}, {1}});
            storage::add_md(3, 1, 2, {{2}, {3}});
            storage::set_mounts("/dev/md2 /volume1 ext3 rw,usrquota 0 0\n/dev/md3 /volume2 ext3 rw,usrquota 0 0\n");
        } else {
            storage::set_model(1, false);
            storage::set_mounts("/dev/hda3 /volume1 ext3 rw,usrquota 0 0\n");
        }
        write_file("/etc.defaults/kedoinfo.conf", read_file("/etc.defaults/kedoinfo.conf") +
                                                      "maxaccounts=\"64\"\nmaxshares=\"64\"\nmaxgroups=\"64\"\n"
                                                      "supportquota=\"yes\"\n");
        for (const char* v : {"/volume1", "/volume2", "/tmp/lock", "/var/log", "/usr/kedo/etc/private"})
            make_dir(v);
        account_base();
        install_rc_scripts();
        install_mapped_program("/bin/mv", "/bin/mv");
        install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
    }

    // The source system: the generated accounts, folders and quotas.
    static void fill(const System& s)
    {
        std::string passwd, shadow, smb, mail, quota;
        int uid = 1025;
        for (const User& u : s.users) {
            ++uid;
            passwd += u.name + ":x:" + std::to_string(uid) + ":100:" + u.full + ":/:/bin/csh\n";
            shadow += u.name + ":" + u.hash + ":10933:0:99999:7::" + (u.expire ? std::to_string(u.expire) : "") + ":\n";
            smb += u.name + ":" + std::to_string(uid) + ":" + u.lm + ":" + u.nt + ":[U          ]:LCT-00000001:\n";
            if (!u.mail.empty())
                mail += u.name + "=\"" + u.mail + "\"\n";
            if (u.quota_mb)
                for (const char* dev : s.raid ? std::vector<const char*>{"/dev/md2", "/dev/md3"}
                                              : std::vector<const char*>{"/dev/hda3"})
                    quota += std::string(dev) + " " + std::to_string(uid) + " " + std::to_string(u.quota_mb * 1024) +
                             " 0\n";
        }
        write_file("/etc/passwd", read_file("/etc/passwd") + passwd);
        write_file(kShadow, read_file(kShadow) + shadow, 0600);
        write_file(kSmbpasswd, read_file(kSmbpasswd) + smb, 0600);
        write_file("/etc/mail", mail);
        write_file("/etc/curUID.conf", "UID=" + std::to_string(uid) + "\n");
        write_file("/.fixture/quota", quota);
        for (const Group& g : s.groups)
            ASSERT_NO_FATAL_FAILURE(make_group(g.name, g.members, g.desc));
        for (const Folder& f : s.folders) {
            KEDOSHARE1 rec = {};
            rec.szName = const_cast<char*>(f.name.c_str());
            rec.szPath = const_cast<char*>(f.path.c_str());
            rec.szComment = const_cast<char*>(f.comment.c_str());
            rec.szRW = const_cast<char*>(f.rw.c_str());
            rec.szRO = const_cast<char*>(f.ro.c_str());
            rec.szDeny = const_cast<char*>(f.deny.c_str());
            rec.fType = static_cast<SHARE_ACCESS>(f.type);
            rec.fBrowseable = f.browseable;
            ASSERT_EQ(KEDOShareSet(1, nullptr, &rec), 1) << f.name;
        }
    }
};

struct Semantics {
    std::map<std::string, std::string> hashes, lm, nt, groups, sections;
    std::set<std::string> quotas;
    bool operator==(const Semantics& o) const
    {
        return hashes == o.hashes && lm == o.lm && nt == o.nt && groups == o.groups && sections == o.sections &&
               quotas == o.quotas;
    }
};

Semantics semantics()
{
    Semantics s;
    s.hashes = column(kShadow, 1);
    s.lm = column(kSmbpasswd, 2);
    s.nt = column(kSmbpasswd, 3);
    s.groups = group_contents();
    s.sections = share_sections();
    s.quotas = quotas_by_name();
    // admin's own values are never imported.
    for (auto* m : {&s.hashes, &s.lm, &s.nt})
        m->erase("admin");
    return s;
}

void PrintTo(const Semantics& s, std::ostream* os)
{
    *os << ::testing::PrintToString(s.hashes) << "\n" << ::testing::PrintToString(s.lm) << "\n"
        << ::testing::PrintToString(s.nt) << "\n" << ::testing::PrintToString(s.groups) << "\n"
        << ::testing::PrintToString(s.sections) << "\n" << ::testing::PrintToString(s.quotas);
}

TEST_F(SysbkpRound, GeneratedSystemsSurviveExportImportExport)
{
    const auto [first, last] = seed_range();
    for (unsigned seed = first; seed <= last && !HasFailure(); ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed);
        const System sys = generate(seed);
        machine(sys.raid);
        ASSERT_NO_FATAL_FAILURE(fill(sys));
        ASSERT_EQ(KEDOSysbkpExport(kFile, kMask), 0) << ::testing::PrintToString(trace("syslog"));
        const std::string first = read_file(kFile);
        const Semantics source = semantics();

        // A clean system with the same volumes: admin, guest and "users".
        machine(sys.raid);
        write_file(kFile, first);
        clear_trace("calls");
        ASSERT_EQ(KEDOSysbkpImport(kFile, kMask, 1), 0) << ::testing::PrintToString(trace("syslog"));
        record_quota_sets();
        ASSERT_EQ(KEDOSysbkpExport(kFile, kMask), 0) << ::testing::PrintToString(trace("syslog"));
        const std::string second = read_file(kFile);

        const auto a = blocks_without_gids(first), b = blocks_without_gids(second);
        for (int32_t id : {kUserId, kShareId, kGroupId, kQuotaId}) {
            ASSERT_TRUE(a.count(id)) << std::hex << id;
            EXPECT_EQ(b.count(id) ? b.at(id) : "(missing)", a.at(id)) << std::hex << id;
        }
        EXPECT_EQ(semantics(), source);
    }
}

}  // namespace
