// File helpers: directory listing, key lines, text replacement, field
// lines, comments, unique names, reversing, reading and finding lines, and
// the file-system type.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedohash.h"
#include "kedolist.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

// A string list that frees itself.
struct List {
    PKLIBSZLIST p = nullptr;
    List() = default;
    explicit List(std::initializer_list<const char*> items)
    {
        p = PslKLIBSzListAlloc(512);
        for (const char* i : items)
            KLIBSzListPush(&p, i);
    }
    ~List() { KLIBSzListFree(p); }
    std::vector<std::string> items() const
    {
        std::vector<std::string> v;
        for (int i = 0; p && i < p->nItem; ++i)
            v.emplace_back(SzKLIBSzListGet(p, i));
        return v;
    }
};

using Lines = std::vector<std::string>;

}  // namespace

// ------------------------------------------------------------ directories

TEST(FileEnumDir, ListsSubDirectoriesByPattern)
{
    make_dir("/d/share1");
    make_dir("/d/share2");
    make_dir("/d/other");
    write_file("/d/share3", "a file");
    List all;
    EXPECT_EQ(3, KLIBFileEnumDir("/d", nullptr, &all.p, 0));
    std::vector<std::string> names = all.items();
    std::sort(names.begin(), names.end());
    EXPECT_EQ((Lines{"other", "share1", "share2"}), names);

    List some{"kept"};
    EXPECT_EQ(3, KLIBFileEnumDir("/d", "share", &some.p, 0x2));  // starts with; the old item counts
    EXPECT_EQ(0, KLIBFileEnumDir("/d", "SHARE", &all.p, 0x2) - 3);
    List upper;
    EXPECT_EQ(2, KLIBFileEnumDir("/d", "SHARE", &upper.p, 0x402));

    EXPECT_EQ(-1, KLIBFileEnumDir(nullptr, nullptr, &upper.p, 0));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileEnumDir("/d", nullptr, &upper.p, -1));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileEnumDir("/missing", nullptr, &upper.p, 0));
    EXPECT_EQ(0x900, KLIBErrGet());
}

// ------------------------------------------------------------ key lines

TEST(FileRemoveKey, RemovesEveryDefinition)
{
    write_file("/f", "a=1\n#a=c\nb=2\n a = 3\n");
    EXPECT_EQ(2, KLIBFileRemoveKey("/f", "a"));
    EXPECT_EQ("#a=c\nb=2\n", read_file("/f"));
    EXPECT_EQ(0, KLIBFileRemoveKey("/f", "zz"));
    EXPECT_EQ(0x2000, KLIBErrGet());
    EXPECT_EQ("#a=c\nb=2\n", read_file("/f"));
    KLIBErrSet(0);
    EXPECT_EQ(-1, KLIBFileRemoveKey("/missing", "a"));
    EXPECT_EQ(0, KLIBErrGet());
    EXPECT_FALSE(exists("/f.tmp"));
}

TEST(FileAddKeyValue, AppendsCreatesAndRefuses)
{
    // A missing file is created with the one line.
    EXPECT_EQ(1, KLIBFileAddKeyValue("/new.conf", "k", "v", nullptr));
    EXPECT_EQ("k=v\n", read_file("/new.conf"));
    // Never glued to an unterminated last line.
    write_file("/fstab", "/dev/sda1 /mnt ext3 defaults 0 0");
    EXPECT_EQ(1, KLIBFileAddKeyValue("/fstab", "x", "y", "%s=\"%s\"\n"));
    EXPECT_EQ("/dev/sda1 /mnt ext3 defaults 0 0\nx=\"y\"\n", read_file("/fstab"));
    // A key already there.
    EXPECT_EQ(0, KLIBFileAddKeyValue("/fstab", "x", "z", nullptr));
    EXPECT_EQ(0x2100, KLIBErrGet());
    // Bad arguments, formats and values leave the file alone.
    std::string before = read_file("/fstab");
    EXPECT_EQ(-1, KLIBFileAddKeyValue("/fstab", "q", "v", "%s %d\n"));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileAddKeyValue("/fstab", "q", "v\nroot=1", nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(before, read_file("/fstab"));
    make_dir("/dir");
    EXPECT_EQ(-1, KLIBFileAddKeyValue("/dir", "k", "v", nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileAddKeyValue("/nodir/f", "k", "v", nullptr));
    EXPECT_FALSE(exists("/nodir"));
    EXPECT_EQ(1, KLIBFileSetKeyValueEx("/fstab", "x", "w", nullptr));
    EXPECT_EQ("/dev/sda1 /mnt ext3 defaults 0 0\nx=w\n", read_file("/fstab"));
}

// ------------------------------------------------------------ text replacement

TEST(FileReplaceSubStr, ReplacesWithoutRescanningWholeLines)
{
    std::string longline(5000, 'b');
    write_file("/f", "aaaa\n" + longline + "aa\n" + std::string("x\0aa\nend", 8), 0640);
    EXPECT_EQ(4, KLIBFileReplaceSubStr("/f", "aa", "a"));
    EXPECT_EQ("aa\n" + longline + "a\nx" + std::string(1, '\0') + "a\nend", read_file("/f"));
    EXPECT_EQ(0640u, file_mode("/f"));
    // The replacement holds the text: it is not searched again.
    write_file("/g", "a-b-c\n");
    EXPECT_EQ(2, KLIBFileReplaceSubStr("/g", "-", "--"));
    EXPECT_EQ("a--b--c\n", read_file("/g"));
    EXPECT_EQ(0, KLIBFileReplaceSubStr("/g", "zz", "y"));
    EXPECT_EQ(-1, KLIBFileReplaceSubStr("/g", "", "y"));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileReplaceSubStr("/missing", "a", "y"));
    EXPECT_EQ(0x900, KLIBErrGet());
}

// ------------------------------------------------------------ field lines

TEST(FieldLineMatch, Table)
{
    List mnt{"", "/mnt"};
    List empty;
    empty.p = PslKLIBSzListAlloc(512);
    struct Case {
        const char* line;
        PKLIBSZLIST list;
        int want;
    } cases[] = {
        {"/dev/sda1 /mnt ext3 defaults 0 0\n", mnt.p, 1},
        {"/dev/sdb1   /mnt ext3\n", mnt.p, 1},
        {"#/dev/sda1 /mnt ext3 defaults 0 0\n", mnt.p, 0},
        {";x /mnt\n", mnt.p, 0},
        {"/dev/sda1", mnt.p, 0},
        {"/dev/sda1 /mnt2 ext3\n", mnt.p, 0},
        {"/dev/sda1 /mnt\n", mnt.p, 0},  // the newline belongs to the last field
        {"#anything", nullptr, 1},
        {"x", empty.p, 1},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.want, BlKLIBIFieldLineMatch(c.line, c.list, " ")) << c.line;
    EXPECT_EQ(-1, BlKLIBIFieldLineMatch(nullptr, mnt.p, " "));
    EXPECT_EQ(0xd00, KLIBErrGet());
}

TEST(FileFieldLines, RemoveSetAndGet)
{
    const std::string fstab = "/dev/md2 /volume1 ext3 defaults 0 0\n"
                              "#/dev/sdb1 /volumeUSB1 vfat\n"
                              "/dev/sdb1 /volumeUSB1 vfat rw 0 0\n"
                              "/dev/sdc1 /volumeUSB2 vfat rw 0 0\n";
    write_file("/etc/fstab", fstab);
    List usb1{"", "/volumeUSB1"};
    List out;
    EXPECT_EQ(1, KLIBFileGetFieldLines("/etc/fstab", usb1.p, &out.p, " \t"));
    EXPECT_EQ((Lines{"/dev/sdb1 /volumeUSB1 vfat rw 0 0\n"}), out.items());

    // Replace the matching line (a newline is added), then drop it.
    EXPECT_EQ(1, KLIBFileRemoveFieldLine("/etc/fstab", usb1.p, "/dev/sdb1 /volumeUSB1 ntfs ro 0 0", " "));
    EXPECT_NE(read_file("/etc/fstab").find("\n/dev/sdb1 /volumeUSB1 ntfs ro 0 0\n/dev/sdc1"), std::string::npos);
    EXPECT_EQ(1, KLIBFileRemoveFieldLine("/etc/fstab", usb1.p, nullptr, " "));
    EXPECT_EQ(read_file("/etc/fstab").find("ntfs"), std::string::npos);
    EXPECT_EQ(-1, KLIBFileRemoveFieldLine("/etc/fstab", usb1.p, "a\nb", " "));
    EXPECT_EQ(0xd00, KLIBErrGet());
    List none;
    EXPECT_EQ(-1, KLIBFileRemoveFieldLine("/etc/fstab", none.p, nullptr, " "));
    EXPECT_EQ(0xd00, KLIBErrGet());

    // Set: the first match is replaced, or kept with the new line after it.
    write_file("/etc/fstab", fstab);
    List usb2{"", "/volumeUSB2"};
    EXPECT_EQ(1, KLIBFileSetFieldLine("/etc/fstab", usb2.p, "/dev/sdc1 /volumeUSB2 ext3 rw 0 0", 0, " "));
    EXPECT_NE(read_file("/etc/fstab").find("/dev/sdc1 /volumeUSB2 ext3 rw 0 0\n"), std::string::npos);
    EXPECT_EQ(1, KLIBFileSetFieldLine("/etc/fstab", usb2.p, "# added", 0x200, " "));
    EXPECT_NE(read_file("/etc/fstab").find("ext3 rw 0 0\n# added\n"), std::string::npos);
    List nomatch{"", "/nowhere"};
    std::string before = read_file("/etc/fstab");
    EXPECT_EQ(0, KLIBFileSetFieldLine("/etc/fstab", nomatch.p, "x", 0, " "));
    EXPECT_EQ(before, read_file("/etc/fstab"));
    EXPECT_EQ(1, KLIBFileSetFieldLine("/etc/fstab", nomatch.p, nullptr, 0, " "));
    // No list and flags 0: the first line is the one replaced.
    EXPECT_EQ(1, KLIBFileSetFieldLine("/etc/fstab", nullptr, "first", 0, " "));
    EXPECT_EQ(0u, read_file("/etc/fstab").find("first\n#/dev/sdb1"));
}

TEST(FileFieldLines, AppendRoadNeverGluesLines)
{
    write_file("/etc/fstab", "/dev/md2 /volume1 ext3 defaults 0 0");
    EXPECT_EQ(0, KLIBFileSetFieldLine("/etc/fstab", nullptr, "/dev/sdb1 /volumeUSB1 vfat rw 0 0\n", 0x200, " "));
    EXPECT_EQ("/dev/md2 /volume1 ext3 defaults 0 0\n/dev/sdb1 /volumeUSB1 vfat rw 0 0\n", read_file("/etc/fstab"));
    EXPECT_EQ(0, KLIBFileSetFieldLine("/new", nullptr, "x\n", 0x200, " "));
    EXPECT_EQ("x\n", read_file("/new"));
    EXPECT_EQ(-1, KLIBFileSetFieldLine("/new", nullptr, "x", 0x200, nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
}

// ------------------------------------------------------------ comments

TEST(FileComment, CommentAndUncommentTable)
{
    const std::string text = "a\nuse x\n;use x old\nuse x\nb\nuse x\nc\n";
    struct Case {
        int flags;
        const char* find;
        int want;
        std::string result;
    } cases[] = {
        {0x100, "use x", 1, "a\n;use x\n;use x old\nuse x\nb\nuse x\nc\n"},
        {0x101, "use x", 1, "a\nuse x\n;use x old\nuse x\nb\n;use x\nc\n"},
        {0x0, "use x", 1, "a\nuse x\nuse x old\nuse x\nb\nuse x\nc\n"},
        {0x2, "  use", 1, "a\nuse x\nuse x old\nuse x\nb\nuse x\nc\n"},
        {0x102, "x", 0, text},
        {0x100, "nothing", 0, text},
    };
    for (const auto& c : cases) {
        write_file("/etc/app.conf", text, 0600);
        EXPECT_EQ(c.want, ErrKLIBFileComment("/etc/app.conf", c.find, c.flags)) << std::hex << c.flags;
        EXPECT_EQ(c.result, read_file("/etc/app.conf")) << std::hex << c.flags;
        if (c.want == 0) {
            EXPECT_EQ(0x2000, KLIBErrGet());
        }
        EXPECT_EQ(0600u, file_mode("/etc/app.conf"));
        EXPECT_FALSE(exists("/etc/app.conf.tmp"));
    }
    // Comment-last holds the lines after the match and writes them after it.
    write_file("/etc/app.conf", "use x\nk\n");
    EXPECT_EQ(1, ErrKLIBFileComment("/etc/app.conf", "use", 0x101));
    EXPECT_EQ(";use x\nk\n", read_file("/etc/app.conf"));
    EXPECT_EQ(-1, ErrKLIBFileComment("/etc/app.conf", "use", 0x1));
    EXPECT_EQ(0xa00, KLIBErrGet());
    EXPECT_EQ(-1, ErrKLIBFileComment("/etc/app.conf", "", 0x100));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, ErrKLIBFileComment("/missing", "use", 0x100));
    EXPECT_EQ(0xa00, KLIBErrGet());
    EXPECT_FALSE(exists("/etc/skel"));
}

// ------------------------------------------------------------ names and lines

TEST(FileTmpName, PidAndCounter)
{
    char a[64], b[64];
    ASSERT_EQ(0, KLIBFileTmpName("/tmp/x", a, sizeof a));
    ASSERT_EQ(0, KLIBFileTmpName("/tmp/x", b, sizeof b));
    std::string prefix = "/tmp/x" + std::to_string(getpid()) + "-";
    ASSERT_EQ(0u, std::string(a).find(prefix));
    int n = std::stoi(std::string(a).substr(prefix.size()));
    EXPECT_EQ(prefix + std::to_string(n + 1), b);
    // Too small a buffer: no truncated name, but the counter moved on.
    char small[8] = "junk";
    EXPECT_EQ(-1, KLIBFileTmpName("/tmp/x", small, sizeof small));
    EXPECT_STREQ("", small);
    ASSERT_EQ(0, KLIBFileTmpName("/tmp/x", a, sizeof a));
    EXPECT_EQ(prefix + std::to_string(n + 3), a);
    EXPECT_EQ(-1, KLIBFileTmpName(nullptr, a, sizeof a));
    EXPECT_EQ(-1, KLIBFileTmpName("/tmp/x", a, -1));
}

TEST(FileReverseLines, WholeLinesOfAnyLength)
{
    std::string longline(5000, 'L');
    write_file("/f", "one\n" + longline + "\nthree\n", 0640);
    ASSERT_EQ(0, KLIBFileReverseLines("/f"));
    EXPECT_EQ("three\n" + longline + "\none\n", read_file("/f"));
    EXPECT_EQ(0640u, file_mode("/f"));
    write_file("/g", std::string("a\0z\nb", 5));
    ASSERT_EQ(0, KLIBFileReverseLines("/g"));
    EXPECT_EQ(std::string("b\na\0z", 5), read_file("/g"));
    EXPECT_EQ(-1, KLIBFileReverseLines("/missing"));
    EXPECT_EQ(-1, KLIBFileReverseLines(nullptr));
}

TEST(FileReadLines, PiecesOfLongLines)
{
    write_file("/f", "a\n" + std::string(1500, 'x') + "\nlast");
    List l;
    ASSERT_EQ(0, KLIBFileReadLines("/f", &l.p));
    EXPECT_EQ((Lines{"a\n", std::string(1023, 'x'), std::string(477, 'x') + "\n", "last"}), l.items());
    EXPECT_EQ(-1, KLIBFileReadLines("/missing", &l.p));
    EXPECT_EQ(0x900, KLIBErrGet());
    EXPECT_EQ(-1, KLIBFileReadLines("/f", nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
}

TEST(FileFindLine, WholeLinesAndNulBytes)
{
    std::string longline(3000, 'q');
    // A line longer than any fixed buffer, a line with a NUL whose text
    // before the NUL equals the wanted line, then the line itself, unterminated.
    write_file("/f", longline + "target\n" + std::string("target\0x\n", 9) + "other\ntarget");
    EXPECT_EQ(4, KLIBFileFindLine("/f", "target"));
    EXPECT_EQ(1, KLIBFileFindLine("/f", (longline + "target").c_str()));
    EXPECT_EQ(0, KLIBFileFindLine("/f", "absent"));
    EXPECT_EQ(-1, KLIBFileFindLine("/missing", "x"));
    EXPECT_EQ(0x900, KLIBErrGet());
}

// ------------------------------------------------------------ file systems

TEST(FileSystemType, MapsTheKernelsMagic)
{
    struct statfs fs;
    ASSERT_EQ(0, statfs(root().c_str(), &fs));
    int want = -1;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0xEF53:
        want = 2;
        break;
    case 0x4D44:
        want = 1;
        break;
    case 0x5346544E:
        want = 3;
        break;
    case 0x25521814:
    case 0x52654973:
        want = 0;
        break;
    }
    EXPECT_EQ(want, KEDOGetFSType("/", 0));
    // A missing path with the fall-back flag reports the working directory.
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(root().c_str()));
    EXPECT_EQ(want, KEDOGetFSType("/no/such/path", 1));
    EXPECT_EQ(want, KEDOGetFSType(nullptr, 1));
    EXPECT_EQ(-1, KEDOGetFSType("/no/such/path", 0));
    EXPECT_EQ(-1, KEDOGetFSType(nullptr, 0));
    ASSERT_EQ(0, chdir(cwd));
}

// ------------------------------------------------------------ hashes

TEST(FileWriteHash, WholeFileThroughACopy)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(512);
    ASSERT_NE(nullptr, h);
    KLIBSzHashSetValue(&h, "abc", "1");
    KLIBSzHashSetValue(&h, "abcd", "2");
    write_file("/etc/x.conf", "old=1\n", 0640);
    ASSERT_EQ(0, KLIBFileWriteHash("/etc/x.conf", h, nullptr));
    // Slot order: abcd (slot 5) before abc (slot 29).
    EXPECT_EQ("abcd=2\nabc=1\n", read_file("/etc/x.conf"));
    EXPECT_EQ(0640u, file_mode("/etc/x.conf"));
    ASSERT_EQ(0, KLIBFileWriteHash("/etc/x.conf", h, "%s=\"%s\"\n"));
    EXPECT_EQ("abcd=\"2\"\nabc=\"1\"\n", read_file("/etc/x.conf"));
    // A bad format fails before the file is touched.
    EXPECT_EQ(-1, KLIBFileWriteHash("/etc/x.conf", h, "%s %s"));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ("abcd=\"2\"\nabc=\"1\"\n", read_file("/etc/x.conf"));
    EXPECT_EQ(-1, KLIBFileWriteHash("/etc/x.conf", nullptr, nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    ASSERT_EQ(0, KLIBFileWriteHash("/etc/new.conf", h, nullptr));
    EXPECT_EQ("abcd=2\nabc=1\n", read_file("/etc/new.conf"));
    EXPECT_EQ(-1, KLIBFileWriteHash("/nodir/new.conf", h, nullptr));
    EXPECT_EQ(0x900, KLIBErrGet());

    testing::internal::CaptureStdout();
    KLIBSzHashDump(h);
    EXPECT_EQ("0th item: key=abcd,value=2\n1th item: key=abc,value=1\n", testing::internal::GetCapturedStdout());
    KLIBSzHashFree(h);
}
