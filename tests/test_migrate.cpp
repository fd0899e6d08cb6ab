// Configuration migration: the FTP account fix, the passive port range, the
// file steps of a migration with their flags, the crontab filter, the copy
// of the old writable area, the database steps, and the restore of every
// touched file when a counted step fails.
//
// The account functions are the real ones, on the fixture's account files;
// a failing account request is made to fail through the fixture (a held
// lock) or through the fault seam.
#include "kedoflashemu.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "updater.h"
#include "updtpatch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace kedotest;

// -------------------------------------------------------------------- tests

namespace {

const char* kGroup = "root:x:0:\nusers:x:100:nobody,nobody\n";
const char* kPasswd = "root:x:0:0:root:/root:/bin/sh\nadmin:x:1024:100:admin:/:/bin/csh\n";
const char* kShadow = "root:*:10933:0:99999:7:::\nadmin:$1$a$b:10933:0:99999:7:::\n";

// Holds the passwd lock bit from another descriptor, as another process
// would, with the lock service's waits counted instead of slept.
struct HeldLock {
    int fd = -1;
    HeldLock()
    {
        make_dir("/tmp/lock");
        write_file("/tmp/lock/lock_pw", "");
        fd = open(at("/tmp/lock/lock_pw").c_str(), O_RDWR);
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        kedo::set_fake_sleep(true);
    }
    ~HeldLock()
    {
        kedo::set_fake_sleep(false);
        close(fd);
    }
};

class Migrate : public ::testing::Test {
protected:
    void SetUp() override
    {
        UPDTResetState();
        kedo::fault_arm(0);
        make_dir("/var/log");
        make_dir("/volume1/upd@te/b@ckup");
        std::strcpy(gszWorkDir, "/volume1/upd@te");
        write_file("/etc/group", kGroup);
        write_file("/etc/passwd", kPasswd);
        write_file("/etc/shadow", kShadow, 0600);
    }

    static bool SyslogHas(const std::string& text)
    {
        for (const auto& line : trace("syslog"))
            if (line.find(text) != std::string::npos)
                return true;
        return false;
    }
};

}  // namespace

TEST_F(Migrate, FtpFixAddsMissingSystemAccountsAtTheTop)
{
    ASSERT_EQ(UPDTFtpAccountFix(), 0);
    EXPECT_EQ(read_file("/etc/group"), std::string("ftp:x:21:nobody,ftp,nobody\n") + kGroup);
    EXPECT_EQ(read_file("/etc/passwd"), std::string("ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                                                    "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n") +
                                            kPasswd);
    EXPECT_EQ(read_file("/etc/shadow"),
              std::string("ftp:*:10933:0:99999:7:::\nanonymous:*:10933:0:99999:7:::\n") + kShadow);
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);

    // A second run finds them and changes nothing.
    std::string group = read_file("/etc/group"), passwd = read_file("/etc/passwd");
    ASSERT_EQ(UPDTFtpAccountFix(), 0);
    EXPECT_EQ(read_file("/etc/group"), group);
    EXPECT_EQ(read_file("/etc/passwd"), passwd);
}

TEST_F(Migrate, FtpFixMovesUserCreatedAccountsAside)
{
    write_file("/.fixture/time", std::to_string(20100LL * 86400));
    write_file("/etc/group", std::string(kGroup) + "ftp:x:1025:nobody,bob,ftp,nobody\nFTP1:x:1026:nobody,nobody\n");
    write_file("/etc/passwd", std::string(kPasswd) + "ftp:x:1030:100:Old;,FTP:/:/bin/csh\n"
                                                     "anonymous:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n"
                                                     "bob:x:1031:100::/:/bin/csh\n");
    write_file("/etc/shadow", std::string(kShadow) + "ftp:$1$x$y:10933:0:99999:7::20000:\n"
                                                     "anonymous:*:10933:0:99999:7:::\n"
                                                     "bob:$1$b$b:10933:0:99999:7:::\n",
               0600);
    write_file("/usr/kedo/etc/private/smbpasswd",
               "ftp:1030:" + std::string(32, 'A') + ":" + std::string(32, 'B') + ":[U          ]:LCT-00000001:\n", 0600);
    write_file("/usr/kedo/etc/smb.conf", "[pub]\n\twrite list=nobody,@ftp,ftp,@ftpx,nobody\n");
    write_file("/etc/mail", "ftp=\"ftp@example.com\"\n");
    ASSERT_EQ(UPDTFtpAccountFix(), 0);
    // ftp1 is taken (names compare without case): the group becomes ftp2;
    // the user ftp becomes ftp1 with everything it had, in every list;
    // anonymous (uid 21) stays.
    EXPECT_EQ(read_file("/etc/group"), std::string("ftp:x:21:nobody,ftp,nobody\n") + kGroup +
                                           "ftp2:x:1025:nobody,bob,ftp1,nobody\nFTP1:x:1026:nobody,nobody\n");
    std::string passwd = read_file("/etc/passwd");
    EXPECT_EQ(passwd.rfind("ftp:x:21:21:Anonymous FTP User:/nonexist:/sbin/nologin\n", 0), 0u) << passwd;
    EXPECT_NE(passwd.find("\nftp1:x:1030:100:Old;,FTP:/:/bin/csh\n"), std::string::npos) << passwd;
    EXPECT_EQ(passwd.find("anonymous"), passwd.rfind("anonymous"));  // not added twice
    EXPECT_NE(read_file("/etc/shadow").find("\nftp1:$1$x$y:20100:0:99999:7::20000:\n"), std::string::npos);
    EXPECT_EQ(file_mode("/etc/shadow"), 0600u);
    // The password stays; the rename gives the SMB line a new stamp.
    EXPECT_EQ(read_file("/usr/kedo/etc/private/smbpasswd"),
              "ftp1:1030:" + std::string(32, 'A') + ":" + std::string(32, 'B') + ":[U          ]:LCT-67830600:\n");
    EXPECT_EQ(file_mode("/usr/kedo/etc/private/smbpasswd"), 0600u);
    EXPECT_EQ(read_file("/usr/kedo/etc/smb.conf"), "[pub]\n\twrite list=nobody,@ftp2,ftp1,@ftpx,nobody\n");
    EXPECT_EQ(read_file("/etc/mail"), "ftp1=\"ftp@example.com\"\n");
    // One management event for each rename, naming old and new names.
    std::string events = read_file("/var/log/kedoman1.log");
    EXPECT_NE(events.find("ftp2"), std::string::npos);
    EXPECT_EQ(events.find("ftp2"), events.rfind("ftp2"));
    EXPECT_NE(events.find("ftp1"), std::string::npos);
}

TEST_F(Migrate, FtpFixFailsWhenARenameFails)
{
    // Every operation of the fix fails in turn: a failed fix never leaves
    // two accounts named ftp, nor a twin or backup of an account file.
    const std::string passwd = std::string(kPasswd) + "ftp:x:1030:100:ftp user:/:/bin/csh\n";
    const std::string shadow = std::string(kShadow) + "ftp:$1$x$y:10933:0:99999:7:::\n";
    const std::string group = std::string(kGroup) + "ftp:x:2000:nobody,nobody\n";
    int failures = 0, untouched = 0;
    kedo::set_fake_sleep(true);  // a failed lock open is retried
    for (unsigned long k = 1;; ++k) {
        write_file("/etc/passwd", passwd);
        write_file("/etc/shadow", shadow, 0600);
        write_file("/etc/group", group);
        kedo::fault_arm(k);
        int rc = UPDTFtpAccountFix();
        bool last = kedo::fault_count() < k;
        kedo::fault_arm(0);
        for (const char* f : {"/etc/passwd", "/etc/shadow", "/etc/group"}) {
            EXPECT_FALSE(exists(std::string(f) + ".tmp")) << k;
            EXPECT_FALSE(exists(std::string(f) + ".old")) << k;
        }
        std::string now = read_file("/etc/passwd");
        EXPECT_FALSE(now.find("\nftp:x:1030") != std::string::npos && now.find("ftp:x:21:") != std::string::npos) << k;
        if (rc != 0) {
            ++failures;
            untouched += now == passwd && read_file("/etc/group") == group;
        }
        if (last) {
            EXPECT_EQ(rc, 0);
            break;
        }
        ASSERT_LT(k, 2000u);
    }
    kedo::set_fake_sleep(false);
    EXPECT_GT(failures, 10);
    EXPECT_GT(untouched, 0);
}

TEST_F(Migrate, FtpFixWritesUnderTheAccountLocks)
{
    // Another process holds the passwd lock: nothing is added.
    make_dir("/tmp/lock");
    write_file("/tmp/lock/lock_pw", "");
    int fd = open(at("/tmp/lock/lock_pw").c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(flock(fd, LOCK_EX), 0);
    kedo::set_fake_sleep(true);
    EXPECT_EQ(UPDTFtpAccountFix(), -1);
    kedo::set_fake_sleep(false);
    close(fd);
    EXPECT_EQ(read_file("/etc/passwd"), kPasswd);
    EXPECT_EQ(read_file("/etc/group"), kGroup);
    EXPECT_EQ(UPDTFtpAccountFix(), 0);
}

TEST_F(Migrate, FtpPassivePortRange)
{
    const struct {
        const char* file;  // nullptr: no kedoinfo.conf
        int rc;
        const char* after;
    } cases[] = {
        {"ftplowport=\"55536\"\nftphighport=\"65535\"\n", 0, "ftplowport=\"55536\"\nftphighport=\"56559\"\n"},
        {"ftplowport=\"55536\"\nftphighport=\"56559\"\n", 0, "ftplowport=\"55536\"\nftphighport=\"56559\"\n"},
        {"ftplowport=\"55536\"\nftphighport=\"56560\"\n", 0, "ftplowport=\"55536\"\nftphighport=\"56559\"\n"},
        {"ftplowport=\"60000\"\nftphighport=\"50000\"\n", 0, "ftplowport=\"60000\"\nftphighport=\"50000\"\n"},
        {"ftplowport=\"abc\"\nftphighport=\"65535\"\n", 0, "ftplowport=\"abc\"\nftphighport=\"65535\"\n"},
        {"ftplowport=\"0\"\nftphighport=\"65535\"\n", 0, "ftplowport=\"0\"\nftphighport=\"65535\"\n"},
        {"ftplowport=\"1\"\nftphighport=\"70000\"\n", 0, "ftplowport=\"1\"\nftphighport=\"70000\"\n"},
        {"hostname=\"NAS\"\n", 0, "hostname=\"NAS\"\n"},
        {nullptr, -1, nullptr},
    };
    for (const auto& c : cases) {
        kedo::sys_unlink("/etc/kedoinfo.conf");
        if (c.file)
            write_file("/etc/kedoinfo.conf", c.file);
        EXPECT_EQ(UpdateFTPPassivePortRange(), c.rc) << (c.file ? c.file : "(none)");
        if (c.after) {
            EXPECT_EQ(read_file("/etc/kedoinfo.conf"), c.after);
        }
    }
}

namespace {

// Files of an old build that the migration repairs.
void OldConfiguration()
{
    write_file("/usr/kedo/etc/rc.atalk", "atalk\n", 0755);
    write_file("/usr/kedo/etc/papd.conf", "papd\n");
    write_file("/etc/profile", "profile\n");
    write_file("/usr/kedo/etc/rc.d/S78JumboFrame.sh", "jumbo\n", 0755);
    write_file("/usr/kedo/etc/manutil.conf", "manutil\n");
    write_file("/etc/rc", "rc\n", 0755);
    write_file("/etc/fstab", "/dev/md0 / ext3\n");
    write_file("/usr/kedo/etc/php.ini", "php\n");
    write_file("/etc/crontab", "SHELL=/bin/sh\n0 3 * * * root /usr/kedo/pgsql/bin/vacuumdb -a\n"
                               "0 * * * * root /bin/rm -f /var/log/*.html\n"
                               "0 * * * * root /bin/rm -f /var/log/x.html\n5 1 * * * root /usr/bin/backup",
               0600);
    write_file("/etc/kedoinfo.conf", "hostname=\"NAS\"\nMTUValue=\"9000\"\n");
}

void AllFlags(int value)
{
    UPDTFLAGS& f = gUpdtFlags;
    f.blAppleTalkScript = f.blPrinterConfig = f.blFtpAccount = f.blProfile = f.blJumboFrameScript = value;
    f.blDefaultFs = f.blMtu = value;
}

const char* kFilteredCrontab = "SHELL=/bin/sh\n0 * * * * root /bin/rm -f /var/log/x.html\n5 1 * * * root /usr/bin/backup";

}  // namespace

TEST_F(Migrate, UpdateConfigRunsTheFlaggedSteps)
{
    OldConfiguration();
    AllFlags(1);
    install_program("/bin/mkdir", "exit 0\n");
    install_program("/bin/cp", "exit 0\n");
    write_file("/writeable/configs/b.conf", "b");
    write_file("/writeable/configs/a.conf", "a");
    write_file("/writeable/configs/.hidden", "h");
    ASSERT_EQ(UPDTUpdateConfig(), 0);
    for (const char* gone : {"/usr/kedo/etc/rc.atalk", "/usr/kedo/etc/papd.conf", "/etc/profile",
                             "/usr/kedo/etc/rc.d/S78JumboFrame.sh", "/usr/kedo/etc/manutil.conf", "/etc/rc",
                             "/etc/fstab", "/usr/kedo/etc/php.ini"})
        EXPECT_FALSE(exists(gone)) << gone;
    EXPECT_EQ(read_file("/etc/crontab"), kFilteredCrontab);
    EXPECT_EQ(file_mode("/etc/crontab"), 0600u);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"NAS\"\nMTUValue=\"8000\"\n");
    EXPECT_NE(read_file("/etc/passwd").find("ftp:x:21:21"), std::string::npos);
    // The copy names what a shell glob would, and /writeable/logs is missing.
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{
                                     "/bin/mkdir -p /volume1/s@vedconfig",
                                     "/bin/cp -a /writeable/configs/a.conf /writeable/configs/b.conf /volume1/s@vedconfig"}));
    // The files were saved before the steps ran.
    EXPECT_EQ(read_file("/volume1/upd@te/b@ckup/config/etc/profile"), "profile\n");
    EXPECT_TRUE(trace("syslog").empty());
}

TEST_F(Migrate, UpdateConfigWithoutFlagsRunsOnlyTheAlwaysSteps)
{
    OldConfiguration();
    ASSERT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_FALSE(exists("/usr/kedo/etc/manutil.conf"));
    EXPECT_FALSE(exists("/usr/kedo/etc/php.ini"));
    EXPECT_EQ(read_file("/etc/crontab"), kFilteredCrontab);
    for (const char* kept : {"/usr/kedo/etc/rc.atalk", "/usr/kedo/etc/papd.conf", "/etc/profile", "/etc/rc",
                             "/etc/fstab", "/usr/kedo/etc/rc.d/S78JumboFrame.sh"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"NAS\"\nMTUValue=\"9000\"\n");
    EXPECT_TRUE(trace("commands").empty());

    // Nothing there: no failure, no message, no crontab made up.
    kedo::sys_unlink("/etc/crontab");
    ASSERT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_FALSE(exists("/etc/crontab"));
    EXPECT_TRUE(trace("syslog").empty());
}

TEST_F(Migrate, MtuValuesTable)
{
    gUpdtFlags.blMtu = 1;
    const struct {
        const char* before;
        const char* after;
    } cases[] = {{"9000", "8000"}, {"4074", "4000"}, {"1500", "1500"}, {"8000", "8000"}, {"90000", "90000"}};
    for (const auto& c : cases) {
        write_file("/etc/kedoinfo.conf", std::string("MTUValue=\"") + c.before + "\"\n");
        ASSERT_EQ(UPDTUpdateConfig(), 0);
        EXPECT_EQ(read_file("/etc/kedoinfo.conf"), std::string("MTUValue=\"") + c.after + "\"\n") << c.before;
    }
}

TEST_F(Migrate, CopyOfTheWriteableAreaWithTheRealCp)
{
    // cp and mkdir of the machine, given their operands under the root.
    install_mapped_program("/bin/cp", "/bin/cp");
    install_mapped_program("/bin/mkdir", "/bin/mkdir");
    gUpdtFlags.blDefaultFs = 1;
    write_file("/writeable/configs/smb.conf", "[global]\n");
    write_file("/writeable/configs/sub/x", "x");
    make_dir("/writeable/logs");  // empty
    ASSERT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_EQ(read_file("/volume1/s@vedconfig/smb.conf"), "[global]\n");
    EXPECT_EQ(read_file("/volume1/s@vedconfig/sub/x"), "x");

    // Both directories empty: nothing to copy is no failure.
    std::filesystem::remove_all(at("/writeable/configs"));
    make_dir("/writeable/configs");
    clear_trace("commands");
    ASSERT_EQ(UPDTUpdateConfig(), 0);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"/bin/mkdir -p /volume1/s@vedconfig"});
}

TEST_F(Migrate, FailedStepRestoresEveryFileByteExact)
{
    OldConfiguration();
    AllFlags(1);
    install_program("/bin/mkdir", "exit 0\n");
    install_program("/bin/cp", "exit 0\n");
    write_file("/writeable/configs/a.conf", "a");
    write_file("/etc/passwd", std::string(kPasswd) + "ftp:x:1030:100:ftp user:/:/bin/csh\n");
    HeldLock pw;  // the rename of ftp cannot take the account locks
    const char* files[] = {"/usr/kedo/etc/rc.atalk", "/usr/kedo/etc/papd.conf", "/etc/profile",
                           "/usr/kedo/etc/rc.d/S78JumboFrame.sh", "/usr/kedo/etc/manutil.conf", "/etc/rc",
                           "/etc/fstab", "/usr/kedo/etc/php.ini", "/etc/crontab", "/etc/kedoinfo.conf",
                           "/etc/passwd", "/etc/group", "/etc/shadow"};
    std::vector<std::string> before;
    std::vector<unsigned> modes;
    for (const char* f : files) {
        before.push_back(read_file(f));
        modes.push_back(file_mode(f));
    }
    // /etc/profile is a link to the system's profile: it comes back as a link.
    write_file("/etc/profile.system", "profile\n");
    kedo::sys_unlink("/etc/profile");
    ASSERT_EQ(kedo::sys_symlink("/etc/profile.system", "/etc/profile"), 0);
    ASSERT_EQ(UPDTUpdateConfig(), -1);
    EXPECT_TRUE(SyslogHas("Failed to add ftp user/group."));
    char target[64] = "";
    ASSERT_GT(kedo::sys_readlink("/etc/profile", target, sizeof target - 1), 0);
    EXPECT_STREQ(target, "/etc/profile.system");
    for (size_t i = 0; i < std::size(files); ++i) {
        ASSERT_TRUE(exists(files[i])) << files[i];
        EXPECT_EQ(read_file(files[i]), before[i]) << files[i];
        EXPECT_EQ(file_mode(files[i]), modes[i]) << files[i];
    }
    // Files the steps created are gone again.
    EXPECT_FALSE(exists("/etc/mail"));
}

TEST_F(Migrate, ARestoreThatFailsKeepsTheSavedCopies)
{
    // The rename of ftp fails (the account locks are held), and then one
    // operation of the restore fails: the saved copies are then the only
    // ones, and the backup directory holding them is marked so that it
    // outlives the run.
    const std::string passwd = std::string(kPasswd) + "ftp:x:1030:100:ftp user:/:/bin/csh\n";
    const std::string shadow = std::string(kShadow) + "ftp:$1$x$y:10933:0:99999:7:::\n";
    gUpdtFlags.blFtpAccount = 1;
    HeldLock pw;
    unsigned long ops = 0;
    auto run = [&](unsigned long k) {
        std::filesystem::remove_all(at("/volume1/upd@te/b@ckup"));
        make_dir("/volume1/upd@te/b@ckup");
        write_file("/etc/passwd", passwd);
        write_file("/etc/shadow", shadow, 0600);
        clear_trace("syslog");
        kedo::fault_arm(k);
        int rc = UPDTUpdateConfig();
        ops = kedo::fault_count();
        kedo::fault_arm(0);
        return rc;
    };
    ASSERT_EQ(run(0), -1);
    const unsigned long total = ops;
    bool partly = false;
    // The restore's operations are the last ones of the run.
    for (unsigned long k = total; k > 0 && !partly; --k) {
        if (run(k) != -1)
            continue;
        partly = SyslogHas("configuration only partly restored");
    }
    ASSERT_TRUE(partly);
    EXPECT_TRUE(BlUPDTBackupMarked());
    EXPECT_EQ(UPDTBackupRemove(), -1);
    EXPECT_EQ(read_file("/volume1/upd@te/b@ckup/config/etc/shadow"), shadow);
    EXPECT_EQ(file_mode("/volume1/upd@te/b@ckup/config/etc/shadow"), 0600u);
    EXPECT_EQ(read_file("/volume1/upd@te/b@ckup/config/etc/passwd"), passwd);
}

TEST_F(Migrate, FilesThatCannotBeSavedStopTheMigrationUntouched)
{
    OldConfiguration();
    AllFlags(1);
    kedo::sys_unlink("/etc/profile");
    make_dir("/etc/profile");  // not a file: it cannot be saved, so nothing is changed
    EXPECT_EQ(UPDTUpdateConfig(), -1);
    EXPECT_TRUE(exists("/usr/kedo/etc/rc.atalk"));
    EXPECT_TRUE(exists("/usr/kedo/etc/manutil.conf"));
}

TEST_F(Migrate, DatabaseStepsStartTheDatabaseFirst)
{
    install_program("/usr/kedo/etc/rc.d/S20pgsql.sh", "exit 0\n");
    install_program("/bin/su", "exit 0\n");
    install_program("/usr/kedo/bin/kedoindex", "exit 0\n");
    gUpdtFlags.blPhotoDb = gUpdtFlags.blMediaDb = 1;
    gblServicesStopped = 1;
    EXPECT_EQ(UPDTMediaDBUpgrade(), 0);
    std::vector<std::string> cmds = trace("commands");
    ASSERT_EQ(cmds.size(), 5u);
    EXPECT_EQ(cmds[0], "/usr/kedo/etc/rc.d/S20pgsql.sh start");
    EXPECT_EQ(cmds[1],
              "su -l admin -c /usr/kedo/pgsql/bin/psql photo -c 'ALTER TABLE photo_image ALTER timetaken TYPE varchar(64)'");
    EXPECT_EQ(cmds[2],
              "su -l admin -c /usr/kedo/pgsql/bin/psql photo -c 'ALTER TABLE photo_user ADD COLUMN admin bool DEFAULT false'");
    EXPECT_EQ(cmds[3], "su -l admin -c /usr/kedo/pgsql/bin/dropdb mediaserver");
    EXPECT_EQ(cmds[4], "/usr/kedo/bin/kedoindex -R all");

    // Services left running, media flag alone: no start, the indexer always.
    clear_trace("commands");
    gblServicesStopped = 0;
    gUpdtFlags.blPhotoDb = 0;
    EXPECT_EQ(UPDTMediaDBUpgrade(), 0);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"su -l admin -c /usr/kedo/pgsql/bin/dropdb mediaserver",
                                                           "/usr/kedo/bin/kedoindex -R all"}));
}

// ------------------------------------------------------------ the whole run

namespace fe = kedo::flashemu;

namespace {

// Runs the whole update in this process; the signal dispositions the run
// sets are undone.
int RunUpdater()
{
    char argv0[] = "/volume1/upd@te/updater";
    char* argv[] = {argv0, nullptr};
    int rc = UPDTMain(1, argv);
    for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
        signal(sig, SIG_DFL);
    return rc;
}

}  // namespace

TEST_F(Migrate, RunTriesTheMtuAndTheServiceStopThenRestoresTheMtu)
{
    ASSERT_TRUE(fe::make_board(false));
    ASSERT_TRUE(fe::install_dd());
    make_dir("/tmp");
    const char* version = "majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\nbuildnumber=\"%s\"\n"
                          "unique=\"marvolen_ixp420_1hd\"\n";
    char installed[256], package[256];
    std::snprintf(installed, sizeof installed, version, "500");
    std::snprintf(package, sizeof package, version, "600");
    write_file("/etc.defaults/VERSION", installed);
    write_file("/etc.defaults/kedoinfo.conf", "unique=\"marvolen_ixp420_1hd\"\nsupportMTU=\"yes\"\n");
    write_file("/etc/kedoinfo.conf", "MTUValue=\"9000\"\n");
    write_file("/volume1/upd@te/VERSION", package);
    // A gigabit eth0: the MTU setter applies each value with ifconfig.
    write_file("/.fixture/netif", "eth0 0x1043 192.168.1.2 255.255.255.0 00:11:32:00:00:01 9000 1000 1\n");
    install_program("/sbin/ifconfig", "exit 0\n");
    kedo::set_fake_sleep(true);
    auto mtu_runs = [] {
        std::vector<std::string> runs;
        for (const auto& line : trace("commands"))
            if (line.rfind("/sbin/ifconfig eth0 mtu ", 0) == 0)
                runs.push_back(line.substr(24));
        return runs;
    };

    // Success: the services stay stopped; the MTU goes back last.
    auto service_runs = [] {
        std::vector<std::string> runs;
        for (const auto& line : trace("commands"))
            if (line.rfind("/usr/kedo/etc/rc.d/S04crond.sh ", 0) == 0)
                runs.push_back(line.substr(31));
        return runs;
    };
    ASSERT_EQ(RunUpdater(), 0);
    EXPECT_EQ(service_runs(), (std::vector<std::string>{"stop"}));
    EXPECT_EQ(mtu_runs(), (std::vector<std::string>{"1500", "9000"}));
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "MTUValue=\"9000\"\n");

    // A failure after the stop (no FIS directory to read) starts them again
    // before the MTU is restored.
    clear_trace("commands");
    fe::BoardOptions opt;
    opt.fis_directory = false;
    ASSERT_TRUE(fe::make_board(false, opt));
    ASSERT_EQ(RunUpdater(), 18);
    EXPECT_EQ(service_runs(), (std::vector<std::string>{"stop", "start"}));
    EXPECT_EQ(mtu_runs(), (std::vector<std::string>{"1500", "9000"}));
    kedo::set_fake_sleep(false);
    EXPECT_EQ(read_file("/tmp/update.progress"), "P:-18:      ");
}
