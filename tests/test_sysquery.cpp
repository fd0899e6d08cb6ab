// System queries and service triggers against fixture files, canned
// file-system statistics, recorded command lines and real programs where
// they can stand in safely.
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedosys.h"
#include "kedotest.h"

#include <sys/statfs.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <string>

using namespace kedotest;
namespace fs = std::filesystem;

namespace {

size_t count_lines_with(const std::vector<std::string>& lines, const std::string& text)
{
    size_t n = 0;
    for (const auto& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace

// ------------------------------------------------------------ file-system sizes

TEST(FsSize, ComputesAvailableFreeAndUsedBytesFromTheFileSystemOfThePath)
{
    write_file("/.fixture/statfs",
               "/ 4096 1000 600 500\n"
               "/volume1 4096 2000000000 1500000000 1400000000\n"
               "/volume1/big 65536 4294967296 1 0\n"
               "/volume2 1024 10 20 5\n");  // more free than total
    const struct {
        const char* path;
        unsigned long long avail, free, used;
    } cases[] = {
        {"/tmp", 500ULL * 4096, 600ULL * 4096, 400ULL * 4096},
        {"/volume1", 1400000000ULL * 4096, 1500000000ULL * 4096, 500000000ULL * 4096},
        {"/volume1/share/x", 1400000000ULL * 4096, 1500000000ULL * 4096, 500000000ULL * 4096},
        {"/volume1/big/y", 0, 65536, 4294967295ULL * 65536},
        {"/volume10", 500ULL * 4096, 600ULL * 4096, 400ULL * 4096},
        {"/volume2", 5 * 1024, 20 * 1024, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBGetFsAvailSize(c.path), c.avail) << c.path;
        EXPECT_EQ(KLIBGetFsFreeSize(c.path), c.free) << c.path;
        EXPECT_EQ(KLIBGetFsUsedSize(c.path), c.used) << c.path;
    }
}

TEST(FsSize, RealFileSystemUnderTheRootAndErrors)
{
    make_dir("/volume1");
    struct statfs st;
    ASSERT_EQ(::statfs(at("/volume1").c_str(), &st), 0);
    EXPECT_EQ(KLIBGetFsFreeSize("/volume1"), static_cast<unsigned long long>(st.f_bfree) * st.f_bsize);
    EXPECT_GT(KLIBGetFsUsedSize("/volume1"), 0u);

    KLIBErrSet(0);
    EXPECT_EQ(KLIBGetFsAvailSize("/nosuch"), 0u);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    EXPECT_EQ(KLIBGetFsAvailSize(nullptr), 0u);
    EXPECT_EQ(KLIBGetFsFreeSize(nullptr), 0u);
    EXPECT_EQ(KLIBGetFsUsedSize(nullptr), 0u);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    auto log = trace("syslog");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("3 lib/kedomisc(", 0), 0u) << log[0];
    EXPECT_NE(log[0].find(")bad parameter"), std::string::npos) << log[0];
}

// ---------------------------------------------------------------------- du

TEST(DuSize, RunsDuWithTheDirectoryAsOneArgument)
{
    install_program("/usr/bin/du", "printf '1234\\t%s\\n' \"$2\"\n");
    const char* dir = "/volume1/it's a \"dir\"; rm -rf $HOME";
    EXPECT_EQ(KLIBGetDuSize(dir), 1234ULL * 1024);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{std::string("/usr/bin/du -sk ") + dir});
}

TEST(DuSize, RealDuOnAFixtureTree)
{
    // The real du, handed the fixture's machine path for the logical one.
    install_program("/usr/bin/du", "exec /usr/bin/du \"$1\" \"$KEDO_ROOT$2\"\n");
    write_file("/volume1/tree/a", std::string(40000, 'a'));
    write_file("/volume1/tree/sub/b", std::string(90000, 'b'));
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    ASSERT_EQ(kedo::run({"/usr/bin/du", "-sk", "/volume1/tree"}, opt), 0);
    unsigned long long kb = std::stoull(out);
    EXPECT_GE(kb, 128u);
    EXPECT_EQ(KLIBGetDuSize("/volume1/tree"), kb * 1024);
}

TEST(DuSize, BadDirectoriesAndProgramFailures)
{
    std::string too_long = "/" + std::string(PATH_MAX, 'x');
    const char* bad[] = {nullptr, "", "-x", too_long.c_str()};
    for (const char* dir : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBGetDuSize(dir), 0u);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_TRUE(trace("commands").empty());

    KLIBErrSet(0);
    EXPECT_EQ(KLIBGetDuSize("/volume1"), 0u);  // no du
    EXPECT_EQ(KLIBErrGet(), 0x2a00);

    const struct {
        const char* script;
        unsigned long long expected;
        int code;
    } cases[] = {
        {"echo 'du: cannot access' >&2\nexit 1\n", 0, 0x2a00},
        {"echo garbage\n", 0, 0xa00},
        {"echo ''\n", 0, 0xa00},
        // Part of the tree unreadable: du still gives the rest's total.
        {"printf '8\\t%s\\n' \"$2\"\nexit 1\n", 8192, 0},
    };
    for (const auto& c : cases) {
        install_program("/usr/bin/du", c.script);
        KLIBErrSet(0);
        EXPECT_EQ(KLIBGetDuSize("/volume1"), c.expected) << c.script;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.script;
    }
}

// ------------------------------------------------------------ directory walk

TEST(DirSize, SumsRegularFilesOfTheTreeAndLogsEachName)
{
    write_file("/volume1/d/a", std::string(10, 'a'));
    write_file("/volume1/d/b", std::string(20, 'b'));
    write_file("/volume1/d/sub/c", std::string(5, 'c'));
    EXPECT_EQ(KLIBGetDirSize("/volume1/d"), 35);
    auto log = trace("syslog");
    EXPECT_EQ(log.size(), 4u);  // a, b, sub and c
    EXPECT_EQ(count_lines_with(log, " filename: c"), 1u);
    EXPECT_EQ(log[0].rfind("3 lib/kedomisc (", 0), 0u) << log[0];
}

TEST(DirSize, LinksHiddenFilesAndLoops)
{
    write_file("/volume1/d/a", std::string(10, 'a'));
    write_file("/volume1/d/.hidden", std::string(7, 'h'));
    write_file("/volume1/other/big", std::string(1000, 'x'));
    write_file("/volume1/target", std::string(100, 't'));
    fs::create_symlink(at("/volume1/target"), at("/volume1/d/link"));     // counts 100
    fs::create_symlink(at("/volume1/other"), at("/volume1/d/dirlink"));   // not entered
    fs::create_symlink(at("/volume1/d"), at("/volume1/d/loop"));          // never loops
    fs::create_symlink(at("/volume1/nosuch"), at("/volume1/d/dangling")); // nothing
    make_dir("/volume1/d/empty");
    EXPECT_EQ(KLIBGetDirSize("/volume1/d"), 117);
    // The top directory may itself be a symbolic link.
    fs::create_symlink(at("/volume1/d"), at("/volume1/top"));
    EXPECT_EQ(KLIBGetDirSize("/volume1/top"), 117);
}

TEST(DirSize, DeepTreeAndErrors)
{
    std::string deep = "/volume1/deep";
    for (int i = 0; i < 200; ++i)
        deep += "/level" + std::to_string(i);
    write_file(deep + "/f", "12345");
    EXPECT_EQ(KLIBGetDirSize("/volume1/deep"), 5);

    write_file("/volume1/file", "x");
    const char* bad[] = {nullptr, ""};
    for (const char* dir : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBGetDirSize(dir), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    const char* unopenable[] = {"/volume1/nosuch", "/volume1/file"};
    for (const char* dir : unopenable) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBGetDirSize(dir), -1) << dir;
        EXPECT_EQ(KLIBErrGet(), 0x2700) << dir;
    }
    // The working directory is never changed.
    char before[PATH_MAX], after[PATH_MAX];
    ASSERT_TRUE(getcwd(before, sizeof before));
    KLIBGetDirSize("/volume1/deep");
    ASSERT_TRUE(getcwd(after, sizeof after));
    EXPECT_STREQ(before, after);
}

// ---------------------------------------------------------- domain controller

TEST(PdcIp, ReadsTheAddressUpToTheFirstColonOrNewline)
{
    const struct {
        const char* content;
        int result;
        const char* ip;
        int code;
    } cases[] = {
        {"192.168.1.10\n", 0, "192.168.1.10", 0},
        {"192.168.1.10:PDC1\nsecond line\n", 0, "192.168.1.10", 0},
        {"255.255.255.255", 0, "255.255.255.255", 0},
        {"1234567890123456\n", -1, "", 0x1100},
        {"\n", 0, "", 0},
        {"", -1, "", 0xa00},
        {nullptr, -1, "", 0x900},
    };
    for (const auto& c : cases) {
        fs::remove(at("/usr/kedo/etc/private/pdc_ip"));
        if (c.content)
            write_file("/usr/kedo/etc/private/pdc_ip", c.content);
        char ip[16] = "";
        KLIBErrSet(0);
        EXPECT_EQ(KLIBGetPdcIp(ip), c.result) << (c.content ? c.content : "(none)");
        EXPECT_STREQ(ip, c.ip);
        EXPECT_EQ(KLIBErrGet(), c.code) << (c.content ? c.content : "(none)");
    }
    EXPECT_EQ(KLIBGetPdcIp(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

// ------------------------------------------------------------------ printer

namespace {

struct PrinterLog {
    std::vector<unsigned long> requests;
    int answer = 0;
};
PrinterLog g_printer;

class FakePrinter : public kedo::Device {
public:
    using Device::Device;
    int ioctl(unsigned long request, void*) override
    {
        g_printer.requests.push_back(request);
        if (g_printer.answer != 0)
            errno = g_printer.answer;
        return g_printer.answer != 0 ? -1 : 0;
    }
};

std::unique_ptr<kedo::Device> make_printer(const char*, int fd) { return std::make_unique<FakePrinter>(fd); }

class Printer : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::register_device_driver("/dev/usb/", make_printer);
        g_printer = {};
        kedo::set_fake_sleep(true);
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

}  // namespace

TEST_F(Printer, SoftResetIsSentToTheDevice)
{
    write_file("/dev/usb/lp0", "");
    EXPECT_EQ(KEDOResetPrinter("lp0"), 0);
    EXPECT_EQ(g_printer.requests, std::vector<unsigned long>{0x5009});
    EXPECT_TRUE(trace("syslog").empty());

    g_printer.answer = EIO;
    KLIBErrSet(0);
    EXPECT_EQ(KEDOResetPrinter("lp0"), -1);
    EXPECT_NE(KLIBErrGet(), 0);
    EXPECT_EQ(count_lines_with(trace("syslog"), "(KEDOResetPrinter) ioctl LPIOC_SOFT_RESET error:(5)"), 1u);
}

TEST_F(Printer, BusyDeviceIsTriedNineTimesOverEightSeconds)
{
    write_file("/dev/usb/lp0", "");
    write_file("/.fixture/busy", "/dev/usb/lp0 100\n");
    EXPECT_EQ(KEDOResetPrinter("lp0"), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 8u);
    EXPECT_EQ(kedo::fake_sleep_total_us(), 8000000u);
    auto log = trace("syslog");
    EXPECT_EQ(count_lines_with(log, "lp0 device busy, retring..."), 8u);
    EXPECT_EQ(count_lines_with(log, "lp0 open retry excessed."), 1u);
    EXPECT_TRUE(g_printer.requests.empty());

    // Busy twice, then free: the reset goes through on the third try.
    kedo::reload_root();
    kedo::set_fake_sleep(true);
    write_file("/.fixture/busy", "/dev/usb/lp0 2\n");
    EXPECT_EQ(KEDOResetPrinter("lp0"), 0);
    EXPECT_EQ(kedo::fake_sleep_count(), 2u);
    EXPECT_EQ(g_printer.requests.size(), 1u);
}

TEST_F(Printer, BadNamesAndMissingDevices)
{
    write_file("/dev/lp0", "");
    write_file("/dev/usb/lp0", "");
    const char* bad[] = {nullptr, "", "../lp0", "a/b", "..", ".", "lp01234"};
    for (const char* name : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOResetPrinter(name), -1) << (name ? name : "(null)");
        EXPECT_EQ(KLIBErrGet(), 0xd00) << (name ? name : "(null)");
    }
    EXPECT_TRUE(g_printer.requests.empty());
    EXPECT_EQ(KEDOResetPrinter("lp1"), -1);
    EXPECT_EQ(count_lines_with(trace("syslog"), "open device [/dev/usb/lp1] error:(2)"), 1u);
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);
    write_file("/dev/usb/lp1234", "");  // the longest name that fits: 6 characters
    EXPECT_EQ(KEDOResetPrinter("lp1234"), 0);
}

// ------------------------------------------------------- code page and model

TEST(SmbCodePage, CjkPagesAreExactlyTheFourDoubleByteOnes)
{
    const struct {
        const char* conf;
        BOOL cjk;
    } cases[] = {
        {"[global]\nclient code page = 932\n", TRUE},
        {"[global]\n\tclient code page=\"950\"\n", TRUE},
        {"[global]\nclient code page = 949\nclient code page = 437\n", TRUE},  // the first one counts
        {"[global]\nclient code page = 437\n", FALSE},
        {"[global]\nclient code page = 9320\n", FALSE},
        {"[global]\nclient code page = 93\n", FALSE},
        {"[global]\n; client code page = 936\n", FALSE},
        {"[global]\nworkgroup = X\n", FALSE},
        {nullptr, FALSE},
    };
    for (const auto& c : cases) {
        fs::remove(at("/usr/kedo/etc/smb.conf"));
        if (c.conf)
            write_file("/usr/kedo/etc/smb.conf", c.conf);
        EXPECT_EQ(BlKLIBSmbCodePageIsCJK(), c.cjk) << (c.conf ? c.conf : "(none)");
    }
}

TEST(PpcModel, ModelFamiliesByTheirIdentifier)
{
    const struct {
        const char* conf;
        BOOL ppc;
    } cases[] = {
        {"unique=\"kedo_kivlet_101\"\n", TRUE},
        {"unique=\"kedo_powerpc_207\"\n", TRUE},
        {"unique=\"kedo_ppc824x_106\"\n", TRUE},
        {"unique=\"kedo_arm_209\"\n", FALSE},
        {"unique=\"kedo_PowerPC_207\"\n", FALSE},
        {"maxservices=\"3\"\n", FALSE},
        {nullptr, FALSE},
    };
    for (const auto& c : cases) {
        fs::remove(at("/etc.defaults/kedoinfo.conf"));
        if (c.conf)
            write_file("/etc.defaults/kedoinfo.conf", c.conf);
        EXPECT_EQ(BlKLIBIsPpcModel(), c.ppc) << (c.conf ? c.conf : "(none)");
    }
}
