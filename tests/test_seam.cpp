// The seams: path mapping, the program runner, machine calls and syslog
// never reach the machine under a fixture root.
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <syslog.h>
#include <thread>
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

TEST(Seam, RunnerKeepsTheStatusWhenTheCallerIgnoresChildren)
{
    install_program("/bin/three", "exit 3\n");
    for (int flags : {0, SA_NOCLDWAIT}) {
        struct sigaction set = {}, old;
        set.sa_handler = flags ? SIG_DFL : SIG_IGN;
        set.sa_flags = flags;
        sigaction(SIGCHLD, &set, &old);
        EXPECT_EQ(kedo::run({"/bin/three"}), 3) << flags;
        struct sigaction after;
        sigaction(SIGCHLD, nullptr, &after);
        EXPECT_EQ(after.sa_handler, set.sa_handler);
        EXPECT_EQ(after.sa_flags & SA_NOCLDWAIT, flags);
        sigaction(SIGCHLD, &old, nullptr);
    }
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

// The fixture's clock is read from the root as it stands now: a root
// directory removed and made again at the same path (as a fixture is)
// gives the new root's clock, not the machine's.
TEST(Seam, ClockFollowsARootMadeAgainAtItsPath)
{
    write_file("/.fixture/time", "1000\n");
    EXPECT_EQ(kedo::now(), 1000);
    std::filesystem::remove_all(root());
    std::filesystem::create_directories(root());
    write_file("/.fixture/time", "2000\n");
    EXPECT_EQ(kedo::now(), 2000);
    clear_clock();
    EXPECT_GT(kedo::now(), 2000);
}

// A process that read the clock before it changed reads the new time (and
// the real one once the clock is cleared), as does another thread.
TEST(Seam, ClockChangeReachesRunningProcessesAndThreads)
{
    set_clock(1000);
    ASSERT_EQ(kedo::now(), 1000);
    int ready[2], go[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    auto step = [](int from, int to) {
        char c = 's';
        return ::write(to, &c, 1) == 1 && ::read(from, &c, 1) == 1;
    };
    pid_t child = start_process([&] {
        if (kedo::now() != 1000 || !step(go[0], ready[1]))
            return 1;
        if (kedo::now() != 2000 || !step(go[0], ready[1]))
            return 2;
        return kedo::now() > 2000 ? 0 : 3;
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    set_clock(2000);
    std::thread([] { EXPECT_EQ(kedo::now(), 2000); }).join();
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    clear_clock();
    ASSERT_EQ(::write(go[1], &c, 1), 1);
    EXPECT_EQ(wait_process(child), 0);
    for (int fd : {ready[0], ready[1], go[0], go[1]})
        ::close(fd);
}

// Without a root the clock note is never opened: a stray variable naming
// a file (or a device) leaves it untouched and the clock is the machine's.
TEST(Seam, ClockNoteIsUnusedOutsideARoot)
{
    write_file("/note", std::string(8, '\0'));
    const std::string note = at("/note");
    pid_t child = start_process([&] {
        ::unsetenv("KEDO_ROOT");
        ::setenv("KEDO_CLOCK_NOTE", note.c_str(), 1);
        kedo::reload_root();
        kedo::note_clock_change();
        return kedo::now() > 1000000000 ? 0 : 1;
    });
    EXPECT_EQ(wait_process(child), 0);
    EXPECT_EQ(read_file("/note"), std::string(8, '\0'));
}

namespace {
// Restores the working directory at scope end.
struct KeepCwd {
    char dir[4096];
    KeepCwd() { EXPECT_NE(::getcwd(dir, sizeof dir), nullptr); }
    ~KeepCwd() { EXPECT_EQ(::chdir(dir), 0); }
};
}  // namespace

TEST(Seam, LogicalPathsRoundTrip)
{
    write_file("/etc/conf", "x");
    make_dir("/var/lib");
    // A trailing slash keeps meaning "a directory".
    EXPECT_EQ(kedo::host_path("/etc/"), root() + "/etc/");
    struct stat st;
    errno = 0;
    EXPECT_EQ(kedo::sys_stat("/etc/conf/", &st), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(kedo::sys_stat("/etc/", &st), 0);

    // An absolute link target is stored under the root and read back logical.
    ASSERT_EQ(kedo::sys_symlink("/etc/conf", "/var/lib/link"), 0);
    char buf[4096];
    ssize_t n = kedo::sys_readlink("/var/lib/link", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "/etc/conf");
    ASSERT_NE(kedo::sys_realpath("/var/lib/link", buf), nullptr);
    EXPECT_STREQ(buf, "/etc/conf");
    char* own = kedo::sys_realpath("/var/lib/../lib/link", nullptr);
    ASSERT_NE(own, nullptr);
    EXPECT_STREQ(own, "/etc/conf");
    std::free(own);
    ASSERT_NE(kedo::sys_realpath("/", buf), nullptr);
    EXPECT_STREQ(buf, "/");

    KeepCwd keep;
    ASSERT_EQ(kedo::sys_chdir("/var/lib"), 0);
    // A relative link target is the link's own business, wherever the caller stands.
    make_dir("/var/lib/sub");
    ASSERT_EQ(kedo::sys_symlink("../../../etc/conf", "/var/lib/sub/rel"), 0);
    n = kedo::sys_readlink("/var/lib/sub/rel", buf, sizeof buf);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "../../../etc/conf");
    ASSERT_NE(kedo::sys_realpath("/var/lib/sub/rel", buf), nullptr);
    EXPECT_STREQ(buf, "/etc/conf");
    char* cwd = kedo::sys_getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_STREQ(cwd, "/var/lib");
    std::free(cwd);
    EXPECT_EQ(kedo::sys_getcwd(buf, 4), nullptr);
    EXPECT_EQ(errno, ERANGE);
    // ".." of a relative path cannot climb out of the root either.
    EXPECT_EQ(kedo::host_path("../../../../../etc/conf"), root() + "/etc/conf");
    EXPECT_EQ(kedo::host_path("link"), "link");
    ASSERT_EQ(kedo::sys_chdir("/"), 0);
    ASSERT_NE(kedo::sys_getcwd(buf, sizeof buf), nullptr);
    EXPECT_STREQ(buf, "/");
}

TEST(Seam, RootWrittenWithSlashesOrThroughALinkStillMapsBack)
{
    make_dir("/etc");
    std::string alias = root() + ".alias";
    ::unlink(alias.c_str());
    ASSERT_EQ(::symlink(root().c_str(), alias.c_str()), 0);
    setenv("KEDO_ROOT", (alias + "//").c_str(), 1);
    kedo::reload_root();
    char buf[4096];
    EXPECT_NE(kedo::sys_realpath("/etc", buf), nullptr);
    EXPECT_STREQ(buf, "/etc");
    ::unlink(alias.c_str());
    setenv("KEDO_ROOT", root().c_str(), 1);
    kedo::reload_root();
}

namespace {
class FixedDevice : public kedo::Device {
public:
    using Device::Device;
    ssize_t read(void* buf, size_t n) override
    {
        size_t len = std::min<size_t>(n, 3);
        std::memcpy(buf, "DEV", len);
        return static_cast<ssize_t>(len);
    }
};
std::unique_ptr<kedo::Device> fixed_device(const char*, int fd) { return std::make_unique<FixedDevice>(fd); }
}  // namespace

TEST(Seam, DescriptorNumberReusedAfterCloseKeepsNoDevice)
{
    kedo::register_device_driver("/dev/seamtest", fixed_device);
    write_file("/dev/seamtest0", "backing");
    write_file("/etc/plain", "plain");
    int dev = kedo::sys_open("/dev/seamtest0", O_RDONLY);
    ASSERT_GE(dev, 0);
    char buf[16] = {};
    EXPECT_EQ(kedo::sys_read(dev, buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "DEV");
    ::close(dev);  // closed past the seam (fclose, dup2, a library)
    int plain = kedo::sys_open("/etc/plain", O_RDONLY);
    ASSERT_EQ(plain, dev);
    EXPECT_EQ(kedo::device_of(plain), nullptr);
    EXPECT_EQ(kedo::sys_read(plain, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), "plain");
    kedo::sys_close(plain);
}

TEST(Seam, NothingOpenedThroughTheSeamReachesAChild)
{
    write_file("/etc/a", "a");
    // Low numbers taken, so that the child's own descriptor cannot share one with ours.
    int low[] = {::open("/dev/null", O_RDONLY | O_CLOEXEC), ::open("/dev/null", O_RDONLY | O_CLOEXEC)};
    int fd = kedo::sys_open("/etc/a", O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    FILE* f = kedo::sys_fopen("/etc/a", "r");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(::fcntl(fileno(f), F_GETFD) & FD_CLOEXEC);
    // ls lists the descriptors it was started with (and its own).
    link_program("/bin/ls", "/bin/ls");
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    EXPECT_EQ(kedo::run({"/bin/ls", "/proc/self/fd"}, opt), 0);
    out = "\n" + out;
    EXPECT_EQ(out.find("\n" + std::to_string(fd) + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("\n" + std::to_string(fileno(f)) + "\n"), std::string::npos) << out;
    std::fclose(f);
    kedo::sys_close(fd);
    for (int l : low)
        ::close(l);
}

TEST(Seam, ProgramFoundNowhereNeverRunsFromTheWorkingDirectory)
{
    install_program("/work/tool", "touch \"$KEDO_ROOT/ran\"\n");
    make_dir("/bin");
    write_file("/bin/tool", "");  // not executable: no candidate
    make_dir("/sbin/tool");       // a directory: no candidate either
    KeepCwd keep;
    ASSERT_EQ(kedo::sys_chdir("/work"), 0);
    EXPECT_EQ(kedo::resolve_program("tool"), "");
    EXPECT_EQ(kedo::run({"tool"}), kedo::kRunNotFound);
    EXPECT_FALSE(exists("/ran"));
    install_program("/usr/kedo/sbin/tool", "touch \"$KEDO_ROOT/ran\"\n");
    EXPECT_EQ(kedo::run({"tool"}), 0);
    EXPECT_TRUE(exists("/ran"));
}

TEST(Seam, StreamThatCannotBeOpenedIsAStartFailure)
{
    install_program("/bin/mark", "touch \"$KEDO_ROOT/ran\"\n");
    const struct {
        const char* in;
        const char* out;
        const char* err;
    } cases[] = {
        {"/missing/in", "/dev/null", "/dev/null"},
        {"/dev/null", "/missing/out", "/dev/null"},
        {"/dev/null", "/dev/null", "/missing/err"},
    };
    for (const auto& c : cases) {
        kedo::RunOptions opt;
        opt.stdin_path = c.in;
        opt.stdout_path = c.out;
        opt.stderr_path = c.err;
        errno = 0;
        EXPECT_EQ(kedo::run({"/bin/mark"}, opt), kedo::kRunNoStart) << c.in << c.out << c.err;
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(exists("/ran"));
    }
}

TEST(Seam, StreamsLandRightWhenTheCallerHasItsOwnClosed)
{
    link_program("/bin/cat", "/bin/cat");
    write_file("/in", "payload\n");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(0);
        ::close(1);
        kedo::RunOptions opt;
        opt.stdin_path = "/in";
        opt.stdout_path = "/out";
        int rc = kedo::run({"/bin/cat"}, opt);
        // A standard stream reopened through the seam is what a program inherits.
        if (rc == 0 && kedo::sys_freopen("/reopened", "w", stdout)) {
            opt.stdout_path = nullptr;
            rc = kedo::run({"/bin/cat"}, opt);
        }
        _exit(rc);
    }
    EXPECT_EQ(kedo::wait_child(pid), 0);
    EXPECT_EQ(read_file("/out"), "payload\n");
    EXPECT_EQ(read_file("/reopened"), "payload\n");
}

TEST(Seam, ChildStartsWithDefaultSignalsAndLargeOutputIsCaptured)
{
    install_program("/bin/sigs", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status\n");
    install_program("/bin/much", "head -c 1048576 /dev/zero\nhead -c 70000 /dev/zero >&2\n");
    struct sigaction ign = {}, old_pipe;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old_pipe);
    sigset_t usr1, old_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, &old_mask);
    // A caught signal: the child resets it, the caller keeps its handler.
    struct sigaction caught = {}, old_usr2, after_usr2;
    caught.sa_handler = [](int) {};
    sigaction(SIGUSR2, &caught, &old_usr2);
    std::string sigs, much;
    kedo::RunOptions opt;
    opt.capture = &sigs;
    int rc = kedo::run({"/bin/sigs"}, opt);
    sigset_t after;
    sigprocmask(SIG_SETMASK, &old_mask, &after);
    sigaction(SIGUSR2, &old_usr2, &after_usr2);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    EXPECT_EQ(rc, 0);
    // The caller's own mask and handlers are as they were.
    EXPECT_TRUE(sigismember(&after, SIGUSR1));
    EXPECT_FALSE(sigismember(&after, SIGTERM));
    EXPECT_FALSE(sigismember(&after, SIGCHLD));
    EXPECT_EQ(after_usr2.sa_handler, caught.sa_handler);
    EXPECT_EQ(sigs, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
    opt.capture = &much;
    opt.stderr_to_stdout = true;
    EXPECT_EQ(kedo::run({"/bin/much"}, opt), 0);
    EXPECT_EQ(much, std::string(1048576 + 70000, '\0'));
}

TEST(Seam, SignalsReachOwnChildrenOnly)
{
    install_program("/bin/wait", "exec sleep 30\n");
    pid_t pid = kedo::spawn({"/bin/wait"});
    ASSERT_GT(pid, 0);
    EXPECT_EQ(kedo::sys_kill(pid, SIGKILL), 0);
    EXPECT_EQ(kedo::wait_child(pid), 128 + SIGKILL);
    // The process group of the test is no child of it.
    EXPECT_EQ(kedo::sys_kill(0, SIGCONT), 0);
    EXPECT_EQ(trace("calls"), std::vector<std::string>{"kill 0 18"});
}
