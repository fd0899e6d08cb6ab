// The USB printer: the [printers] section and the device table row, the
// remembered device ID and the driver database, the device ID with its
// retries, the PostScript test, papd, the spool and the port requests.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedohostile.h"
#include "kedoprinter.h"
#include "kedoseam.h"
#include "kedosection.h"
#include "kedostorage.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

constexpr const char* kGlobal = "[global]\n\tworkgroup = WORKGROUP\n";
constexpr const char* kTdb = "/usr/kedo/bin/KEDOClearTdb /var/run/ntprinters.tdb";

const std::vector<std::string> kPrinterLines = {
    "\tcomment = All Printers",
    "\tpath = /volume1/@spool",
    "\tbrowseable = no",
    "\tpublic = yes",
    "\tguest ok = yes",
    "\twritable = yes",
    "\tprintable = yes",
    "\tprinter admin = @users",
    "\tprint command = /usr/kedo/bin/lpr -P%p %s",
    "\tlpq command = /usr/kedo/bin/lpq -P%p",
    "\tlprm command = /usr/kedo/bin/lprm -P%p %j",
    "\tlppause command = /usr/kedo/sbin/lpc hold %p %j",
    "\tlpresume command = /usr/kedo/sbin/lpc release %p %j",
    "\tqueuepause command = /usr/kedo/sbin/lpc stop %p",
    "\tqueueresume command = /usr/kedo/sbin/lpc start %p",
};

std::string hex(const std::string& bytes)
{
    static const char d[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

// A device ID buffer: the length (counting its two bytes) first.
std::string id_buffer(const std::string& text, int length = -1)
{
    unsigned n = length < 0 ? static_cast<unsigned>(text.size() + 2) : static_cast<unsigned>(length);
    return std::string{static_cast<char>(n >> 8), static_cast<char>(n & 0xff)} + text;
}

void set_printer(const std::string& buffer, int idfail = 0)
{
    write_file("/dev/usb/lp0", "");
    std::string desc = "id " + hex(buffer) + "\n";
    if (idfail)
        desc += "idfail " + std::to_string(idfail) + "\n";
    write_file("/dev/usb/lp0.desc", desc);
}

size_t count_with(const std::vector<std::string>& lines, const std::string& text)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; }));
}

class Printer : public ::testing::Test {
protected:
    void SetUp() override
    {
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        make_dir("/var/run");
        write_file("/usr/kedo/etc/smb.conf", kGlobal);
        install_program("/usr/kedo/bin/KEDOClearTdb", "exit 0\n");
        install_program("/usr/kedo/bin/lprm", "exit 0\n");
        install_program("/usr/kedo/sbin/papd", "exit 0\n");
        set_printer(id_buffer("MFG:ACME;CMD:PCL,POSTSCRIPT;MDL:LaserOne;"));
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

}  // namespace

TEST_F(Printer, SectionIsAddedOnceAndRemoved)
{
    ASSERT_EQ(KEDOPrinterEnableExt(1, "lp0", "/1-1/1/2"), 1);
    std::string conf = read_file("/usr/kedo/etc/smb.conf");
    ASSERT_EQ(conf.rfind(std::string(kGlobal) + "[printers]\n", 0), 0u) << conf;
    std::vector<std::string> lines;
    size_t pos = std::string(kGlobal).size() + std::string("[printers]\n").size();
    while (pos < conf.size()) {
        size_t end = conf.find('\n', pos);
        ASSERT_NE(end, std::string::npos) << "every line ends";
        lines.push_back(conf.substr(pos, end - pos));
        pos = end + 1;
    }
    auto want = kPrinterLines;
    std::sort(lines.begin(), lines.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(lines, want);
    EXPECT_EQ(KEDOPrinterSectionCheck(), 1);
    char path[64];
    ASSERT_GT(KLIBFileGetKeyValue("/tmp/usbtab", "lp0", path, sizeof path, 0), 0);
    EXPECT_STREQ(path, "/1-1/1/2");
    EXPECT_EQ(count_with(trace("calls"), "PORT_ENABLE /dev/usb/lp0 0"), 1u);

    // Enabled again: the section stays as it is, and so do the ID and the database.
    clear_trace("commands");
    RootSnapshot before;
    EXPECT_EQ(KEDOPrinterEnable(1), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), conf);
    EXPECT_TRUE(before.changed_files().empty());
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(count_with(trace("syslog"), "ErrKLIBFileAddSection failed.(section already exists.)"), 1u);

    // The file testparm reads is a valid configuration.
    ASSERT_EQ(access("/usr/bin/testparm", X_OK), 0) << "scripts/setup-deps installs samba-common-bin";
    std::string cmd = "/usr/bin/testparm -s '" + at("/usr/kedo/etc/smb.conf") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0);

    EXPECT_EQ(KEDOPrinterEnableExt(0, "lp0", nullptr), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), kGlobal);
    EXPECT_EQ(read_file("/tmp/usbtab"), "");
    EXPECT_EQ(count_with(trace("calls"), "PORT_DISABLE /dev/usb/lp0 0"), 1u);
    EXPECT_EQ(KEDOPrinterEnable(0), 0);
    EXPECT_EQ(KEDOPrinterSectionCheck(), 0);
    EXPECT_EQ(count_with(trace("syslog"), "ErrKLIBFileRemoveSection failed.(section can't remove.)"), 1u);

    write_file("/usr/kedo/etc/smb.conf", std::string(kGlobal) + "[printers]\n\tpath = /x\n");
    EXPECT_EQ(KEDOPrinterSectionCheck(), 0);
    EXPECT_EQ(count_with(trace("syslog"), "Section [Printers] should contain 15 entries.[1]"), 1u);
}

TEST_F(Printer, DriverDatabaseIsClearedForANewOrUnreadableId)
{
    EXPECT_EQ(KEDOPrinterEnable(1), 1);
    EXPECT_EQ(read_file("/usr/kedo/etc/usb.info"), "printer_id=\"MFG:ACME;CMD:PCL,POSTSCRIPT;MDL:LaserOne;\"\n");
    EXPECT_EQ(trace("commands"), std::vector<std::string>{kTdb});
    EXPECT_EQ(count_with(trace("syslog"), "get previous printer id fail"), 1u);

    const struct {
        const char* label;
        std::string buffer;
        int idfail;
        bool cleared;
        const char* stored;
    } cases[] = {
        {"same printer", id_buffer("MFG:ACME;CMD:PCL,POSTSCRIPT;MDL:LaserOne;"), 0, false,
         "MFG:ACME;CMD:PCL,POSTSCRIPT;MDL:LaserOne;"},
        {"new printer", id_buffer("MFG:ACME;CMD:PCL;MDL:InkTwo;"), 0, true, "MFG:ACME;CMD:PCL;MDL:InkTwo;"},
        {"unreadable", id_buffer("MFG:ACME;"), 100, true, ""},
        {"after unreadable", id_buffer("MFG:ACME;"), 0, true, "MFG:ACME;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        KEDOPrinterEnable(0);
        set_printer(c.buffer, c.idfail);
        kedo::reload_root();
        kedo::set_fake_sleep(true);
        clear_trace("commands");
        EXPECT_EQ(KEDOPrinterEnable(1), 1);
        EXPECT_EQ(trace("commands"), c.cleared ? std::vector<std::string>{kTdb} : std::vector<std::string>{});
        EXPECT_EQ(read_file("/usr/kedo/etc/usb.info"), "printer_id=\"" + std::string(c.stored) + "\"\n");
    }
}

TEST_F(Printer, DeviceIdLengthsAndBuffers)
{
    const struct {
        const char* label;
        std::string buffer;
        std::string want;
    } cases[] = {
        {"plain", id_buffer("MFG:ACME;"), "MFG:ACME;"},
        {"length 0", id_buffer("MFG:ACME;", 0), ""},
        {"length 1", id_buffer("MFG:ACME;", 1), ""},
        {"length 2", id_buffer("MFG:ACME;", 2), ""},
        {"shorter than the text", id_buffer("MFG:ACME;", 5), "MFG"},
        {"longer than the buffer", id_buffer(std::string(5000, 'x'), 0xffff), std::string(4093, 'x')},
        {"nothing sent", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        set_printer(c.buffer);
        std::vector<char> buf(8192, '#');
        int r = KEDOPrinterGetID("lp0", buf.data(), static_cast<int>(buf.size()));
        EXPECT_EQ(r, 0);
        EXPECT_EQ(std::string(buf.data()), c.want);
    }
    set_printer(id_buffer("MFG:ACME;"));
    char small[5];
    EXPECT_EQ(KEDOPrinterGetID("lp0", small, sizeof small), 9);
    EXPECT_STREQ(small, "MFG:");
    char exact[10];
    EXPECT_EQ(KEDOPrinterGetID("lp0", exact, sizeof exact), 0);
    EXPECT_STREQ(exact, "MFG:ACME;");
}

TEST_F(Printer, BusyOpensAndFailedRequestsStopAtTheirCounts)
{
    char buf[64];
    write_file("/.fixture/busy", "/dev/usb/lp0 100\n");
    EXPECT_EQ(KEDOPrinterGetID("lp0", buf, sizeof buf), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 8u);
    EXPECT_EQ(count_with(trace("syslog"), "lp0 device busy, retring..."), 8u);
    EXPECT_EQ(count_with(trace("syslog"), "lp0 device open fail reach max, abort."), 1u);

    kedo::reload_root();
    kedo::set_fake_sleep(true);
    write_file("/.fixture/busy", "/dev/usb/lp0 8\n");
    EXPECT_EQ(KEDOPrinterGetID("lp0", buf, sizeof buf), 0);
    EXPECT_EQ(kedo::fake_sleep_count(), 8u);

    kedo::reload_root();
    kedo::set_fake_sleep(true);
    write_file("/.fixture/busy", "");
    set_printer(id_buffer("MFG:ACME;"), 100);
    clear_trace("calls");
    EXPECT_EQ(KEDOPrinterGetID("lp0", buf, sizeof buf), -1);
    EXPECT_EQ(kedo::fake_sleep_count(), 8u);
    EXPECT_EQ(count_with(trace("calls"), "LPIOC_GET_DEVICE_ID"), 9u);
    EXPECT_EQ(count_with(trace("syslog"), ", retry: "), 8u);

    kedo::reload_root();
    kedo::set_fake_sleep(true);
    set_printer(id_buffer("MFG:ACME;"), 8);
    EXPECT_EQ(KEDOPrinterGetID("lp0", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "MFG:ACME;");
}

TEST_F(Printer, PostScriptTest)
{
    const struct {
        const char* id;
        int want;
    } cases[] = {
        {"MFG:ACME;CMD:PCL,POSTSCRIPT;", 1},
        {"CMD:POSTSCRIPT", 1},
        {"MFG:ACME;CMD:PCL;MDL:POSTSCRIPT;", 0},
        {"MFG:ACME;COMMAND SET:POSTSCRIPT;", 0},
        {"MFG:ACME;CMD:postscript;", 0},
        {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        set_printer(id_buffer(c.id));
        EXPECT_EQ(KEDOPrinterSupportPostScript("lp0"), c.want);
    }
    EXPECT_EQ(count_with(trace("syslog"), "USB DEVICE_ID does not contain [CMD:]"), 2u);
    std::remove(at("/dev/usb/lp0").c_str());
    EXPECT_EQ(KEDOPrinterSupportPostScript("lp0"), -1);
}

TEST_F(Printer, PapdNeedsALiveAppleTalk)
{
    pid_t dead = start_process([] { return 0; });
    ASSERT_EQ(wait_process(dead), 0);
    for (const std::string& pid : std::vector<std::string>{"0", "-1", "1", std::to_string(dead), "junk"}) {
        SCOPED_TRACE(pid);
        write_file("/var/run/atalkd.pid", pid + "\n");
        std::remove(at("/tmp/start_papd").c_str());
        clear_trace("commands");
        EXPECT_EQ(KEDOStartupPapd("lp0"), 0);
        EXPECT_TRUE(exists("/tmp/start_papd"));
        EXPECT_EQ(file_mode("/tmp/start_papd") & 0777, 0644u);
        EXPECT_TRUE(trace("commands").empty());
    }

    pid_t live = start_process([] {
        ::pause();
        return 0;
    });
    write_file("/var/run/atalkd.pid", std::to_string(live) + "\n");
    std::remove(at("/tmp/start_papd").c_str());
    EXPECT_EQ(KEDOStartupPapd("lp0"), 0);
    EXPECT_EQ(trace("commands"),
              std::vector<std::string>{"/usr/kedo/sbin/papd -f /usr/kedo/etc/papd.conf -p /usr/kedo/etc/printcap"});
    EXPECT_FALSE(exists("/tmp/start_papd"));
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);

    // A stale start marker ends the wait at its bound.
    write_file("/var/tmp/startapple", "");
    clear_trace("commands");
    EXPECT_EQ(KEDOStartupPapd("lp0"), 0);
    EXPECT_EQ(kedo::fake_sleep_count(), 60u);
    EXPECT_TRUE(exists("/tmp/start_papd"));
    EXPECT_TRUE(trace("commands").empty());
    EXPECT_EQ(count_with(trace("syslog"), "AppleTalk still starting"), 1u);
    kill(live, SIGKILL);
    wait_process(live);

    // Not PostScript: nothing to do.
    set_printer(id_buffer("CMD:PCL;"));
    std::remove(at("/tmp/start_papd").c_str());
    EXPECT_EQ(KEDOStartupPapd("lp0"), 0);
    EXPECT_FALSE(exists("/tmp/start_papd"));
}

TEST_F(Printer, SpoolGlobRemovesOnlyMatches)
{
    write_file("/volume1/@spool/job1.dat", "x");
    write_file("/volume1/@spool/.hidden.dat", "x");
    write_file("/volume1/@spool/noext", "x");
    write_file("/volume1/@spool/d.dir/inner/f", "x");
    write_file("/outside/keep", "x");
    ASSERT_EQ(kedo::sys_symlink("/outside", "/volume1/@spool/l.ink"), 0);
    EXPECT_EQ(KEDOPrinterCleanSpool(), 0);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/usr/kedo/bin/lprm all"});
    EXPECT_FALSE(exists("/volume1/@spool/job1.dat"));
    EXPECT_FALSE(exists("/volume1/@spool/d.dir"));
    struct stat st;
    EXPECT_NE(lstat(at("/volume1/@spool/l.ink").c_str(), &st), 0);
    EXPECT_TRUE(exists("/volume1/@spool/.hidden.dat"));
    EXPECT_TRUE(exists("/volume1/@spool/noext"));
    EXPECT_TRUE(exists("/outside/keep"));
    // No match, and no spool at all: success; a failing lprm is only logged.
    install_program("/usr/kedo/bin/lprm", "exit 3\n");
    EXPECT_EQ(KEDOPrinterCleanSpool(), 0);
    EXPECT_EQ(count_with(trace("syslog"), "lprm all failed."), 1u);
    std::filesystem::remove_all(at("/volume1"));
    EXPECT_EQ(KEDOPrinterCleanSpool(), 0);
    EXPECT_EQ(KEDOPrinterClearTdb(), 0);
}

TEST_F(Printer, NamesAreCheckedAndTheLocksReleasedOnEveryRoad)
{
    char buf[64];
    for (const auto& h : hostile_names()) {
        SCOPED_TRACE(h.label);
        RootSnapshot before;
        KLIBErrSet(0);
        EXPECT_EQ(KEDOPrinterGetID(h.value.c_str(), buf, sizeof buf), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_EQ(KEDOPrinterEnableExt(1, h.value.c_str(), "/1-1/1/2"), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
        EXPECT_TRUE(before.changed_files().empty());
        EXPECT_TRUE(before.new_trace("commands").empty());
    }
    for (const char* bad : {"lp", "lp10", "lpa", "sda", "../lp0", "lp0/"})
        EXPECT_EQ(KEDOPrinterGetID(bad, buf, sizeof buf), -1) << bad;
    EXPECT_EQ(KEDOPrinterGetID("lp0", nullptr, 4), -1);
    EXPECT_EQ(KEDOPrinterEnableExt(1, "lp0", ""), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOPrinterEnableExt(1, "lp0", nullptr), -1);
    EXPECT_EQ(KEDOPrinterEnableExt(0, "lp1", nullptr), -1);  // no row to remove
    EXPECT_EQ(count_with(trace("syslog"), "Remove entry lp1 failed."), 1u);
    // Another process gets both locks at once after every failure above.
    pid_t other = start_process([] { return ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | KLIB_LOCK_SMB | 6, 0) == 0 ? 0 : 1; });
    EXPECT_EQ(wait_process(other), 0);

    // The port requests and their results.
    EXPECT_EQ(KEDOPrinterPortSet(0), 0);
    EXPECT_EQ(KEDOPrinterPortSet(1), 0);
    write_file("/dev/usb/lp0.desc", "fail PORT_DISABLE 5\n");
    EXPECT_EQ(KEDOPrinterPortSet(1), -1);
    std::remove(at("/dev/usb/lp0").c_str());
    EXPECT_EQ(KEDOPrinterPortSet(0), -1);
}

TEST_F(Printer, EnableBesideShareWritersInOtherProcessesLosesNothing)
{
    constexpr int kShares = 20;
    pid_t writer = start_process([] {
        kedo::set_fake_sleep(false);
        for (int i = 0; i < kShares; ++i) {
            PKLIBSZHASH hash = PshKLIBSzHashAlloc(0);
            KLIBSzHashSetValue(&hash, "path", "/volume1/s");
            ErrKLIBFileLock(KLIB_LOCK_SMB | 6, 5);
            int r = ErrKLIBFileAddSection("/usr/kedo/etc/smb.conf", ("share" + std::to_string(i)).c_str(), hash,
                                          "\t%s = %s\n");
            KLIBErrKLIBFileUnlock(KLIB_LOCK_SMB);
            KLIBSzHashFree(hash);
            if (r != 1)
                return 1;
        }
        return 0;
    });
    kedo::set_fake_sleep(false);
    for (int i = 0; i < kShares; ++i) {
        EXPECT_EQ(KEDOPrinterEnable(1), 1);
        EXPECT_EQ(KEDOPrinterEnable(0), 1);
    }
    EXPECT_EQ(KEDOPrinterEnable(1), 1);
    EXPECT_EQ(wait_process(writer), 0);
    PKLIBSZLIST names = PslKLIBSzListAlloc(0);
    ASSERT_EQ(KLIBFileEnumSection("/usr/kedo/etc/smb.conf", &names), kShares + 2);
    KLIBSzListFree(names);
    EXPECT_EQ(KEDOPrinterSectionCheck(), 1);
}
