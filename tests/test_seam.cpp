// The seams: path mapping, the program runner, machine calls and syslog
// never reach the machine under a fixture root.
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

using namespace kedotest;

TEST(Seam, PathsMapUnderTheRootAndCannotClimbOut)
{
    const struct {
        const char* logical;
        std::string host;
    } cases[] = {
        {"/etc/kedoinfo.conf", root() + "/etc/kedoinfo.conf"},
        {"/etc/../../../etc/passwd", root() + "/etc/passwd"},
        {"//tmp/./lock//lock_pw", root() + "/tmp/lock/lock_pw"},
        {"/", root()},
        {"relative/name", "relative/name"},
        {"/dev/null", "/dev/null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kedo::host_path(c.logical), c.host) << c.logical;
    EXPECT_EQ(kedo::logical_path(root() + "/var/log/x"), "/var/log/x");
}

TEST(Seam, RunnerRecordsAndRunsOnlyProgramsUnderTheRoot)
{
    install_program("/usr/bin/greet", "echo \"hello $1\"\nexit 3\n");
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    EXPECT_EQ(kedo::run({"greet", "a b; rm -rf /"}, opt), 3);
    EXPECT_EQ(out, "hello a b; rm -rf /\n");
    // A program missing under the root never falls back to the machine's.
    EXPECT_EQ(kedo::run({"/bin/true"}), kedo::kRunNotFound);
    EXPECT_EQ(trace("commands"), (std::vector<std::string>{"greet a b; rm -rf /", "/bin/true"}));
}

TEST(Seam, RunnerReportsASignalledChildAsFailure)
{
    install_program("/bin/selfkill", "kill -9 $$\n");
    EXPECT_EQ(kedo::run({"/bin/selfkill"}), 128 + 9);
}

TEST(Seam, MachineCallsAreRecordedAndAnsweredFromTheFixture)
{
    write_file("/.fixture/calls", "umount -1 16\n");
    EXPECT_EQ(kedo::sys_sethostname("NAS1", 4), 0);
    EXPECT_EQ(kedo::sys_umount("/volume1", 0), -1);
    EXPECT_EQ(errno, 16);
    EXPECT_EQ(kedo::sys_kill(1, 15), 0);
    EXPECT_EQ(trace("calls"), (std::vector<std::string>{"sethostname NAS1", "umount /volume1 0", "kill 1 15"}));
}

TEST(Seam, SyslogGoesToTheTrace)
{
    kedo::syslogf(LOG_ERR, "%s(%d): failed", "f", 7);
    EXPECT_EQ(trace("syslog"), std::vector<std::string>{"3 f(7): failed"});
}

TEST(Seam, FakeSleepCountsInsteadOfSleeping)
{
    kedo::set_fake_sleep(true);
    kedo::sleep_us(50000);
    kedo::sleep_us(50000);
    EXPECT_EQ(kedo::fake_sleep_count(), 2u);
    EXPECT_EQ(kedo::fake_sleep_total_us(), 100000u);
    kedo::set_fake_sleep(false);
}
