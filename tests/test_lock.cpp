// The file lock service: counting, modes, retries, lock files that are not
// what they should be, and real processes serialised by it.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace kedotest;

namespace {

// Another holder of a lock file: a separate open file, as another process has.
struct OtherHolder {
    int fd;
    explicit OtherHolder(const char* logical) : fd(::open(at(logical).c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~OtherHolder()
    {
        if (fd >= 0)
            ::close(fd);
    }
    bool take(int op) { return fd >= 0 && ::flock(fd, op | LOCK_NB) == 0; }
};

bool free_for_others(const char* logical, int op = LOCK_EX)
{
    OtherHolder other(logical);
    return other.take(op);
}

class Lock : public ::testing::Test {
protected:
    void SetUp() override { kedo::set_fake_sleep(true); }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

}  // namespace

TEST_F(Lock, FirstCallMakesTheDirectoryAndEveryLockFile)
{
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | 6, 0), 0);
    EXPECT_EQ(file_mode("/tmp/lock"), 0755u);
    const char* names[] = {"kedoinfo", "pw",  "gr",     "rc",      "host",     "smb",      "exports",
                           "nw",       "apple", "snmp", "win",     "tapebkp",  "connect",  "usbidmap",
                           "duseruid", "dusergid", "fstab", "hotswap"};
    for (const char* n : names) {
        std::string p = std::string("/tmp/lock/lock_") + n;
        EXPECT_TRUE(exists(p)) << p;
        EXPECT_EQ(read_file(p), "");
    }
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_pw"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_pw"));
}

TEST_F(Lock, NestedHoldsAreCounted)
{
    ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
    ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_kedoinfo"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    // Bits not held are ignored.
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800 | KLIB_LOCK_SMB), 0);
}

TEST_F(Lock, ModesSharedNeverBecomesExclusive)
{
    ASSERT_EQ(ErrKLIBFileLock(0x805, 5), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo", LOCK_SH));
    KLIBErrSet(0);
    EXPECT_EQ(ErrKLIBFileLock(0x806 | KLIB_LOCK_PW, 5), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);  // refused at once, not retried
    // The count is as before: one release frees it; the PW bit is not held.
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_pw"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));

    ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
    ASSERT_EQ(ErrKLIBFileLock(0x805, 5), 0);  // only counted
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_kedoinfo", LOCK_SH));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
}

TEST_F(Lock, BusyLockTimesOutAfterItsPasses)
{
    ASSERT_EQ(ErrKLIBFileLock(0x805, 0), 0);
    ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    OtherHolder other("/tmp/lock/lock_kedoinfo");
    ASSERT_TRUE(other.take(LOCK_EX));
    const struct {
        int timeout;
        unsigned long sleeps;
    } cases[] = {{2, 40}, {0, 0}, {1, 20}};
    for (const auto& c : cases) {
        unsigned long before = kedo::fake_sleep_count();
        EXPECT_EQ(ErrKLIBFileLock(0x806, c.timeout), -1);
        EXPECT_EQ(KLIBErrGet(), 0x400);
        EXPECT_EQ(kedo::fake_sleep_count() - before, c.sleeps) << c.timeout;
    }
    EXPECT_EQ(kedo::fake_sleep_total_us() % 50000, 0u);
}

TEST_F(Lock, WaitingRequestHoldsNothingOfItsOwn)
{
    ASSERT_EQ(ErrKLIBFileLock(0x805, 0), 0);
    ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    OtherHolder smb("/tmp/lock/lock_smb");
    ASSERT_TRUE(smb.take(LOCK_EX));
    EXPECT_EQ(ErrKLIBFileLock(0x846, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    ::close(smb.fd);
    smb.fd = -1;
    EXPECT_EQ(ErrKLIBFileLock(0x846, 1), 0);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x840), 0);
}

TEST_F(Lock, BadRequests)
{
    const struct {
        int request;
        int timeout;
        int code;
    } cases[] = {
        {0x802, 5, 0xd00}, {0x801, 5, 0xd00}, {0x804, 5, 0xd00}, {0x808, 5, 0xd00},
        {-1, 5, 0xd00},    {0x806, -1, 0x400},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ErrKLIBFileLock(c.request, c.timeout), -1) << c.request;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.request;
    }
    // Nothing was touched by a refused request.
    EXPECT_FALSE(exists("/tmp/lock"));
    write_file("/tmp/lock", "not a directory");
    EXPECT_EQ(ErrKLIBFileLock(0x806, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xc00);
    EXPECT_EQ(read_file("/tmp/lock"), "not a directory");
}

TEST_F(Lock, PlantedLinksAndFifosAreNotFollowedNorWaitedOn)
{
    make_dir("/tmp/lock");
    write_file("/etc/passwd", "root:x:0:0\n");
    std::filesystem::create_symlink(at("/etc/passwd"), at("/tmp/lock/lock_pw"));
    ASSERT_EQ(::mkfifo(at("/tmp/lock/lock_gr").c_str(), 0644), 0);
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | KLIB_LOCK_GR | 6, 0), 0);
    EXPECT_EQ(read_file("/etc/passwd"), "root:x:0:0\n");
    EXPECT_FALSE(std::filesystem::is_symlink(at("/tmp/lock/lock_pw")));
    EXPECT_TRUE(std::filesystem::is_regular_file(at("/tmp/lock/lock_gr")));
    // A program started now does not inherit the lock file.
    bool sawCloexec = false;
    for (int fd = 3; fd < 256; ++fd) {
        char link[4096];
        std::string self = "/proc/self/fd/" + std::to_string(fd);
        ssize_t n = ::readlink(self.c_str(), link, sizeof link - 1);
        if (n <= 0)
            continue;
        link[n] = '\0';
        if (std::string(link).find("/tmp/lock/lock_pw") == std::string::npos)
            continue;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
        sawCloexec = true;
    }
    EXPECT_TRUE(sawCloexec);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW | KLIB_LOCK_GR), 0);
    // The same after the files were made once: a lock file removed or
    // replaced by a link since is made again.
    std::filesystem::remove(at("/tmp/lock/lock_gr"));
    std::filesystem::remove(at("/tmp/lock/lock_pw"));
    std::filesystem::create_symlink(at("/etc/passwd"), at("/tmp/lock/lock_pw"));
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | KLIB_LOCK_GR | 6, 0), 0);
    EXPECT_EQ(read_file("/etc/passwd"), "root:x:0:0\n");
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(at("/tmp/lock/lock_pw"))));
    EXPECT_TRUE(std::filesystem::is_regular_file(at("/tmp/lock/lock_gr")));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW | KLIB_LOCK_GR), 0);
    // A directory in the place of a lock file cannot be replaced: a request
    // for that lock fails.
    std::filesystem::remove(at("/tmp/lock/lock_rc"));
    make_dir("/tmp/lock/lock_rc");
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | KLIB_LOCK_RC | 6, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST_F(Lock, CloseAllAndCloseOthers)
{
    ASSERT_EQ(ErrKLIBFileLock(0x806 | KLIB_LOCK_SMB, 0), 0);
    ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);
    EXPECT_EQ(KLIBFileLockCloseOthers(0x800), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_smb"));
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_kedoinfo"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);  // the count is 1 now
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);
    EXPECT_EQ(KLIBFileLockCloseAll(), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);  // nothing left counted
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
}

TEST_F(Lock, SettingsKeyIsSetUnderItsLock)
{
    make_dir("/etc");
    EXPECT_EQ(KEDOINFOSetKeyValue("workgroup", "HOME \"NET\""), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "workgroup=\"HOME \"NET\"\"\n");
    char buf[32];
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/kedoinfo.conf", "workgroup", buf, sizeof buf, 0), 11);
    EXPECT_STREQ(buf, "HOME \"NET\"");
    // Nested inside the caller's own hold: counted, never released early.
    ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);
    EXPECT_EQ(KEDOINFOSetKeyValue("a", "1"), 0);
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_kedoinfo"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    EXPECT_EQ(KEDOINFOSetKeyValue(nullptr, "1"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOINFOSetKeyValue("a", "1\nroot=1"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    {
        OtherHolder other("/tmp/lock/lock_kedoinfo");
        ASSERT_TRUE(other.take(LOCK_SH));
        EXPECT_EQ(KEDOINFOSetKeyValue("a", "2"), -1);
        EXPECT_EQ(KLIBErrGet(), 0x400);
    }
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "workgroup=\"HOME \"NET\"\"\na=\"1\"\n");
}

// A child made by fork shares the parent's lock files.  It must not count
// itself a holder, nor unlock the parent's lock; it may keep what it
// inherits only by asking for it with CloseOthers.
TEST_F(Lock, ForkedChildNeitherSharesNorDropsItsParentsHold)
{
    ASSERT_EQ(ErrKLIBFileLock(0x806 | KLIB_LOCK_PW, 0), 0);
    auto in_child = [](auto body) {
        pid_t pid = fork();
        if (pid == 0)
            _exit(body());
        int status = -1;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // Exit codes: 0 as expected, else the step that went wrong.
    EXPECT_EQ(in_child([] {
                  if (KLIBErrKLIBFileUnlock(0x800) != 0)
                      return 1;
                  if (ErrKLIBFileLock(0x806, 0) != -1 || KLIBErrGet() != 0x400)
                      return 2;
                  if (ErrKLIBFileLock(KLIB_LOCK_GR | 6, 0) != 0 || KLIBErrKLIBFileUnlock(KLIB_LOCK_GR) != 0)
                      return 3;
                  return 0;
              }),
              0);
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_kedoinfo"));
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_pw"));
    // Kept on purpose: the child holds the settings lock as its own.
    EXPECT_EQ(in_child([] {
                  if (KLIBFileLockCloseOthers(0x800) != 0)
                      return 1;
                  if (ErrKLIBFileLock(0x806, 0) != 0)
                      return 2;
                  return 0;
              }),
              0);
    EXPECT_FALSE(free_for_others("/tmp/lock/lock_pw"));
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800 | KLIB_LOCK_PW), 0);
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_kedoinfo"));
    EXPECT_TRUE(free_for_others("/tmp/lock/lock_pw"));
}

// A lock file stays open between holds.  It is taken again only while its
// name still holds it (else this process would lock a file nobody else
// locks), and never by a child made by fork (whose inherited copy would
// share the parent's lock).  A file moved away keeps a name, just not
// that one; so does every file of a lock directory moved aside and made
// anew.
TEST_F(Lock, LockFileKeptBetweenHoldsIsNeverAnotherThanOthersLock)
{
    for (const std::string how : {"removed", "renamed over", "renamed away", "directory made anew"}) {
        ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | 6, 0), 0);
        ASSERT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW), 0);
        if (how == "removed") {
            std::filesystem::remove(at("/tmp/lock/lock_pw"));
        } else if (how == "renamed over") {
            write_file("/tmp/lock/other", "");
            std::filesystem::rename(at("/tmp/lock/other"), at("/tmp/lock/lock_pw"));
        } else if (how == "renamed away") {
            std::filesystem::rename(at("/tmp/lock/lock_pw"), at("/tmp/lock/lock_pw.old"));
            write_file("/tmp/lock/lock_pw", "");
        } else {
            std::filesystem::remove_all(at("/tmp/lock.old"));
            std::filesystem::rename(at("/tmp/lock"), at("/tmp/lock.old"));
            make_dir("/tmp/lock");
            write_file("/tmp/lock/lock_pw", "");
        }
        ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | 6, 0), 0) << how;
        EXPECT_FALSE(free_for_others("/tmp/lock/lock_pw")) << how;
        ASSERT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW), 0);
        EXPECT_TRUE(free_for_others("/tmp/lock/lock_pw")) << how;
    }
    // The parent takes the lock again after the fork: the child finds it
    // held.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    pid_t pid = fork();
    if (pid == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1)
            _exit(2);
        _exit(ErrKLIBFileLock(KLIB_LOCK_PW | 6, 0) == -1 && KLIBErrGet() == 0x400 ? 0 : 1);
    }
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_PW | 6, 0), 0);
    ASSERT_EQ(::write(go[1], "x", 1), 1);
    int status = -1;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(go[0]);
    ::close(go[1]);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_PW), 0);
}

// Real processes, real waiting: 16 contenders, each taking the lock 100
// times with the settings budget, lose no increment and never time out.
TEST(LockProcesses, CountersIncrementedUnderTheLockLoseNoUpdate)
{
    kedo::set_fake_sleep(false);
    write_file("/counter", "0");
    const int kProcs = 16, kRounds = 100;
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
        kids.push_back(start_process([] {
            // Exit status: 0, 1 for a time-out, 2 for a failed release.
            for (int i = 0; i < kRounds; ++i) {
                if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) != 0)
                    return 1;
                write_file("/counter", std::to_string(std::stoi(read_file("/counter")) + 1));
                if (KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) != 0)
                    return 2;
            }
            return 0;
        }));
        ASSERT_GT(kids.back(), 0);
    }
    for (pid_t pid : kids)
        EXPECT_EQ(wait_process(pid), 0);
    EXPECT_EQ(read_file("/counter"), std::to_string(kProcs * kRounds));
}

// Many processes making their first lock call on a fresh system at once:
// none may remove a lock file that another has just created and locked,
// or two would hold one lock.
TEST(LockProcesses, FirstCallsOnAFreshRootAtOnceNeverShareALock)
{
    kedo::set_fake_sleep(false);
    const int kRoots = 30, kProcs = 16;
    const std::string base = root();
    for (int r = 0; r < kRoots; ++r) {
        std::string fresh = base + "/fresh" + std::to_string(r);
        make_dir("/fresh" + std::to_string(r));
        setenv("KEDO_ROOT", fresh.c_str(), 1);
        kedo::reload_root();
        std::filesystem::path counter = fresh + "/counter";
        std::ofstream(counter) << 0;
        int gate[2];
        ASSERT_EQ(::pipe(gate), 0);
        std::vector<pid_t> kids;
        for (int p = 0; p < kProcs; ++p) {
            kids.push_back(start_process([&] {
                ::close(gate[1]);
                char c;
                if (::read(gate[0], &c, 1) != 0)
                    return 3;
                if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) != 0)
                    return 1;
                int n = 0;
                std::ifstream(counter) >> n;
                std::ofstream(counter) << n + 1;
                return KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO) == 0 ? 0 : 2;
            }));
        }
        ::close(gate[0]);
        ::close(gate[1]);  // all start at once
        for (pid_t pid : kids)
            EXPECT_EQ(wait_process(pid), 0);
        int n = 0;
        std::ifstream(counter) >> n;
        EXPECT_EQ(n, kProcs) << "root " << r;
    }
    setenv("KEDO_ROOT", base.c_str(), 1);
    kedo::reload_root();
}

namespace {

// How many requests wait in line for the settings lock: its slot, the
// first of the queue file, counts the tickets drawn and the one served.
uint32_t waiting_for_settings()
{
    std::string q = read_file("/tmp/lock/lock_queue");
    if (q.size() < 8)
        return 0;
    uint32_t next = 0, serving = 0;
    std::memcpy(&next, q.data(), 4);
    std::memcpy(&serving, q.data() + 4, 4);
    return next - serving;
}

void wait_until_waiting(uint32_t n)
{
    while (waiting_for_settings() < n)
        ::usleep(1000);
}

}  // namespace

// Waiters get the lock in the order in which they came, and the process
// that has just released it queues behind them.
TEST(LockProcesses, WaitersTakeTheLockInTurn)
{
    kedo::set_fake_sleep(false);
    write_file("/order", "");
    ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);
    const int kWaiters = 4;
    std::vector<pid_t> kids;
    for (int i = 0; i < kWaiters; ++i) {
        kids.push_back(start_process([i] {
            if (ErrKLIBFileLock(0x806, 20) != 0)
                return 1;
            write_file("/order", read_file("/order") + std::to_string(i));
            return KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 2;
        }));
        wait_until_waiting(static_cast<uint32_t>(i + 1));
    }
    ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    // With waiters in line the process that has just released the lock
    // waits behind them.
    ASSERT_EQ(ErrKLIBFileLock(0x806, 20), 0);
    write_file("/order", read_file("/order") + "p");
    EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    for (pid_t pid : kids)
        EXPECT_EQ(wait_process(pid), 0);
    EXPECT_EQ(read_file("/order"), "0123p");
}

// A waiter that dies or gives up leaves its place: the one behind it gets
// the lock when it is released, long before its own time-out.
TEST(LockProcesses, AWaiterThatDiesOrTimesOutHoldsUpNobody)
{
    kedo::set_fake_sleep(false);
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "timed out");
        ASSERT_EQ(ErrKLIBFileLock(0x806, 0), 0);
        const uint32_t before = waiting_for_settings();
        pid_t first = start_process([killed] { return ErrKLIBFileLock(0x806, killed ? 60 : 1) == 0 ? 0 : 1; });
        wait_until_waiting(before + 1);
        pid_t second = start_process([] {
            if (ErrKLIBFileLock(0x806, 30) != 0)
                return 1;
            return KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 2;
        });
        wait_until_waiting(before + 2);
        if (killed)
            kedo::sys_kill(first, SIGKILL);
        int status = wait_process(first);
        EXPECT_EQ(status, killed ? 128 + SIGKILL : 1);
        ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
        EXPECT_EQ(wait_process(second), 0);
        // The line is empty again: a request is served at once.
        EXPECT_EQ(ErrKLIBFileLock(0x806, 0), 0);
        EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    }
}

// Tickets left behind in the line (a holder from the line that died holding
// the lock, a waiter that gave up behind another) must not keep the free
// lock from a request that does not wait.
TEST(LockProcesses, ALineLeftByItsWaitersDoesNotRefuseARequestWithoutWaiting)
{
    kedo::set_fake_sleep(false);
    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "holder killed" : "waiter behind gave up");
        ::unlink(at("/held").c_str());
        // Taken by a waiting request, which clears what the first round left.
        ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
        const uint32_t before = waiting_for_settings();
        pid_t first = start_process([killed] {
            if (ErrKLIBFileLock(0x806, 30) != 0)
                return 1;
            write_file("/held", "1");
            if (killed)
                for (;;)
                    ::pause();
            return KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 2;
        });
        wait_until_waiting(before + 1);
        if (!killed) {
            pid_t second = start_process([] { return ErrKLIBFileLock(0x806, 1) == 0 ? 0 : 1; });
            wait_until_waiting(before + 2);
            EXPECT_EQ(wait_process(second), 1);
        }
        ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
        if (killed) {
            while (!std::filesystem::exists(at("/held")))
                ::usleep(1000);
            kedo::sys_kill(first, SIGKILL);
        }
        EXPECT_EQ(wait_process(first), killed ? 128 + SIGKILL : 0);
        // Nobody waits and nobody holds the lock: it is taken at once.
        EXPECT_EQ(ErrKLIBFileLock(0x806, 0), 0);
        EXPECT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    }
}

// A holder from the line killed while others wait behind it: the line moves
// on in its order, and nobody waits out its budget (a request granted only
// at the end of its budget, by its last look, would pass unseen otherwise:
// one that took half of it counts as failed).
TEST(LockProcesses, AHolderFromTheLineKilledWithAQueueBehindItHoldsUpNobody)
{
    kedo::set_fake_sleep(false);
    write_file("/order", "");
    ::unlink(at("/held").c_str());
    ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
    const uint32_t before = waiting_for_settings();
    pid_t holder = start_process([] {
        if (ErrKLIBFileLock(0x806, 30) != 0)
            return 1;
        write_file("/held", "1");
        for (;;)
            ::pause();
    });
    wait_until_waiting(before + 1);
    const int kBehind = 4;
    std::vector<pid_t> kids;
    for (int i = 0; i < kBehind; ++i) {
        kids.push_back(start_process([i] {
            const auto start = std::chrono::steady_clock::now();
            if (ErrKLIBFileLock(0x806, 10) != 0)
                return 1;
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(5))
                return 3;
            write_file("/order", read_file("/order") + std::to_string(i));
            return KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 2;
        }));
        wait_until_waiting(before + 2 + static_cast<uint32_t>(i));
    }
    ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
    while (!std::filesystem::exists(at("/held")))
        ::usleep(1000);
    kedo::sys_kill(holder, SIGKILL);
    EXPECT_EQ(wait_process(holder), 128 + SIGKILL);
    for (pid_t pid : kids)
        EXPECT_EQ(wait_process(pid), 0);
    EXPECT_EQ(read_file("/order"), "0123");
}

namespace {

// A request that does not wait, made by a new process: its exit status is 0
// when granted, 1 when refused with 0x400, 2 for any other outcome.
pid_t try_without_waiting(int request)
{
    return start_process([request] {
        if (ErrKLIBFileLock(request, 0) == 0)
            return KLIBErrKLIBFileUnlock(request & ~0xf) == 0 ? 0 : 2;
        return KLIBErrGet() == 0x400 ? 1 : 2;
    });
}

// Many such requests started together (shared ones never refuse each
// other); their exit statuses.
std::vector<int> try_together(int request, int n)
{
    int gate[2];
    if (::pipe(gate) != 0)
        return {};
    std::vector<pid_t> kids;
    for (int i = 0; i < n; ++i)
        kids.push_back(start_process([&] {
            ::close(gate[1]);
            char c;
            if (::read(gate[0], &c, 1) != 0)
                return 3;
            return ErrKLIBFileLock(request, 0) == 0 ? 0 : KLIBErrGet() == 0x400 ? 1 : 2;
        }));
    ::close(gate[0]);
    ::close(gate[1]);
    std::vector<int> out;
    for (pid_t pid : kids)
        out.push_back(wait_process(pid));
    return out;
}

}  // namespace

// A request that does not wait is one try of the lock itself, whatever the
// line of waiters holds: a free lock is always granted (also right after a
// holder released it, a waiter gave up or was killed, and to many at once
// when shared), a held one always refused at once with 0x400.
TEST(LockProcesses, ARequestWithoutWaitingIsGrantedAFreeLockAndRefusedAHeldOne)
{
    kedo::set_fake_sleep(false);
    const int kRounds = 5, kTogether = 12;
    const std::vector<int> all_granted(kTogether, 0);
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Taken and released by one process, then asked for by another.
        pid_t taker = start_process([] {
            return ErrKLIBFileLock(0x806, 5) == 0 && KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 1;
        });
        ASSERT_EQ(wait_process(taker), 0);
        EXPECT_EQ(wait_process(try_without_waiting(0x806)), 0);

        // Held here with a waiter in line: refused to either mode.  The
        // waiter is killed (or, in the last round, gives up), the lock is
        // released: granted, to many shared requests at once too.
        // (The holds here are taken by a waiting request, which clears the
        // line of the tickets that the killed waiters left.)
        const bool gives_up = round == kRounds - 1;
        ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
        const uint32_t before = waiting_for_settings();
        pid_t waiter = start_process([gives_up] { return ErrKLIBFileLock(0x806, gives_up ? 1 : 60) == 0 ? 0 : 1; });
        wait_until_waiting(before + 1);
        EXPECT_EQ(wait_process(try_without_waiting(0x806)), 1);
        EXPECT_EQ(wait_process(try_without_waiting(0x805)), 1);
        if (!gives_up)
            kedo::sys_kill(waiter, SIGKILL);
        EXPECT_EQ(wait_process(waiter), gives_up ? 1 : 128 + SIGKILL);
        ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
        EXPECT_EQ(try_together(0x805, kTogether), all_granted);
        EXPECT_EQ(wait_process(try_without_waiting(0x806)), 0);

        // A holder from the line: once it has released and gone, granted.
        ASSERT_EQ(ErrKLIBFileLock(0x806, 5), 0);
        const uint32_t line = waiting_for_settings();
        pid_t from_line = start_process([] {
            return ErrKLIBFileLock(0x806, 30) == 0 && KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 1;
        });
        wait_until_waiting(line + 1);
        ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
        EXPECT_EQ(wait_process(from_line), 0);
        EXPECT_EQ(wait_process(try_without_waiting(0x806)), 0);

        // Held shared with an exclusive request waiting: another shared
        // request shares it, an exclusive one is refused.
        ASSERT_EQ(ErrKLIBFileLock(0x805, 5), 0);
        const uint32_t readers = waiting_for_settings();
        pid_t writer = start_process([] {
            return ErrKLIBFileLock(0x806, 30) == 0 && KLIBErrKLIBFileUnlock(0x800) == 0 ? 0 : 1;
        });
        wait_until_waiting(readers + 1);
        EXPECT_EQ(try_together(0x805, 2), std::vector<int>(2, 0));
        EXPECT_EQ(wait_process(try_without_waiting(0x806)), 1);
        ASSERT_EQ(KLIBErrKLIBFileUnlock(0x800), 0);
        EXPECT_EQ(wait_process(writer), 0);
    }
}

namespace {

// Tickets drawn and not yet served in the line of the lock in table slot
// `slot` (the network-backup lock is the twelfth).
uint32_t waiting_in(int slot)
{
    std::string q = read_file("/tmp/lock/lock_queue");
    size_t at = static_cast<size_t>(slot) * 64;
    if (q.size() < at + 8)
        return 0;
    uint32_t next = 0, serving = 0;
    std::memcpy(&next, q.data() + at, 4);
    std::memcpy(&serving, q.data() + at + 4, 4);
    return next - serving;
}

}  // namespace

// Holders killed while they hold the lock, some that took it at once and
// some from the line, leave nothing behind that a later request waits out:
// it is served without a single pause, here and in a new process.
TEST(LockProcesses, HoldersKilledHoldingTheLockLeaveNothingToWaitFor)
{
    kedo::set_fake_sleep(false);
    const int kBkp = KLIB_LOCK_TAPEBKP, kSlot = 11, kKills = 12;
    for (int k = 0; k < kKills; ++k) {
        SCOPED_TRACE("kill " + std::to_string(k));
        ::unlink(at("/held").c_str());
        const bool from_line = k % 2 == 1;
        if (from_line) {
            ASSERT_EQ(ErrKLIBFileLock(kBkp | 6, 5), 0);
        }
        const uint32_t before = waiting_in(kSlot);
        pid_t holder = start_process([] {
            if (ErrKLIBFileLock(KLIB_LOCK_TAPEBKP | 6, 30) != 0)
                return 1;
            write_file("/held", "1");
            for (;;)
                ::pause();
        });
        if (from_line) {
            while (waiting_in(kSlot) < before + 1)
                ::usleep(1000);
            ASSERT_EQ(KLIBErrKLIBFileUnlock(kBkp), 0);
        }
        while (!std::filesystem::exists(at("/held")))
            ::usleep(1000);
        kedo::sys_kill(holder, SIGKILL);
        EXPECT_EQ(wait_process(holder), 128 + SIGKILL);
    }
    kedo::set_fake_sleep(true);
    EXPECT_EQ(ErrKLIBFileLock(kBkp | 6, 5), 0);
    EXPECT_EQ(kedo::fake_sleep_count(), 0u);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(kBkp), 0);
    pid_t later = start_process([] {
        kedo::set_fake_sleep(true);
        if (ErrKLIBFileLock(KLIB_LOCK_TAPEBKP | 6, 5) != 0)
            return 100;
        return static_cast<int>(std::min(kedo::fake_sleep_count(), 99ul));
    });
    EXPECT_EQ(wait_process(later), 0) << "pauses of a new process's request";
    kedo::set_fake_sleep(false);
}
