// Moves of shared folders' data: preparing an empty directory, the staging
// copy onto another volume and its move into place, moves on one volume,
// and the in-process copy road with its progress key.  The real cp, mv, rm
// and mkdir work on checksummed fixture trees.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostile.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedosharemove.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace kedotest;
using kedotest::storage::add_mount;
using kedotest::storage::set_mounts;

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kProgress[] = "/tmp/copy.progress";

std::string section(const std::string& name, const std::string& path)
{
    return "[" + name + "]\n\tcomment=\"\"\n\tpath=" + path +
           "\n\tbrowseable=yes\n\tinvalid users=nobody,nobody\n\twrite list=nobody,nobody\n\tread "
           "list=nobody,nobody\n\tvalid users=nobody,nobody\n\tguest ok=yes\n\twriteable=yes\n";
}

void smb(const std::string& sections) { write_file(kSmb, "[global]\n\tworkgroup=WG\n" + sections); }

// Every entry below a logical directory: relative path -> kind and content
// ("d" for a directory, "l:<target>" for a link, "f:<bytes>" for a file).
using Tree = std::map<std::string, std::string>;

Tree tree_of(const std::string& logical)
{
    Tree t;
    namespace fs = std::filesystem;
    const fs::path base = at(logical);
    std::error_code ec;
    if (!fs::is_directory(base, ec))
        return t;
    for (auto it = fs::recursive_directory_iterator(base, ec); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), base).string();
        if (it->is_symlink())
            t[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            t[rel] = "d";
        else
            t[rel] = "f:" + read_file(logical + "/" + rel);
    }
    return t;
}

// A tree of nested directories and files of several sizes.
Tree make_tree(const std::string& logical)
{
    std::string big;
    for (int i = 0; i < 200000; ++i)
        big += static_cast<char>('a' + (i * 7919) % 26);
    make_dir(logical + "/sub/deeper");
    make_dir(logical + "/empty");
    write_file(logical + "/top.txt", "top");
    write_file(logical + "/sub/big.bin", big);
    write_file(logical + "/sub/deeper/zero", "");
    write_file(logical + "/sub/deeper/name with blanks", "x\ny");
    return tree_of(logical);
}

class ShareMove : public ::testing::Test {
protected:
    void SetUp() override
    {
        write_file("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nnetbkp=\"no\"\n");
        for (const char* tool : {"/bin/cp", "/bin/mv", "/bin/rm", "/bin/mkdir"})
            install_mapped_program(tool, tool);
        set_mounts("");
        for (int v = 1; v <= 4; ++v)
            make_dir("/volume" + std::to_string(v));
        add_mount("/dev/md0", "/volume1");
        add_mount("/dev/md1", "/volume2");
        add_mount("/dev/md2", "/volume3", "ro");
        make_dir("/tmp");
        smb("");
    }
};

std::string mode_of(const std::string& logical)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", file_mode(logical) & 07777);
    return buf;
}

}  // namespace

TEST_F(ShareMove, DestFolderEmptiesOnlyAShareDirectoryNothingNeeds)
{
    make_dir("/volume1/old/inner");
    write_file("/volume1/old/inner/f", "data");
    EXPECT_EQ(KEDOShareSetDestFolder("/volume1/old", 1, 0755), 0);
    EXPECT_EQ(read_file("/volume1/old/inner/f"), "data");
    EXPECT_EQ(KEDOShareSetDestFolder("/volume1/old/", 0, 0777), 0);
    EXPECT_EQ(tree_of("/volume1/old"), Tree{});
    EXPECT_EQ(KEDOShareSetDestFolder("/volume2/new", 0, 0700), 0);
    EXPECT_EQ(mode_of("/volume2/new"), "700");

    // Nothing outside the rule is emptied; each keeps its file.
    make_dir("/volume1/kept/inside");
    make_dir("/volume1/a");
    make_dir("/etc/conf");
    make_dir("/volumeUSB1/usbshare");
    ASSERT_EQ(symlink("a", at("/volume1/link").c_str()), 0);
    for (const char* d : {"/volume1/kept", "/volume1/kept/inside", "/volume1/a", "/etc/conf", "/volumeUSB1/usbshare"})
        write_file(std::string(d) + "/keep", "k");
    smb(section("kept", "/volume1/kept/") + section("inner", "/volume1/a/b"));
    const char* refused[] = {"/volume1", "/volume1/kept", "/volume1/kept/inside", "/volume1/a", "/volume1/link",
                             "/volume1/./a", "/volume1/x/../a", "/etc/conf", "/volumeUSB1/usbshare"};
    for (const char* p : refused) {
        SCOPED_TRACE(p);
        EXPECT_EQ(KEDOShareSetDestFolder(p, 0, 0777), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    for (const char* d : {"/volume1/kept", "/volume1/kept/inside", "/volume1/a", "/etc/conf", "/volumeUSB1/usbshare"})
        EXPECT_EQ(read_file(std::string(d) + "/keep"), "k") << d;

    // Bad paths, a path too long, a parent that is missing.
    const struct {
        const char* path;
        int code;
    } bad[] = {{nullptr, 0xd00}, {"", 0xd00}, {"volume1/x", 0xd00}, {"/volume1/no/such/dir", 0x3c00}};
    for (const auto& c : bad) {
        EXPECT_EQ(KEDOShareSetDestFolder(c.path, 0, 0777), -1);
        EXPECT_EQ(KLIBErrGet(), c.code) << (c.path ? c.path : "(null)");
    }
    std::string longest = "/volume1/" + std::string(4090, 'n');
    EXPECT_EQ(KEDOShareSetDestFolder(longest.c_str(), 0, 0777), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

TEST_F(ShareMove, StagingCopyAndMoveIn)
{
    const Tree data = make_tree("/volume1/Music");
    // Another copy sitting in the staging directory is destroyed.
    write_file("/volume2/@tmp/other/f", "other");
    mode_t old_mask = ::umask(027);
    ASSERT_EQ(KEDOShareCopy2Tmp(1, 2, nullptr, "Music", "Songs"), 0);
    EXPECT_EQ(::umask(old_mask), 027);
    EXPECT_EQ(tree_of("/volume2/@tmp/Songs"), data);
    EXPECT_FALSE(exists("/volume2/@tmp/other"));
    EXPECT_EQ(tree_of("/volume1/Music"), data);

    // An old directory at the target goes; the copy takes its place.
    write_file("/volume2/Songs/stale", "stale");
    ASSERT_EQ(KEDOShareTmp2New(2, nullptr, "Songs"), 0);
    EXPECT_EQ(tree_of("/volume2/Songs"), data);
    EXPECT_EQ(mode_of("/volume2/Songs"), "777");
    EXPECT_FALSE(exists("/volume2/@tmp/Songs"));

    // With a subdirectory, whose parent is made on the target volume.
    make_tree("/volume1/@database/mysql");
    ASSERT_EQ(KEDOShareCopy2Tmp(1, 2, "@database", "mysql", "mysql"), 0);
    ASSERT_EQ(KEDOShareTmp2New(2, "@database", "mysql"), 0);
    EXPECT_EQ(tree_of("/volume2/@database/mysql"), tree_of("/volume1/@database/mysql"));
}

TEST_F(ShareMove, StagingCopyRefusals)
{
    make_tree("/volume1/Music");
    RootSnapshot before;
    const struct {
        int src, dst;
        const char* sub;
        const char* from;
        const char* to;
        int code;
    } cases[] = {
        {1, 3, nullptr, "Music", "Music", 0x8400},  // read-only volume
        {1, 4, nullptr, "Music", "Music", 0x8300},  // not mounted
        {1, 2, nullptr, "Absent", "Music", 0x600},
        {0, 2, nullptr, "Music", "Music", 0xd00},
        {1, 5, nullptr, "Music", "Music", 0xd00},
        {1, 2, nullptr, "", "Music", 0xd00},
        {1, 2, nullptr, "Music", nullptr, 0xd00},
        {1, 2, nullptr, "..", "x", 0xd00},
        {1, 2, nullptr, "Music", "../../etc", 0xd00},
        {1, 2, "../..", "etc", "x", 0xd00},
        {1, 2, "/etc", "x", "x", 0xd00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.src << "->" << c.dst << " " << (c.from ? c.from : "(null)"));
        EXPECT_EQ(KEDOShareCopy2Tmp(c.src, c.dst, c.sub, c.from, c.to), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
    }
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    EXPECT_FALSE(exists("/volume2/@tmp"));

    // A copy that fails leaves nothing of itself.
    install_program("/bin/cp", "mkdir -p \"$KEDO_ROOT/volume2/@tmp/Music/part\"\nexit 1\n");
    EXPECT_EQ(KEDOShareCopy2Tmp(1, 2, nullptr, "Music", "Music"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3b00);
    EXPECT_FALSE(exists("/volume2/@tmp/Music"));

    // A source that is the staging directory or lies in it would be
    // emptied with it: refused, the source kept.
    const Tree staged = make_tree("/volume1/@tmp/Old");
    for (const auto& [sub, from] : {std::pair<const char*, const char*>{nullptr, "@tmp"}, {"@tmp", "Old"}}) {
        EXPECT_EQ(KEDOShareCopy2Tmp(1, 1, sub, from, "New"), -1) << from;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << from;
        EXPECT_TRUE(tree_of("/volume1/@tmp/Old") == staged) << from;
    }
}

TEST_F(ShareMove, MoveInKeepsTheStagingCopyAndAnotherSharesDirectory)
{
    const Tree data = make_tree("/volume2/@tmp/Docs");
    // The target is another share's path: untouched, staging kept.
    write_file("/volume2/Docs/mine", "mine");
    smb(section("Docs", "/volume2/Docs/"));
    EXPECT_EQ(KEDOShareTmp2New(2, nullptr, "Docs"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3900);
    EXPECT_EQ(read_file("/volume2/Docs/mine"), "mine");
    EXPECT_EQ(tree_of("/volume2/@tmp/Docs"), data);
    // A failing mv keeps the staging copy.
    smb("");
    install_program("/bin/mv", "exit 1\n");
    EXPECT_EQ(KEDOShareTmp2New(2, nullptr, "Docs"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3a00);
    EXPECT_EQ(tree_of("/volume2/@tmp/Docs"), data);
    // No staging copy, bad arguments.
    EXPECT_EQ(KEDOShareTmp2New(2, nullptr, "None"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x600);
    EXPECT_EQ(KEDOShareTmp2New(9, nullptr, "Docs"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOShareTmp2New(2, nullptr, "../@tmp/Docs"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    // A target that is the staging copy itself is not cleaned away.
    install_mapped_program("/bin/mv", "/bin/mv");
    EXPECT_EQ(KEDOShareTmp2New(2, "@tmp", "Docs"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_TRUE(tree_of("/volume2/@tmp/Docs") == data);
}

TEST_F(ShareMove, FileCopyCountsItsBytes)
{
    write_file("/volume1/five", "12345");
    write_file(kProgress, "COPY_FILE_SIZE=\"100\"\nOTHER=\"x\"\n");
    // A longer old target is cut to the copy.
    write_file("/volume2/five", "a much longer old file");
    ASSERT_EQ(CpFileWithCount("/volume1/five", "/volume2/five", kProgress, "COPY_FILE_SIZE"), 0);
    EXPECT_EQ(read_file("/volume2/five"), "12345");
    EXPECT_EQ(mode_of("/volume2/five"), "777");
    EXPECT_EQ(read_file(kProgress), "COPY_FILE_SIZE=\"105\"\nOTHER=\"x\"\n");
    // No progress file yet: counting starts at 0.
    ASSERT_EQ(CpFileWithCount("/volume1/five", "/volume2/six", "/tmp/new.progress", "K"), 0);
    EXPECT_EQ(read_file("/tmp/new.progress"), "K=\"5\"\n");
    // The source itself is never the target.
    EXPECT_EQ(CpFileWithCount("/volume1/five", "/volume1/../volume1/five", kProgress, "COPY_FILE_SIZE"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(read_file("/volume1/five"), "12345");
    EXPECT_EQ(CpFileWithCount(nullptr, "/volume2/x", kProgress, "K"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(CpFileWithCount("/volume1/none", "/volume2/x", kProgress, "K"), -1);
    EXPECT_FALSE(exists("/volume2/x"));
}

TEST_F(ShareMove, FileCopyWritesProgressEveryTenMebibytesAndStopsWhenFull)
{
    // The seam's operations of one progress rewrite.
    write_file(kProgress, "");
    kedo::fault_arm(0);
    ASSERT_EQ(KLIBFileSetKeyValue(kProgress, "COPY_FILE_SIZE", "0", "%s=\"%s\"\n"), 1);
    const unsigned long rewrite = kedo::fault_count();
    write_file("/volume1/small", "s");
    kedo::fault_arm(0);
    ASSERT_EQ(CpFileWithCount("/volume1/small", "/volume2/small", kProgress, "COPY_FILE_SIZE"), 0);
    const unsigned long one_block = kedo::fault_count();
    // 25 MiB in 64 KiB blocks: 399 more writes of data, and progress
    // rewrites after 10+ and 20+ MiB besides the final one.
    const std::string big(25 << 20, 'b');
    write_file("/volume1/big", big);
    write_file(kProgress, "");
    kedo::fault_arm(0);
    ASSERT_EQ(CpFileWithCount("/volume1/big", "/volume2/big", kProgress, "COPY_FILE_SIZE"), 0);
    EXPECT_EQ(kedo::fault_count(), one_block + 399 + 2 * rewrite);
    EXPECT_EQ(read_file(kProgress), "COPY_FILE_SIZE=\"26214400\"\n");
    EXPECT_EQ(read_file("/volume2/big").size(), big.size());

    // ENOSPC at each operation of a 1 MiB copy in turn: every write of the
    // data (16 blocks) stops the copy with 0x2900; a failing progress
    // rewrite does not, and the copy is then whole.
    write_file("/volume1/mib", std::string(1 << 20, 'm'));
    kedo::fault_arm(0);
    ASSERT_EQ(CpFileWithCount("/volume1/mib", "/volume2/mib", kProgress, "COPY_FILE_SIZE"), 0);
    const unsigned long ops = kedo::fault_count();
    int full = 0;
    for (unsigned long k = 1; k <= ops; ++k) {
        kedo::fault_arm(k, ENOSPC);
        int rc = CpFileWithCount("/volume1/mib", "/volume2/mib", kProgress, "COPY_FILE_SIZE");
        kedo::fault_arm(0);
        if (rc == 0) {
            EXPECT_EQ(read_file("/volume2/mib").size(), 1u << 20) << k;
        } else {
            full += KLIBErrGet() == 0x2900;
        }
    }
    EXPECT_GE(full, 16);
}

TEST_F(ShareMove, TreeCopyCopiesAllItCanAndTellsWhatItSkipped)
{
    const Tree data = make_tree("/volume1/Music");
    write_file(kProgress, "");
    ASSERT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), 0);
    EXPECT_EQ(tree_of("/volume2/Music"), data);
    EXPECT_EQ(read_file(kProgress), "COPY_FILE_SIZE=\"200006\"\n");
    // An existing target is emptied first.
    write_file("/volume2/Music/stale", "s");
    ASSERT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), 0);
    EXPECT_EQ(tree_of("/volume2/Music"), data);

    // Links are followed, but not round in circles, nowhere, or out of
    // the root; what was left out makes the copy fail.
    ASSERT_EQ(symlink("..", at("/volume1/Music/sub/up").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", at("/volume1/Music/dangling").c_str()), 0);
    ASSERT_EQ(symlink("../../../../../../../../../../../../etc", at("/volume1/Music/out").c_str()), 0);
    ASSERT_EQ(symlink("top.txt", at("/volume1/Music/alias").c_str()), 0);
    EXPECT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2700);
    Tree expect = data;
    expect["alias"] = "f:top";
    EXPECT_EQ(tree_of("/volume2/Music"), expect);
    // A target inside the source is not copied into itself.
    std::remove(at("/volume1/Music/sub/up").c_str());
    std::remove(at("/volume1/Music/dangling").c_str());
    std::remove(at("/volume1/Music/out").c_str());
    EXPECT_EQ(ShareDirCopy("/volume1/Music", "/volume1/Music/sub/copy", kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2700);
    EXPECT_EQ(read_file("/volume1/Music/sub/copy/top.txt"), "top");
    EXPECT_FALSE(exists("/volume1/Music/sub/copy/sub/copy"));

    // The target is emptied first, so a target that is the source or holds
    // it is refused with the source untouched.
    const Tree inner = tree_of("/volume1/Music/sub");
    for (const char* dst : {"/volume1/Music", "/volume1/Music/", "/volume1/Music/sub/..", "/volume1/Music/sub"}) {
        const char* src = std::strcmp(dst, "/volume1/Music/sub") == 0 ? "/volume1/Music/sub/deeper" : "/volume1/Music";
        EXPECT_EQ(ShareDirCopy(src, dst, kProgress), -1) << dst;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << dst;
    }
    EXPECT_TRUE(tree_of("/volume1/Music/sub") == inner);
    EXPECT_EQ(read_file("/volume1/Music/top.txt"), "top");

    EXPECT_EQ(ShareDirCopy("/volume1/None", "/volume2/x", kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x600);
    EXPECT_EQ(ShareDirCopy("/volume1/Music", nullptr, kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST_F(ShareMove, TreeCopyStopsWhenTheDiskIsFull)
{
    make_tree("/volume1/Music");
    kedo::fault_arm(0);
    ASSERT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), 0);
    std::filesystem::remove_all(at("/volume2/Music"));
    kedo::fault_arm(0);
    ASSERT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), 0);
    const unsigned long ops = kedo::fault_count();
    // ENOSPC at each operation in turn: a full disk stops the copy, and it
    // never reports success with anything missing.
    int stopped = 0;
    for (unsigned long k = 1; k <= ops; ++k) {
        std::filesystem::remove_all(at("/volume2/Music"));
        kedo::fault_arm(k, ENOSPC);
        int rc = ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress);
        kedo::fault_arm(0);
        if (rc == 0) {
            EXPECT_EQ(tree_of("/volume2/Music"), tree_of("/volume1/Music")) << k;
        } else {
            stopped += KLIBErrGet() == 0x2900;
        }
    }
    EXPECT_GT(stopped, 0);
    ASSERT_EQ(ShareDirCopy("/volume1/Music", "/volume2/Music", kProgress), 0);
    EXPECT_EQ(tree_of("/volume2/Music"), tree_of("/volume1/Music"));
}

TEST_F(ShareMove, CopyIntoStaging)
{
    const Tree data = make_tree("/volume1/Photo");
    char out[64];
    // Equal volumes, bad arguments, a short buffer: nothing touched.
    RootSnapshot before;
    EXPECT_EQ(DirCp2NewVolTmp(1, 1, "Photo", "Photo", out, sizeof out, kProgress), -1);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, nullptr, "Photo", out, sizeof out, kProgress), -1);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "Photo", "..", out, sizeof out, kProgress), -1);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "Photo", "Photo", out, 19, kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    std::string longest(500, 'p');
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "Photo", longest.c_str(), out, sizeof out, kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
    EXPECT_TRUE(before.new_trace("commands").empty());

    std::memset(out, 'x', sizeof out);
    ASSERT_EQ(DirCp2NewVolTmp(2, 1, "Photo", "New", out, sizeof out, kProgress), 0);
    EXPECT_STREQ(out, "/volume2/@tmp/New");
    EXPECT_EQ(out[sizeof out - 1], '\0');
    EXPECT_EQ(tree_of("/volume2/@tmp/New"), data);
    EXPECT_EQ(read_file(kProgress), "COPY_FILE_SIZE=\"200006\"\n");
    // A copy that left something out leaves no staging copy.
    ASSERT_EQ(symlink("nowhere", at("/volume1/Photo/dangling").c_str()), 0);
    EXPECT_EQ(DirCp2NewVolTmp(2, 1, "Photo", "Again", out, sizeof out, kProgress), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2700);
    EXPECT_FALSE(exists("/volume2/@tmp/Again"));
}

TEST_F(ShareMove, HostileNamesStayOneComponentOfTheStagingDirectory)
{
    const Tree data = make_tree("/volume1/Music");
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        int rc = KEDOShareCopy2Tmp(1, 2, nullptr, "Music", h.value.c_str());
        if (h.value.find('/') != std::string::npos || h.value == "." || h.value == "..") {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(KLIBErrGet(), 0xd00);
            EXPECT_EQ(before.changed_files(), std::vector<std::string>{});
            continue;
        }
        if (rc == 0) {
            EXPECT_EQ(tree_of("/volume2/@tmp/" + h.value), data);
            ASSERT_EQ(KEDOShareTmp2New(2, nullptr, h.value.c_str()), 0);
            EXPECT_EQ(tree_of("/volume2/" + h.value), data);
            std::filesystem::remove_all(at("/volume2/" + h.value));
        }
        for (const std::string& f : before.changed_files())
            EXPECT_EQ(f.rfind("/volume2/@tmp/", 0), 0u) << f;
        EXPECT_EQ(tree_of("/volume1/Music"), data);
    }
}

namespace {

const char kFrom[] = "/volume1/Music";
const char kTo[] = "/volume2/media/Songs";
const char kStaged[] = "/volume2/@tmp/Songs";

// The path the share's section names.
std::string section_path()
{
    char path[4096] = "";
    return KEDOSharePathGet("Songs", path, sizeof path) == 0 ? path : "";
}

int write_section(const std::string& path)
{
    smb(section("Songs", path));
    return 0;
}

int move_songs(const std::function<int(const std::string&)>& writer = write_section)
{
    return kedo::share_move_volume(kFrom, kTo, writer);
}

// Makes a tool run for real and then kill the process that ran it (the
// mover), when its last operand is `when` (any when empty).
void kill_after(const std::string& tool, const std::string& when = "")
{
    install_mapped_program(tool + "-real", tool);
    install_program(tool, "\"$KEDO_ROOT" + tool + "-real\" \"$@\"\nrc=$?\nfor last; do :; done\nif [ -z '" + when +
                              "' ] || [ \"$last\" = '" + when + "' ]; then kill -9 $PPID; fi\nexit $rc\n");
}

}  // namespace

TEST_F(ShareMove, MoveToAnotherVolumeKeepsACompleteCopyAtEveryStep)
{
    const Tree data = make_tree(kFrom);
    write_section(kFrom);
    // A good move: the section names the new place, which holds the data;
    // the old directory and the staging copy are gone.
    ASSERT_EQ(move_songs(), 0);
    EXPECT_EQ(section_path(), kTo);
    EXPECT_EQ(tree_of(kTo), data);
    EXPECT_FALSE(exists(kFrom));
    EXPECT_FALSE(exists(kStaged));

    // The mover killed after each step: a complete copy is always at the
    // old place, in staging or at the new place, and the section names a
    // complete directory once the move-in is done.
    const struct {
        const char* step;
        const char* tool;
        const char* when;
    } kills[] = {
        {"copy", "/bin/cp", ""},
        {"section rewrite", nullptr, ""},
        {"move-in", "/bin/mv", ""},
        {"old directory's removal", "/bin/rm", kFrom},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(k.step);
        std::filesystem::remove_all(at("/volume2"));
        make_dir("/volume2");
        std::filesystem::remove_all(at(kFrom));
        make_tree(kFrom);
        write_section(kFrom);
        for (const char* tool : {"/bin/cp", "/bin/mv", "/bin/rm"})
            install_mapped_program(tool, tool);
        if (k.tool)
            kill_after(k.tool, k.when);
        pid_t worker = start_process([&]() {
            if (k.tool)
                return move_songs();
            return move_songs([](const std::string& path) {
                write_section(path);
                if (path == kTo)
                    ::raise(SIGKILL);
                return 0;
            });
        });
        EXPECT_EQ(wait_process(worker), 128 + SIGKILL);
        const bool whole = tree_of(kFrom) == data || tree_of(kStaged) == data || tree_of(kTo) == data;
        EXPECT_TRUE(whole);
        if (exists(kTo)) {
            EXPECT_EQ(tree_of(kTo), data);
        }
    }
}

TEST_F(ShareMove, MoveToAnotherVolumeThatFailsLeavesTheShareOnItsData)
{
    const Tree data = make_tree(kFrom);
    const struct {
        const char* step;
        const char* tool;
        const char* script;  // nullptr: the section write fails
        int code;
        const char* section;
        bool staged;
    } cases[] = {
        // cp runs out of space after part of the copy.
        {"copy", "/bin/cp",
         "mkdir -p \"$KEDO_ROOT/volume2/@tmp/Songs/sub\"\necho 'No space left on device' >&2\nexit 1\n", 0x3b00,
         kFrom, false},
        {"section rewrite", nullptr, nullptr, 0xb00, kFrom, false},
        {"move-in", "/bin/mv", "exit 1\n", 0x3a00, kFrom, true},
        {"old directory's removal", "/bin/rm", "exit 1\n", 0, kTo, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.step);
        std::filesystem::remove_all(at("/volume2"));
        make_dir("/volume2");
        for (const char* tool : {"/bin/cp", "/bin/mv", "/bin/rm"})
            install_mapped_program(tool, tool);
        write_section(kFrom);
        if (c.tool)
            install_program(c.tool, c.script);
        int rc = move_songs([&](const std::string& path) {
            if (!c.tool && path == kTo) {
                KLIBErrSet(0xb00);
                return -1;
            }
            return write_section(path);
        });
        EXPECT_EQ(rc, c.code ? -1 : 0);
        if (c.code) {
            EXPECT_EQ(KLIBErrGet(), c.code);
        }
        EXPECT_EQ(section_path(), c.section);
        EXPECT_EQ(tree_of(c.section), data);
        EXPECT_EQ(exists(kStaged), c.staged);
        if (c.staged) {
            EXPECT_EQ(tree_of(kStaged), data);
        }
    }

    // Onto something that is there, or onto another share's path: refused
    // before anything is copied.
    for (const char* tool : {"/bin/cp", "/bin/mv", "/bin/rm"})
        install_mapped_program(tool, tool);
    std::filesystem::remove_all(at("/volume2"));
    write_file(std::string(kTo) + "/f", "f");
    write_section(kFrom);
    EXPECT_EQ(move_songs(), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3a00);
    std::filesystem::remove_all(at(kTo));
    smb(section("Songs", kFrom) + section("Other", kTo));
    EXPECT_EQ(move_songs(), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3a00);
    EXPECT_FALSE(exists("/volume2/@tmp"));
    EXPECT_EQ(tree_of(kFrom), data);
    // An empty directory at the target takes the data.
    make_dir(kTo);
    write_section(kFrom);
    ASSERT_EQ(move_songs(), 0);
    EXPECT_EQ(tree_of(kTo), data);
}

namespace {

// A share through the share writer: name, path, everyone may write.
std::string path_of(const char* share)
{
    char path[4096] = "";
    return KEDOSharePathGet(share, path, sizeof path) == 0 ? path : "";
}

// The share "Music" at kFrom holding a fresh tree, nothing on volume 2,
// the real tools in place.
Tree fresh_music()
{
    std::filesystem::remove_all(at("/volume1"));
    std::filesystem::remove_all(at("/volume2"));
    make_dir("/volume1");
    make_dir("/volume2");
    for (const char* tool : {"/bin/cp", "/bin/mv", "/bin/rm", "/bin/mkdir"})
        install_mapped_program(tool, tool);
    smb("");
    EXPECT_EQ(set_share(nullptr, "Music", kFrom), 1);
    return make_tree(kFrom);
}

// Whether some place holds the whole tree: the old directory, the
// staging copy or the new directory.
bool whole_somewhere(const Tree& data)
{
    return tree_of(kFrom) == data || tree_of(kStaged) == data || tree_of(kTo) == data;
}

}  // namespace

TEST_F(ShareMove, ShareWriterMovesDataToAnotherVolume)
{
    const Tree data = fresh_music();
    ASSERT_EQ(set_share("Music", "Songs", kTo), 1) << std::hex << KLIBErrGet();
    EXPECT_EQ(path_of("Songs"), kTo);
    EXPECT_EQ(path_of("Music"), "");
    EXPECT_EQ(tree_of(kTo), data);
    EXPECT_FALSE(exists(kFrom));
    EXPECT_FALSE(exists(kStaged));

    // Onto a place that holds something, or another share's path: refused
    // before anything is copied.
    fresh_music();
    write_file(std::string(kTo) + "/f", "f");
    EXPECT_EQ(set_share("Music", "Songs", kTo), -1);
    EXPECT_EQ(KLIBErrGet(), 0x3a00);
    EXPECT_FALSE(exists("/volume2/@tmp"));
    EXPECT_EQ(path_of("Music"), kFrom);

    // On one volume the directory itself moves: never while another share
    // uses it or lies inside it, whose data would go with it.
    for (const char* other : {kFrom, "/volume1/Music/sub"}) {
        const Tree whole = fresh_music();
        ASSERT_EQ(set_share(nullptr, "Other", other), 1) << other;
        EXPECT_EQ(set_share("Music", "Music", "/volume1/Moved"), -1) << other;
        EXPECT_EQ(KLIBErrGet(), 0x3a00) << other;
        EXPECT_EQ(path_of("Music"), kFrom) << other;
        EXPECT_TRUE(tree_of(kFrom) == whole) << other;
    }
}

TEST_F(ShareMove, ShareWriterKilledAfterEachStepLeavesACompleteCopy)
{
    const struct {
        const char* step;
        const char* tool;
        bool before;  // killed before the tool runs
        const char* when;
    } kills[] = {
        {"copy", "/bin/cp", false, ""},
        {"section rewrite", "/bin/mv", true, ""},
        {"move-in", "/bin/mv", false, ""},
        {"old directory's removal", "/bin/rm", false, kFrom},
    };
    for (const auto& k : kills) {
        SCOPED_TRACE(k.step);
        const Tree data = fresh_music();
        if (k.before) {
            install_program(k.tool, "kill -9 $PPID\nexit 1\n");
        } else {
            kill_after(k.tool, k.when);
        }
        pid_t worker = start_process([]() { return set_share("Music", "Songs", kTo); });
        EXPECT_EQ(wait_process(worker), 128 + SIGKILL);
        EXPECT_TRUE(whole_somewhere(data));
        if (exists(kTo)) {
            EXPECT_EQ(tree_of(kTo), data);
        }
        // Once the section names the new path, the data reached it or
        // wait whole in staging or at the old place.
        if (path_of("Songs") == kTo && !exists(kTo)) {
            EXPECT_TRUE(tree_of(kStaged) == data || tree_of(kFrom) == data);
        }
    }
}

TEST_F(ShareMove, ShareWriterFailingAtEachOperationLeavesTheSectionOnCompleteData)
{
    // Count the seam's operations of a good move, then fail each in turn.
    fresh_music();
    kedo::fault_arm(0);
    ASSERT_EQ(set_share("Music", "Songs", kTo), 1);
    const unsigned long ops = kedo::fault_count();
    kedo::fault_arm(0);
    ASSERT_GT(ops, 3u);
    for (unsigned long k = 1; k <= ops; ++k) {
        SCOPED_TRACE(k);
        const Tree data = fresh_music();
        kedo::fault_arm(k);
        int rc = set_share("Music", "Songs", kTo);
        kedo::fault_arm(0);
        EXPECT_TRUE(rc == 1 || rc == -1);
        // A returned call leaves one section naming a complete directory.
        const std::string songs = path_of("Songs"), music = path_of("Music");
        EXPECT_NE(songs.empty(), music.empty());
        EXPECT_EQ(tree_of(songs.empty() ? music : songs), data);
        if (rc == 1) {
            EXPECT_EQ(songs, kTo);
        }
    }

    // The tools failing: the copy (out of space), the move-in, the old
    // directory's removal.
    const struct {
        const char* tool;
        const char* script;
        int rc, code;
        const char* name;
        const char* path;
    } cases[] = {
        {"/bin/cp", "mkdir -p \"$KEDO_ROOT/volume2/@tmp/Songs\"\necho 'No space left on device' >&2\nexit 1\n", -1,
         0x3b00, "Music", kFrom},
        {"/bin/mv", "exit 1\n", -1, 0x3a00, "Songs", kFrom},
        {"/bin/rm", "exit 1\n", 1, 0, "Songs", kTo},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tool);
        const Tree data = fresh_music();
        install_program(c.tool, c.script);
        EXPECT_EQ(set_share("Music", "Songs", kTo), c.rc);
        if (c.code) {
            EXPECT_EQ(KLIBErrGet(), c.code);
        }
        EXPECT_EQ(path_of(c.name), c.path);
        EXPECT_EQ(tree_of(c.path), data);
    }
}

TEST_F(ShareMove, TwoMovesOntoOneVolumeAtOnce)
{
    const Tree data = fresh_music();
    ASSERT_EQ(set_share(nullptr, "Docs", "/volume1/Docs"), 1);
    const Tree docs = make_tree("/volume1/Docs");
    pid_t a = start_process([]() { return set_share("Music", "Songs", kTo); });
    pid_t b = start_process([]() { return set_share("Docs", "Docs", "/volume2/Docs"); });
    EXPECT_EQ(wait_process(a), 1);
    EXPECT_EQ(wait_process(b), 1);
    EXPECT_EQ(path_of("Songs"), kTo);
    EXPECT_EQ(path_of("Docs"), "/volume2/Docs");
    EXPECT_EQ(tree_of(kTo), data);
    EXPECT_EQ(tree_of("/volume2/Docs"), docs);
    EXPECT_FALSE(exists("/volume1/Music"));
    EXPECT_FALSE(exists("/volume1/Docs"));
}
