// The updater program end to end: the real binary run under the fixture
// root against the flash emulation.  Each test checks what the program
// leaves behind: its exit status, the progress and message files byte for
// byte, the update log and syslog lines, the commands it ran and the flash.
#include "kedoflashemu.h"
#include "kedomtd.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "msysemu.h"
#include "updater.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace kedotest;
namespace fe = kedo::flashemu;

namespace {

constexpr const char* kWork = "/volume1/upd@te";
constexpr const char* kModel = "marvolen_ixp420_1hd";
constexpr const char* kSmallModel = "marvolen_powerpc_kivlet";

// Operands of a machine program given as logical paths under the root.

std::string Version(const char* major, const char* minor, const char* phase, const char* build, const char* unique)
{
    return std::string("majorversion=\"") + major + "\"\nminorversion=\"" + minor + "\"\nbuildphase=\"" + phase +
           "\"\nbuildnumber=\"" + build + "\"\nunique=\"" + unique + "\"\n";
}

class Updater : public ::testing::Test {
protected:
    // A board of the large model running 2.0.3.500 with a package of
    // 2.0.3.600 in the work directory (no images yet).
    void SetUp() override
    {
        ASSERT_TRUE(fe::make_board(false));
        ASSERT_TRUE(fe::install_dd());
        install_mapped_program("/bin/mv", "/bin/mv");
        make_dir("/var/log");
        make_dir("/tmp");
        Installed("2", "0", "3", "500", kModel);
        write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\n");
        make_dir(kWork);
        Package(kWork, Version("2", "0", "3", "600", kModel));
    }

    void Installed(const char* major, const char* minor, const char* phase, const char* build, const char* unique)
    {
        write_file("/etc.defaults/VERSION", Version(major, minor, phase, build, unique));
        write_file("/etc.defaults/kedoinfo.conf", std::string("unique=\"") + unique + "\"\nsupportMTU=\"yes\"\n");
    }
    void Package(const std::string& dir, const std::string& version) { write_file(dir + "/VERSION", version); }

    // Runs the program as `argv0` (a logical path, or a bare name found
    // under the root's /usr/bin) with the given options.
    int Run(const std::vector<std::string>& args, std::string argv0 = "", std::string* out = nullptr)
    {
        if (argv0.empty())
            argv0 = std::string(kWork) + "/updater";
        std::string logical = argv0.find('/') == std::string::npos ? "/usr/bin/" + argv0 : argv0;
        link_program(logical, KEDO_UPDATER_BIN);
        std::vector<std::string> argv = {argv0};
        argv.insert(argv.end(), args.begin(), args.end());
        kedo::RunOptions opt;
        opt.capture = out;
        opt.stderr_path = nullptr;
        return kedo::run(argv, opt);
    }

    static std::string Progress() { return read_file("/tmp/update.progress"); }
    // Every progress record of the run ("L:pct"), repeats folded.
    static std::vector<std::string> ProgressSeq()
    {
        std::vector<std::string> seq;
        for (const auto& line : trace("progress")) {
            std::string rec = line.substr(0, line.find(':', 2));
            if (seq.empty() || seq.back() != rec)
                seq.push_back(rec);
        }
        return seq;
    }
    // A record and the blanks it is followed by; the file is never
    // truncated, so a shorter record leaves the end of a longer one (blanks).
    static std::string Record(const char* text, size_t tail = 0)
    {
        std::string r = text;
        return r + std::string(6 + tail, ' ');
    }
    static bool Has(const std::string& traceName, const std::string& text)
    {
        for (const auto& line : trace(traceName))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
    static int Count(const std::string& traceName, const std::string& text)
    {
        int n = 0;
        for (const auto& line : trace(traceName))
            n += line.find(text) != std::string::npos;
        return n;
    }
    static bool LogHas(const std::string& text)
    {
        return read_file("/var/log/kedoupdate.log").find("\t" + text + "\n") != std::string::npos;
    }

    static std::vector<KEDO_MTD_FIS_DESC> Fis()
    {
        int needed = 0;
        int n = KEDOMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &needed);
        std::vector<KEDO_MTD_FIS_DESC> v(n > 0 ? static_cast<size_t>(n) : 0);
        if (n > 0)
            KEDOMTDGetPartitionInfo("/dev/mtd7", v.data(), needed, &needed);
        return v;
    }
};

}  // namespace

TEST_F(Updater, HelpWritesTheFirstRecordsThenTheUsage)
{
    std::string out;
    EXPECT_EQ(Run({"-h"}, "", &out), 0);
    EXPECT_NE(out.find("updater [-h][-g][-v vol]\n -g: for group update\n"
                       " -v: specify an avaible volume for upgrade task.\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(Progress(), Record("A:0:"));
    EXPECT_TRUE(LogHas("Start of the update..."));
    EXPECT_TRUE(Has("syslog", "main("));
    EXPECT_TRUE(Has("syslog", "): Start of the updater..."));
    // Only the test's own start of the program is recorded.
    EXPECT_EQ(trace("commands").size(), 1u);
}

TEST_F(Updater, BadOptionsAreRefusedAtOnce)
{
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"-x"}, "updater: invalid option [x]"},
        {{"-v"}, "updater: invalid option [v]"},
        {{"-v", "/volume1/a-name-of-thirty-two-ch"}, "updater: invalid option for -v [mount_point]"},
        {{"-v", "volume1"}, "updater: invalid option for -v [mount_point]"},
    };
    for (const auto& c : cases) {
        clear_trace("syslog");
        EXPECT_EQ(Run(c.args), 255) << c.message;
        EXPECT_TRUE(Has("syslog", c.message)) << c.message;
        EXPECT_EQ(Progress(), Record("A:0:"));
    }
    // 31 characters fit.
    EXPECT_EQ(Run({"-v", "/volume1/a-name-of-thirty-one-c", "-h"}), 0);
}

TEST_F(Updater, WholeUpdateWritesTheImageAndEndsWithR0)
{
    std::string image = fe::pattern("new zImage", 0x80000);
    write_file(std::string(kWork) + "/zImage", image);
    write_file(std::string(kWork) + "/hda1.tgz", "system archive");
    std::string before = fe::read_flash();
    ASSERT_EQ(Run({}), 0);
    EXPECT_EQ(Progress(), Record("R:0:", 2));
    // The phases in order: analysis, FIS directory, backup of 8 partitions,
    // writing and verifying (rising), configuration, done.
    std::vector<std::string> seq = ProgressSeq();
    std::vector<std::string> head = {"A:0",  "A:10", "A:100", "P:0",  "P:10", "P:20", "P:30", "P:35",
                                     "P:40", "P:45", "P:50",  "P:55", "P:60", "P:65", "P:60"};
    ASSERT_GT(seq.size(), head.size() + 4);
    EXPECT_EQ(std::vector<std::string>(seq.begin(), seq.begin() + static_cast<long>(head.size())), head);
    EXPECT_EQ(std::vector<std::string>(seq.end() - 4, seq.end()),
              (std::vector<std::string>{"P:100", "C:0", "C:100", "R:0"}));
    for (size_t i = head.size(); i + 4 < seq.size(); ++i)
        EXPECT_LT(std::stoi(seq[i - 1].substr(2)), std::stoi(seq[i].substr(2))) << seq[i];
    EXPECT_TRUE(fe::read_window("/dev/mtd1").substr(0, image.size()) == image);
    // Every other partition is untouched.
    std::string after = fe::read_flash();
    EXPECT_TRUE(after.substr(0, 0x40000) == before.substr(0, 0x40000));
    EXPECT_TRUE(after.substr(0x140000, 0x2b0000 - 0x10000) == before.substr(0x140000, 0x2b0000 - 0x10000));
    std::vector<KEDO_MTD_FIS_DESC> fis = Fis();
    ASSERT_EQ(fis.size(), 8u);
    EXPECT_EQ(fis[1].data_length, 0x80000u);

    EXPECT_TRUE(LogHas("This is not kivlet, gszDevMtdPartition=[/dev/mtd7]"));
    EXPECT_TRUE(LogHas("Upgrade from version 2.0.3.500 to version 2.0.3.600"));
    EXPECT_TRUE(LogHas("number of partitions = [8]"));
    EXPECT_TRUE(LogHas("[zImage]  0x50040000  0x00100000  0x000C5EDA"));
    EXPECT_TRUE(LogHas("szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup]"));
    EXPECT_TRUE(LogHas("Congratulation!! The update has been completed!!"));
    EXPECT_FALSE(exists("/volume1/upd@te/b@ckup"));
    EXPECT_EQ(read_file("/volume1/KedoUpgrade.tar.gz"), "system archive");
    // The services are stopped by their scripts, and a successful run does
    // not start them again.
    EXPECT_FALSE(Has("syslog", "all services stop error"));
    EXPECT_TRUE(Has("commands", "/usr/kedo/etc/rc.d/S04crond.sh stop"));
    EXPECT_FALSE(Has("commands", "/usr/kedo/etc/rc.d/S04crond.sh start"));
    EXPECT_FALSE(Has("syslog", "all services start error"));
    EXPECT_TRUE(Has("calls", "syscall405 1"));
    EXPECT_TRUE(Has("calls", "syscall405 0"));
}

TEST_F(Updater, HangupAndTerminateDuringTheRunAreDeferred)
{
    // The program that moves the system archive signals the updater, as a
    // web session going away would.
    install_program("/bin/mv", "kill -HUP $PPID\nkill -TERM $PPID\nkill -INT $PPID\nexit 0\n");
    write_file(std::string(kWork) + "/zImage", fe::pattern("new zImage", 0x1000));
    write_file(std::string(kWork) + "/hda1.tgz", "archive");
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(Progress(), Record("R:0:", 2));
    EXPECT_TRUE(Has("syslog", "received during the update was deferred"));
}

TEST_F(Updater, ImagesThatOutgrowTheirPartitionMoveBlocks)
{
    // zImage needs 18 blocks of 64 KiB where it has 16; rd.gz leaves 3 spare.
    write_file(std::string(kWork) + "/zImage", fe::pattern("big zImage", 0x118000));
    write_file(std::string(kWork) + "/rd.gz", fe::pattern("small rd.gz", 0x150000));
    std::vector<KEDO_MTD_FIS_DESC> old = Fis();
    ASSERT_EQ(Run({}), 0);
    std::vector<KEDO_MTD_FIS_DESC> fis = Fis();
    ASSERT_EQ(fis.size(), 8u);
    EXPECT_EQ(fis[1].flash_base, old[1].flash_base);
    EXPECT_EQ(fis[1].size, old[1].size + 0x20000);
    EXPECT_EQ(fis[2].flash_base, old[2].flash_base + 0x20000);
    EXPECT_EQ(fis[2].size, old[2].size - 0x20000);
    EXPECT_EQ(fis[3].flash_base, old[3].flash_base);
    EXPECT_TRUE(fe::read_window("/dev/mtd1").substr(0, 0x118000) == fe::pattern("big zImage", 0x118000));
    EXPECT_TRUE(fe::read_window("/dev/mtd2").substr(0, 0x150000) == fe::pattern("small rd.gz", 0x150000));
    EXPECT_EQ(Progress(), Record("R:0:", 2));
}

TEST_F(Updater, RejectedVersionEndsWithA10AndTouchesNothing)
{
    Package(kWork, Version("2", "0", "3", "500", kModel));
    write_file(std::string(kWork) + "/zImage", "image");
    std::string before = fe::read_flash();
    EXPECT_EQ(Run({}), 10);
    EXPECT_EQ(Progress(), Record("A:-10:"));
    EXPECT_EQ(ProgressSeq(), (std::vector<std::string>{"A:0", "A:10", "A:-10"}));
    EXPECT_TRUE(fe::read_flash() == before);
    EXPECT_TRUE(LogHas("Failed to accomplish the update! (errno = 10)"));
    EXPECT_FALSE(Has("syslog", "all services"));
}

TEST_F(Updater, FlashWriteFailureRollsBackByteExact)
{
    write_file(std::string(kWork) + "/zImage", fe::pattern("new zImage", 0x80000));
    write_file(std::string(kWork) + "/rd.gz", fe::pattern("new rd.gz", 0x90000));
    // rd.gz is written after zImage: every write of mtd2 fails.
    fe::set_faults("fail write /dev/mtd2 1\nfail write /dev/mtd2 2\nfail write /dev/mtd2 3\n");
    std::string before = fe::read_flash();
    std::vector<KEDO_MTD_FIS_DESC> oldFis = Fis();
    EXPECT_EQ(Run({}), 20);
    fe::set_faults("");
    EXPECT_EQ(Progress(), Record("P:-20:"));
    EXPECT_TRUE(fe::read_flash() == before);
    EXPECT_TRUE(Has("syslog", "fail to patch new binaries!!"));
    EXPECT_TRUE(LogHas("Failed to accomplish the update! (errno = 20)"));
    EXPECT_FALSE(exists("/volume1/upd@te/b@ckup"));
}

TEST_F(Updater, FailedMigrationRestoresFlashAndConfiguration)
{
    // Build 229 needs the FTP account fix; a user-created "ftp" must be
    // renamed, which fails while another process holds the account lock.
    Installed("2", "0", "3", "229", kModel);
    write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\nMTUValue=\"1500\"\n");
    write_file("/etc/passwd", "root:x:0:0::/:/bin/sh\nftp:x:1030:100:mine:/:/bin/csh\n");
    write_file("/etc/group", "root:x:0:\n");
    write_file("/etc/shadow", "root:*:1:0:99999:7:::\nftp:*:1:0:99999:7:::\n", 0600);
    write_file("/usr/kedo/etc/manutil.conf", "keep me\n");
    write_file("/etc/crontab", "0 3 * * * root vacuumdb -a\n");
    write_file(std::string(kWork) + "/zImage", fe::pattern("new zImage", 0x80000));
    std::string flash = fe::read_flash();
    std::vector<std::string> files = {"/etc/passwd", "/etc/group", "/etc/shadow", "/usr/kedo/etc/manutil.conf",
                                      "/etc/crontab", "/etc/kedoinfo.conf"};
    std::vector<std::string> before;
    for (const auto& f : files)
        before.push_back(read_file(f));

    make_dir("/tmp/lock");
    write_file("/tmp/lock/lock_pw", "");
    int fd = open(at("/tmp/lock/lock_pw").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    setenv("KEDO_FAKE_SLEEP", "1", 1);
    int rc = Run({});
    unsetenv("KEDO_FAKE_SLEEP");
    close(fd);
    EXPECT_EQ(rc, 17);
    EXPECT_EQ(Progress(), Record("C:-17:"));
    EXPECT_TRUE(fe::read_flash() == flash);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(read_file(files[i]), before[i]) << files[i];
    EXPECT_TRUE(Has("syslog", "Failed to add ftp user/group."));
    // The database steps never ran.
    EXPECT_FALSE(Has("commands", "/usr/kedo/bin/kedoindex"));
}

TEST_F(Updater, MigrationRenamesAUserCreatedFtpAccount)
{
    Installed("2", "0", "3", "229", kModel);
    write_file("/etc/passwd", "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/csh\nftp:x:1030:100:mine:/:/bin/csh\n");
    write_file("/etc/group", "root:x:0:\nusers:x:100:nobody,nobody\nstaff:x:65536:nobody,ftp,nobody\n");
    write_file("/etc/shadow", "root:*:1:0:99999:7:::\nadmin:*:1:0:99999:7:::\nftp:$1$ab$cd:1:0:99999:7:::\n", 0600);
    write_file(std::string(kWork) + "/zImage", fe::pattern("new zImage", 0x80000));
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(read_file("/etc/passwd"), "ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                                        "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                                        "root:x:0:0::/:/bin/sh\nadmin:x:1024:100::/:/bin/csh\n"
                                        "ftp1:x:1030:100:mine:/:/bin/csh\n");
    EXPECT_EQ(read_file("/etc/group"), "ftp:x:21:nobody,ftp,nobody\nroot:x:0:\nusers:x:100:nobody,nobody\n"
                                       "staff:x:65536:nobody,ftp1,nobody\n");
    EXPECT_NE(read_file("/etc/shadow").find("\nftp1:$1$ab$cd:"), std::string::npos);
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
}

TEST_F(Updater, ARunKilledAfterWritingLeavesItsBackupForTheNextRun)
{
    // Build 447 has its media database dropped after the flash is written;
    // the indexer run then kills the updater, as an out-of-memory kill or a
    // hard stop would.
    Installed("2", "0", "3", "447", kModel);
    install_program("/usr/kedo/bin/kedoindex", "kill -KILL $PPID\nexit 0\n");
    ASSERT_TRUE(fe::make_board(fe::tiny_layout()));
    std::string oldKernel = fe::read_window("/dev/mtd1");
    std::string image = fe::pattern("new zImage", 0x3800);
    write_file(std::string(kWork) + "/zImage", image);
    EXPECT_EQ(Run({}), 128 + 9);
    EXPECT_EQ(read_file("/volume1/upd@te/b@ckup/KEEP_THIS_BACKUP"),
              "update in progress: the flash may be half written\nwrite zImage\n");
    ASSERT_TRUE(read_file("/volume1/upd@te/b@ckup/mtd_zImage") == oldKernel);

    // The next run puts the old flash back from it, then updates.
    install_program("/usr/kedo/bin/kedoindex", "exit 0\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(LogHas("Recovering the flash from the backup in /volume1/upd@te/b@ckup "
                       "(update in progress: the flash may be half written)"));
    EXPECT_TRUE(LogHas("The flash has been restored from the backup in /volume1/upd@te/b@ckup"));
    EXPECT_TRUE(fe::read_window("/dev/mtd1").substr(0, image.size()) == image);
    EXPECT_FALSE(exists("/volume1/upd@te/b@ckup"));
}

TEST_F(Updater, OldKernelNeedsARebootUnlessJustBooted)
{
    Installed("2", "0", "3", "300", kModel);  // clears the MTD-buffer flag
    write_file("/etc/kedoinfo.conf", "ftplowport=\"55536\"\nftphighport=\"56000\"\n");
    make_dir("/initrd");
    write_file("/tmp/update.message", std::string(200, 'x'));
    write_file("/proc/uptime", "301.00 250.00\n");
    EXPECT_EQ(Run({}), 24);
    EXPECT_EQ(read_file("/tmp/update.message"),
              "extramsg=\"To perform upgrade task, you have to REBOOT your Kestrova first.\"\n");
    EXPECT_EQ(Progress(), Record("A:-24:"));
    EXPECT_FALSE(Has("calls", "syscall405"));

    write_file("/proc/uptime", "300.00 250.00\n");
    EXPECT_EQ(Run({}), 0);
    EXPECT_EQ(Progress(), Record("R:0:", 2));
}

TEST_F(Updater, MtdBufferRequest)
{
    write_file("/.fixture/calls", "syscall405 -1 38\n");  // ENOSYS: the kernel has no such call
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(Has("syslog", "fail to malloc mtd driver buffer, error = 38"));

    write_file("/.fixture/calls", "syscall405 -1 12\n");
    EXPECT_EQ(Run({}), 23);
    EXPECT_EQ(Progress(), Record("A:-23:"));
}

TEST_F(Updater, LoweredMtuIsRestoredEvenWhenTheSetterFailed)
{
    // eth0 at 100 Mb/s: the setter stores each value and succeeds; with the
    // speed unknown it stores the value and reports failure.
    for (const char* speed : {"100", "-"}) {
        clear_trace("syslog");
        write_file("/etc/kedoinfo.conf", "MTUValue=\"9000\"\n");
        write_file("/.fixture/netif",
                   std::string("eth0 0x1043 192.168.1.2 255.255.255.0 00:11:32:00:00:01 9000 ") + speed + " 1\n");
        EXPECT_EQ(Run({}), 0) << speed;
        EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "MTUValue=\"9000\"\n") << speed;
        EXPECT_EQ(Has("syslog", "fail to restore MTU [9000]"), std::string(speed) == "-") << speed;
        EXPECT_EQ(Count("syslog", "Speed is Unknown"), std::string(speed) == "-" ? 2 : 0) << speed;
    }
}

TEST_F(Updater, GroupUpdateSkipsAnalysisAndBackup)
{
    kedo::sys_unlink((std::string(kWork) + "/VERSION").c_str());
    kedo::sys_unlink("/etc.defaults/VERSION");
    write_file(std::string(kWork) + "/zImage", fe::pattern("group zImage", 0x1000));
    EXPECT_EQ(Run({"-g"}), 0);
    EXPECT_EQ(Progress(), Record("R:0:", 2));
    EXPECT_TRUE(fe::read_window("/dev/mtd1").substr(0, 0x1000) == fe::pattern("group zImage", 0x1000));
    EXPECT_FALSE(Has("syslog", "all services"));
    EXPECT_FALSE(LogHas("szCmd=[/bin/rm -rf /volume1/upd@te/b@ckup]"));
    for (const auto& cmd : trace("commands"))
        EXPECT_EQ(cmd.find("b@ckup"), std::string::npos) << cmd;
}

TEST_F(Updater, FailedGroupUpdateIsNotRolledBack)
{
    // A group update has no backup to roll back from: zImage stays written.
    write_file(std::string(kWork) + "/zImage", fe::pattern("group zImage", 0x1000));
    write_file(std::string(kWork) + "/rd.gz", fe::pattern("group rd.gz", 0x1000));
    fe::set_faults("fail write /dev/mtd2 1\nfail write /dev/mtd2 2\nfail write /dev/mtd2 3\n");
    EXPECT_EQ(Run({"-g"}), 20);
    fe::set_faults("");
    EXPECT_EQ(Progress(), Record("P:-20:"));
    EXPECT_TRUE(fe::read_window("/dev/mtd1").substr(0, 0x1000) == fe::pattern("group zImage", 0x1000));
    EXPECT_FALSE(Has("syslog", "UPDTRollBack"));
    EXPECT_FALSE(Has("syslog", "all services"));
}

TEST_F(Updater, WorkDirectoryFollowsTheProgramPathOrTheVolume)
{
    // A bare program name works in "upd@te" under the volume.
    make_dir("/volume2/upd@te");
    Package("/volume2/upd@te", Version("2", "0", "3", "600", kModel));
    EXPECT_EQ(Run({"-v", "/volume2"}, "updater"), 0);
    EXPECT_TRUE(Has("syslog", "szCmd=[/bin/rm -rf /volume2/upd@te/b@ckup]"));

    std::filesystem::remove_all(at(kWork));
    EXPECT_EQ(Run({}, "updater"), 3);
    EXPECT_EQ(Progress(), Record("A:-3:", 1));  // after "R:0:" of the run before

    // "/updater" works in "/".
    Package("", Version("2", "0", "3", "600", kModel));
    EXPECT_EQ(Run({}, "/updater"), 0);
}

TEST_F(Updater, EmptyFisDirectoryGives18)
{
    fe::BoardOptions opt;
    opt.fis_directory = false;
    ASSERT_TRUE(fe::make_board(false, opt));
    EXPECT_EQ(Run({}), 18);
    EXPECT_EQ(Progress(), Record("P:-18:"));
}

TEST_F(Updater, SmallModelUsesItsOwnTables)
{
    ASSERT_TRUE(fe::make_board(true));
    Installed("2", "0", "3", "500", kSmallModel);
    Package(kWork, Version("2", "0", "3", "600", kSmallModel));
    write_file(std::string(kWork) + "/rd.gz", fe::pattern("small board rd.gz", 0x20000));
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(LogHas("This is kivlet, gszDevMtdPartition=[/dev/mtd5]"));
    EXPECT_TRUE(LogHas("number of partitions = [6]"));
    EXPECT_TRUE(fe::read_window("/dev/mtd2").substr(0, 0x20000) == fe::pattern("small board rd.gz", 0x20000));
}

TEST_F(Updater, FisDirectoryOfBuild284IsRecoveredFirst)
{
    // The small model's build 2.0.3.284: its FIS directory is rewritten from
    // the stored table before anything else touches the flash.
    ASSERT_TRUE(fe::make_board(true));
    write_file("/proc/sys/kernel/kedo_hw_version", "R5X+-j\n");
    const char* unique = "marvolen_powerpc_r5x+_1hd";
    Installed("2", "0", "3", "284", unique);
    write_file("/etc/kedoinfo.conf", "ftplowport=\"55536\"\nftphighport=\"65535\"\nMTUValue=\"9000\"\n");
    Package(kWork, Version("2", "0", "3", "600", unique));
    KEDO_MTD_FIS_ENTRY wrong = {"zImage", 0xffe00000, 0xd0000, 0x1234};
    ASSERT_EQ(KEDOMTDModifyFISEntry("/dev/mtd5", &wrong), 0);

    EXPECT_EQ(Run({}), 0);
    int needed = 0;
    std::vector<KEDO_MTD_FIS_DESC> fis(6);
    ASSERT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd5", fis.data(), 6 * 256, &needed), 6);
    EXPECT_EQ(fis[1].data_length, 0xc5edau);
    // The steps before the flash work and the migration ran too.
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "ftplowport=\"55536\"\nftphighport=\"56559\"\nMTUValue=\"8000\"\n");
    EXPECT_TRUE(Has("commands", "/usr/kedo/bin/kedoindex -R all"));
}

TEST_F(Updater, FlashDiskBoardsTakeTheirOwnRoad)
{
    // No NOR flash on this board: only the flash disk.
    std::filesystem::remove_all(at("/.fixture/flash"));
    std::filesystem::remove_all(at("/dev"));
    std::array<std::string, 8> contents;
    for (int i = 0; i < 8; ++i)
        contents[static_cast<size_t>(i)] = "old partition " + std::to_string(i);
    ASSERT_TRUE(msysemu::make_board({16, 64, 96, 60, 8, 4, 4, 4}, contents));
    write_file("/.fixture/flash/flashtype", "1\n");
    std::string image = fe::pattern("flash-disk zImage", 0x30000);
    write_file(std::string(kWork) + "/zImage", image);
    write_file(std::string(kWork) + "/hda1.tgz", "archive");
    EXPECT_EQ(Run({}), 0);
    EXPECT_TRUE(msysemu::partition(1).substr(0, image.size()) == image);
    EXPECT_TRUE(msysemu::partition(2).substr(0, contents[2].size()) == contents[2]);
    EXPECT_EQ(Progress(), Record("R:0:", 2));
    EXPECT_EQ(read_file("/volume1/KedoUpgrade.tar.gz"), "archive");
    // This road neither stops the services nor reads the FIS directory.
    EXPECT_FALSE(Has("syslog", "all services"));
    EXPECT_FALSE(LogHas("[zImage]  0x50040000  0x00100000  0x000C5EDA"));
}

TEST_F(Updater, ReportFilesNeverFollowLinks)
{
    write_file("/etc/target", "precious\n");
    make_dir("/tmp");
    ASSERT_EQ(symlink(at("/etc/target").c_str(), at("/tmp/update.progress").c_str()), 0);
    EXPECT_EQ(Run({"-h"}), 0);
    EXPECT_EQ(read_file("/etc/target"), "precious\n");
}

// ----------------------------------------------------- interrupted runs

namespace {

const char* const kBackupDir = "/volume1/upd@te/b@ckup";
const char* const kMarker = "/volume1/upd@te/b@ckup/KEEP_THIS_BACKUP";
const char* const kFailAllLib = "fail write /dev/mtd3 1\nfail write /dev/mtd3 2\nfail write /dev/mtd3 3\n";

// A block-move update on the tiny board: rd.gz needs five blocks where it
// has four, and AllLib.tgz, which follows it, gives one and moves.  SetUp
// runs it once cleanly for the flash and FIS directory it must end with.
class Interrupted : public Updater {
protected:
    void SetUp() override
    {
        Updater::SetUp();
        ASSERT_TRUE(fe::make_board(fe::tiny_layout()));
        write_file(std::string(kWork) + "/rd.gz", fe::pattern("new rd.gz", 0x4001));
        old_flash_ = fe::read_flash();
        std::vector<KEDO_MTD_FIS_DESC> old_fis = Fis();
        ASSERT_EQ(Run({}), 0);
        ops_ = Ops();
        new_flash_ = fe::read_flash();
        new_fis_ = Fis();
        ASSERT_FALSE(new_flash_ == old_flash_);
        ASSERT_EQ(new_fis_.size(), 8u);
        ASSERT_EQ(new_fis_[3].flash_base, old_fis[3].flash_base + 0x1000);
    }

    // A fresh board with the old flash; the traces of earlier runs dropped.
    static void Reset(const fe::BoardOptions& opt = {})
    {
        ASSERT_TRUE(fe::make_board(fe::tiny_layout(), opt));
        for (const char* t : {"syslog", "commands", "progress"})
            clear_trace(t);
        kedo::sys_unlink("/var/log/kedoupdate.log");
    }

    // The flash operations of the flash trace in order: what a power cut counts.
    static bool IsOp(const std::string& line)
    {
        static const char* const kinds[] = {"write", "erase", "lock", "unlock", "resize", "fis", "external"};
        std::string word = line.substr(0, line.find(' '));
        return std::find(std::begin(kinds), std::end(kinds), word) != std::end(kinds);
    }
    static std::vector<std::string> Ops()
    {
        std::vector<std::string> ops;
        for (const auto& line : trace("flash"))
            if (IsOp(line))
                ops.push_back(line);
        return ops;
    }

    // The board as the clean run left it: flash bytes, FIS entries and
    // windows; no backup; the success record.
    void ExpectUpdated()
    {
        EXPECT_TRUE(fe::read_flash() == new_flash_);
        std::vector<KEDO_MTD_FIS_DESC> fis = Fis();
        ASSERT_EQ(fis.size(), new_fis_.size());
        for (size_t i = 0; i < fis.size(); ++i) {
            EXPECT_EQ(std::memcmp(&fis[i], &new_fis_[i], sizeof fis[i]), 0) << new_fis_[i].name;
            fe::Window w = fe::window("/dev/mtd" + std::to_string(i));
            EXPECT_EQ(w.address, fis[i].flash_base) << new_fis_[i].name;
            EXPECT_EQ(w.size, fis[i].size) << new_fis_[i].name;
        }
        EXPECT_FALSE(exists(kBackupDir));
        EXPECT_EQ(Progress(), Record("R:0:", 2));
    }

    std::string old_flash_, new_flash_;
    std::vector<KEDO_MTD_FIS_DESC> new_fis_;
    std::vector<std::string> ops_;  // of the clean run
};

}  // namespace

// A power cut after each flash operation in turn, of the writing and of a
// rollback: the same package run again ends as the clean update did.  One
// test per scenario, so that the two sweeps run side by side.
struct CutScenario {
    const char* what;
    const char* faults;  // the interrupted run's other faults
};

void PrintTo(const CutScenario& c, std::ostream* os) { *os << c.what; }

class PowerCut : public Interrupted, public ::testing::WithParamInterface<CutScenario> {};

TEST_P(PowerCut, RunningAgainAfterAnyFlashOperationEndsTheUpdate)
{
    const CutScenario& sc = GetParam();
    // The run without a cut tells which operations there are; with faults,
    // the rollback's are those after the last injected failure.  Nothing
    // on this board is locked: an unlock after an unlock changes nothing,
    // and a cut after it leaves what the cut before it left.
    Reset();
    fe::set_faults(sc.faults);
    ASSERT_EQ(Run({}), *sc.faults ? 20 : 0);
    size_t first = 1, ops = 0;
    for (const auto& line : trace("flash")) {
        ops += IsOp(line);
        if (line.rfind("fail ", 0) == 0)
            first = ops + 1;
    }
    const std::vector<std::string> list = Ops();
    ASSERT_EQ(list.size(), ops);
    ASSERT_GT(ops, first + 5);
    auto unlock = [&list](size_t n) { return list[n - 1].rfind("unlock ", 0) == 0; };
    for (size_t cut = first; cut <= ops; ++cut) {
        if (cut > first && unlock(cut) && unlock(cut - 1))
            continue;
        SCOPED_TRACE("cut after operation " + std::to_string(cut) + " of " + std::to_string(ops));
        Reset();
        fe::set_faults(std::string(sc.faults) + "cut " + std::to_string(cut) + "\n");
        ASSERT_EQ(Run({}), 128 + 9);
        fe::set_faults("");
        ASSERT_TRUE(exists(kMarker));
        // After the very last operation the flash is wholly new, and the
        // marker still says that the update is in progress.
        if (cut == ops && !*sc.faults) {
            EXPECT_TRUE(fe::read_flash() == new_flash_);
        }
        ASSERT_EQ(Run({}), 0);
        ExpectUpdated();
        EXPECT_TRUE(LogHas(std::string("The flash has been restored from the backup in ") + kBackupDir));
    }
}

INSTANTIATE_TEST_SUITE_P(Interrupted, PowerCut,
                         ::testing::Values(CutScenario{"WhileWriting", ""},
                                           CutScenario{"InsideTheRollback", kFailAllLib}),
                         [](const ::testing::TestParamInfo<CutScenario>& info) { return info.param.what; });

TEST_F(Interrupted, ARecoveryThatFailsKeepsTheBackupAndSaysWhere)
{
    // Cut off once rd.gz has been erased for its new image.
    size_t erased = 0;
    while (erased < ops_.size() && ops_[erased].rfind("erase /dev/mtd2 ", 0) != 0)
        ++erased;
    ASSERT_LT(erased, ops_.size());
    Reset();
    fe::set_faults("cut " + std::to_string(erased + 1) + "\n");
    ASSERT_EQ(Run({}), 128 + 9);
    std::string marker = read_file(kMarker);
    EXPECT_EQ(marker, "update in progress: the flash may be half written\nwrite rd.gz\nwrite AllLib.tgz\n");
    std::string backup = read_file(std::string(kBackupDir) + "/mtd_rd.gz");

    // Every try of rd.gz's restore fails: the run stops there.
    fe::set_faults("fail erase /dev/mtd2 1\nfail erase /dev/mtd2 2\nfail erase /dev/mtd2 3\n");
    kedo::sys_unlink("/.trace/flash");
    EXPECT_EQ(Run({}), 20);
    fe::set_faults("");
    std::string line = std::string("Cannot restore the flash from the backup in ") + kBackupDir +
                       ": rd.gz could not be restored; the backup and its marker are kept";
    EXPECT_TRUE(LogHas(line));
    EXPECT_TRUE(Has("syslog", line));
    EXPECT_EQ(read_file(kMarker), marker);
    EXPECT_TRUE(read_file(std::string(kBackupDir) + "/mtd_rd.gz") == backup);
    EXPECT_EQ(Progress(), Record("P:-20:"));
    for (const auto& op : Ops())
        EXPECT_EQ(op.rfind("write ", 0), std::string::npos) << op;

    // Once the flash takes writes again, running the update again is all it takes.
    ASSERT_EQ(Run({}), 0);
    ExpectUpdated();
}

TEST_F(Interrupted, ABackupKeptForAnotherReasonIsRefusedWithItsPath)
{
    Reset();
    make_dir(kBackupDir);
    write_file(kMarker, "configuration restore failed: the old files are in config/\n");
    EXPECT_EQ(Run({}), 15);
    EXPECT_TRUE(LogHas(std::string("[") + kBackupDir +
                       "] holds the only copy of an earlier flash (configuration restore failed: the old files "
                       "are in config/); not replacing it"));
    EXPECT_TRUE(Has("syslog", std::string("[") + kBackupDir + "] holds the only copy of an earlier flash"));
    EXPECT_TRUE(exists(kMarker));
    EXPECT_TRUE(fe::read_flash() == old_flash_);
}

// Every block locked: the FIS requests meet a locked directory.  The
// update and the rollback work, and the partitions the unlock leaves alone
// keep their locks.
TEST_F(Interrupted, LockedBoardUpdatesAndRollsBack)
{
    fe::BoardOptions locked;
    locked.locked = true;
    const struct {
        const char* faults;
        int rc;
    } cases[] = {{"", 0}, {kFailAllLib, 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.faults);
        Reset(locked);
        fe::set_faults(c.faults);
        EXPECT_EQ(Run({}), c.rc);
        fe::set_faults("");
        if (c.rc == 0) {
            ExpectUpdated();
        } else {
            EXPECT_TRUE(fe::read_flash() == old_flash_);
            EXPECT_FALSE(exists(kBackupDir));
            EXPECT_TRUE(LogHas(std::string("Rolling back the flash from the backup in ") + kBackupDir));
            EXPECT_TRUE(LogHas("The flash has been rolled back"));
        }
        for (uint32_t dir : {0x5000F000u, 0x50010000u})  // RedBoot Config, FIS Directory
            EXPECT_TRUE(fe::is_locked(dir)) << std::hex << dir;
    }
}

// ----------------------------------------------------- report channels

namespace {

class Report : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTResetState();
        make_dir("/tmp");
        make_dir("/var/log");
    }
};

}  // namespace

TEST_F(Report, LockedFileWriteAtTheStart)
{
    const char* f = "/tmp/update.progress";
    EXPECT_EQ(UPDTLockedFileWrite(f, "P:100:      ", 1), 0);
    EXPECT_EQ(file_mode(f), 0644u);
    EXPECT_EQ(UPDTLockedFileWrite(f, "R:0:      ", 1), 0);
    EXPECT_EQ(read_file(f), "R:0:        ");  // never truncated
    EXPECT_EQ(UPDTLockedFileWrite(f, "ab", 1, true), 0);
    EXPECT_EQ(read_file(f), "ab");

    // Held by another open file: -2 at once without wait, after 20 more
    // tries with it.
    int fd = open(at(f).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    kedo::set_fake_sleep(true);
    EXPECT_EQ(UPDTLockedFileWrite(f, "x", 0), -2);
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);
    EXPECT_EQ(UPDTLockedFileWrite(f, "x", 1), -2);
    EXPECT_EQ(kedo::fake_sleep_count(), 20u);
    kedo::set_fake_sleep(false);
    close(fd);
    EXPECT_EQ(read_file(f), "ab");

    // A link is never followed; a directory is no file.
    write_file("/etc/target", "precious\n");
    ASSERT_EQ(symlink(at("/etc/target").c_str(), at("/tmp/link").c_str()), 0);
    EXPECT_EQ(UPDTLockedFileWrite("/tmp/link", "x", 1), -1);
    EXPECT_EQ(read_file("/etc/target"), "precious\n");
    make_dir("/tmp/dir");
    EXPECT_EQ(UPDTLockedFileWrite("/tmp/dir", "x", 1), -1);
}

TEST_F(Report, ProgressMessageAndLog)
{
    UPDTProgressSet('P', 65);
    EXPECT_EQ(read_file("/tmp/update.progress"), "P:65:      ");
    EXPECT_EQ(gcProgressLetter, 'P');
    UPDTProgressSet('A', -10);
    EXPECT_EQ(read_file("/tmp/update.progress"), "A:-10:      ");

    write_file("/tmp/update.message", std::string(300, 'x'));
    UPDTMessageSet("extramsg", "reboot first");
    EXPECT_EQ(read_file("/tmp/update.message"), "extramsg=\"reboot first\"\n");

    // Stamped lines in local time; a log past 10000 bytes is emptied first.
    setenv("TZ", "UTC", 1);
    tzset();
    write_file("/.fixture/time", "1765567805\n");  // 2025-12-12 19:30:05 UTC
    write_file("/var/log/kedoupdate.log", std::string(10001, 'o'));
    UPDTLogTrim();
    UPDTLogWrite("first");
    UPDTLogPrintf("number = [%d]", 8);
    UPDTLogWrite(nullptr);
    EXPECT_EQ(read_file("/var/log/kedoupdate.log"),
              "2025/12/12 19:30:05\tfirst\n2025/12/12 19:30:05\tnumber = [8]\n");
    write_file("/var/log/kedoupdate.log", std::string(10000, 'o'));
    UPDTLogTrim();
    EXPECT_EQ(read_file("/var/log/kedoupdate.log").size(), 10000u);
}

TEST_F(Report, ExecuteRunsArgumentVectors)
{
    install_program("/bin/ok", "exit 0\n");
    install_program("/bin/bad", "exit 3\n");
    EXPECT_EQ(UPDTExecute({"/bin/ok", "a b;c", "$(x)"}), 0);
    EXPECT_EQ(UPDTExecute({"/bin/bad", "x"}), -1);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"/bin/ok a b;c $(x)", "/bin/bad x"}));
    ASSERT_EQ(trace("syslog").size(), 1u);
    EXPECT_EQ(trace("syslog")[0].rfind("3 UPDTExecute(", 0), 0u);
    EXPECT_NE(trace("syslog")[0].find("): failed to execute cmd=[/bin/bad x], ret = 3"), std::string::npos);
}

TEST(ResultKeys, TableOfKeys)
{
    EXPECT_STREQ(SzUPDTResultKey(0), "upgrade_success");
    EXPECT_STREQ(SzUPDTResultKey(3), "error_dirop");
    EXPECT_STREQ(SzUPDTResultKey(12), "error_company");
    EXPECT_STREQ(SzUPDTResultKey(23), "error_memory");
    EXPECT_STREQ(SzUPDTResultKey(24), "error_reboot");
    EXPECT_STREQ(SzUPDTResultKey(25), "error_update_unknown");
    EXPECT_STREQ(SzUPDTResultKey(-1), "error_update_unknown");
}
