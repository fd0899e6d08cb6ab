// System queries and service triggers against fixture files, canned
// file-system statistics, recorded command lines and real programs where
// they can stand in safely.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedosys.h"
#include "kedotest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/wait.h>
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
    // Other tests write meanwhile: the free space may move a little.
    unsigned long long bsize = static_cast<unsigned long long>(st.f_bsize);
    unsigned long long expected = static_cast<unsigned long long>(st.f_bfree) * bsize;
    unsigned long long free = KLIBGetFsFreeSize("/volume1");
    EXPECT_EQ(free % bsize, 0u);
    EXPECT_LT(free > expected ? free - expected : expected - free, 1ULL << 30);
    EXPECT_LE(KLIBGetFsUsedSize("/volume1"), static_cast<unsigned long long>(st.f_blocks) * bsize);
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
    EXPECT_EQ(count_lines_with(trace("syslog"), "Cannot allocate memory for 'popen'"), 1u);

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

// ------------------------------------------------------------- connections

namespace {

// A ps listing with the given numbers of smbd, afpd and ftpd processes.
void install_ps(int smbd, int afpd, int ftpd)
{
    std::string body = "echo '  PID TTY      STAT   TIME COMMAND'\n";
    int pid = 100;
    auto add = [&](int n, const char* cmd) {
        for (int i = 0; i < n; ++i)
            body += "echo '" + std::to_string(pid++) + " ?        S      0:00 " + cmd + "'\n";
    };
    add(smbd, "/usr/kedo/sbin/smbd -D");
    add(afpd, "/usr/kedo/sbin/afpd -U uams_guest.so");
    add(ftpd, "/usr/kedo/sbin/ftpd");
    add(1, "/usr/sbin/crond");
    install_program("/bin/ps", body);
}

// True when another process can take the connection lock exclusively now.
bool connect_lock_free()
{
    pid_t pid = fork();
    if (pid == 0) {
        int fd = ::open(at("/tmp/lock/lock_connect").c_str(), O_RDONLY);
        _exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TEST(ConnCount, CountsClientProcessesBeyondEachDaemonsOwn)
{
    const struct {
        int smbd, afpd, ftpd, expected;
    } cases[] = {
        {0, 0, 0, 0}, {2, 1, 1, 0}, {1, 0, 0, 0}, {5, 1, 1, 3}, {2, 4, 0, 3}, {3, 2, 4, 5},
    };
    for (const auto& c : cases) {
        install_ps(c.smbd, c.afpd, c.ftpd);
        int count = -7;
        EXPECT_EQ(KLIBConnCount(&count), 0);
        EXPECT_EQ(count, c.expected) << c.smbd << " " << c.afpd << " " << c.ftpd;
    }
    install_program("/bin/ps", "exit 1\n");
    int count = -7;
    EXPECT_EQ(KLIBConnCount(&count), -1);
    EXPECT_EQ(count, -7);
    EXPECT_EQ(KLIBConnCount(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(ConnLimitCheck, ComparesWithMaxservicesUnderTheConnectionLock)
{
    write_file("/etc.defaults/kedoinfo.conf", "maxservices=\"3\"\n");
    install_ps(2, 4, 0);  // 3 connections
    EXPECT_EQ(KLIBConnLimitCheck(5, 0), 3);
    EXPECT_TRUE(connect_lock_free());
    KLIBErrSet(0);
    EXPECT_EQ(KLIBConnLimitCheck(5, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
    EXPECT_TRUE(connect_lock_free());
    install_ps(2, 2, 0);  // 1 connection
    EXPECT_EQ(KLIBConnLimitCheck(5, 1), 1);

    // The limit is read once per process.
    write_file("/etc.defaults/kedoinfo.conf", "maxservices=\"0\"\n");
    EXPECT_EQ(KLIBConnLimitCheck(5, 1), 1);

    install_program("/bin/ps", "exit 1\n");
    EXPECT_EQ(KLIBConnLimitCheck(5, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_TRUE(connect_lock_free());
}

TEST(ConnLimitCheck, DefaultLimitAndBusyLock)
{
    const char* confs[] = {nullptr, "maxservices=\"-4\"\n", "maxservices=\"many\"\n", "maxservices=\"\"\n"};
    for (const char* conf : confs) {
        kedo::reload_root();
        fs::remove(at("/etc.defaults/kedoinfo.conf"));
        if (conf)
            write_file("/etc.defaults/kedoinfo.conf", conf);
        install_ps(34, 0, 0);  // 32 connections
        EXPECT_EQ(KLIBConnLimitCheck(0, 0), 32) << (conf ? conf : "(none)");
        EXPECT_EQ(KLIBConnLimitCheck(0, 1), -1) << (conf ? conf : "(none)");
    }
    // Held shared by this process: an exclusive request fails at once.
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_CONNECT | 5, 0), 0);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBConnLimitCheck(0, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_CONNECT), 0);
}

// ---------------------------------------------------------- domain user test

TEST(DomainUserCheck, AsksTheControllerWithNet)
{
    install_program("/usr/local/bin/net", "[ \"$5\" = \"-Ualice%pa ss\\\"word\" ] && exit 0\nexit 1\n");
    const struct {
        const char* pdc;
        const char* user;
        const char* password;
        BOOL ok;
        int code;
        const char* command;
    } cases[] = {
        {"192.168.1.10\n", "alice", "pa ss\"word", TRUE, 0,
         "/usr/local/bin/net rpc user info alice -Ualice%pa ss\"word -I192.168.1.10"},
        {"192.168.1.10:PDC\n", "alice", "wrong", FALSE, 0x1d00,
         "/usr/local/bin/net rpc user info alice -Ualice%wrong -I192.168.1.10"},
        {"192.168.1.10\n", "bob\"; reboot; \"", "x", FALSE, 0x1d00,
         "/usr/local/bin/net rpc user info bob\"; reboot; \" -Ubob\"; reboot; \"%x -I192.168.1.10"},
        {"010.1.1.1\n", "alice", "pa ss\"word", TRUE, 0,
         "/usr/local/bin/net rpc user info alice -Ualice%pa ss\"word -I8.1.1.1"},
        {nullptr, "alice", "x", FALSE, 0x2000, nullptr},
        {"-x1.2.3.4\n", "alice", "x", FALSE, 0x2000, nullptr},
        {"1.2.3.4 -S\n", "alice", "x", FALSE, 0x2000, nullptr},
        {"\n", "alice", "x", FALSE, 0x2000, nullptr},
        {"192.168.1.10\n", "", "x", FALSE, 0xd00, nullptr},
        {"192.168.1.10\n", "-s/tmp/evil.conf", "x", FALSE, 0xd00, nullptr},
        {"192.168.1.10\n", nullptr, "x", FALSE, 0xd00, nullptr},
        {"192.168.1.10\n", "alice", nullptr, FALSE, 0xd00, nullptr},
    };
    for (const auto& c : cases) {
        fs::remove(at("/usr/kedo/etc/private/pdc_ip"));
        if (c.pdc)
            write_file("/usr/kedo/etc/private/pdc_ip", c.pdc);
        clear_trace("commands");
        KLIBErrSet(0);
        std::string what = std::string(c.pdc ? c.pdc : "(none)") + " " + (c.user ? c.user : "(null)");
        EXPECT_EQ(BlKLIBDomainUserCheck(c.user, c.password), c.ok) << what;
        EXPECT_EQ(KLIBErrGet(), c.code) << what;
        EXPECT_EQ(trace("commands"), c.command ? std::vector<std::string>{c.command} : std::vector<std::string>{})
            << what;
    }
    fs::remove(at("/usr/local/bin/net"));
    write_file("/usr/kedo/etc/private/pdc_ip", "192.168.1.10\n");
    EXPECT_EQ(BlKLIBDomainUserCheck("alice", "x"), FALSE);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
}

// ------------------------------------------------------------ media triggers

TEST(MediaTriggers, ThumbnailToolRunsForFilesOfAPhotoFolder)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportphoto=\"YES\"\nsupportmediaservice=\"no\"\n");
    install_program("/usr/kedo/bin/kedomkthumb", "exit 0\n");
    const struct {
        const char* path;
        bool runs;
    } cases[] = {
        {"/volume1/photo/a.jpg", true},   {"/volume2/PHOTO/x/y.png", true}, {"/volume1/photo", true},
        {"/volume1/photos/a.jpg", false}, {"/volume1/video/a.avi", false},  {"/v/photo/a.jpg", false},
        {"/volume1/", false},             {"", false},                      {nullptr, false},
    };
    for (const auto& c : cases) {
        clear_trace("commands");
        KEDOPhotoThumbNotify(c.path);
        EXPECT_EQ(trace("commands"), c.runs ? std::vector<std::string>{std::string("/usr/kedo/bin/kedomkthumb -a ") +
                                                                        c.path}
                                            : std::vector<std::string>{})
            << (c.path ? c.path : "(null)");
    }
    // The media indexer is switched off on this model.
    clear_trace("commands");
    KEDOMediaIndexNotify("/volume1/photo/a.jpg", 1);
    EXPECT_TRUE(trace("commands").empty());

    // A tool that cannot be run is logged.
    fs::remove(at("/usr/kedo/bin/kedomkthumb"));
    clear_trace("syslog");
    KEDOPhotoThumbNotify("/volume1/photo/a.jpg");
    EXPECT_EQ(count_lines_with(trace("syslog"), "Failed to run exec. (/usr/kedo/bin/kedomkthumb)"), 1u);
}

TEST(MediaTriggers, IndexerAddsOrDeletesFilesOfTheMediaFolders)
{
    write_file("/etc.defaults/kedoinfo.conf", "supportmediaservice=\"yes\"\n");
    install_program("/usr/kedo/bin/kedoindex", "exit 0\n");
    const struct {
        const char* path;
        int flag;
        const char* command;
    } cases[] = {
        {"/volume1/music/x.mp3", 1, "/usr/kedo/bin/kedoindex -a /volume1/music/x.mp3"},
        {"/volume1/music/x.mp3", 0, "/usr/kedo/bin/kedoindex -D /volume1/music/x.mp3"},
        {"/volume1/music/x.mp3", 2, "/usr/kedo/bin/kedoindex -D /volume1/music/x.mp3"},
        {"/volume3/Video/a/b.avi", 1, "/usr/kedo/bin/kedoindex -a /volume3/Video/a/b.avi"},
        {"/volume1/PHOTO/", 1, "/usr/kedo/bin/kedoindex -a /volume1/PHOTO/"},
        {"/volume1/music", 1, nullptr},
        {"/volume1/musicals/x", 1, nullptr},
        {"/volume1/share/x.mp3", 1, nullptr},
        {"/volume1", 1, nullptr},
        {nullptr, 1, nullptr},
    };
    for (const auto& c : cases) {
        clear_trace("commands");
        KEDOMediaIndexNotify(c.path, c.flag);
        EXPECT_EQ(trace("commands"), c.command ? std::vector<std::string>{c.command} : std::vector<std::string>{})
            << (c.path ? c.path : "(null)") << " " << c.flag;
    }
    // The switch is read once per process.
    write_file("/etc.defaults/kedoinfo.conf", "supportmediaservice=\"no\"\n");
    clear_trace("commands");
    KEDOMediaIndexNotify("/volume1/music/x.mp3", 1);
    EXPECT_EQ(trace("commands").size(), 1u);
    kedo::reload_root();
    clear_trace("commands");
    KEDOMediaIndexNotify("/volume1/music/x.mp3", 1);
    EXPECT_TRUE(trace("commands").empty());
}
