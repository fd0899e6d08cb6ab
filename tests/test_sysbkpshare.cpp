// The shared folders' and groups' blocks of the settings backup file: the
// decisions of their imports (overwrite, limits, the group of gid 100, the
// volume a folder lands on), stored values that would reach into smb.conf
// or the group files, and an export, import and export again.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedosysbkp.h"
#include "kedosysbkptest.h"
#include "kedotest.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kGroupFile[] = "/etc/group";
const char kFile[] = "/volume1/settings.kvb";
constexpr long kShareId = 0x20;
constexpr long kGroupId = 0x200;

struct Folder {
    std::string name, path, comment, rw, ro, deny;
    int type = SHARE_RW;
    int browseable = 1;
};

std::string folders(const std::vector<Folder>& list)
{
    std::string body = lrec(static_cast<int32_t>(list.size()));
    for (const Folder& f : list)
        body += srec(f.name) + srec(f.path) + srec(f.comment) + srec(f.rw) + srec(f.ro) + srec(f.deny) +
                lrec(f.type) + lrec(f.browseable);
    return body;
}

struct Grp {
    std::string name;
    int gid = 65600;
    std::string desc;
    std::vector<std::string> members;
};

std::string group_rec(const Grp& g)
{
    std::string body = lrec(1) + srec(g.name) + lrec(g.gid) + srec(g.desc) +
                       lrec(static_cast<int32_t>(g.members.size()));
    for (const std::string& m : g.members)
        body += srec(m);
    return body;
}

std::string groups(const std::vector<Grp>& list)
{
    std::string body = lrec(static_cast<int32_t>(list.size()));
    for (const Grp& g : list)
        body += group_rec(g);
    return body;
}

// How often an event number stands in the system event log.
int events(uint32_t number)
{
    if (!exists("/var/log/kedosys.log"))
        return 0;
    const std::string log = read_file("/var/log/kedosys.log");
    const char be[4] = {static_cast<char>(number >> 24), static_cast<char>(number >> 16),
                        static_cast<char>(number >> 8), static_cast<char>(number)};
    int n = 0;
    for (size_t at = log.find(std::string(be, 4)); at != std::string::npos; at = log.find(std::string(be, 4), at + 1))
        ++n;
    return n;
}

// A share as the getter reads it ("" name when there is none).
Folder share(const std::string& name)
{
    Folder f;
    int needed = 0;
    if (KEDOShareGet(1, name.c_str(), nullptr, 0, &needed) < 0 || needed <= 0)
        return f;
    std::vector<std::max_align_t> block(static_cast<size_t>(needed) / sizeof(std::max_align_t) + 1);
    auto* r = reinterpret_cast<PKEDOSHARE1>(block.data());
    if (KEDOShareGet(1, name.c_str(), r, needed, &needed) != 1)
        return f;
    return Folder{r->szName, r->szPath, r->szComment, r->szRW, r->szRO, r->szDeny, r->fType, r->fBrowseable};
}

std::string desc_of(const std::string& group)
{
    char buf[1100] = "";
    int needed = 0;
    return KEDOGroupGetDesc(group.c_str(), buf, sizeof buf, &needed) == 1 ? buf : "(none)";
}

bool has_line(const std::string& file, const std::string& line)
{
    const std::string text = "\n" + read_file(file);
    return text.find("\n" + line + "\n") != std::string::npos;
}

int set_share(const Folder& f)
{
    KEDOSHARE1 rec = {};
    rec.szName = const_cast<char*>(f.name.c_str());
    rec.szPath = const_cast<char*>(f.path.c_str());
    rec.szComment = const_cast<char*>(f.comment.c_str());
    rec.szRW = const_cast<char*>(f.rw.c_str());
    rec.szRO = const_cast<char*>(f.ro.c_str());
    rec.szDeny = const_cast<char*>(f.deny.c_str());
    rec.fType = static_cast<SHARE_ACCESS>(f.type);
    rec.fBrowseable = f.browseable;
    return KEDOShareSet(1, nullptr, &rec);
}

class SysbkpShare : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_system();
    }

    // Users admin, alice and bob; only the group "users"; no shares;
    // volumes 1 and 2 mounted writable, 3 and 4 not mounted.
    static void make_system(int maxshares = 10, int maxgroups = 10)
    {
        make_dir("/tmp/lock");
        make_dir("/var/log");
        make_dir("/usr/kedo/etc/private");
        write_file("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"65536\"\n");
        write_file("/etc/passwd", "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n"
                                  "alice:x:1026:100::/home/alice:/bin/sh\nbob:x:1027:100::/home/bob:/bin/sh\n");
        write_file("/etc/shadow", "root:*:1:0:99999:7:::\nadmin:*:1:0:99999:7:::\nalice:*:1:0:99999:7:::\n"
                                  "bob:*:1:0:99999:7:::\n",
                   0600);
        write_file(kGroupFile, "users:x:100:nobody,nobody\n");
        std::filesystem::remove(at("/etc/group_desc"));
        write_file("/etc/kedoinfo.conf", "");
        limits(maxshares, maxgroups);
        write_file(kSmb, "[global]\n\tworkgroup=WG\n");
        install_mapped_program("/bin/mv", "/bin/mv");
        storage::set_mounts("");
        storage::add_mount("/dev/md2", "/volume1", "rw");
        storage::add_mount("/dev/md3", "/volume2", "rw");
        for (const char* v : {"/volume1", "/volume2", "/volume3", "/volume4"})
            make_dir(v);
    }

    static void limits(int maxshares, int maxgroups)
    {
        write_file("/etc.defaults/kedoinfo.conf", "maxshares=\"" + std::to_string(maxshares) + "\"\nmaxgroups=\"" +
                                                      std::to_string(maxgroups) + "\"\n");
    }
};

// ------------------------------------------------------------ shared folders

TEST_F(SysbkpShare, FolderDecisionsByOverwrite)
{
    for (int overwrite : {0, 1, 2}) {
        SCOPED_TRACE(overwrite);
        make_system();
        ASSERT_EQ(set_share({"public", "/volume1/public", "old"}), 1);
        const std::vector<Folder> stored = {
            {"Public", "/volume2/elsewhere", "new", "alice", "bob", "", SHARE_RO, 0},
            {"fresh", "/volume2/fresh", "f", "", "", "bob"},
            {"moved", "/volume3/moved", "m"},  // volume 3 is not mounted
        };
        ASSERT_EQ(import_body(KEDOSysbkpShareImport, folders(stored), overwrite), 0);
        EXPECT_EQ(share("fresh").path, "/volume2/fresh");
        EXPECT_EQ(share("fresh").deny, "bob");
        EXPECT_EQ(share("moved").path, "/volume1/moved");
        EXPECT_TRUE(exists("/volume1/moved/."));
        const Folder pub = share(overwrite ? "Public" : "public");
        EXPECT_EQ(pub.path, "/volume1/public");
        if (overwrite == 0) {
            EXPECT_EQ(pub.name, "public");
            EXPECT_EQ(pub.comment, "old");
        } else {
            // The stored spelling, comment, lists and flags; the path stays.
            EXPECT_EQ(pub.name, "Public");
            EXPECT_EQ(pub.comment, "new");
            EXPECT_EQ(pub.rw, "alice");
            EXPECT_EQ(pub.ro, "bob");
            EXPECT_EQ(pub.type, SHARE_RO);
            EXPECT_EQ(pub.browseable, 0);
            EXPECT_FALSE(exists("/volume2/elsewhere"));
        }
    }
}

TEST_F(SysbkpShare, FolderLimitAtBelowAndAbove)
{
    const struct {
        int maxshares;
        int limit;
        int created;
    } cases[] = {{4, 2, 2}, {3, 1, 1}, {2, 0, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxshares);
        make_system(c.maxshares);
        std::filesystem::remove(at("/var/log/kedosys.log"));
        ASSERT_EQ(set_share({"public", "/volume1/public", "old"}), 1);
        ASSERT_EQ(set_share({"docs", "/volume1/docs"}), 1);
        EXPECT_EQ(IMCIShareGetLimit(), c.limit);
        const std::vector<Folder> stored = {{"a", "/volume1/a"}, {"PUBLIC", "/volume1/x", "new"}, {"b", "/volume1/b"}};
        const int r = import_body(KEDOSysbkpShareImport, folders(stored), 1);
        EXPECT_EQ(r, c.created == 2 ? 0 : -1);
        EXPECT_EQ(events(0x12100051), 2 - c.created);
        EXPECT_EQ(events(0x1210000c), c.created == 2 ? 0 : 1);
        EXPECT_EQ(!share("a").name.empty(), c.created >= 1);
        EXPECT_EQ(!share("b").name.empty(), c.created >= 2);
        // Existing folders are still changed.
        EXPECT_EQ(share("PUBLIC").comment, "new");
    }
}

TEST_F(SysbkpShare, NoWritableVolumeRefusesEveryFolder)
{
    ASSERT_EQ(set_share({"public", "/volume1/public", "old"}), 1);
    storage::set_mounts("/dev/md2 /volume1 ext3 ro 0 0\n");
    const std::string before = read_file(kSmb);
    const std::vector<Folder> stored = {{"public", "/volume1/public", "new"}, {"fresh", "/volume1/fresh"}};
    EXPECT_EQ(import_body(KEDOSysbkpShareImport, folders(stored), 1), -1);
    EXPECT_EQ(events(0x11502008), 2);
    EXPECT_EQ(events(0x1210000c), 0);
    EXPECT_EQ(read_file(kSmb), before);
    // No volume mounted at all: the block fails before reading.
    storage::set_mounts("");
    EXPECT_EQ(import_body(KEDOSysbkpShareImport, folders(stored), 1), -1);
    EXPECT_EQ(read_file(kSmb), before);
}

TEST_F(SysbkpShare, ShortOrCraftedBlockChangesNothing)
{
    // A record cut short, a count above the records, a name twice in two
    // spellings: the block fails before any folder is made.
    const std::string good = folders({{"a", "/volume1/a"}, {"b", "/volume1/b"}});
    const std::string bodies[] = {
        good.substr(0, good.size() - 3),
        lrec(3) + good.substr(12),
        folders({{"a", "/volume1/a"}, {"A", "/volume1/a2"}}),
        lrec(-1),
    };
    for (const auto& body : bodies) {
        RootSnapshot snap;
        EXPECT_EQ(import_body(KEDOSysbkpShareImport, body, 1), -1);
        std::vector<std::string> changes = changed(snap);
        changes.erase(std::remove(changes.begin(), changes.end(), "/tmp/body"), changes.end());
        changes.erase(std::remove(changes.begin(), changes.end(), "/var/log/kedosys.log"), changes.end());
        EXPECT_EQ(changes, std::vector<std::string>{});
        EXPECT_TRUE(share("a").name.empty());
    }
}

// ------------------------------------------------------------------- groups

TEST_F(SysbkpShare, GroupDecisionsByOverwrite)
{
    for (int overwrite : {0, 1, 2}) {
        SCOPED_TRACE(overwrite);
        make_system();
        make_group("staff", {"alice"}, "old");
        const std::string users_line = "users:x:100:nobody,nobody";
        const std::vector<Grp> stored = {
            {"STAFF", 70000, "new", {"bob"}},
            {"fresh", 70001, "d", {"alice", "bob", "ghost"}},
            {"users", 100, "all", {"alice"}},  // never imported
        };
        ASSERT_EQ(import_body(KEDOSysbkpGroupImport, groups(stored), overwrite), 0);
        EXPECT_TRUE(has_line(kGroupFile, users_line));
        EXPECT_EQ(desc_of("users"), "(none)");
        // A new group takes a gid of this system; members that are no
        // users here are dropped.
        EXPECT_TRUE(has_line(kGroupFile, "fresh:x:65537:nobody,alice,bob,nobody"));
        EXPECT_EQ(desc_of("fresh"), "d");
        if (overwrite == 0) {
            EXPECT_TRUE(has_line(kGroupFile, "staff:x:65536:nobody,alice,nobody"));
            EXPECT_EQ(desc_of("staff"), "old");
        } else {
            EXPECT_TRUE(has_line(kGroupFile, "STAFF:x:65536:nobody,bob,nobody"));
            EXPECT_EQ(desc_of("STAFF"), "new");
        }
    }
    // A count below 1 is nothing to do.
    EXPECT_EQ(import_body(KEDOSysbkpGroupImport, lrec(0), 1), 0);
    EXPECT_EQ(import_body(KEDOSysbkpGroupImport, lrec(-3), 1), 0);
}

TEST_F(SysbkpShare, GroupLimitAtBelowAndAbove)
{
    // Here: "users" and "staff".
    const struct {
        int maxgroups;
        int limit;
        int created;
    } cases[] = {{4, 2, 2}, {3, 1, 1}, {2, 0, 0}, {1, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.maxgroups);
        make_system(10, c.maxgroups);
        std::filesystem::remove(at("/var/log/kedosys.log"));
        make_group("staff", {"alice"}, "old");
        EXPECT_EQ(IMCIGroupGetLimit(), c.limit);
        const std::vector<Grp> stored = {{"g1", 1, "", {}}, {"staff", 2, "new", {}}, {"g2", 3, "", {}}};
        const int r = import_body(KEDOSysbkpGroupImport, groups(stored), 1);
        EXPECT_EQ(r, c.created == 2 ? 0 : -1);
        EXPECT_EQ(events(0x12100053), 2 - c.created);
        EXPECT_EQ(events(0x12100014), c.created == 2 ? 0 : 1);
        EXPECT_EQ(desc_of("g1") != "(none)", c.created >= 1);
        EXPECT_EQ(desc_of("g2") != "(none)", c.created >= 2);
        EXPECT_EQ(desc_of("staff"), "new");
    }
}

TEST_F(SysbkpShare, GroupRecordDropsOnlyTheNobodyFrame)
{
    write_file(kGroupFile, "users:x:100:nobody,nobody\nstaff:x:65536:nobody,alice,bob,nobody\n"
                           "plain:x:65537:alice,bob\n");
    ASSERT_EQ(KEDOGroupSetDesc("staff", "Staff: all"), 0);
    const struct {
        const char* name;
        std::string want;
    } cases[] = {
        {"staff", group_rec({"staff", 65536, "Staff: all", {"alice", "bob"}})},
        {"plain", group_rec({"plain", 65537, "", {"alice", "bob"}})},
        {"users", group_rec({"users", 100, "", {}})},
    };
    for (const auto& c : cases) {
        int fd = kedo::sys_open("/tmp/rec", O_RDWR | O_CREAT | O_TRUNC, 0600);
        ASSERT_EQ(IMSIWriteGroup(fd, 1, c.name), 1);
        EXPECT_EQ(IMSIWriteGroup(fd, 2, c.name), 0);
        kedo::sys_close(fd);
        EXPECT_EQ(read_file("/tmp/rec"), c.want) << c.name;
    }
    int fd = kedo::sys_open("/tmp/rec", O_RDWR | O_CREAT | O_TRUNC, 0600);
    EXPECT_EQ(IMSIWriteGroup(fd, 1, "nosuch"), -1);
    kedo::sys_close(fd);
}

// ------------------------------------------------------------ whole files

TEST_F(SysbkpShare, InjectingFilesAreRefusedWhole)
{
    ASSERT_EQ(set_share({"public", "/volume1/public", "old"}), 1);
    make_group("staff", {"alice"}, "old");
    const std::string ok_groups = block(kGroupId, groups({{"g", 70000, "", {"alice"}}}));
    const struct {
        const char* what;
        std::string file;
    } cases[] = {
        {"comment with a newline", block(kShareId, folders({{"x", "/volume1/x", "a\n[evil]\n\tpath=/etc"}}))},
        {"comment ending in a backslash", block(kShareId, folders({{"x", "/volume1/x", "a\\"}}))},
        {"list entry with a newline", block(kShareId, folders({{"x", "/volume1/x", "", "alice\nbob"}}))},
        {"name holding a slash", block(kShareId, folders({{"a/b", "/volume1/x"}}))},
        {"no access type", block(kShareId, folders({{"x", "/volume1/x", "", "", "", "", 0}}))},
        {"member with ':'", block(kGroupId, groups({{"g", 70000, "", {"alice:x:0:0"}}}))},
        {"member with ','", block(kGroupId, groups({{"g", 70000, "", {"alice,root"}}}))},
        {"empty member before others", block(kGroupId, groups({{"g", 70000, "", {"", "alice"}}}))},
        {"group name with ':'", block(kGroupId, groups({{"g:x:0", 70000, "", {}}}))},
        {"description with a newline", block(kGroupId, groups({{"g", 70000, "a\nroot::0:", {}}}))},
        {"group \"nobody\"", block(kGroupId, groups({{"nobody", 70000, "", {}}}))},
        {"group twice", block(kGroupId, groups({{"g", 70000, "", {}}, {"G", 70001, "", {}}}))},
    };
    for (const auto& c : cases) {
        // A sound block first: nothing of it is applied either.
        write_file(kFile, header(0) + ok_groups + c.file);
        RootSnapshot snap;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOSysbkpImport(kFile, kShareId | kGroupId, 1), -1) << c.what;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << c.what;
        EXPECT_EQ(changed(snap), std::vector<std::string>{}) << c.what;
        EXPECT_TRUE(snap.new_trace("commands").empty()) << c.what;
    }
}

TEST_F(SysbkpShare, StoredPathOutsideTheVolumesIsRemapped)
{
    write_file("/etc/keep", "keep");
    const std::vector<Folder> stored = {
        {"evil", "/volume1/../etc", "say \"hi\": 'there'"},
        {"deep", "/volume2/a//b"},
        {"outside", "/etc/keep"},
        {"fine", "/volume2/sub/fine"},
    };
    make_dir("/volume2/sub");
    write_file(kFile, header(0) + block(kShareId, folders(stored)));
    RootSnapshot snap;
    ASSERT_EQ(KEDOSysbkpImport(kFile, kShareId, 1), 0);
    EXPECT_EQ(share("evil").path, "/volume1/evil");
    EXPECT_EQ(share("evil").comment, "say \"hi\": 'there'");  // as stored
    EXPECT_EQ(share("deep").path, "/volume1/deep");
    EXPECT_EQ(share("outside").path, "/volume1/outside");
    EXPECT_EQ(share("fine").path, "/volume2/sub/fine");
    for (const auto& f : changed(snap))
        EXPECT_TRUE(f.compare(0, 8, "/volume") == 0 || f == kSmb || f.compare(0, 9, "/var/log/") == 0) << f;
    EXPECT_EQ(read_file("/etc/keep"), "keep");
}

TEST_F(SysbkpShare, NewFolderNeverReplacesAFile)
{
    // A file where a new folder would go, at its stored path, on its way
    // or at the path it is moved to: that folder alone is refused (the
    // block fails), the others are made, and the file stays.
    write_file("/volume1/data.db", "data");
    write_file("/volume1/public/report.doc", "report");
    write_file("/volume1/notes", "notes");
    const Folder cases[] = {
        {"db", "/volume1/data.db"},
        {"report", "/volume1/public/report.doc"},
        {"inside", "/volume1/data.db/inside"},
        {"notes", "/volume3/notes"},  // volume 3 is not mounted
    };
    for (const Folder& f : cases) {
        EXPECT_EQ(import_body(KEDOSysbkpShareImport, folders({{"fine", "/volume1/fine"}, f}), 1), -1) << f.name;
        EXPECT_EQ(share("fine").path, "/volume1/fine") << f.name;
        EXPECT_TRUE(share(f.name).name.empty()) << f.name;
        char fine[] = "fine";
        char* list[] = {fine};
        ASSERT_EQ(KEDOShareDelete(list, 1), 1) << f.name;
    }
    EXPECT_EQ(read_file("/volume1/data.db"), "data");
    EXPECT_EQ(read_file("/volume1/public/report.doc"), "report");
    EXPECT_EQ(read_file("/volume1/notes"), "notes");
}

TEST_F(SysbkpShare, NewFolderNeverTakesAnotherFoldersDirectory)
{
    // A new folder stored on, inside or above the directory of a folder
    // here or of an earlier stored one is made under its own name on the
    // target volume, so deleting one folder never takes the other's data.
    ASSERT_EQ(set_share({"public", "/volume1/public"}), 1);
    make_dir("/volume2/top");
    ASSERT_EQ(set_share({"deep", "/volume2/top/deep"}), 1);
    write_file("/volume1/public/keep.txt", "keep");
    const std::vector<Folder> stored = {
        {"same", "/volume1/public"},   {"inner", "/volume1/public/inner"}, {"top", "/volume2/top"},
        {"a", "/volume2/a"},           {"b", "/volume2/a/b"},              {"apart", "/volume2/public"},
    };
    ASSERT_EQ(import_body(KEDOSysbkpShareImport, folders(stored), 1), 0);
    const std::pair<const char*, const char*> paths[] = {
        {"same", "/volume1/same"}, {"inner", "/volume1/inner"}, {"top", "/volume1/top"},
        {"a", "/volume2/a"},       {"b", "/volume1/b"},         {"apart", "/volume2/public"},
    };
    for (const auto& [name, path] : paths)
        EXPECT_EQ(share(name).path, path) << name;
    EXPECT_EQ(read_file("/volume1/public/keep.txt"), "keep");

    // When the folder's own place is another folder's directory too (a
    // folder renamed since the backup keeps its directory), the import
    // refuses the whole file before anything changes; the importer on its
    // own refuses that folder alone and goes on with the rest.
    ASSERT_EQ(set_share({"other", "/volume1/taken"}), 1);
    const std::string body = folders({{"taken", "/volume1/public"}, {"docs", "/volume1/docs"}});
    write_file(kFile, header(0) + block(kShareId, body));
    EXPECT_EQ(KEDOSysbkpImport(kFile, kShareId, 1), -1);
    EXPECT_TRUE(share("taken").name.empty());
    EXPECT_TRUE(share("docs").name.empty());
    EXPECT_EQ(import_body(KEDOSysbkpShareImport, body, 1), -1);
    EXPECT_TRUE(share("taken").name.empty());
    EXPECT_EQ(share("docs").path, "/volume1/docs");
    EXPECT_EQ(share("other").path, "/volume1/taken");
    EXPECT_EQ(read_file("/volume1/public/keep.txt"), "keep");
}

TEST_F(SysbkpShare, ExistingFolderThatCannotBeReadFailsTheBlock)
{
    // An existing folder whose record cannot be read is not changed: the
    // block says so.
    write_file(kSmb, "[global]\n\tworkgroup=WG\n[broken]\n");
    std::filesystem::remove(at("/var/log/kedosys.log"));
    EXPECT_EQ(import_body(KEDOSysbkpShareImport, folders({{"broken", "/volume1/broken", "new"}}), 1), -1);
    EXPECT_EQ(events(0x1210000c), 1);
    EXPECT_EQ(read_file(kSmb), "[global]\n\tworkgroup=WG\n[broken]\n");
}

TEST_F(SysbkpShare, HostileStoredNamesAreRefusedOrStoredAsOneName)
{
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot snap;
        const int rs = import_body(KEDOSysbkpShareImport, folders({{h.value, "/volume1/x"}}), 1);
        const int rg = import_body(KEDOSysbkpGroupImport, groups({{h.value, 70000, h.value, {h.value}}}), 1);
        std::vector<std::string> want{"/tmp/body", "/var/log/kedosys.log"};
        if (rs == 0) {
            EXPECT_EQ(share(h.value).path, "/volume1/" + h.value);
            want.push_back(kSmb);
        }
        if (rg == 0) {
            EXPECT_EQ(desc_of(h.value), h.value);
            want.insert(want.end(), {"/etc/group", "/etc/group_desc"});
        }
        std::sort(want.begin(), want.end());
        std::vector<std::string> got = changed(snap);
        for (const auto& f : got)
            EXPECT_TRUE(std::find(want.begin(), want.end(), f) != want.end()) << f;
        EXPECT_TRUE(snap.new_trace("commands").empty());
        if (h.breaks(kHostileLine | kHostileControl | kHostilePath | kHostileEncoding | kHostileSyntax)) {
            EXPECT_EQ(rs, -1);
            EXPECT_EQ(rg, -1);
        }
        int fd = kedo::sys_open("/tmp/rec", O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_EQ(IMSIWriteGroup(fd, 1, h.value.c_str()), rg == 0 ? 1 : -1);
        EXPECT_EQ(KEDOSysbkpIWriteShare(h.value.c_str(), fd), rs == 0 ? 0 : -1);
        kedo::sys_close(fd);
    }
}

// ------------------------------------------------------------- round trip

// The file with every group's gid set to 0.
std::string without_gids(std::string f)
{
    for (size_t pos = 12; pos + 12 <= f.size();) {
        const size_t size = static_cast<size_t>(word_at(f, pos + 8));
        if (word_at(f, pos) == kGroupId)
            f.replace(pos + 12, size, group_body_without_gids(f.substr(pos + 12, size)));
        pos += 12 + size;
    }
    return f;
}

TEST_F(SysbkpShare, ExportImportExportRoundTrip)
{
    make_group("staff", {"alice", "bob"}, "Staff: \"all\" of them");
    make_group("Ünïcode", {"bob"}, "");
    make_group("empty", {}, std::string(600, 'd'));
    ASSERT_EQ(set_share({"public", "/volume1/public", "say \"hi\": all", "alice,@staff", "", "bob"}), 1);
    ASSERT_EQ(set_share({"Docs", "/volume2/docs", "", "", "@staff", "", SHARE_RO, 0}), 1);
    ASSERT_EQ(set_share({"Ünïcode", "/volume2/u", "ü", "", "", "", SHARE_NA}), 1);
    ASSERT_EQ(KEDOSysbkpExport(kFile, kShareId | kGroupId), 0);
    const std::string first = read_file(kFile);

    // A clean system with the same volumes: only the group "users".
    make_system();
    for (const char* v : {"/volume1", "/volume2"})
        for (const auto& e : std::filesystem::directory_iterator(at(v)))
            if (e.path().filename() != "settings.kvb")
                std::filesystem::remove_all(e.path());
    ASSERT_EQ(KEDOSysbkpImport(kFile, kShareId | kGroupId, 1), 0) << ::testing::PrintToString(trace("syslog"));
    ASSERT_EQ(KEDOSysbkpExport(kFile, kShareId | kGroupId), 0);
    const std::string second = read_file(kFile);
    EXPECT_EQ(without_gids(second), without_gids(first));
    EXPECT_EQ(desc_of("empty"), std::string(600, 'd'));
    EXPECT_EQ(share("Docs").path, "/volume2/docs");
    EXPECT_TRUE(exists("/volume2/docs/."));
}

}  // namespace
