// Shared folders, read side: records out of smb.conf sections, the
// enumerations, the parameter text, and the user and path checks.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedofile.h"
#include "kedoshare.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";

// A section as the share writer puts it.
std::string section(const std::string& name, const std::string& path, const std::string& extra = "",
                    const std::string& rw = "nobody,nobody", const std::string& guest = "yes",
                    const std::string& write = "yes")
{
    return "[" + name + "]\n\tcomment=\"\"\n\tpath=" + path +
           "\n\tbrowseable=yes\n\tinvalid users=nobody,nobody\n\twrite list=" + rw +
           "\n\tread list=nobody,nobody\n\tvalid users=nobody,nobody\n\tguest ok=" + guest + "\n\twriteable=" + write +
           "\n" + extra;
}

void smb(const std::string& sections) { write_file(kSmb, "[global]\n\tworkgroup=WG\n" + sections); }

// A record in a block of exactly the size it needs (so that the sanitizers
// see any write past it).
struct Block {
    std::unique_ptr<char[]> bytes;
    int size = 0;
    PKEDOSHARE1 rec() { return reinterpret_cast<PKEDOSHARE1>(bytes.get()); }
    char* last() { return bytes.get() + size - 1; }
};

Block get(const char* name)
{
    Block b;
    int needed = -1;
    EXPECT_EQ(KEDOShareGet(1, name, nullptr, 0, &needed), 0) << name;
    if (needed <= 0)
        return b;
    b.size = needed;
    b.bytes.reset(new char[static_cast<size_t>(needed)]);
    EXPECT_EQ(KEDOShareGet(1, name, b.rec(), needed, &needed), 1) << name;
    return b;
}

std::vector<std::string> names_of(char** list, int n)
{
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i)
        out.emplace_back(list[i]);
    return out;
}

std::vector<std::string> enum1(int kinds)
{
    int needed = 0;
    EXPECT_EQ(KEDOShareEnum1(nullptr, 0, &needed, kinds), 0);
    std::vector<char*> buf(static_cast<size_t>(needed) / sizeof(char*) + 1);
    int n = KEDOShareEnum1(buf.data(), needed, &needed, kinds);
    EXPECT_GE(n, 0);
    EXPECT_EQ(buf[static_cast<size_t>(n)], nullptr);
    return names_of(buf.data(), n);
}

void users()
{
    write_file("/etc/passwd",
               "root:x:0:0::/root:/bin/sh\nadmin:x:1024:100::/home/admin:/bin/sh\n"
               "alice:x:1026:100::/home/alice:/bin/sh\nbob:x:1027:100::/home/bob:/bin/sh\n"
               "carl:x:1028:500::/home/carl:/bin/sh\n");
    write_file("/etc/group", "users:x:100:\nstaff:x:500:bob,carl\n");
    std::string shadow;
    for (const char* u : {"root", "admin", "alice", "bob", "carl"})
        shadow += std::string(u) + ":*:0:0:99999:7:::\n";
    write_file("/etc/shadow", shadow);
}

class Share : public ::testing::Test {
protected:
    void SetUp() override
    {
        users();
        make_dir("/usr/kedo/etc/private");
    }
};

}  // namespace

TEST_F(Share, RecordFillsAtNeededAndRefusesOneByteLess)
{
    smb(section("public", "/volume1/public", "", "nobody,admin,@staff,nobody") +
        "[Docs]\n\tpath=/volume2/docs\n\tguest ok=yes\n\twriteable=no\n");
    Block b = get("public");
    ASSERT_GT(b.size, 0);
    PKEDOSHARE1 r = b.rec();
    EXPECT_STREQ(r->szName, "public");
    EXPECT_STREQ(r->szComment, "");
    EXPECT_STREQ(r->szPath, "/volume1/public");
    EXPECT_STREQ(r->szRW, "admin,@staff");
    EXPECT_STREQ(r->szDeny, "");
    EXPECT_EQ(r->fType, SHARE_RW);
    EXPECT_EQ(r->fBrowseable, 1);
    // One byte less: -1 without an error code, needed unchanged.
    std::unique_ptr<char[]> small(new char[static_cast<size_t>(b.size - 1)]);
    int needed = 0;
    KLIBErrSet(0);
    EXPECT_EQ(KEDOShareGet(1, "public", reinterpret_cast<PKEDOSHARE1>(small.get()), b.size - 1, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(needed, b.size);
    // Absent keys point at the block's last byte; the name keeps the caller's spelling.
    Block d = get("Docs");
    ASSERT_GT(d.size, 0);
    for (char* s : {d.rec()->szComment, d.rec()->szDeny, d.rec()->szRW, d.rec()->szRO})
        EXPECT_EQ(s, d.last());
    EXPECT_EQ(*d.last(), '\0');
    EXPECT_EQ(d.rec()->fType, SHARE_RO);
    EXPECT_STREQ(d.rec()->szPath, "/volume2/docs");
}

TEST_F(Share, AccessOfEveryoneAndBrowseable)
{
    const struct {
        const char* deny;
        const char* rw;
        const char* ro;
        const char* guest;
        const char* write;
        int type;  // 0: unreadable (0x8000)
    } cases[] = {
        {"nobody,nobody", "nobody,@users,nobody", "nobody,nobody", "no", "no", SHARE_RW},
        {"nobody,@USERS,nobody", "nobody,@users,nobody", "nobody,@users,nobody", "yes", "yes", SHARE_NA},
        {"nobody,nobody", "nobody,nobody", "@Users", "no", "no", SHARE_RO},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "yes", "yes", SHARE_RW},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "yes", "no", SHARE_RO},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "no", "no", SHARE_NA},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "no", "yes", 0},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "Yes", "yes", 0},
        {"nobody,nobody", "nobody,nobody", "nobody,nobody", "yes", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.deny) + "|" + c.rw + "|" + c.ro + "|" + c.guest + "|" + c.write);
        std::string pairs = "[s]\n\tpath=/volume1/s\n\tinvalid users=" + std::string(c.deny) +
                            "\n\twrite list=" + c.rw + "\n\tread list=" + c.ro + "\n\tguest ok=" + c.guest + "\n";
        if (*c.write)
            pairs += "\twriteable=" + std::string(c.write) + "\n";
        smb(pairs);
        int needed = 0;
        int r = KEDOShareGet(1, "s", nullptr, 0, &needed);
        if (!c.type) {
            EXPECT_EQ(r, -1);
            EXPECT_EQ(KLIBErrGet(), 0x8000);
            continue;
        }
        Block b = get("s");
        ASSERT_GT(b.size, 0);
        EXPECT_EQ(b.rec()->fType, c.type);
    }
    for (auto [value, browse] : std::vector<std::pair<std::string, int>>{{"no", 0}, {"No", 1}, {"yes", 1}, {"", 1}}) {
        smb(section("s", "/volume1/s", value.empty() ? "" : "\tbrowseable=" + value + "\n"));
        // The later "browseable" line wins in the section hash.
        Block b = get("s");
        ASSERT_GT(b.size, 0);
        EXPECT_EQ(b.rec()->fBrowseable, value.empty() ? 1 : browse) << value;
    }
}

TEST_F(Share, KindsAndReservedNames)
{
    const struct {
        const char* name;
        int kind;
    } kinds[] = {{"usbshare", SHARE_KIND_USB},     {"usbshare12", SHARE_KIND_USB}, {"USBSHARE3", SHARE_KIND_USB},
                 {"usbbackup", SHARE_KIND_USB},    {"usbshare1a", 1},              {"Usbbackup", 1},
                 {"satashare", SHARE_KIND_SATA},   {"satabackup", SHARE_KIND_SATA}, {"SataShare", 1},
                 {"music", 1}};
    std::string text;
    for (const auto& k : kinds)
        text += section(k.name, std::string("/volume1/") + k.name);
    smb(text + section("Global", "/volume1/g") + section("HOME", "/volume1/h") + section("printers", "/x") +
        section("homes", "/volume1/homes"));
    for (int mask = 1; mask <= 7; ++mask) {
        std::vector<std::string> want;
        for (const auto& k : kinds)
            if (k.kind & mask)
                want.emplace_back(k.name);
        EXPECT_EQ(enum1(mask), want) << mask;
    }
    for (const char* name : {"global", "Global", "HOME", "homes", "printers", "", "absent"}) {
        int needed = 0;
        EXPECT_EQ(KEDOShareGet(1, name, nullptr, 0, &needed), -1) << name;
        EXPECT_EQ(KLIBErrGet(), 0x1400) << name;
    }
    // Section names compare with case.
    int needed = 0;
    EXPECT_EQ(KEDOShareGet(1, "MUSIC", nullptr, 0, &needed), -1);
    // Argument errors.
    EXPECT_EQ(KEDOShareGet(2, "music", nullptr, 0, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOShareGet(1, "music", nullptr, 0, nullptr), -1);
    EXPECT_EQ(KEDOShareGet(1, "music", nullptr, 8, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // A list too small for every name.
    char* small[4];
    EXPECT_EQ(KEDOShareEnum(small, sizeof small, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST_F(Share, EnumerationByVolumeKeepsItsCount)
{
    smb(section("a", "/volume1/a") + section("usbshare1", "/volumeUSB1/usbshare") + section("b", "/volume2/b") +
        section("ccc", "/volume1/sub/ccc") + section("bad", "/volume1/bad", "", "nobody,nobody", "no", "yes") +
        section("dd", "/volume1/dd"));
    int needed = -1;
    clear_trace("syslog");
    EXPECT_EQ(KEDOShareEnumByVol(1, nullptr, 0, &needed), 3);
    // The one section whose access cannot be told is reported; Samba's
    // [global] section, no share, is not.
    std::vector<std::string> unknown;
    for (const auto& line : trace("syslog"))
        if (line.find("unknown error!") != std::string::npos)
            unknown.push_back(line);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_NE(unknown[0].find("szTempName:no szTempName2:yes"), std::string::npos) << unknown[0];
    const int full = needed;
    EXPECT_EQ(full, static_cast<int>(3 * sizeof(char*) + 2 + 4 + 3));
    std::vector<char*> buf(static_cast<size_t>(full) / sizeof(char*) + 1);
    EXPECT_EQ(KEDOShareEnumByVol(1, buf.data(), full, &needed), 3);
    EXPECT_EQ(names_of(buf.data(), 3), (std::vector<std::string>{"a", "ccc", "dd"}));
    // One byte short: the names that fitted, with 0x100.
    std::unique_ptr<char[]> shortbuf(new char[static_cast<size_t>(full - 1)]);
    char** list = reinterpret_cast<char**>(shortbuf.get());
    EXPECT_EQ(KEDOShareEnumByVol(1, list, full - 1, &needed), 2);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(names_of(list, 2), (std::vector<std::string>{"a", "ccc"}));
    EXPECT_EQ(KEDOShareEnumByVol(3, nullptr, 0, &needed), 0);
    EXPECT_EQ(KEDOShareEnumByVol(5, nullptr, 0, &needed), -1);
    EXPECT_EQ(KEDOShareEnumByVol(1, nullptr, 4, &needed), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(Share, ParameterText)
{
    const struct {
        const char* text;
        int result;
        int code;
        const char* name;
        const char* rw;
        int type;
        int browse;
    } cases[] = {
        {"a::/volume1/a::admin::SHARE_RO:0", 1,-1, "a", "admin", SHARE_RO, 0},
        {"pub::/volume1/pub::admin::SHARE_RW:1", 1,-1, "pub", "admin", SHARE_RW, 1},
        {"pub::/volume1/pub::::share_rw:1:extra:more", 1,-1, "pub", "", SHARE_RW, 1},
        {"x::/v::::RW:1", 1,-1, "x", "", SHARE_NA, 1},
        {"x::/v::::SHARE_XY:1", 1,-1, "x", "", SHARE_NA, 1},
        {"x::/v:::::7", 1, -1, "x", "", SHARE_NA, 7},
        {"a:b:c", -1, 0xd00, nullptr, nullptr, 0, 0},
        {"no colon", -1, -1, nullptr, nullptr, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<char> block(512);
        PKEDOSHARE1 r = reinterpret_cast<PKEDOSHARE1>(block.data());
        KLIBErrSet(-1);
        EXPECT_EQ(ParseShareParam(c.text, r, static_cast<int>(block.size())), c.result);
        if (c.code >= 0) {
            EXPECT_EQ(KLIBErrGet(), c.code);
        }
        if (c.result != 1)
            continue;
        EXPECT_STREQ(r->szName, c.name);
        EXPECT_STREQ(r->szRW, c.rw);
        EXPECT_EQ(r->szComment, &block.back());
        EXPECT_EQ(r->fType, c.type);
        EXPECT_EQ(r->fBrowseable, c.browse);
    }
    std::vector<char> tiny(sizeof(KEDOSHARE1) + 4);
    EXPECT_EQ(ParseShareParam("abcdef::/volume1/abcdef:::::1", reinterpret_cast<PKEDOSHARE1>(tiny.data()),
                              static_cast<int>(tiny.size())),
              -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST_F(Share, PathCheck)
{
    make_dir("/volume1/public/inner/x");
    make_dir("/volume1/public/a");
    make_dir("/volume1/homes/alice/docs");
    make_dir("/volume1/photo.snap/2008.01.01");
    make_dir("/volume1/.snapshot/2008.01.01/photo/x");
    make_dir("/volume1/.snapshot/2008.01.0/photo");
    make_dir("/volume1/closed/in");
    make_dir("/volume1/photo");
    make_dir("/volume2/trail/x");
    make_dir("/outside");
    ASSERT_EQ(symlink("../../public", at("/volume1/closed/in/up").c_str()), 0);
    ASSERT_EQ(symlink("../../../../../../..", at("/volume1/public/inner/x/escape").c_str()), 0);
    smb(section("public", "/volume1/public", "", "nobody,@users,nobody") +
        section("inner", "/volume1/public/inner", "\tinvalid users=nobody,bob,nobody\n",
                "nobody,alice,bob,nobody", "no", "no") +
        section("closed", "/volume1/closed", "", "nobody,@staff,nobody", "no", "no") +
        section("closedin", "/volume1/closed/in", "", "nobody,nobody", "no", "yes") +
        section("photo", "/volume1/photo", "", "nobody,carl,nobody", "no", "no") +
        section("trail", "/volume2/trail/", "", "nobody,bob,nobody", "no", "no") +
        section("photosnap", "/volume1/photo.snap", "", "nobody,carl,nobody", "no", "no"));
    const struct {
        const char* user;
        const char* path;
        int answer;
    } cases[] = {
        {"alice", "/volume1/public/a", 1},            // public: @users (gid 100)
        {"carl", "/volume1/public", 0},               // carl's group is 500
        {"alice", "/volume1/public/inner/x", 1},      // the inner share decides
        {"bob", "/volume1/public/inner", 0},          // deny wins over the write list
        {"ALICE", "/volume1/public/inner", 1},
        {"carl", "/volume1/closed", 1},               // @staff
        {"carl", "/volume1/closed/in", 0},            // unreadable inner share: 0
        {"carl", "/volume1/closed/in/up/inner", 0},   // a link resolves: /volume1/public/inner
        {"alice", "/volume1/closed/in/up", 1},        // ... and /volume1/public
        {"alice", "/volume1/public/inner/x/escape", 0},  // a link out of the root
        {"alice", "/volume1/homes/alice/docs", 1},
        {"ALICE", "/volume1/homes/alice", 1},
        {"bob", "/volume1/homes/alice/docs", 0},
        {"root", "/volume1/homes/alice", 1},
        {"alice", "/volume1/homes", 0},
        {"root", "/volume1/homes", 1},
        {"carl", "/volume1/.snapshot/2008.01.01/photo/x", 1},  // as /volume1/photo.snap/2008.01.01/
        {"alice", "/volume1/.snapshot/2008.01.01/photo", 0},
        {"carl", "/volume1/.snapshot/2008.01.0/photo", 0},  // nine characters
        {"bob", "/volume2/trail/x", 1},               // a stored trailing '/'
        {"bob", "/volume2/trailx", 0},
        {"alice", "/volume1/none", 0},
        {"alice", "/outside", 0},
        {"alice", "/", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KEDOShareIsUnderValidPath(c.user, c.path), c.answer) << c.user << " " << c.path;
    EXPECT_EQ(KEDOShareIsUnderValidPath(nullptr, "/volume1"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(Share, WritableListAndRightSplit)
{
    make_dir("/volume1/public");
    make_dir("/volume1/music");
    smb(section("public", "/volume1/public", "", "nobody,@users,nobody") +
        section("music", "/volume1/music", "", "nobody,@staff,nobody") +
        section("gone", "/volume1/gone", "", "nobody,@users,nobody"));
    for (auto [user, want, count] : std::vector<std::tuple<const char*, const char*, int>>{
             {"bob", ":public:music", 2}, {"carl", ":music", 1}, {"nobodyelse", "", 0}}) {
        char* out = nullptr;
        EXPECT_EQ(KEDOShareWritableListGet(user, &out), count) << user;
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, want) << user;
        std::free(out);
    }
    const struct {
        const char* list;
        int result;
        const char* deny;
        const char* rw;
        const char* ro;
    } cases[] = {
        {"carl - RW,alice - RO,Bob - RW,x - NA,", 0, "x,", "Bob,carl,", "alice,"},
        {"alice - RW,alice - RW", 1, "", "alice,alice,", ""},
        {"bob - RO,@staff - NA", 1, "@staff,", "", "bob,"},      // bob in staff: a conflict
        {"short,y - XX,admin - RW", 0, "", "admin,", ""},
        {"", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        std::string list = c.list;
        char *d = nullptr, *w = nullptr, *o = nullptr;
        EXPECT_EQ(KEDOShareRightListSplit(list.data(), &d, &w, &o), c.result) << c.list;
        ASSERT_TRUE(d && w && o);
        EXPECT_STREQ(d, c.deny) << c.list;
        EXPECT_STREQ(w, c.rw) << c.list;
        EXPECT_STREQ(o, c.ro) << c.list;
        std::free(d);
        std::free(w);
        std::free(o);
    }
}

TEST_F(Share, CaseLessLookupPathAndDirectoryTest)
{
    smb(section("Public", "/volume1/Public") + section("music", "/volume1/music"));
    PKEDOSHARE1 s = KEDOShareGetCaseLess("PUBLIC");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->szName, "Public");
    EXPECT_STREQ(s->szPath, "/volume1/Public");
    KEDOShareFree(s);
    EXPECT_EQ(KEDOShareGetCaseLess("none"), nullptr);
    EXPECT_EQ(KEDOShareGetCaseLess(""), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KEDOShareFree(nullptr);
    char path[32];
    EXPECT_EQ(KEDOSharePathGet("music", path, sizeof path), 0);
    EXPECT_STREQ(path, "/volume1/music");
    EXPECT_EQ(KEDOSharePathGet("music", path, 10), -1);  // never cut short
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KEDOSharePathGet("none", path, sizeof path), -1);
    EXPECT_EQ(KEDOSharePathGet(nullptr, path, sizeof path), -1);
    make_dir("/volume1/music");
    write_file("/volume1/file", "x");
    EXPECT_EQ(KEDOPathIsDir("/volume1/music"), 1);
    EXPECT_EQ(KEDOPathIsDir("/volume1/file"), 0);
    EXPECT_EQ(KEDOPathIsDir("/volume1/none"), 0);
    for (const char* bad : {"", "/", "volume1", static_cast<const char*>(nullptr)}) {
        EXPECT_EQ(KEDOPathIsDir(bad), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
}

TEST_F(Share, ReadersOverHostileNames)
{
    smb(section("public", "/volume1/public", "", "nobody,@users,nobody"));
    make_dir("/volume1/public");
    // The lock files and the member file exist from the first call on.
    ASSERT_EQ(KEDOShareIsUnderValidPath("alice", "/volume1/public"), 1);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        int needed = 0;
        EXPECT_EQ(KEDOShareGet(1, h.value.c_str(), nullptr, 0, &needed), -1);
        EXPECT_EQ(KEDOShareGetCaseLess(h.value.c_str()), nullptr);
        char path[64];
        EXPECT_EQ(KEDOSharePathGet(h.value.c_str(), path, sizeof path), -1);
        int under = KEDOShareIsUnderValidPath(h.value.c_str(), ("/volume1/public/" + h.value).c_str());
        EXPECT_GE(under, 0);
        EXPECT_LE(under, 1);
        std::vector<char> block(256);
        ParseShareParam(h.value.c_str(), reinterpret_cast<PKEDOSHARE1>(block.data()), 256);
        EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
}

namespace {

// The model switches that keep the backup and USB copy settings out of a
// deletion.
void no_backup_models() { write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nnetbkp=\"no\"\n"); }

// Samba's own reading of a written smb.conf, when testparm is there.
void check_with_testparm(const std::string& logical)
{
    if (access("/usr/bin/testparm", X_OK) != 0)
        return;
    const std::string file = at(logical);
    EXPECT_EQ(std::system(("/usr/bin/testparm -s -l '" + file + "' >/dev/null 2>&1").c_str()), 0) << read_file(logical);
    // No complaint about a key of ours.
    EXPECT_NE(std::system(("/usr/bin/testparm -s -l '" + file + "' 2>&1 | grep -qi 'unknown parameter'").c_str()), 0);
}

class ShareDelete : public Share {
protected:
    void SetUp() override
    {
        Share::SetUp();
        no_backup_models();
        install_mapped_program("/bin/rm", "/bin/rm");
    }
};

}  // namespace

TEST_F(ShareDelete, SectionsGoWholeAndDirectoriesOnlyWhenFree)
{
    for (const char* d : {"/volume1/public/x", "/volume1/music", "/volume1/keep", "/volume1/docs/inner"})
        make_dir(d);
    write_file("/volume1/public/x/f", "data");
    const std::string head = "[global]\n\tworkgroup=WG\n# shares\n";
    write_file(kSmb, head + "[public]\n# the public share\n\tpath=/volume1/public\n\n\tguest ok=yes\n\twriteable=yes\n" +
                         "  [Music] \n\tpath = /volume1/music/\n\tguest ok=yes\n\twriteable=yes\n" +
                         section("keep", "/volume1/keep") + section("docs", "/volume1/docs") +
                         section("inner", "/volume1/docs/inner"));
    char* names[] = {const_cast<char*>("PUBLIC"), const_cast<char*>("music"), const_cast<char*>("global"),
                     const_cast<char*>("Public"), const_cast<char*>("docs"), const_cast<char*>("absent")};
    EXPECT_EQ(KEDOShareDelete(names, 6), 3);
    EXPECT_EQ(read_file(kSmb), head + section("keep", "/volume1/keep") + section("inner", "/volume1/docs/inner"));
    check_with_testparm(kSmb);
    EXPECT_FALSE(exists("/volume1/public"));
    EXPECT_FALSE(exists("/volume1/music"));
    EXPECT_TRUE(exists("/volume1/docs/inner"));  // holds a remaining share
    EXPECT_TRUE(exists("/volume1/keep"));
    EXPECT_FALSE(exists("/usr/kedo/etc/smb.conf.tmp"));
    auto log = trace("syslog");
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return l.find("can not delete private groups") != std::string::npos; }),
              log.end());
    // Nothing to delete: 0, nothing written.
    RootSnapshot before;
    char* none[] = {const_cast<char*>("global"), const_cast<char*>("absent")};
    EXPECT_EQ(KEDOShareDelete(none, 2), 0);
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    // Type 1 keeps the data.
    char* keep[] = {const_cast<char*>("keep")};
    EXPECT_EQ(KEDOIShareDelete(keep, 1, 1), 1);
    EXPECT_TRUE(exists("/volume1/keep"));
    EXPECT_EQ(KEDOIShareDelete(nullptr, 1, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOIShareDeleteOne(nullptr), -1);
}

TEST_F(ShareDelete, OnlyTheOwningDirectoryIsRemoved)
{
    make_dir("/volume1/a/b");
    make_dir("/volume1/solo");
    make_dir("/volume2/real");
    make_dir("/volumeUSB1/usbshare");
    ASSERT_EQ(symlink("../volume2/real", at("/volume1/link").c_str()), 0);
    const struct {
        const char* path;
        const char* survivor;  // another share's path, or ""
        bool removed;
    } cases[] = {
        {"/volume1", "", false},              // a volume root
        {"/volume1/", "", false},
        {"/volume1/a/../solo", "", false},    // not normalised
        {"/volume1/./solo", "", false},
        {"/volume1/solo", "/volume1/solo", false},  // another share's path
        {"/volume1/a", "/volume1/a/b", false},      // the parent of another share
        {"/volume1/a/b", "/volume1/a", false},      // inside another share
        {"/volumeUSB1/usbshare", "", false},
        {"/volume1/link", "", false},         // a symbolic link
        {"/volume1/link/", "", false},
        {"/volume1/solo", "", true},
        {"/volume1/a/b", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        make_dir("/volume1/a/b");
        make_dir("/volume1/solo");
        std::string other = *c.survivor ? section("other", c.survivor) : "";
        smb(section("victim", c.path) + other);
        EXPECT_EQ(KEDOIShareDeleteOne("victim"), 1);
        std::string path = c.path;
        while (path.size() > 1 && path.back() == '/')
            path.pop_back();
        EXPECT_EQ(!exists(path), c.removed);
        EXPECT_TRUE(exists("/volume2/real"));
        EXPECT_TRUE(exists("/volumeUSB1/usbshare"));
        EXPECT_TRUE(exists("/volume1"));
    }
}

TEST_F(ShareDelete, TheUsbCopyDestinationFollowsItsShare)
{
    for (const char* d : {"/volume1/public", "/volume1/a", "/volume1/b"})
        make_dir(d);
    smb(section("public", "/volume1/public") + section("a", "/volume1/a") + section("b", "/volume1/b"));
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"yes\"\nnetbkp=\"no\"\n");
    write_file("/etc/kedoinfo.conf", "usbcopyfolder=\"a\"\n");
    // Another share goes: the destination stays.
    EXPECT_EQ(KEDOIShareDeleteOne("b"), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "usbcopyfolder=\"a\"\n");
    // The destination goes: the default "public" takes its place.
    EXPECT_EQ(KEDOIShareDeleteOne("a"), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "usbcopyfolder=\"public\"\n");
    // "public" itself goes: no destination.
    EXPECT_EQ(KEDOIShareDeleteOne("public"), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "usbcopyfolder=\"\"\n");
    EXPECT_EQ(read_file(kSmb), "[global]\n\tworkgroup=WG\n");
}

TEST_F(ShareDelete, TheNetworkBackupRecordGoesWithTheShare)
{
    make_dir("/volume1/a");
    smb(section("a", "/volume1/a"));
    write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nnetbkp=\"Yes\"\n");
    write_file("/etc/kedonetbkp.conf", "[A]\n\tbkp_server=\"nas2\"\n[b]\n\tbkp_server=\"nas2\"\n", 0600);
    EXPECT_EQ(KEDOIShareDeleteOne("a"), 1);
    EXPECT_EQ(read_file(kSmb), "[global]\n\tworkgroup=WG\n");
    EXPECT_FALSE(exists("/volume1/a"));
    EXPECT_EQ(read_file("/etc/kedonetbkp.conf"), "[b]\n\tbkp_server=\"nas2\"\n");
}

TEST_F(ShareDelete, CopyWithoutNamedSections)
{
    const std::string text = "[global]\n\tworkgroup=WG\n [A]\n\tpath= /volume1/a \n#c\n\n[b]\n\tpath=/volume1/b\n";
    write_file(kSmb, text);
    PKLIBSZHASH h = PshKLIBSzHashAlloc(256);
    KLIBSzHashSetValue(&h, "A", "");
    KLIBSzHashSetValue(&h, "C", "");
    EXPECT_EQ(SDKIModifySmbConf(&h), 1);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "A"), "/volume1/a");
    EXPECT_STREQ(SzKLIBSzHashGetValue(h, "C"), "");
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf.tmp"), "[global]\n\tworkgroup=WG\n[b]\n\tpath=/volume1/b\n");
    EXPECT_EQ(read_file(kSmb), text);
    KLIBSzHashClear(h);
    KLIBSzHashSetValue(&h, "NONE", "");
    EXPECT_EQ(SDKIModifySmbConf(&h), 0);
    EXPECT_FALSE(exists("/usr/kedo/etc/smb.conf.tmp"));
    KLIBSzHashFree(h);
    EXPECT_EQ(SDKIModifySmbConf(nullptr), -1);
}

namespace {

// A share to write; the strings stay alive while the record is used.
struct ShareText {
    std::string name, comment, path, deny, rw, ro;
    int type = SHARE_RW;
    int browseable = 1;
};

int set_share(const char* cur, const ShareText& s)
{
    KEDOSHARE1 rec = {};
    rec.szName = const_cast<char*>(s.name.c_str());
    rec.szComment = const_cast<char*>(s.comment.c_str());
    rec.szPath = const_cast<char*>(s.path.c_str());
    rec.szDeny = const_cast<char*>(s.deny.c_str());
    rec.szRW = const_cast<char*>(s.rw.c_str());
    rec.szRO = const_cast<char*>(s.ro.c_str());
    rec.fType = static_cast<SHARE_ACCESS>(s.type);
    rec.fBrowseable = s.browseable;
    KLIBErrSet(0);
    return KEDOShareSet(1, cur, &rec);
}

// testparm's reading of one parameter of one section ("" when absent).
std::string testparm_value(const std::string& section, const std::string& parameter)
{
    std::string out;
    const std::string cmd = "/usr/bin/testparm -s -l --section-name='" + section + "' --parameter-name='" + parameter +
                            "' '" + at(kSmb) + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

bool have_testparm() { return access("/usr/bin/testparm", X_OK) == 0; }

// testparm's dump of the whole smb.conf, starting with a newline.
std::string testparm_dump()
{
    std::string out = "\n";
    FILE* p = popen(("/usr/bin/testparm -s -l '" + at(kSmb) + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char buf[512];
    while (std::fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    return out;
}

class ShareSet : public ShareDelete {
protected:
    void SetUp() override
    {
        ShareDelete::SetUp();
        install_mapped_program("/bin/mv", "/bin/mv");
        storage::set_mounts("");
        storage::add_mount("/dev/md0", "/volume1", "rw,noatime");
        storage::add_mount("/dev/md1", "/volume2", "ro");
        make_dir("/volume1");
        make_dir("/volume2");
        make_dir("/volume3");
        smb("");
    }
};

}  // namespace

// The section bytes as written (pair order of the string hash), read back
// by the getter and by Samba; then a change, a rename with a path change on
// the volume, and the deletion.
TEST_F(ShareSet, CreateChangeRenameDeleteExactBytes)
{
    ShareText s{"public", "Public files", "/volume1/public", "", "bob,@users,ghost,bob", "carl"};
    ASSERT_EQ(set_share(nullptr, s), 1) << std::hex << KLIBErrGet();
    const std::string head = "[global]\n\tworkgroup=WG\n";
    // The pairs in the slot order of the string hash that carries them.
    const std::string pub =
        "[public]\n\tinvalid users=nobody,nobody\n\tvalid users=nobody,bob,carl,@users,nobody\n"
        "\tcomment=\"Public files\"\n\tpath=/volume1/public\n\tguest ok=yes\n\tbrowseable=yes\n"
        "\tread list=nobody,carl,nobody\n\twrite list=nobody,bob,@users,nobody\n\twriteable=yes\n";
    EXPECT_EQ(read_file(kSmb), head + pub);
    EXPECT_EQ(file_mode("/volume1/public") & 07777, 0777u);
    check_with_testparm(kSmb);
    if (have_testparm()) {
        EXPECT_EQ(testparm_value("public", "path"), "/volume1/public");
        // Samba keeps the quotes of the stored form.
        EXPECT_EQ(testparm_value("public", "comment"), "\"Public files\"");
        EXPECT_EQ(testparm_value("public", "read only"), "No");
    }
    Block b = get("public");
    EXPECT_STREQ(b.rec()->szRW, "bob,@users");
    EXPECT_EQ(b.rec()->fType, SHARE_RW);
    // Access of everyone by its bits: NA before RW before RO.
    ShareText na = s;
    na.type = SHARE_NA | SHARE_RW;
    na.rw = "";
    na.browseable = 0;
    ASSERT_EQ(set_share("public", na), 1);
    const std::string pub_na =
        "[public]\n\tinvalid users=nobody,nobody\n\tvalid users=nobody,carl,nobody\n"
        "\tcomment=\"Public files\"\n\tpath=/volume1/public\n\tguest ok=no\n\tbrowseable=no\n"
        "\tread list=nobody,carl,nobody\n\twrite list=nobody,nobody\n\twriteable=no\n";
    EXPECT_EQ(read_file(kSmb), head + pub_na);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "defshare=\"public\"\n");
    // Rename with the directory: the default share follows.
    write_file("/volume1/public/f", "data");
    ShareText music = na;
    music.name = "Music";
    music.path = "/volume1/Music";
    music.type = SHARE_RO;
    RootSnapshot before;
    ASSERT_EQ(set_share("public", music), 1) << std::hex << KLIBErrGet();
    // Moved by a rename of its own change with the section, not by mv.
    EXPECT_TRUE(before.new_trace("commands").empty());
    EXPECT_EQ(read_file("/volume1/Music/f"), "data");
    EXPECT_FALSE(exists("/volume1/public"));
    const std::string mus =
        "[Music]\n\tinvalid users=nobody,nobody\n\tvalid users=nobody,carl,nobody\n"
        "\tcomment=\"Public files\"\n\tpath=/volume1/Music\n\tguest ok=yes\n\tbrowseable=no\n"
        "\tread list=nobody,carl,nobody\n\twrite list=nobody,nobody\n\twriteable=no\n";
    EXPECT_EQ(read_file(kSmb), head + mus);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "defshare=\"Music\"\n");
    check_with_testparm(kSmb);
    // A case-only change of name and path goes through a free temporary name.
    make_dir("/volume1/Music@@");
    ShareText lower = music;
    lower.name = "music";
    lower.path = "/volume1/music";
    RootSnapshot before2;
    ASSERT_EQ(set_share("Music", lower), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(before2.new_trace("commands"),
              (std::vector<std::string>{"/bin/mv -f /volume1/Music /volume1/Music@@1",
                                        "/bin/mv -f /volume1/Music@@1 /volume1/music"}));
    EXPECT_EQ(read_file("/volume1/music/f"), "data");
    EXPECT_FALSE(exists("/volume1/Music@@1"));
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "defshare=\"music\"\n");
    EXPECT_EQ(KEDOIShareDeleteOne("MUSIC"), 1);
    EXPECT_EQ(read_file(kSmb), head);
    EXPECT_FALSE(exists("/volume1/music"));
}

// Every refusal happens before anything is touched.
TEST_F(ShareSet, RefusalsTouchNothing)
{
    make_dir("/volume1/taken");
    make_dir("/volume1/full");
    write_file("/volume1/full/f", "x");
    ASSERT_EQ(symlink("../volume2", at("/volume1/link").c_str()), 0);
    // A volume the mount table lists writable whose file system does not
    // answer (no directory behind it, no fixture answer).
    storage::add_mount("/dev/md3", "/volume4", "rw");
    smb(section("taken", "/volume1/taken") + section("Homes", "/volume1/homes") + section("full", "/volume1/full"));
    ShareText ok{"new", "", "/volume1/new", "", "", ""};
    ASSERT_EQ(enum1(7).size(), 2u);  // the lock files exist from here on
    const std::string long_path = "/volume1/" + std::string(4100, 'a');
    const struct {
        const char* label;
        const char* cur;
        ShareText text;
        int code;
    } cases[] = {
        {"reserved", nullptr, {"HOMES", "", "/volume1/homes2"}, 0x1200},
        {"dots", nullptr, {"..", "", "/volume1/dots"}, 0x1200},
        {"bad char", nullptr, {"a/b", "", "/volume1/ab"}, 0x1200},
        {"ignorable", nullptr, {"a\xe2\x80\x8b", "", "/volume1/ig"}, 0x1200},
        {"not NFC", nullptr, {"e\xcc\x81", "", "/volume1/nfc"}, 0x1200},
        {"exists", nullptr, {"taken", "", "/volume1/t2"}, 0x1300},
        {"exists in another case", nullptr, {"TAKEN", "", "/volume1/t3"}, 0x1300},
        {"rename onto another", "taken", {"Full", "", "/volume1/taken"}, 0x1300},
        {"no such share", "absent", {"absent", "", "/volume1/x"}, 0x1400},
        {"reserved current", "homes", {"homes", "", "/volume1/homes"}, 0x1400},
        {"relative", nullptr, {"n", "", "volume1/n"}, 0xd00},
        {"volume root", nullptr, {"n", "", "/volume1"}, 0xd00},
        {"trailing slash", nullptr, {"n", "", "/volume1/n/"}, 0xd00},
        {"dot dot", nullptr, {"n", "", "/volume1/a/../n"}, 0xd00},
        {"empty component", nullptr, {"n", "", "/volume1//n"}, 0xd00},
        {"no volume", nullptr, {"n", "", "/tmp/n"}, 0xd00},
        {"volume 5", nullptr, {"n", "", "/volume5/n"}, 0xd00},
        {"through a link", nullptr, {"n", "", "/volume1/link/n"}, 0xd00},
        {"newline in path", nullptr, {"n", "", "/volume1/n\n[x]"}, 0xd00},
        {"blank at the end of the path", nullptr, {"n", "", "/volume1/n "}, 0xd00},
        {"newline in comment", nullptr, {"n", "a\n[evil]", "/volume1/n"}, 0xd00},
        {"backslash at end", nullptr, {"n", "a\\", "/volume1/n"}, 0xd00},
        {"DEL in a list", nullptr, {"n", "", "/volume1/n", "", "bob\x7f"}, 0xd00},
        {"control byte in a list", nullptr, {"n", "", "/volume1/n", "a\x01", ""}, 0xd00},
        {"no access bit", nullptr, {"n", "", "/volume1/n", "", "", "", 0}, 0xd00},
        {"path too long", nullptr, {"n", "", long_path}, 0x100},
        {"read-only volume", nullptr, {"n", "", "/volume2/n"}, 0x8400},
        {"volume not mounted", nullptr, {"n", "", "/volume3/n"}, 0x8300},
        {"volume that does not answer", nullptr, {"n", "", "/volume4/n"}, 0xa00},
        {"move onto a non-empty directory", "taken", {"taken", "", "/volume1/full"}, 0x3a00},
        {"move onto a share's path", "full", {"full", "", "/volume1/taken"}, 0x3a00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RootSnapshot before;
        EXPECT_EQ(set_share(c.cur, c.text), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
        EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
    // The good one of the same form passes.
    EXPECT_EQ(set_share(nullptr, ok), 1);
    // A case-only rename of the share itself is allowed, and an empty
    // directory at the new path is taken over.
    make_dir("/volume1/New");
    ShareText upper = ok;
    upper.name = "New";
    upper.path = "/volume1/New";
    EXPECT_EQ(set_share("new", upper), 1) << std::hex << KLIBErrGet();
    EXPECT_FALSE(exists("/volume1/new"));
    EXPECT_TRUE(exists("/volume1/New"));
}

// A regular file at a new share's path is replaced by the directory; the
// lists keep existing users and groups, each once.
TEST_F(ShareSet, NewShareOverAFileAndListFilters)
{
    write_file("/volume1/docs", "not a directory");
    ShareText s{"docs", "", "/volume1/docs", "ghost,@nogroup,@staff", "bob,bob,@users", "alice"};
    ASSERT_EQ(set_share(nullptr, s), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(KEDOPathIsDir("/volume1/docs"), 1);
    Block b = get("docs");
    EXPECT_STREQ(b.rec()->szDeny, "@staff");
    EXPECT_EQ(std::string(b.rec()->szRW).size(), std::string("bob,@users").size());
    EXPECT_STREQ(b.rec()->szRO, "alice");
    EXPECT_EQ(b.rec()->fType, SHARE_RW);  // "@users" in the write list

    char out[64];
    EXPECT_EQ(SHAREIGetValidUserList("bob,,ghost,@staff,@ghosts,carl", out), 1);
    EXPECT_STREQ(out, "bob,@staff,carl");
    EXPECT_EQ(SHAREIGetValidUserList(nullptr, out), 0);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(SHAREIGetValidUserList("bob", nullptr), -1);
    char list[] = "b,a,,b,A,a";
    EXPECT_EQ(RemoveSameUsers(list), 1);
    std::vector<std::string> entries;
    for (char* t = std::strtok(list, ","); t; t = std::strtok(nullptr, ","))
        entries.emplace_back(t);
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{"A", "a", "b"}));
    char empty[] = "";
    EXPECT_EQ(RemoveSameUsers(empty), 0);
    EXPECT_EQ(RemoveSameUsers(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

// Stored shares the checks would refuse today are written back as they
// are; a refresh makes a missing directory only on a writable data volume.
TEST_F(ShareSet, RefreshKeepsLegacySharesAndMakesOnlySafeDirectories)
{
    make_dir("/volume1/trail");
    const std::string legacy =
        "[root]\n\tcomment=\"whole\tvolume\"\n\tpath=/volume1\n\tguest ok=yes\n\twriteable=yes\n"
        "[trail]\n\tpath=/volume1/trail/\n\tguest ok=yes\n\twriteable=no\n"
        "[gone]\n\tpath=/volume1/gone\n\tguest ok=yes\n\twriteable=yes\n"
        "[ro]\n\tpath=/volume2/ro\n\tguest ok=yes\n\twriteable=yes\n"
        "[off]\n\tpath=/volume3/off\n\tguest ok=yes\n\twriteable=yes\n";
    smb(legacy);
    ASSERT_EQ(KEDOShareRefresh(nullptr), 1) << std::hex << KLIBErrGet();
    EXPECT_TRUE(exists("/volume1/gone"));
    EXPECT_FALSE(exists("/volume2/ro"));
    EXPECT_FALSE(exists("/volume3/off"));
    Block root = get("root");
    EXPECT_STREQ(root.rec()->szPath, "/volume1");
    EXPECT_STREQ(root.rec()->szComment, "whole\tvolume");
    EXPECT_STREQ(get("trail").rec()->szPath, "/volume1/trail/");
    EXPECT_EQ(get("trail").rec()->fType, SHARE_RO);
    // A rights-only change of a legacy share.
    ShareText rights{"root", "whole\tvolume", "/volume1", "", "bob", ""};
    EXPECT_EQ(set_share("root", rights), 1) << std::hex << KLIBErrGet();
    EXPECT_STREQ(get("root").rec()->szRW, "bob");
    check_with_testparm(kSmb);
    // One share by name; a missing one stops the walk.
    EXPECT_EQ(KEDOShareRefresh("trail"), 1);
    EXPECT_EQ(KEDOShareRefresh("absent"), -1);
}

// Names, comments, paths and list entries of the hostile corpus: refused
// with nothing changed, or written so that the readers (ours and Samba's)
// see the old sections plus exactly the intended one.
TEST_F(ShareSet, HostileInputThroughTheWriter)
{
    smb(section("keep", "/volume1/keep"));
    make_dir("/volume1/keep");
    const std::string base = read_file(kSmb);
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const ShareText shares[] = {
            {h.value, "", "/volume1/h"},
            {"h", h.value, "/volume1/h"},
            {"h", "", "/volume1/" + h.value},
            {"h", "", "/volume1/h", h.value, h.value, h.value},
        };
        for (const ShareText& s : shares) {
            smb(section("keep", "/volume1/keep"));
            RootSnapshot before;
            int rc = set_share(nullptr, s);
            if (rc != 1) {
                EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
                continue;
            }
            const std::string text = read_file(kSmb);
            ASSERT_EQ(text.compare(0, base.size(), base), 0);
            EXPECT_EQ(enum1(7), (std::vector<std::string>{"keep", s.name}));
            Block b = get(s.name.c_str());
            ASSERT_GT(b.size, 0);
            EXPECT_EQ(b.rec()->szComment, s.comment);
            EXPECT_EQ(b.rec()->szPath, s.path);
            if (have_testparm()) {
                // Samba sees three sections, the new one with its path.
                std::string dump = testparm_dump();
                size_t headers = 0;
                for (size_t at = 0; (at = dump.find("\n[", at)) != std::string::npos; ++at)
                    ++headers;
                EXPECT_EQ(headers, 3u) << text;
                size_t start = dump.find("\n[" + s.name + "]\n");
                ASSERT_NE(start, std::string::npos) << dump;
                std::string body = dump.substr(start, dump.find("\n\n", start + 1) - start);
                EXPECT_NE(body.find("\n\tpath = " + s.path + "\n"), std::string::npos) << dump;
            }
            char* del[] = {const_cast<char*>(s.name.c_str())};
            EXPECT_EQ(KEDOIShareDelete(del, 1, 1), 1);
        }
    }
}

// Processes that create, rename and delete their own shares at once end
// with exactly the expected sections; the default share's writes lose no
// key of /etc/kedoinfo.conf.
TEST_F(ShareSet, ConcurrentWritersLoseNothing)
{
    constexpr int kProcs = 8;
    std::string info = "defshare=\"s0\"\n";
    for (int i = 0; i < kProcs; ++i)
        info += "k" + std::to_string(i) + "=\"0\"\n";
    write_file("/etc/kedoinfo.conf", info);
    // The lock files exist before the processes start.
    ASSERT_EQ(enum1(7), std::vector<std::string>{});
    std::vector<pid_t> pids;
    for (int i = 0; i < kProcs; ++i) {
        pids.push_back(start_process([i]() -> int {
            // A request that waited out the lock's time-out (a loaded
            // machine) changed nothing and is made again; any other
            // answer stands.
            auto until_locked = [](const std::function<int()>& request) {
                int r;
                while ((r = request()) < 0 && KLIBErrGet() == 0x400) {
                }
                return r;
            };
            const std::string n = std::to_string(i);
            ShareText a{"s" + n, "", "/volume1/s" + n};
            ShareText b{"t" + n, "", "/volume1/t" + n};
            if (until_locked([&] { return set_share(nullptr, a); }) != 1 ||
                until_locked([&] { return set_share(nullptr, b); }) != 1)
                return 1;
            ShareText renamed = a;
            renamed.name = "r" + n;
            if (until_locked([&] { return set_share(a.name.c_str(), renamed); }) != 1)
                return 2;
            if (until_locked([&] { return KEDOINFOSetKeyValue(("k" + n).c_str(), "1"); }) != 0)
                return 3;
            if (until_locked([&] { return KEDOIShareDeleteOne(b.name.c_str()); }) != 1)
                return 4;
            return 0;
        }));
    }
    for (pid_t p : pids)
        EXPECT_EQ(wait_process(p), 0);
    std::vector<std::string> names = enum1(7);
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected;
    for (int i = 0; i < kProcs; ++i)
        expected.push_back("r" + std::to_string(i));
    EXPECT_EQ(names, expected);
    for (int i = 0; i < kProcs; ++i) {
        char v[8] = "";
        EXPECT_GT(KLIBFileGetKeyValue("/etc/kedoinfo.conf", ("k" + std::to_string(i)).c_str(), v, sizeof v, 0), 0);
        EXPECT_STREQ(v, "1");
    }
    char def[32] = "";
    KLIBFileGetKeyValue("/etc/kedoinfo.conf", "defshare", def, sizeof def, 0);
    EXPECT_STREQ(def, "r0");
}

TEST_F(ShareSet, OneKeyOfASectionFile)
{
    write_file("/usr/kedo/etc/share_right.map", "[usbshare1]\n\tguid=G\n# kept\n\tcomment=\"USB Disk\"\n[other]\n\ta=1\n");
    EXPECT_EQ(ModifySmbLikeConf("/usr/kedo/etc/share_right.map", "usbshare1", "guid", "H", nullptr), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/share_right.map"),
              "[usbshare1]\n\tguid=H\n\tcomment=USB Disk\n# kept\n[other]\n\ta=1\n");
    EXPECT_EQ(ModifySmbLikeConf("/usr/kedo/etc/share_right.map", "absent", "a", "b", nullptr), -1);
    EXPECT_EQ(ModifySmbLikeConf("/usr/kedo/etc/share_right.map", "other", "a", "x\ny", nullptr), -1);
    EXPECT_EQ(ModifySmbLikeConf(nullptr, "other", "a", "b", nullptr), -1);
}

// A failure at any write of a create or of a rename that moves the data
// leaves either the old state or the new one: smb.conf as it was with the
// data at the old path, or the new section with the data at the new path.
TEST_F(ShareSet, FailureAtEachWriteLeavesOldOrNew)
{
    ShareText s{"docs", "", "/volume1/docs", "", "bob", ""};
    ShareText moved = s;
    moved.name = "papers";
    moved.path = "/volume1/papers";
    ASSERT_EQ(enum1(7), std::vector<std::string>{});
    const std::string empty = read_file(kSmb);
    // The writes each call makes, counted on a clean run.
    kedo::fault_arm(0);
    ASSERT_EQ(set_share(nullptr, s), 1);
    const unsigned long creates = kedo::fault_count();
    const std::string old = read_file(kSmb);
    write_file("/volume1/docs/f", "data");
    kedo::fault_arm(0);
    ASSERT_EQ(set_share("docs", moved), 1);
    const unsigned long renames = kedo::fault_count();
    ASSERT_GT(creates, 2u);
    ASSERT_GT(renames, 2u);
    for (unsigned long k = 1; k <= creates; ++k) {
        SCOPED_TRACE("create, write " + std::to_string(k));
        write_file(kSmb, empty);
        std::filesystem::remove_all(at("/volume1/docs"));
        kedo::fault_arm(k);
        int rc = set_share(nullptr, s);
        kedo::fault_arm(0);
        if (rc != 1) {
            EXPECT_EQ(read_file(kSmb), empty);
            EXPECT_FALSE(exists("/volume1/docs"));
        } else {
            EXPECT_EQ(read_file(kSmb), old);
        }
        EXPECT_EQ(enum1(7).size(), rc == 1 ? 1u : 0u);
    }
    // A user list is written whole or not at all: a read that fails while
    // the listed names are checked fails the write, never drops a name.
    const std::string listed = "write list=nobody,bob,nobody";
    ASSERT_NE(old.find(listed), std::string::npos);
    for (unsigned long k = 1; k <= renames; ++k) {
        SCOPED_TRACE("rename, write " + std::to_string(k));
        write_file(kSmb, old);
        std::filesystem::remove_all(at("/volume1/papers"));
        write_file("/volume1/docs/f", "data");
        write_file("/etc/kedoinfo.conf", "defshare=\"docs\"\n");
        kedo::fault_arm(k);
        int rc = set_share("docs", moved);
        kedo::fault_arm(0);
        if (read_file(kSmb) == old) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(read_file("/volume1/docs/f"), "data");
            EXPECT_FALSE(exists("/volume1/papers"));
        } else {
            EXPECT_EQ(enum1(7), std::vector<std::string>{"papers"});
            EXPECT_NE(read_file(kSmb).find(listed), std::string::npos) << "rc " << rc;
            EXPECT_EQ(read_file("/volume1/papers/f"), "data");
            EXPECT_FALSE(exists("/volume1/docs"));
        }
        // The default share is the old name or the new one, never another.
        std::string info = read_file("/etc/kedoinfo.conf");
        EXPECT_TRUE(info == "defshare=\"docs\"\n" || info == "defshare=\"papers\"\n") << info;
    }
}

// The names of a list are checked against the account files and the
// domain setting: a check that cannot read its file fails the write with
// its code and drops no name (a domain user, a local user, a group).
TEST_F(ShareSet, UnreadableLookupFailsTheWriteAndDropsNoName)
{
    write_file(kSmb, "[global]\n\tsecurity=domain\n\tworkgroup=WG\n");
    const std::string empty = read_file(kSmb);
    ShareText s{"docs", "", "/volume1/docs", "", "WG\\ann,bob,@staff", ""};
    kedo::fault_arm(0);
    ASSERT_EQ(set_share(nullptr, s), 1) << std::hex << KLIBErrGet();
    const unsigned long opens = kedo::fault_count();
    const std::string want = read_file(kSmb);
    ASSERT_NE(want.find("write list=nobody,bob,WG\\ann,@staff,nobody"), std::string::npos) << want;
    for (unsigned long k = 1; k <= opens; ++k) {
        SCOPED_TRACE("write " + std::to_string(k));
        write_file(kSmb, empty);
        std::filesystem::remove_all(at("/volume1/docs"));
        kedo::fault_arm(k);
        const int rc = set_share(nullptr, s);
        kedo::fault_arm(0);
        EXPECT_EQ(read_file(kSmb), rc == 1 ? want : empty);
    }
    // An account file that cannot be read (a directory in its place).
    for (const char* file : {"/etc/passwd", "/etc/group"}) {
        SCOPED_TRACE(file);
        const std::string saved = read_file(file);
        write_file(kSmb, empty);
        std::filesystem::remove_all(at("/volume1/docs"));
        std::filesystem::remove(at(file));
        make_dir(file);
        s.rw = std::string(file) == "/etc/passwd" ? "bob" : "@staff";
        EXPECT_EQ(set_share(nullptr, s), -1);
        EXPECT_EQ(KLIBErrGet(), 0xa00);
        std::filesystem::remove(at(file));
        write_file(file, saved);
        EXPECT_EQ(read_file(kSmb), empty);
        EXPECT_FALSE(exists("/volume1/docs"));
    }
}

namespace {

// One share as testparm prints it.
struct SambaShare {
    std::string path, comment;
    std::vector<std::string> lists[4];  // invalid users, write list, read list, valid users
};

// The entries of a list as testparm prints it (entries separated by
// blanks, one holding a blank in double quotes), "nobody" left out.
std::vector<std::string> printed_list(const std::string& value)
{
    std::vector<std::string> out;
    std::string cur;
    bool quoted = false, any = false;
    auto end = [&]() {
        if (any && strcasecmp(cur.c_str(), "nobody") != 0)
            out.push_back(cur);
        cur.clear();
        any = false;
    };
    for (char c : value) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            end();
        } else {
            cur += c;
            any = true;
        }
    }
    end();
    return out;
}

// Samba's reading of smb.conf: every section but [global] by name.
std::map<std::string, SambaShare> samba_shares()
{
    std::map<std::string, SambaShare> out;
    std::string dump = testparm_dump();
    SambaShare* cur = nullptr;
    const char* keys[] = {"invalid users", "write list", "read list", "valid users"};
    size_t pos = 1;
    while (pos < dump.size()) {
        size_t nl = dump.find('\n', pos);
        std::string line = dump.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? dump.size() : nl + 1;
        if (line.size() > 2 && line[0] == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            cur = name == "global" ? nullptr : &out[name];
            continue;
        }
        size_t eq = line.find(" = ");
        if (!cur || line.empty() || line[0] != '\t' || eq == std::string::npos)
            continue;
        std::string key = line.substr(1, eq - 1), value = line.substr(eq + 3);
        if (key == "path")
            cur->path = value;
        else if (key == "comment")
            cur->comment = value;
        for (int i = 0; i < 4; ++i)
            if (key == keys[i])
                cur->lists[i] = printed_list(value);
    }
    return out;
}

std::vector<std::string> sorted(std::vector<std::string> v)
{
    std::sort(v.begin(), v.end());
    return v;
}

std::vector<std::string> comma_entries(const char* list)
{
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = list;; ++p) {
        if (*p == ',' || !*p) {
            if (!cur.empty())
                out.push_back(cur);
            cur.clear();
            if (!*p)
                break;
        } else {
            cur += *p;
        }
    }
    return out;
}

// Every share the SDK lists equals the share as Samba reads it: the same
// names, path, comment (Samba keeps the stored quotes) and list entries;
// Samba's "valid users" holds the write and read entries.
void expect_samba_reads_what_sdk_lists()
{
    if (!have_testparm())
        GTEST_SKIP() << "no testparm";
    std::map<std::string, SambaShare> samba = samba_shares();
    std::vector<std::string> names = enum1(7);
    EXPECT_EQ(names.size(), samba.size());
    for (const std::string& n : names) {
        SCOPED_TRACE(n);
        auto it = samba.find(n);
        ASSERT_NE(it, samba.end()) << testparm_dump();
        Block b = get(n.c_str());
        ASSERT_GT(b.size, 0);
        const SambaShare& s = it->second;
        EXPECT_EQ(s.path, b.rec()->szPath);
        EXPECT_EQ(s.comment, "\"" + std::string(b.rec()->szComment) + "\"");
        const char* lists[] = {b.rec()->szDeny, b.rec()->szRW, b.rec()->szRO};
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(s.lists[i], comma_entries(lists[i])) << i;
        std::vector<std::string> both = comma_entries(b.rec()->szRW);
        for (const std::string& e : comma_entries(b.rec()->szRO))
            if (std::find(both.begin(), both.end(), e) == both.end())
                both.push_back(e);
        EXPECT_EQ(sorted(s.lists[3]), sorted(both));
    }
}

// Names of n UTF-8 characters built from a repeated piece.
std::string repeat(const std::string& piece, size_t n)
{
    std::string s;
    for (size_t i = 0; i < n; ++i)
        s += piece;
    return s;
}

}  // namespace

// Users and groups whose names hold blanks, non-ASCII letters or reach the
// length limits, in shares of such names: Samba takes each entry whole.
// A group rename and a user deletion rewrite the lists the same way.
TEST_F(ShareSet, SambaReadsEveryListEntryWhole)
{
    const std::string u64 = "u" + repeat("v w", 21);            // 64 characters
    const std::string zh64 = repeat("\xe5\xad\x97", 64);         // 64 CJK characters
    const std::vector<std::string> users = {"john smith", "john", "smith", "j\xc3\xb6hn sm\xc3\xafth",
                                            "ann.b-c_d",  u64,    zh64,    "x"};
    const std::vector<std::string> groups = {"dev team", "dev", "team", "abcdefg hijklmn", "gr\xc3\xbcppe \xc3\xa9"};
    std::string passwd = "root:x:0:0::/root:/bin/sh\n", shadow = "root:*:0:0:99999:7:::\n", group = "users:x:100:\n";
    for (size_t i = 0; i < users.size(); ++i) {
        passwd += users[i] + ":x:" + std::to_string(2000 + i) + ":100::/home/u:/bin/sh\n";
        shadow += users[i] + ":*:0:0:99999:7:::\n";
    }
    for (size_t i = 0; i < groups.size(); ++i)
        group += groups[i] + ":x:" + std::to_string(3000 + i) + ":nobody,john smith,nobody\n";
    write_file("/etc/passwd", passwd);
    write_file("/etc/shadow", shadow, 0600);
    write_file("/etc/group", group);

    std::vector<std::string> entries = users;
    for (const std::string& g : groups)
        entries.push_back("@" + g);
    entries.push_back("@users");
    const std::vector<std::string> names = {"a b", "ab", "A.b c-d_e", "\xc3\x9cn\xc3\xaf c\xc3\xb8" "d\xc3\xa9",
                                            "s" + repeat("t u", 10) + "v",  // 32 characters
                                            repeat("\xe5\x85\xb1", 32), "public", "x y z"};
    std::mt19937 rnd(39);
    for (const std::string& n : names) {
        ShareText s{n, "the  " + n + " share", "/volume1/" + n};
        std::string* lists[] = {&s.deny, &s.rw, &s.ro};
        for (const std::string& e : entries) {
            const unsigned pick = rnd() % 5;
            if (pick < 3)
                *lists[pick] += (lists[pick]->empty() ? "" : ",") + e;
        }
        // A caller's entry in double quotes is taken without them.
        s.ro += ",\"" + users[0] + "\"";
        s.type = static_cast<int>(1u << (rnd() % 3));
        ASSERT_EQ(set_share(nullptr, s), 1) << n << std::hex << KLIBErrGet();
    }
    // No list line holds an entry with a blank outside double quotes.
    const std::string text = read_file(kSmb);
    EXPECT_NE(text.find(",\"john smith\","), std::string::npos) << text;
    EXPECT_NE(text.find(",\"@dev team\","), std::string::npos) << text;
    check_with_testparm(kSmb);
    expect_samba_reads_what_sdk_lists();

    // The stored records go back through the writer with the same entries
    // (in the order of the string hash that drops repeats).
    auto as_sets = []() {
        std::map<std::string, std::vector<std::vector<std::string>>> m;
        for (auto& [n, s] : samba_shares())
            for (auto& l : s.lists)
                m[n + s.path + s.comment].push_back(sorted(l));
        return m;
    };
    const auto before_refresh = as_sets();
    ASSERT_EQ(KEDOShareRefresh(nullptr), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(as_sets(), before_refresh);

    // A group rename and a user deletion rewrite the lists; Samba still
    // reads every entry whole.
    std::vector<char> block(sizeof(KEDOGROUP1) + 2 * sizeof(char*));
    PKEDOGROUP1 g = reinterpret_cast<PKEDOGROUP1>(block.data());
    std::string renamed = "ops crew";
    std::string member = "john smith";
    g->szName = renamed.data();
    g->pszMem[0] = member.data();
    g->pszMem[1] = nullptr;
    ASSERT_EQ(KEDOGroupSet(1, 1, "dev team", g), 1) << std::hex << KLIBErrGet();
    const std::string after = read_file(kSmb);
    EXPECT_EQ(after.find("dev team"), std::string::npos) << after;
    EXPECT_NE(after.find("\"@ops crew\""), std::string::npos) << after;
    auto count = [](const std::string& t, const std::string& what) {
        size_t n = 0;
        for (size_t at = 0; (at = t.find(what, at)) != std::string::npos; ++at)
            ++n;
        return n;
    };
    const size_t johns = count(after, ",john,");
    ASSERT_GT(johns, 0u);
    install_program("/usr/kedo/bin/smbstatus", "exit 0\n");
    char* del[] = {member.data()};
    ASSERT_EQ(KEDOUserDelete(del, 1), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(read_file(kSmb).find("john smith"), std::string::npos);
    EXPECT_EQ(count(read_file(kSmb), ",john,"), johns);
    expect_samba_reads_what_sdk_lists();
}

// Names that Samba takes for one share are refused as existing (a stored
// name with a run of blanks, a case variant); a new name with a run of
// blanks, a path Samba would substitute or read with one blank less, and
// list entries it would read as another name are refused.
TEST_F(ShareSet, NamesAndPathsAsSambaReadsThem)
{
    smb("[old  name]\n\tpath=/volume1/old\n\tguest ok=yes\n\twriteable=yes\n");
    write_file("/etc/passwd", read_file("/etc/passwd") + "two  blanks:x:3000:100::/:/bin/sh\n");
    ASSERT_EQ(enum1(7).size(), 1u);  // the lock files exist from here on
    const struct {
        const char* label;
        ShareText text;
        int code;
    } cases[] = {
        {"run of blanks in a name", {"a  b", "", "/volume1/ab"}, 0x1200},
        {"stored name with a run of blanks", {"old name", "", "/volume1/on"}, 0x1300},
        {"stored name in another case", {"OLD Name", "", "/volume1/on"}, 0x1300},
        {"percent in the path", {"p", "", "/volume1/%U"}, 0xd00},
        {"percent inside the path", {"p", "", "/volume1/a%Sb"}, 0xd00},
        {"run of blanks in the path", {"p", "", "/volume1/a  b"}, 0xd00},
        {"quote inside an entry", {"p", "", "/volume1/p", "", "bob\"x"}, 0xd00},
        {"run of blanks in an entry", {"p", "", "/volume1/p", "two  blanks"}, 0xd00},
        {"blank at the start of a quoted entry", {"p", "", "/volume1/p", "", "\" bob\""}, 0xd00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        RootSnapshot before;
        EXPECT_EQ(set_share(nullptr, c.text), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
        EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    }
    // One blank is fine, and a case variant of a name with one blank is
    // refused too.
    ASSERT_EQ(set_share(nullptr, ShareText{"a b", "", "/volume1/a b", "", "bob"}), 1);
    EXPECT_EQ(set_share(nullptr, ShareText{"A B", "", "/volume1/AB"}), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1300);
    // A rename onto the stored name with one blank less is refused.
    EXPECT_EQ(set_share("a b", ShareText{"Old Name", "", "/volume1/a b"}), -1);
    EXPECT_EQ(KLIBErrGet(), 0x1300);
    // A stored list of an older writer is read the way Samba reads it.
    smb("[legacy]\n\tcomment=\"c\"\n\tpath=/volume1/l\n\tguest ok=yes\n\twriteable=yes\n"
        "\twrite list=nobody,john smith;\"@dev  team\",,ann,nobody\n"
        "\tvalid users=nobody,john smith;\"@dev  team\",,ann,nobody\n");
    EXPECT_STREQ(get("legacy").rec()->szRW, "john,smith,@dev team,ann");
    expect_samba_reads_what_sdk_lists();
}

// The hostile corpus as share names, paths, comments and list entries:
// whatever is written, Samba reads the same shares as the SDK lists.
TEST_F(ShareSet, HostileInputAsSambaReadsIt)
{
    write_file("/etc/passwd", read_file("/etc/passwd") + "john smith:x:3000:100::/:/bin/sh\n");
    smb(section("keep", "/volume1/keep"));
    make_dir("/volume1/keep");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        const ShareText shares[] = {
            {h.value, "", "/volume1/h", "", "john smith"},
            {"h", h.value, "/volume1/h", "john smith"},
            {"h", "", "/volume1/" + h.value, "", "", "john smith"},
            {"h", "", "/volume1/h", h.value + ",john smith", h.value, "\"" + h.value + "\",bob"},
        };
        for (const ShareText& s : shares) {
            smb(section("keep", "/volume1/keep"));
            RootSnapshot before;
            if (set_share(nullptr, s) != 1) {
                EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
                continue;
            }
            expect_samba_reads_what_sdk_lists();
            char* del[] = {const_cast<char*>(s.name.c_str())};
            EXPECT_EQ(KEDOIShareDelete(del, 1, 1), 1);
        }
    }
}
