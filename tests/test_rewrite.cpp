// Rewrites by several real processes at once: writers that hold the lock bit
// and writers that do not never destroy a key file, and the copy of a writer
// that died is taken over only once it is dead.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kedotest;

namespace {

using Clock = std::chrono::steady_clock;

const char kConf[] = "/etc/kedoinfo.conf";
constexpr int kKeys = 12;

std::string key(int i) { return "key" + std::to_string(i); }
std::string first_value(int i) { return "first " + std::to_string(i); }

// The keys of a settings file; false when a line is not key="value".
bool parse(const std::string& text, std::map<std::string, std::string>* keys)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        size_t eq = line.find('=');
        if (eq == std::string::npos || line.size() < eq + 3 || line[eq + 1] != '"' || line.back() != '"')
            return false;
        (*keys)[line.substr(0, eq)] = line.substr(eq + 2, line.size() - eq - 3);
    }
    return true;
}

// Empty when the file holds every key at its first value or at a value
// some writer wrote ("w<writer> <n>"), and nothing else; else what is wrong.
std::string check_settings(const std::string& text)
{
    std::map<std::string, std::string> keys;
    if (!parse(text, &keys))
        return "unparsable:\n" + text;
    if (keys.size() != kKeys)
        return "holds " + std::to_string(keys.size()) + " keys:\n" + text;
    for (int i = 0; i < kKeys; ++i) {
        auto it = keys.find(key(i));
        if (it == keys.end())
            return key(i) + " lost:\n" + text;
        if (it->second != first_value(i) && it->second.rfind('w', 0) != 0)
            return key(i) + " holds " + it->second;
    }
    return {};
}

void write_settings()
{
    std::string text;
    for (int i = 0; i < kKeys; ++i)
        text += key(i) + "=\"" + first_value(i) + "\"\n";
    write_file(kConf, text, 0640);
}

// The set of one writer: through the settings lock or without any lock.
int set_one(bool locked, const std::string& k, const std::string& v)
{
    return locked ? (KEDOINFOSetKeyValue(k.c_str(), v.c_str()) == 0 ? 1 : -1)
                  : KLIBFileSetKeyValue(kConf, k.c_str(), v.c_str(), "%s=\"%s\"\n");
}

}  // namespace

TEST(RewriteProcesses, WritersWithAndWithoutTheLockNeverDestroyTheFile)
{
    write_settings();
    if (geteuid() == 0) {
        ASSERT_EQ(::chown(at(kConf).c_str(), 1234, 567), 0);
    }
    const int kWriters = 6;
    const auto until = Clock::now() + std::chrono::seconds(3);
    std::vector<pid_t> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.push_back(start_process([w, until] {
            std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1);
            // Exit status: 0, or 1 when a set failed without a code.
            for (long n = 0; Clock::now() < until; ++n) {
                KLIBErrSet(0);
                int r = set_one(w % 2 == 0, key(static_cast<int>(rng() % kKeys)),
                                "w" + std::to_string(w) + " " + std::to_string(n));
                if (r != 1 && (r != -1 || KLIBErrGet() == 0))
                    return 1;
            }
            return 0;
        }));
        ASSERT_GT(writers.back(), 0);
    }
    // Throughout: whatever a reader finds is a whole settings file.
    long looks = 0;
    while (Clock::now() < until) {
        std::string problem = check_settings(read_file(kConf));
        ASSERT_EQ(problem, "") << "after " << looks << " looks";
        ++looks;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (pid_t pid : writers)
        EXPECT_EQ(wait_process(pid), 0);
    EXPECT_EQ(check_settings(read_file(kConf)), "");
    EXPECT_EQ(file_mode(kConf), 0640u);
    struct stat st;
    ASSERT_EQ(::stat(at(kConf).c_str(), &st), 0);
    if (geteuid() == 0) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 567u);
    }
    EXPECT_FALSE(exists("/etc/kedoinfo.conf.tmp"));
}

// A writer stopped in the middle of its copy is killed at a random moment;
// another writer waiting for that copy goes on only after the kill.  Then
// writers looping over the file are killed at random points: the next set
// always succeeds and the file stays whole.
TEST(RewriteProcesses, KilledWritersCopyIsTakenOverOnlyAfterTheKill)
{
    write_settings();
    std::mt19937 rng(12345);
    for (int round = 0; round < 6; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t holder = start_process([&]() -> int {
            FILE* in = nullptr;
            kedo::Rewrite rw;
            if (kedo::open_original(kConf, &in) != 1 || rw.begin(kConf, in) != 0)
                return 1;
            rw.write("half a file");
            char c = 'r';
            if (::write(ready[1], &c, 1) != 1)
                return 2;
            for (;;)
                ::pause();
        });
        ::close(ready[1]);
        char c;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);

        int done[2];
        ASSERT_EQ(::pipe(done), 0);
        const std::string value = "w9 " + std::to_string(round);
        pid_t waiter = start_process([&] {
            int r = KLIBFileSetKeyValue(kConf, "key0", value.c_str(), "%s=\"%s\"\n");
            long long t = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
            if (::write(done[1], &t, sizeof t) != static_cast<ssize_t>(sizeof t))
                return 2;
            return r == 1 ? 0 : 1;
        });
        ::close(done[1]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 200));
        long long killed =
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch()).count();
        ASSERT_EQ(kedo::sys_kill(holder, SIGKILL), 0);
        EXPECT_EQ(wait_process(holder), 128 + SIGKILL);
        long long finished = 0;
        ASSERT_EQ(::read(done[0], &finished, sizeof finished), static_cast<ssize_t>(sizeof finished));
        ::close(done[0]);
        EXPECT_EQ(wait_process(waiter), 0) << "round " << round;
        EXPECT_GT(finished, killed) << "round " << round;
        std::string text = read_file(kConf);
        EXPECT_EQ(check_settings(text), "");
        EXPECT_NE(text.find("key0=\"" + value + "\""), std::string::npos);
    }
    for (int round = 0; round < 20; ++round) {
        pid_t looper = start_process([]() -> int {
            for (long n = 0;; ++n)
                KLIBFileSetKeyValue(kConf, key(static_cast<int>(n % kKeys)).c_str(), ("w8 " + std::to_string(n)).c_str(),
                                    "%s=\"%s\"\n");
        });
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
        ASSERT_EQ(kedo::sys_kill(looper, SIGKILL), 0);
        EXPECT_EQ(wait_process(looper), 128 + SIGKILL);
        EXPECT_EQ(KLIBFileSetKeyValue(kConf, "key1", "w7", "%s=\"%s\"\n"), 1) << "round " << round;
        EXPECT_EQ(check_settings(read_file(kConf)), "");
        EXPECT_FALSE(exists("/etc/kedoinfo.conf.tmp"));
    }
}

// A rewrite leaves the file with its mode whatever the caller's umask: the
// copy is made with the final mode when everyone may read it anyway, else
// private, and set exactly before it is renamed in.  Every other case
// finds the copy a killed writer left (world-writable), which goes first.
TEST(RewriteModes, FileKeepsItsModeWhateverTheUmask)
{
    bool leftover = false;
    for (mode_t mask : {00, 022, 077, 0277})
        for (unsigned mode : {0644u, 0600u, 0640u, 0755u, 0444u}) {
            write_file(kConf, "a=\"1\"\n", mode);
            if ((leftover = !leftover))
                write_file(std::string(kConf) + ".tmp", "a=\"half", 0666);
            const mode_t old = ::umask(mask);
            const int r = KLIBFileSetKeyValue(kConf, "a", "2", "%s=\"%s\"\n");
            ::umask(old);
            EXPECT_GE(r, 0) << std::oct << mask << " " << mode;
            EXPECT_EQ(read_file(kConf), "a=\"2\"\n") << std::oct << mask << " " << mode;
            EXPECT_EQ(file_mode(kConf), mode) << std::oct << mask << " " << mode;
            EXPECT_FALSE(exists(std::string(kConf) + ".tmp")) << std::oct << mask << " " << mode;
        }
}
