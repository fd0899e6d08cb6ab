// Event log: the record format byte for byte, the writer's wrap, drop and
// size rules, the shrink, the reader's dump, killed writers and concurrent
// writers with a dumper.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedolog.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace kedotest;

namespace {

constexpr uint32_t kTime = 1700000000;  // 2023/11/14 22:13:20 UTC
const char* const kLog = "/var/log/kedosys.log";

std::string be16(uint32_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v); }
uint32_t get32(const std::string& s, size_t off)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}
uint32_t get16(const std::string& s, size_t off)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[off])) << 8 | static_cast<unsigned char>(s[off + 1]);
}

// A record as the format defines it, built independently of the writer.
std::string record(uint32_t level, uint32_t event, const std::string& user, const std::vector<std::string>& args,
                   const std::string& source = "test_eventlog", uint32_t time = kTime)
{
    std::string body = source + user;
    std::string lens;
    for (const auto& a : args) {
        body += a;
        lens += be16(static_cast<uint32_t>(a.size()));
    }
    uint32_t total = static_cast<uint32_t>(24 + body.size());
    return be16(total) + be16(level) + be32(time) + be16(static_cast<uint32_t>(source.size())) +
           be16(static_cast<uint32_t>(user.size())) + be32(event) + lens + body;
}

std::string header(uint32_t start, uint32_t end) { return std::string("KEDO") + be32(0) + be32(start) + be32(end); }

std::pair<uint32_t, uint32_t> pointers(const char* log = kLog)
{
    std::string s = read_file(log);
    if (s.size() < 16)
        return {0, 0};
    return {get32(s, 8), get32(s, 12)};
}

void conf(uint32_t size, const std::string& extra = "")
{
    write_file("/etc/kedolog.conf", "syslogfile\t=\t\"/var/log/kedosys.log\"\nsyslogfilesize_MAX\t=\t\"" +
                                        std::to_string(size) + "\"\n" + extra);
}

// One record of exactly `len` bytes from this program with user "u".
int put_len(size_t len, char fill = 'a')
{
    return KEDOLogSet1(1, 1, 0x12100001, std::string(len - 24 - 14, fill).c_str(), nullptr, nullptr, nullptr);
}

bool has_line(const std::vector<std::string>& lines, const std::string& text)
{
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
}

class EventLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("USERNAME", "u", 1);
        setenv("TZ", "UTC", 1);
        tzset();
        make_dir("/var/log");
        make_dir("/etc");
        write_file("/.fixture/time", std::to_string(kTime));
        kedo::set_fake_sleep(true);
    }
    void TearDown() override { kedo::set_fake_sleep(false); }
};

// ------------------------------------------------------------ record format

TEST_F(EventLog, FirstRecordBytesAndArgumentForms)
{
    conf(65536);
    ASSERT_EQ(0, KEDOLogSet1(1, 3, 0x12100001, "alice", "", nullptr, "x"));
    std::string want = record(3, 0x12100001, "u", {"alice", " ", "", "x"});
    EXPECT_EQ(header(16, 16 + static_cast<uint32_t>(want.size())) + want, read_file(kLog));
    EXPECT_EQ(0600u, file_mode(kLog));
}

TEST_F(EventLog, UserFromPasswdAndRootShownAsAdmin)
{
    conf(65536);
    unsetenv("USERNAME");
    std::string uid = std::to_string(geteuid());
    for (const char* name : {"alice", "root"}) {
        write_file("/etc/passwd", "other:x:" + std::to_string(geteuid() + 1) + ":0::/:/bin/sh\n" +
                                      std::string(name) + ":x:" + uid + ":0::/:/bin/sh\n");
        std::remove(at(kLog).c_str());
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 1, nullptr, nullptr, nullptr, nullptr));
        std::string want = record(1, 1, std::string(name) == "root" ? "admin" : name, {"", "", "", ""});
        EXPECT_EQ(want, read_file(kLog).substr(16)) << name;
    }
    setenv("USERNAME", "root", 1);
    std::remove(at(kLog).c_str());
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 1, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(record(1, 1, "admin", {"", "", "", ""}), read_file(kLog).substr(16));
}

TEST_F(EventLog, ClassesWithoutLog)
{
    conf(65536);
    EXPECT_EQ(-1, KEDOLogSet1(4, 1, 1, "a", nullptr, nullptr, nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_TRUE(trace("syslog").empty());
    EXPECT_EQ(-1, KEDOLogSet1(9, 1, 1, "a", nullptr, nullptr, nullptr));
    EXPECT_TRUE(has_line(trace("syslog"), "logclass error!"));
    EXPECT_FALSE(exists(kLog));
}

// ------------------------------------------------------------ wrap and drop

// Record lengths written into a log limited to 256 bytes and the pointers
// after each: plain appends, the wrap with its marker, a write into the gap
// of a wrapped log, dropping into the old part, using the old part up and
// going on unwrapped, and a drop that empties the log entirely.
TEST_F(EventLog, PointerPairsThroughWrapAndDrop)
{
    conf(512);
    struct Step {
        size_t len;
        uint32_t start, end;
    };
    const Step steps[] = {
        {200, 16, 216},  // first record at 16
        {200, 16, 416},
        {120, 216, 136},  // 512-416-2 < 120: marker at 416, drop the record at 16, write at 16
        {60, 216, 196},   // wrapped, gap 80 > 60: write at end
        {100, 416, 296},  // gap 20: drop the record at 216, write at 196
        {150, 16, 446},   // gap 120: the marker at 416 ends the old part; fits before 510
        {80, 136, 96},    // marker at 446, drop the record at 16 (120 > 80)
        {494, 16, 510},   // drops every record: the log starts again empty
    };
    std::string file;
    char fill = 'a';
    for (const auto& s : steps) {
        ASSERT_EQ(0, put_len(s.len, fill)) << s.len;
        EXPECT_EQ(std::make_pair(s.start, s.end), pointers()) << "after a record of " << s.len;
        // The record's bytes lie just before the end pointer.
        std::string want = record(1, 0x12100001, "u", {std::string(s.len - 38, fill), "", "", ""});
        file = read_file(kLog);
        EXPECT_EQ(want, file.substr(s.end - s.len, s.len));
        ++fill;
    }
    // Markers were written where the log wrapped.
    EXPECT_LE(file.size(), 512u);
}

TEST_F(EventLog, ExampleOfThreeHundredByteRecords)
{
    conf(256);
    ASSERT_EQ(0, put_len(100, 'a'));
    ASSERT_EQ(0, put_len(100, 'b'));
    ASSERT_EQ(0, put_len(100, 'c'));
    EXPECT_EQ(std::make_pair(216u, 116u), pointers());
    std::string f = read_file(kLog);
    EXPECT_EQ(std::string(2, '\0'), f.substr(216, 2));
    EXPECT_EQ(record(1, 0x12100001, "u", {std::string(62, 'c'), "", "", ""}), f.substr(16, 100));
}

// A record that leaves exactly the two bytes of the marker before the
// limit is appended; the marker then fills the area to its last byte.
TEST_F(EventLog, AppendUpToTheMarkerBytes)
{
    conf(256);
    ASSERT_EQ(0, put_len(100, 'a'));
    ASSERT_EQ(0, put_len(138, 'b'));
    EXPECT_EQ(std::make_pair(16u, 254u), pointers());
    ASSERT_EQ(0, put_len(40, 'c'));
    EXPECT_EQ(std::make_pair(116u, 56u), pointers());
    std::string f = read_file(kLog);
    EXPECT_EQ(256u, f.size());
    EXPECT_EQ(std::string(2, '\0'), f.substr(254));
}

TEST_F(EventLog, OversizedArgumentsAreCutOnCharacterBoundaries)
{
    conf(256);
    std::string e;
    for (int i = 0; i < 200; ++i)
        e += "\xc3\xa9";  // é
    ASSERT_EQ(0, put_len(100));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 7, e.c_str(), "abc", nullptr, nullptr));
    // 196 bytes of the first argument fit (24 + 14 + 196 + 3 = 237); the
    // record needs every byte of the area, so the log started again.
    EXPECT_EQ(std::make_pair(16u, 253u), pointers());
    std::string f = read_file(kLog);
    EXPECT_EQ(237u, get16(f, 16));
    uint32_t a1 = get16(f, 16 + 16);
    EXPECT_EQ(196u, a1);
    EXPECT_EQ(e.substr(0, a1), f.substr(16 + 24 + 14, a1));
    EXPECT_EQ(3u, get16(f, 16 + 18));

    // The 16-bit length limit holds for a large log too.
    conf(1 << 20);
    std::remove(at(kLog).c_str());
    std::string big(70000, 'x');
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 7, big.c_str(), big.c_str(), nullptr, nullptr));
    f = read_file(kLog);
    EXPECT_EQ(65535u, get16(f, 16));
    EXPECT_EQ(16u + 65535u, pointers().second);

    // A limit too small even for the fixed fields refuses the record.
    conf(40);
    std::remove(at(kLog).c_str());
    EXPECT_EQ(-1, KEDOLogSet1(1, 1, 7, "a", nullptr, nullptr, nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_FALSE(exists(kLog));
}

// ------------------------------------------------------------ header

TEST_F(EventLog, ForeignFileRestartsWithoutTruncation)
{
    conf(65536);
    write_file(kLog, std::string(1000, 'z'));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 5, "a", nullptr, nullptr, nullptr));
    std::string f = read_file(kLog);
    std::string want = record(1, 5, "u", {"a", "", "", ""});
    EXPECT_EQ(1000u, f.size());
    EXPECT_EQ("KEDOzzzz", f.substr(0, 8));
    EXPECT_EQ(std::make_pair(16u, 16u + static_cast<uint32_t>(want.size())), pointers());
    EXPECT_EQ(want, f.substr(16, want.size()));
}

TEST_F(EventLog, PointersOutsideTheFileRestartTheLog)
{
    conf(65536);
    for (auto [s, e] : {std::pair<uint32_t, uint32_t>{16, 0x7FFFFFF0}, {0x40000000, 16}, {4, 4}}) {
        write_file(kLog, header(s, e) + std::string(100, 'q'));
        clear_trace("syslog");
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 5, "a", nullptr, nullptr, nullptr));
        std::string want = record(1, 5, "u", {"a", "", "", ""});
        EXPECT_EQ(std::make_pair(16u, 16u + static_cast<uint32_t>(want.size())), pointers());
        EXPECT_EQ(116u, read_file(kLog).size());
        EXPECT_TRUE(has_line(trace("syslog"), "bad pointers")) << s << " " << e;
    }
}

// ------------------------------------------------------------ configuration

TEST_F(EventLog, MissingConfigurationIsCreatedAndAppliesFromTheNextRecord)
{
    // A valid log of 100000 bytes: more than the created 65536, less than
    // the system log's default 131072.
    std::string rec = record(1, 9, "u", {std::string(962, 'r'), "", "", ""});
    ASSERT_EQ(1000u, rec.size());
    std::string body;
    for (int i = 0; i < 99; ++i)
        body += rec;
    write_file(kLog, header(16, 16 + 99000) + body + std::string(100000 - 16 - 99000, '\0'));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 5, "a", nullptr, nullptr, nullptr));
    std::string want_conf;
    const char* keys[][2] = {{"syslogfile", "/var/log/kedosys.log"},     {"manlogfile", "/var/log/kedoman1.log"},
                             {"connlogfile", "/var/log/kedoconn.log"},   {"bkplogfile", "/var/log/kedobackup.log"},
                             {"copylogfile", "/var/log/kedocopy.log"},   {"netbkplogfile", "/var/log/kedonetbkp.log"}};
    for (auto& k : keys)
        want_conf += std::string(k[0]) + "\t=\t\"" + k[1] + "\"\n" + std::string(k[0]) + "size_MAX\t=\t\"65536\"\n";
    EXPECT_EQ(want_conf, read_file("/etc/kedolog.conf"));
    EXPECT_EQ(100000u, read_file(kLog).size());
    EXPECT_EQ(16u + 99000u + 39u, pointers().second);

    ASSERT_EQ(0, KEDOLogSet1(1, 1, 5, "b", nullptr, nullptr, nullptr));
    std::string f = read_file(kLog);
    EXPECT_LE(f.size(), 65536u);
    // The shrink kept the newest records, oldest first, from 16.
    EXPECT_EQ(rec, f.substr(16, 1000));
    EXPECT_EQ(record(1, 5, "u", {"b", "", "", ""}), f.substr(pointers().second - 39));
    EXPECT_EQ(16u, pointers().first);

    // Removed again after the writer has read it: the next record sees that
    // it is gone and creates it anew.
    ::unlink(at("/etc/kedolog.conf").c_str());
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 5, "c", nullptr, nullptr, nullptr));
    EXPECT_EQ(want_conf, read_file("/etc/kedolog.conf"));
}

TEST_F(EventLog, ConfiguredPathIsUsedByWriterAndShrink)
{
    make_dir("/data");
    write_file("/etc/kedolog.conf", "syslogfile=\"/data/sys.log\"\nsyslogfilesize_MAX=\"2048\"\n");
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(0, put_len(100));
    EXPECT_FALSE(exists(kLog));
    EXPECT_LE(read_file("/data/sys.log").size(), 2048u);
    // Raising the limit and shrinking again works on the configured file.
    ASSERT_EQ(0, KEDOLogSetMaxSize(4096, 1));
    for (int i = 0; i < 30; ++i)
        ASSERT_EQ(0, put_len(100));
    EXPECT_GT(read_file("/data/sys.log").size(), 2048u);
    ASSERT_EQ(0, KEDOLogChangeSize(1024, 1));
    std::string f = read_file("/data/sys.log");
    EXPECT_LE(f.size(), 1024u);
    EXPECT_EQ(16u, get32(f, 8));
    EXPECT_EQ(f.size(), get32(f, 12));
    // Unusable file values fall back to the default path.
    write_file("/etc/kedolog.conf", "syslogfile=\"relative/x.log\"\nsyslogfilesize_MAX=\"2048\"\n");
    ASSERT_EQ(0, put_len(100));
    EXPECT_TRUE(exists(kLog));
}

TEST_F(EventLog, SetMaxSizeChecksBeforeTouchingAnything)
{
    for (int size : {0, -5, 1023}) {
        EXPECT_EQ(-1, KEDOLogSetMaxSize(size, 1));
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    EXPECT_EQ(-1, KEDOLogSetMaxSize(2048, 4));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_FALSE(exists("/etc/kedolog.conf"));

    ASSERT_EQ(0, KEDOLogSetMaxSize(2048, 7)) << std::hex << KLIBErrGet();
    std::string c = read_file("/etc/kedolog.conf");
    EXPECT_NE(c.find("netbkplogfilesize_MAX=\t\"2048\"\n"), c.npos);
    EXPECT_EQ(c.find("netbkplogfilesize_MAX\t=\t\"65536\""), c.npos);
    EXPECT_TRUE(has_line(trace("syslog"), "logconf file not exist! created one!"));
}

TEST_F(EventLog, ChangeSizeOfMissingLog)
{
    conf(65536);
    EXPECT_EQ(0, KEDOLogChangeSize(1024, 1));
    EXPECT_TRUE(has_line(trace("syslog"), "KEDOLogChangeSize : logfile /var/log/kedosys.log not existed"));
    EXPECT_EQ(0, KEDOLogChangeSize(1024, 4));
}

// A shrink keeps the newest records of a wrapped log, in order, and the
// result is a plain log from 16.
TEST_F(EventLog, ShrinkOfAWrappedLogKeepsTheNewest)
{
    conf(1024);
    int last = 0;
    for (;; ++last) {
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, std::to_string(last).c_str(), std::string(60, 'p').c_str(),
                                 nullptr, nullptr));
        auto [s, e] = pointers();
        if (last >= 12 && e < s)  // wrapped
            break;
        ASSERT_LT(last, 100);
    }
    ASSERT_EQ(0, KEDOLogChangeSize(400, 1));
    std::string f = read_file(kLog);
    EXPECT_LE(f.size(), 400u);
    ASSERT_EQ(16u, get32(f, 8));
    ASSERT_EQ(f.size(), get32(f, 12));
    std::vector<std::string> kept;
    for (size_t pos = 16; pos < f.size(); pos += get16(f, pos))
        kept.push_back(f.substr(pos + 24 + 14, get16(f, pos + 16)));
    ASSERT_FALSE(kept.empty());
    EXPECT_EQ(std::to_string(last), kept.back());
    for (size_t i = 1; i < kept.size(); ++i)
        EXPECT_EQ(std::stoi(kept[i - 1]) + 1, std::stoi(kept[i]));
}

// ------------------------------------------------------------ locking

// A writer waiting for the lock while the file is replaced (as a shrink
// does) writes into the new file, not into the unlinked old one.
TEST_F(EventLog, WriterFollowsAFileReplacedWhileItWaited)
{
    conf(65536);
    kedo::set_fake_sleep(false);
    ASSERT_EQ(0, put_len(100, 'a'));
    int fd = ::open(at(kLog).c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));
    pid_t child = fork();
    if (child == 0)
        _exit(put_len(100, 'b') == 0 ? 0 : 1);
    usleep(100000);
    // Replace the file by a fresh empty log, then let the writer go.
    write_file("/var/log/new.log", header(16, 16));
    ASSERT_EQ(0, ::rename(at("/var/log/new.log").c_str(), at(kLog).c_str()));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_EQ(0, status);
    EXPECT_EQ(std::make_pair(16u, 116u), pointers());
    EXPECT_EQ(record(1, 0x12100001, "u", {std::string(62, 'b'), "", "", ""}), read_file(kLog).substr(16));
}

TEST_F(EventLog, ShrinkTakesTheLogLock)
{
    conf(65536);
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(0, put_len(100));
    std::string before = read_file(kLog);
    int fd = ::open(at(kLog).c_str(), O_RDONLY);
    ASSERT_EQ(0, ::flock(fd, LOCK_EX));
    EXPECT_EQ(-1, KEDOLogChangeSize(1024, 1));
    EXPECT_EQ(0x400, KLIBErrGet());
    EXPECT_EQ(-1, put_len(100));
    EXPECT_EQ(0x400, KLIBErrGet());
    EXPECT_EQ(before, read_file(kLog));
    ::close(fd);
}

TEST_F(EventLog, WriteByteAndWasting)
{
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    EXPECT_EQ(3, KEDOLogWriteByte(fds[1], "abc", 3));
    char buf[4] = {};
    ASSERT_EQ(3, read(fds[0], buf, 3));
    EXPECT_STREQ("abc", buf);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(-1, KEDOLogWriteByte(fds[1], "abc", 3));
    EXPECT_TRUE(has_line(trace("syslog"), "KEDOLogWriteByte(): write() error!, input count is [3]"));

    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(root().c_str()));
    EXPECT_EQ(0, KEDOLogIWasting(42));
    EXPECT_EQ(0, KEDOLogIWasting(-7));
    EXPECT_EQ("42\n-7\n", read_file("/wasting"));
    ASSERT_EQ(0, chdir(cwd));
}

// ------------------------------------------------------------ killed and concurrent writers

// The payload of writer `id`'s record `seq`: its length and bytes follow
// from both, so that a record cut short or mixed with another shows.
std::string payload(int id, int seq)
{
    std::string p(static_cast<size_t>((seq * 37 + id * 11) % 180 + 1), static_cast<char>('a' + id % 26));
    for (size_t i = 0; i < p.size(); i += 7)
        p[i] = static_cast<char>('0' + (seq + static_cast<int>(i)) % 10);
    return p;
}

[[noreturn]] void writer(int id, int count)
{
    for (int seq = 0; seq < count; ++seq) {
        std::string tag = std::to_string(id) + ":" + std::to_string(seq);
        if (KEDOLogSet1(1, 1, 0x12100001, tag.c_str(), payload(id, seq).c_str(), nullptr, nullptr) != 0)
            _exit(1);
    }
    _exit(0);
}

struct Entry {
    int id;
    int seq;
};

// Reads the log byte by byte as the format defines it and checks that it is
// whole: a valid header, every record complete and matching what its writer
// wrote, the old part of a wrapped log ending at the marker, the newest part
// ending exactly at the end pointer.  Returns the records, oldest first.
std::vector<Entry> check_log(const std::string& f)
{
    std::vector<Entry> out;
    if (f.size() < 4 || f.compare(0, 4, "KEDO") != 0) {
        // Only a new file whose header a killed writer had not finished.
        EXPECT_LE(f.size(), 16u);
        return out;
    }
    EXPECT_GE(f.size(), 16u);
    uint32_t start = get32(f, 8), end = get32(f, 12);
    EXPECT_GE(start, 16u);
    EXPECT_GE(end, 16u);
    EXPECT_LE(start, f.size());
    EXPECT_LE(end, f.size());
    auto part = [&](size_t pos, size_t bound, bool want_marker) {
        while (pos < bound) {
            EXPECT_LE(pos + 2, f.size());
            if (pos + 2 > f.size())
                return;
            uint32_t len = get16(f, pos);
            if (len == 0) {
                EXPECT_TRUE(want_marker) << "marker inside the newest part at " << pos;
                return;
            }
            EXPECT_GE(len, 38u);
            EXPECT_LE(pos + len, bound);
            if (len < 38 || pos + len > bound)
                return;
            std::string tag = f.substr(pos + 38, get16(f, pos + 16));
            std::string body = f.substr(pos + 38 + tag.size(), get16(f, pos + 18));
            EXPECT_EQ(len, 38 + tag.size() + body.size());
            Entry e{};
            EXPECT_EQ(2, std::sscanf(tag.c_str(), "%d:%d", &e.id, &e.seq)) << tag;
            EXPECT_EQ(payload(e.id, e.seq), body) << tag;
            out.push_back(e);
            pos += len;
        }
        EXPECT_EQ(bound, pos);
        EXPECT_FALSE(want_marker) << "old part without its marker";
    };
    if (end >= start) {
        part(start, end, false);
    } else {
        part(start, f.size(), true);
        part(16, end, false);
    }
    return out;
}

// Each writer's records come in the order written, without duplicates.
void check_order(const std::vector<Entry>& entries)
{
    std::map<int, int> last;
    for (const auto& e : entries) {
        auto it = last.find(e.id);
        if (it != last.end()) {
            EXPECT_GT(e.seq, it->second) << "writer " << e.id;
        }
        last[e.id] = e.seq;
    }
}

TEST_F(EventLog, WritersKilledAtRandomPointsLeaveAWholeLog)
{
    conf(2048);
    kedo::set_fake_sleep(false);
    std::mt19937 rng(12345);
    size_t seen = 0;
    for (int round = 0; round < 25; ++round) {
        const std::string before = read_file(kLog);
        std::vector<pid_t> pids;
        for (int w = 0; w < 3; ++w) {
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0)
                writer(round * 10 + w, 1000000);
            pids.push_back(pid);
        }
        usleep(1000 + rng() % 15000);
        // On a busy machine the writers may not have run yet: let the log
        // take something first, so every round kills writers at work.
        for (int i = 0; i < 5000 && read_file(kLog) == before; ++i)
            usleep(1000);
        for (pid_t pid : pids)
            kill(pid, SIGKILL);
        for (pid_t pid : pids)
            waitpid(pid, nullptr, 0);
        std::vector<Entry> entries = check_log(read_file(kLog));
        if (HasFailure())
            return;
        check_order(entries);
        seen += entries.size();
    }
    EXPECT_GT(seen, 0u);
    // The log still takes records after all that.
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "999:0", payload(999, 0).c_str(), nullptr, nullptr));
    std::vector<Entry> entries = check_log(read_file(kLog));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(999, entries.back().id);
}

// Threads of one process log while another thread moves the log from one
// path to the other in the configuration: every record lands whole in one
// of the two logs, none is lost or written twice, and each thread's
// records keep their order.
TEST_F(EventLog, ThreadsLogWhileTheConfigurationChanges)
{
    const char* const logs[2] = {"/var/log/kedothreads-one.log", "/var/log/kedothreads-two.log"};
    conf(1 << 20);
    ASSERT_EQ(1, KLIBFileSetKeyValue("/etc/kedolog.conf", "syslogfile", logs[0], "%s\t=\t\"%s\"\n"));
    const int kThreads = 4, kCount = 150;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread changer([&] {
        for (int i = 1; !stop.load(); ++i)
            if (KLIBFileSetKeyValue("/etc/kedolog.conf", "syslogfile", logs[i % 2], "%s\t=\t\"%s\"\n") != 1)
                ++failures;
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int seq = 0; seq < kCount; ++seq) {
                std::string tag = std::to_string(t) + ":" + std::to_string(seq);
                if (KEDOLogSet1(1, 1, 0x12100001, tag.c_str(), payload(t, seq).c_str(), nullptr, nullptr) != 0)
                    ++failures;
            }
        });
    for (auto& t : threads)
        t.join();
    stop = true;
    changer.join();
    EXPECT_EQ(0, failures.load());
    std::set<std::pair<int, int>> seen;
    for (const char* log : logs) {
        std::vector<Entry> entries = check_log(read_file(log));
        check_order(entries);
        for (const auto& e : entries)
            EXPECT_TRUE(seen.insert({e.id, e.seq}).second) << e.id << ":" << e.seq << " twice";
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kCount), seen.size());
    EXPECT_FALSE(exists(kLog)) << "a record went to the default log";
}

// ------------------------------------------------------------ power cuts

}  // namespace

namespace kedo::evlog {
using IoWatch = void (*)(int fd, uint64_t off, const void* data, size_t n);
extern IoWatch g_io_watch;
}  // namespace kedo::evlog

namespace {

// Every write and sync the writer made, in order; a sync has no data.
struct IoOp {
    uint64_t off;
    std::string data;
    bool sync;
};
std::vector<IoOp> g_ops;

void watch_io(int, uint64_t off, const void* data, size_t n)
{
    if (data)
        g_ops.push_back({off, std::string(static_cast<const char*>(data), n), false});
    else
        g_ops.push_back({0, {}, true});
}

void apply(std::string* img, uint64_t off, const std::string& data)
{
    if (img->size() < off + data.size())
        img->resize(off + data.size(), '\0');
    img->replace(off, data.size(), data);
}

// A power cut may leave on the disk everything synced before it and any
// part of what was written since the last sync, in any mix: each later
// write is there whole, cut short at a sector boundary or missing.  The log must read whole in
// every such state (check_log), and only records whose writers had not yet
// returned may be missing at the new end.
TEST_F(EventLog, PowerCutAtAnyPointLeavesAWholeLog)
{
    for (uint32_t limit : {2048u, 8192u}) {
        conf(limit);
        std::remove(at(kLog).c_str());
        g_ops.clear();
        kedo::evlog::g_io_watch = watch_io;
        for (int seq = 0; seq < 400; ++seq) {
            std::string tag = "1:" + std::to_string(seq);
            ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, tag.c_str(), payload(1, seq).c_str(), nullptr, nullptr));
        }
        kedo::evlog::g_io_watch = nullptr;
        std::mt19937 rng(limit);
        std::string synced;
        size_t last_sync = 0;
        for (size_t cut = 0; cut <= g_ops.size(); ++cut) {
            if (cut > 0 && g_ops[cut - 1].sync) {
                for (size_t i = last_sync; i < cut; ++i)
                    if (!g_ops[i].sync)
                        apply(&synced, g_ops[i].off, g_ops[i].data);
                last_sync = cut;
            }
            for (int trial = 0; trial < 6; ++trial) {
                std::string img = synced;
                for (size_t i = last_sync; i < cut; ++i) {
                    const std::string& d = g_ops[i].data;
                    switch (trial == 0 ? 0 : trial == 1 ? 1 : rng() % 3) {
                    case 0:
                        apply(&img, g_ops[i].off, d);
                        break;
                    case 1:
                        break;
                    default: {
                        // Cut at a sector boundary: a sector is written
                        // whole or not at all.
                        uint64_t off = g_ops[i].off;
                        uint64_t cut_at = (off + rng() % (d.size() + 1)) / 512 * 512;
                        if (cut_at > off)
                            apply(&img, off, d.substr(0, cut_at - off));
                    }
                    }
                }
                // A header cut short reads as a new log (the writer and the
                // reader both restart it).
                if (img.size() >= 16 && img.compare(0, 4, "KEDO") == 0 && get32(img, 8) >= 16 && get32(img, 12) >= 16)
                    check_order(check_log(img));
                if (HasFailure()) {
                    ADD_FAILURE() << "limit " << limit << ", cut after operation " << cut << " of " << g_ops.size()
                                  << ", trial " << trial;
                    return;
                }
            }
        }
    }
}

// Once a large log is full, a record of the size of the ones before it
// costs one sync: the room for it was made durable with the previous one.
TEST_F(EventLog, FullLogTakesARecordWithOneSync)
{
    conf(65536);
    for (int seq = 0; seq < 2000; ++seq)
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "1:0", payload(1, 0).c_str(), nullptr, nullptr));
    ASSERT_LT(pointers().second, pointers().first) << "the log has wrapped";
    g_ops.clear();
    kedo::evlog::g_io_watch = watch_io;
    const size_t n = 3000;
    for (size_t seq = 0; seq < n; ++seq)
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "1:0", payload(1, 0).c_str(), nullptr, nullptr));
    kedo::evlog::g_io_watch = nullptr;
    size_t syncs = static_cast<size_t>(std::count_if(g_ops.begin(), g_ops.end(), [](const IoOp& o) { return o.sync; }));
    std::string f = read_file(kLog);
    const size_t len = get16(f, get32(f, 8));
    const size_t capacity = (65536 - 16 - 2) / len;
    // At most three extra syncs per pass of the ring: where the old part is
    // used up and where the log wraps at its end.
    EXPECT_LE(syncs, n + 3 * (n / capacity + 1));
    // The room kept ahead costs at most five records of the log's capacity.
    EXPECT_GE(check_log(f).size(), capacity - 5);
    // The records dropped ahead are passed with one read and one store for
    // several records: well under two writes and one read per record more
    // than the record and its end pointer.
    size_t writes = static_cast<size_t>(std::count_if(g_ops.begin(), g_ops.end(), [](const IoOp& o) { return !o.sync; }));
    EXPECT_LE(writes, 2 * n + n / 2);
}

// ------------------------------------------------------------ reader

const char* const kTexts = "/usr/kedo/kedosdk/texts/enu/events";
using Lines = std::vector<std::string>;

void texts()
{
    write_file(kTexts, "[11000000]\n"
                       "11000000=Other\n"
                       "11000001=Information\n"
                       "11000003=ErrorWithALongName\n"
                       "[12100000]\n"
                       "12100001=User [@1] created the shared folder [@2].\n"
                       "12100002=@1|@2|@3|@4|@1\n"
                       "12100003=\n");
}

std::vector<std::string> dump_lines(const char* out = "/dump.txt")
{
    std::vector<std::string> lines;
    std::istringstream in(read_file(out));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

TEST_F(EventLog, DumpPrintsSentencesWithLevelsAndTimes)
{
    conf(65536);
    texts();
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "alice", "share1", nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogSet1(1, 3, 0x12100002, "", nullptr, "a\tb\nc", "x"));
    ASSERT_EQ(0, KEDOLogSet1(1, 7, 0x12100002, "@2", "@1", "@3", "@@4"));
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    EXPECT_EQ((Lines{
                  "1\tInformation\t2023/11/14 22:13:20\ttest_eventlog\tu\tUser [alice] created the shared folder [share1].",
                  // A blank argument fills its placeholder with a blank; a
                  // missing one leaves it; tabs and line breaks become blanks.
                  "3\tErrorWithAL\t2023/11/14 22:13:20\ttest_eventlog\tu\t |@2|a b c|x| ",
                  // Inserted text is never scanned again.
                  "7\tOther\t2023/11/14 22:13:20\ttest_eventlog\tu\t@2|@1|@3|@@4|@2",
              }),
              dump_lines());
}

TEST_F(EventLog, DumpLeavesOutEventsWithoutSentence)
{
    conf(65536);
    texts();
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100099, "a", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100099, "b", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100003, "c", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "d", "e", nullptr, nullptr));
    for (int run = 1; run <= 2; ++run) {
        ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
        Lines out = dump_lines();
        ASSERT_EQ(1u, out.size());
        EXPECT_NE(out[0].find("User [d] created"), std::string::npos);
        Lines log = trace("syslog");
        // Reported once per dump.
        EXPECT_EQ(run, std::count(log.begin(), log.end(), "3 event 12100099 not found in 12100000"));
        EXPECT_TRUE(has_line(log, "Can not get the log szEvent id = 12100099, szLang = enu, szArg1 = [b]"));
    }
    // A section missing from the texts, with nothing cached before.
    std::remove(at(kLog).c_str());
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x13100001, "a", nullptr, nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    EXPECT_EQ("", read_file("/dump.txt"));
    EXPECT_TRUE(has_line(trace("syslog"), "section 13100000 not found in /usr/kedo/kedosdk/texts/enu/events"));
}

TEST_F(EventLog, DumpOfAWrappedLogRunsOldestFirst)
{
    conf(512);
    texts();
    std::vector<std::string> written;
    for (int i = 0; i < 23; ++i) {
        std::string tag = std::to_string(i);
        ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, tag.c_str(), std::string(i % 5 * 20, 'w').c_str(), nullptr,
                                 nullptr));
    }
    auto [start, end] = pointers();
    ASSERT_LT(end, start);
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    Lines out = dump_lines();
    ASSERT_GE(out.size(), 3u);
    // The newest records, in the order written, ending with the last one.
    int last = 22;
    for (size_t i = out.size(); i-- > 0; --last)
        EXPECT_NE(out[i].find("User [" + std::to_string(last) + "]"), std::string::npos) << out[i];
    EXPECT_EQ(std::make_pair(start, end), pointers());
}

TEST_F(EventLog, DumpCutsADamagedTail)
{
    conf(65536);
    texts();
    std::string r1 = record(1, 0x12100001, "u", {"a", "b", "", ""});
    std::string r2 = record(1, 0x12100001, "u", {"c", "d", "", ""});
    uint32_t good = 16 + static_cast<uint32_t>(r1.size() + r2.size());
    // The end pointer lies beyond the last readable record.
    write_file(kLog, header(16, good + 40) + r1 + r2 + std::string(40, '\0'));
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    EXPECT_EQ(2u, dump_lines().size());
    EXPECT_EQ(std::make_pair(16u, good), pointers());
    // A record that crosses the end pointer is not printed.
    write_file(kLog, header(16, good - 5) + r1 + r2);
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    EXPECT_EQ(1u, dump_lines().size());
    EXPECT_EQ(std::make_pair(16u, 16u + static_cast<uint32_t>(r1.size())), pointers());
}

// Damage in the old part of a wrapped log costs the old part, never the
// newest records.
TEST_F(EventLog, DumpDropsADamagedOldPart)
{
    conf(65536);
    texts();
    std::string newest = record(1, 0x12100001, "u", {"new", "x", "", ""});
    std::string old = record(1, 0x12100001, "u", {"old", "x", "", ""});
    uint32_t end = 16 + static_cast<uint32_t>(newest.size());
    std::string f = header(200, end) + newest;
    f += std::string(200 - f.size(), 'g') + old + be16(1) + std::string(10, 'g');
    write_file(kLog, f);
    clear_trace("syslog");
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    Lines out = dump_lines();
    ASSERT_EQ(2u, out.size());
    EXPECT_NE(out[0].find("[old]"), std::string::npos);
    EXPECT_NE(out[1].find("[new]"), std::string::npos);
    EXPECT_EQ(std::make_pair(16u, end), pointers());
    EXPECT_TRUE(has_line(trace("syslog"), "Log format error line"));
    // The writer goes on from there.
    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "next", "x", nullptr, nullptr));
    ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
    EXPECT_EQ(2u, dump_lines().size());
}

TEST_F(EventLog, DumpArgumentsAndDefaults)
{
    conf(65536);
    texts();
    for (const char* lang : {"../../etc", "", "abcdefghijklmnop", "en us"}) {
        EXPECT_EQ(-1, KEDOLogDump(1, "/dump.txt", lang)) << lang;
        EXPECT_EQ(0xd00, KLIBErrGet());
    }
    EXPECT_EQ(-1, KEDOLogDump(4, "/dump.txt", nullptr));
    EXPECT_EQ(0xd00, KLIBErrGet());
    EXPECT_EQ(-1, KEDOLogDump(1, "/dump.txt", nullptr));
    EXPECT_TRUE(has_line(trace("syslog"), "Marvolen log file /var/log/kedosys.log not exist"));
    EXPECT_FALSE(exists("/dump.txt"));

    ASSERT_EQ(0, KEDOLogSet1(1, 1, 0x12100001, "a", "b", nullptr, nullptr));
    char cwd[4096];
    ASSERT_TRUE(getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, chdir(root().c_str()));
    EXPECT_EQ(0, KEDOLogDump(1, nullptr, nullptr));
    ASSERT_EQ(0, chdir(cwd));
    EXPECT_EQ(1u, dump_lines("/output").size());
    // A language without texts gives no lines, and no failure.
    EXPECT_EQ(0, KEDOLogDump(1, "/dump.txt", "en_US-1"));
    EXPECT_EQ("", read_file("/dump.txt"));
}

// Several processes write while another dumps again and again: every dump
// is well formed, and in the end nothing is lost but what the ring must
// drop (each writer keeps an unbroken run of its newest records).
TEST_F(EventLog, ConcurrentWritersAndADumper)
{
    texts();
    kedo::set_fake_sleep(false);
    const int kWriters = 4, kCount = 120;
    for (uint32_t size : {1u << 20, 4096u}) {
        conf(size);
        std::remove(at(kLog).c_str());
        std::remove(at("/stop").c_str());
        pid_t dumper = fork();
        if (dumper == 0) {
            int dumps = 0;
            while (!exists("/stop") || dumps == 0) {
                if (KEDOLogDump(1, "/dump.txt", "enu") == 0) {
                    std::map<int, int> last;
                    for (const std::string& l : dump_lines()) {
                        int id = -1, seq = -1;
                        size_t p = l.find("User [");
                        if (p == l.npos || std::sscanf(l.c_str() + p, "User [%d:%d]", &id, &seq) != 2)
                            _exit(2);
                        if (last.count(id) && last[id] >= seq)
                            _exit(3);
                        last[id] = seq;
                    }
                    ++dumps;
                }
            }
            _exit(0);
        }
        std::vector<pid_t> writers;
        for (int w = 0; w < kWriters; ++w) {
            pid_t pid = fork();
            if (pid == 0)
                writer(w, kCount);
            writers.push_back(pid);
        }
        for (pid_t pid : writers) {
            int status = -1;
            waitpid(pid, &status, 0);
            EXPECT_EQ(0, status) << "writer failed";
        }
        write_file("/stop", "");
        int status = -1;
        waitpid(dumper, &status, 0);
        EXPECT_EQ(0, status) << "a dump was malformed";

        std::vector<Entry> entries = check_log(read_file(kLog));
        check_order(entries);
        std::map<int, std::vector<int>> kept;
        for (const auto& e : entries)
            kept[e.id].push_back(e.seq);
        for (auto& [id, seqs] : kept) {
            EXPECT_EQ(kCount - 1, seqs.back()) << "writer " << id;
            EXPECT_EQ(static_cast<size_t>(seqs.back() - seqs.front() + 1), seqs.size()) << "writer " << id;
        }
        if (size == (1u << 20)) {
            EXPECT_EQ(static_cast<size_t>(kWriters * kCount), entries.size());
        }
        ASSERT_EQ(0, KEDOLogDump(1, "/dump.txt", "enu"));
        EXPECT_EQ(entries.size(), dump_lines().size());
    }
}

}  // namespace
