// The USB backup program's file copy: AppleDouble layouts converted or kept
// with exact destination bytes, plain copies through the real cp, the name
// checks, the result codes of failed reads and writes, and the cancel flag.
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedousbcopy.h"
#include "kedousbcopyint.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

struct Entry {
    uint32_t id, offset, length;
};

const std::string kFiller = "0123456789abcdef";  // the 16 filler bytes

std::string be32(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// An AppleDouble file: the header, the entry table as given (count
// included, so a test may lie about it), and each entry's data at its
// offset; the file ends with the last data unless `size` says otherwise.
std::string apple_double(uint32_t version, const std::vector<Entry>& entries,
                         const std::vector<std::pair<uint32_t, std::string>>& data, uint16_t count,
                         size_t size = 0)
{
    std::string out = be32(0x00051607) + be32(version) + kFiller;
    out += static_cast<char>(count >> 8);
    out += static_cast<char>(count);
    for (const Entry& e : entries)
        out += be32(e.id) + be32(e.offset) + be32(e.length);
    for (const auto& [offset, bytes] : data) {
        if (out.size() < offset + bytes.size())
            out.resize(offset + bytes.size(), '\0');
        out.replace(offset, bytes.size(), bytes);
    }
    if (size)
        out.resize(size, '\0');
    return out;
}

std::string pattern(size_t n, char seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(seed + i * 7 + i / 251);
    return s;
}

const std::string kFinder = pattern(32, 'F');

// The five-entry layout: name, comment and file information, then the
// Finder information at 557 and the resource fork at 589.
std::string five(const std::string& rsrc, uint32_t finder_length = 32)
{
    return apple_double(0x00010000,
                        {{3, 86, 255}, {4, 341, 200}, {7, 541, 16}, {9, 557, finder_length}, {2, 589,
                                                                                             uint32_t(rsrc.size())}},
                        {{86, pattern(255, 'n')}, {341, pattern(200, 'c')}, {541, pattern(16, 'i')}, {557, kFinder},
                         {589, rsrc}},
                        5);
}

// The thirteen-entry layout: the Finder information (9th entry) at 653, the
// resource fork (last entry) at 741, eleven other entries before them.
std::string thirteen(const std::string& rsrc)
{
    std::vector<Entry> e;
    std::vector<std::pair<uint32_t, std::string>> d;
    uint32_t at = 26 + 13 * 12;
    const uint32_t others[] = {1, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13};
    for (size_t i = 0; i < 11; ++i) {
        if (i == 8)
            e.push_back({9, 653, 32});
        e.push_back({others[i], at, 40});
        d.push_back({at, pattern(40, static_cast<char>('a' + i))});
        at += 40;
    }
    e.push_back({2, 741, uint32_t(rsrc.size())});
    d.push_back({653, kFinder});
    d.push_back({741, rsrc});
    return apple_double(0x00020000, e, d, 13);
}

// The two-entry layout the conversion writes.
std::string two(const std::string& rsrc)
{
    return apple_double(0x00020000, {{9, 50, 32}, {2, 82, uint32_t(rsrc.size())}}, {{50, kFinder}, {82, rsrc}}, 2,
                        82 + rsrc.size());
}

// The five-entry layout as mode 1 writes it: the first three entries empty,
// the data of the last two at their places.
std::string five_kept(const std::string& rsrc)
{
    return apple_double(0x00010000, {{3, 86, 0}, {4, 341, 0}, {7, 541, 0}, {9, 557, 32}, {2, 589, uint32_t(rsrc.size())}},
                        {{557, kFinder}, {589, rsrc}}, 5, 589 + rsrc.size());
}

class AppleDouble : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_dir("/backup");
        make_dir("/src");
        install_mapped_program("/bin/cp", "/bin/cp");
        blUSBBkpCopyCancel = 0;
    }
    void TearDown() override
    {
        kedo::usbcopy::set_io_hook(nullptr);
        blUSBBkpCopyCancel = 0;
    }
    static std::vector<std::string> cp_runs()
    {
        std::vector<std::string> out;
        for (const auto& l : trace("commands"))
            if (l.rfind("/bin/cp", 0) == 0)
                out.push_back(l);
        return out;
    }
};

TEST_F(AppleDouble, LayoutsConvertedOrKeptByteForByte)
{
    const std::string small = pattern(100, 'r');
    const std::string big = pattern(40000, 'R');  // three pieces
    struct {
        const char* label;
        std::string source;
        int mode;
        std::string expected;
        bool by_cp;
    } cases[] = {
        {"five to two", five(small), 0, two(small), false},
        {"five to two, big fork", five(big), 0, two(big), false},
        {"five kept", five(small), 1, five_kept(small), false},
        {"five kept, empty fork", five(""), 1, five_kept(""), false},
        {"thirteen to two", thirteen(big), 0, two(big), false},
        {"thirteen unchanged in mode 1", thirteen(small), 1, thirteen(small), true},
        {"two unchanged in mode 0", two(small), 0, two(small), true},
        {"two unchanged in mode 1", two(small), 1, two(small), true},
        {"any file in mode 2", "plain data", 2, "plain data", true},
        {"any file in mode 3", "plain data", 3, "plain data", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("/src/._f", c.source);
        // An older, longer file there leaves no tail behind.
        write_file("/backup/._f", std::string(70000, 'x'), 0600);
        clear_trace("commands");
        ASSERT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", c.mode), 0);
        EXPECT_EQ(read_file("/backup/._f"), c.expected);
        if (c.by_cp) {
            EXPECT_EQ(cp_runs(), std::vector<std::string>{"/bin/cp -f /src/._f /backup/._f"});
        } else {
            EXPECT_TRUE(cp_runs().empty());
            EXPECT_EQ(file_mode("/backup/._f"), 0777u);
        }
    }
}

TEST_F(AppleDouble, DamagedOrUnknownSourcesLeaveNoDestination)
{
    const std::string r = pattern(64, 'r');
    std::string no_fork = five(r);
    no_fork[26 + 4 * 12 + 3] = 5;  // entry 2 becomes entry 5
    std::string short_fork = five(r);
    short_fork.resize(short_fork.size() - 1);
    std::string wrapping = apple_double(0x00010000, {{3, 86, 0}, {4, 341, 0}, {7, 541, 0}, {9, 557, 32},
                                                     {2, 0xFFFFFFF0u, 0x20}},
                                        {{557, kFinder}}, 5);
    std::string bad_other = five(r);
    bad_other.replace(26 + 12 + 8, 4, be32(100000));  // the comment reaches past the end
    struct {
        const char* label;
        std::string source;
        int mode;
        int result;
    } cases[] = {
        {"version 3", apple_double(0x00030000, {}, {}, 0, 600), 0, -1},
        {"version 2 with seven entries", apple_double(0x00020000, {}, {}, 7, 600), 0, -1},
        {"version 2 with seven entries, mode 1", apple_double(0x00020000, {}, {}, 7, 600), 1, -1},
        {"version 1 with four entries", apple_double(0x00010000, {}, {}, 4, 600), 0, -1},
        {"no resource fork entry", no_fork, 0, -1},
        {"Finder information of 30 bytes", five(r, 30), 0, -30},
        {"Finder information of 30 bytes, mode 1", five(r, 30), 1, -30},
        {"resource fork past the end", short_fork, 0, -5},
        {"offset wrapping round", wrapping, 0, -5},
        {"another entry past the end", bad_other, 1, -5},
        {"header cut short", five(r).substr(0, 20), 0, -5},
        {"entry table cut short", five(r).substr(0, 60), 0, -5},
        {"empty file", "", 0, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("/src/._f", c.source);
        EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", c.mode), c.result);
        EXPECT_FALSE(exists("/backup/._f"));
        EXPECT_EQ(read_file("/src/._f"), c.source);
    }
    EXPECT_TRUE(cp_runs().empty());
    // Arguments, a missing source, a failing cp, one file as both ends.
    EXPECT_EQ(USBBKPCopyAppleDouble(nullptr, "/backup/x", 2), -1);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", nullptr, 2), -1);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/x", 4), -1);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/x", -1), -1);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/none", "/backup/x", 0), -2);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/none", "/backup/x", 2), -1);
    EXPECT_FALSE(exists("/backup/x"));
    write_file("/src/._f", five(r));
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/src/._f", 0), -1);
    EXPECT_EQ(read_file("/src/._f"), five(r));
}

TEST_F(AppleDouble, NameChecksOfModesZeroAndThree)
{
    write_file("/src/._f", five(pattern(10, 'r')));
    struct {
        const char* name;
        int mode0, mode2, mode3;
    } cases[] = {
        {"._Icon\r", -32, 0, -32},
        {"..iCON\r", -32, 0, -32},
        {"Icon\r", -33, 0, -33},  // too short for the icon rule, but a CR
        {"a:b", -33, 0, -33},     {"a*b", -33, 0, -33}, {"a?b", -33, 0, -33}, {"a\"b", -33, 0, -33},
        {"a<b", -33, 0, -33},     {"a>b", -33, 0, -33}, {"a|b", -33, 0, -33}, {"a\\b", -33, 0, -33},
        {"a\nb", -33, 0, -33},    {"._Icon", 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(traced(c.name));
        const std::string dst = std::string("/backup/") + c.name;
        for (int mode : {0, 2, 3}) {
            int expected = mode == 0 ? c.mode0 : mode == 2 ? c.mode2 : c.mode3;
            EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", dst.c_str(), mode), expected) << mode;
            EXPECT_EQ(exists(dst), expected == 0) << mode;
            if (exists(dst))
                kedo::sys_unlink(dst.c_str());
        }
    }
}

// A symbolic link at the destination (a crafted backup disk) is replaced by
// the copy, never written through: the file it names stays as it was.
TEST_F(AppleDouble, LinkAtTheDestinationIsReplacedNotFollowed)
{
    const std::string small = pattern(100, 'r');
    struct {
        const char* label;
        std::string source;
        int mode;
        std::string expected;
    } cases[] = {
        {"converted", five(small), 0, two(small)},
        {"kept by cp", two(small), 0, two(small)},
        {"plain copy", "plain data", 2, "plain data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        write_file("/src/._f", c.source);
        write_file("/elsewhere/target", "not to be touched", 0600);
        ASSERT_EQ(symlink(at("/elsewhere/target").c_str(), at("/backup/._f").c_str()), 0);
        ASSERT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", c.mode), 0);
        EXPECT_EQ(read_file("/elsewhere/target"), "not to be touched");
        struct stat st;
        ASSERT_EQ(lstat(at("/backup/._f").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file("/backup/._f"), c.expected);
        ASSERT_EQ(unlink(at("/backup/._f").c_str()), 0);
    }
}

TEST_F(AppleDouble, PlainCopyPassesQuotesAndDollarsAsTheyAre)
{
    for (const std::string name : {"it's", "$(touch pwned)", "a\"b", "`id`", "-rf", "a b"}) {
        SCOPED_TRACE(name);
        clear_trace("commands");
        write_file("/src/" + name, "data of " + name);
        ASSERT_EQ(USBBKPCopyAppleDouble(("/src/" + name).c_str(), ("/backup/" + name).c_str(), 2), 0);
        EXPECT_EQ(read_file("/backup/" + name), "data of " + name);
        EXPECT_EQ(cp_runs(), std::vector<std::string>{"/bin/cp -f /src/" + name + " /backup/" + name});
    }
    EXPECT_FALSE(exists("/pwned"));
    EXPECT_FALSE(exists("/backup/pwned"));
}

TEST_F(AppleDouble, FailedPlainCopyLeavesNoHalfWrittenFileButKeepsAnUntouchedOne)
{
    // A cp that stops half-way (a full disk, say) leaves what it wrote.
    const std::string half = "printf half > \"$KEDO_ROOT$3\"\nexit 1\n";
    struct {
        const char* label;
        std::string cp;  // the script standing for cp
        bool older;      // a copy from an earlier backup is there
        bool kept;       // the destination is still there afterwards
    } cases[] = {
        {"cut short, no earlier copy", half, false, false},
        {"cut short over an earlier copy", half, true, false},
        {"failed before writing", "exit 1\n", true, true},
    };
    write_file("/src/f", std::string(1000, 'd'));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        install_program("/bin/cp", c.cp);
        kedo::sys_unlink("/backup/f");
        if (c.older)
            write_file("/backup/f", "earlier copy");
        for (int mode : {2, 3}) {
            if (c.older && !exists("/backup/f"))
                write_file("/backup/f", "earlier copy");
            EXPECT_EQ(USBBKPCopyAppleDouble("/src/f", "/backup/f", mode), -1) << mode;
            EXPECT_EQ(exists("/backup/f"), c.kept) << mode;
            if (c.kept) {
                EXPECT_EQ(read_file("/backup/f"), "earlier copy");
            }
        }
    }
    // One file as both ends: cp refuses and the file stays whole.
    install_mapped_program("/bin/cp", "/bin/cp");
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/f", "/src/f", 2), -1);
    EXPECT_EQ(read_file("/src/f"), std::string(1000, 'd'));
}

TEST_F(AppleDouble, FailedReadsAndWritesGiveTheirCodesAndNoDestination)
{
    const std::string big = pattern(40000, 'R');
    // The conversion of a five-entry file reads: header, entry table,
    // Finder information, three pieces of fork; it writes: head, Finder
    // information, three pieces.
    struct {
        bool write;
        int nth;
        int err;
        int result;
    } cases[] = {
        {true, 1, ENOSPC, -9}, {true, 5, ENOSPC, -9}, {true, 3, EIO, -13}, {true, 4, EPERM, -5},
        {false, 1, EIO, -13},  {false, 2, EIO, -13},  {false, 6, EIO, -13}, {false, 4, EBADF, -5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.write ? "write " : "read ") + std::to_string(c.nth) + " errno " +
                     std::to_string(c.err));
        write_file("/src/._f", five(big));
        int seen = 0;
        kedo::usbcopy::set_io_hook([&](bool write) { return write == c.write && ++seen == c.nth ? c.err : 0; });
        EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", 0), c.result);
        EXPECT_EQ(seen, c.nth);
        EXPECT_FALSE(exists("/backup/._f"));
    }
    // A destination that cannot be opened.
    kedo::usbcopy::set_io_hook(nullptr);
    make_dir("/backup/dir");
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/dir", 0), -2);
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/none/._f", 0), -2);
}

TEST_F(AppleDouble, CancelStopsTheCopyAndRemovesTheDestination)
{
    const std::string big = pattern(40000, 'R');
    write_file("/src/._f", five(big));
    // Set on entry: nothing happens.
    write_file("/backup/._f", "older copy");
    blUSBBkpCopyCancel = 1;
    for (int mode = 0; mode <= 3; ++mode)
        EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", mode), -12);
    EXPECT_EQ(read_file("/backup/._f"), "older copy");
    EXPECT_TRUE(cp_runs().empty());
    // Set by the backup program's signal handler during the resource fork:
    // after the first of its pieces.
    blUSBBkpCopyCancel = 0;
    int writes = 0;
    kedo::usbcopy::set_io_hook([&](bool write) {
        if (write && ++writes == 3)
            blUSBBkpCopyCancel = 1;
        return 0;
    });
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", 0), -12);
    EXPECT_EQ(writes, 3);
    EXPECT_FALSE(exists("/backup/._f"));
    // A write that fails once the flag is set reports the cancel.
    blUSBBkpCopyCancel = 0;
    kedo::usbcopy::set_io_hook([&](bool write) {
        if (!write)
            return 0;
        blUSBBkpCopyCancel = 1;
        return EIO;
    });
    EXPECT_EQ(USBBKPCopyAppleDouble("/src/._f", "/backup/._f", 0), -12);
    EXPECT_FALSE(exists("/backup/._f"));
}

}  // namespace
