// Key files: the line reader, trimming, key and line getters and setters,
// and the copy-and-rename rewrite under them.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

using namespace kedotest;

namespace {

struct Stream {
    FILE* f;
    explicit Stream(const std::string& logical) : f(kedo::sys_fopen(logical.c_str(), "r")) {}
    ~Stream()
    {
        if (f)
            std::fclose(f);
    }
};

std::string get(const char* file, const char* key, int flags = 0, int* rc = nullptr)
{
    char buf[256] = "untouched";
    int r = KLIBFileGetKeyValue(file, key, buf, sizeof buf, flags);
    if (rc)
        *rc = r;
    return r > 0 ? std::string(buf) : std::string();
}

// Makes a file whose reads fail: /proc/self/mem reads from address 0.
void make_unreadable(const std::string& logical)
{
    std::filesystem::create_directories(std::filesystem::path(at(logical)).parent_path());
    std::filesystem::create_symlink("/proc/self/mem", at(logical));
}

}  // namespace

// ----------------------------------------------------------------- fgetln

TEST(Fgetln, LinesWithAndWithoutNewline)
{
    write_file("/f/abc", "abc");
    write_file("/f/empty", "");
    write_file("/f/nl", "\nx\n");
    size_t len = 99;
    {
        Stream s("/f/abc");
        char* p = fgetln(s.f, &len);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, len), "abc");
        EXPECT_EQ(fgetln(s.f, &len), nullptr);
    }
    {
        Stream s("/f/empty");
        EXPECT_EQ(fgetln(s.f, &len), nullptr);
        EXPECT_EQ(len, 0u);
    }
    {
        Stream s("/f/nl");
        ASSERT_NE(fgetln(s.f, &len), nullptr);
        EXPECT_EQ(len, 1u);
        ASSERT_NE(fgetln(s.f, &len), nullptr);
        EXPECT_EQ(len, 2u);
        EXPECT_EQ(fgetln(s.f, &len), nullptr);
        // At end of file the length is left alone.
        len = 77;
        EXPECT_EQ(fgetln(s.f, &len), nullptr);
        EXPECT_EQ(len, 77u);
    }
}

TEST(Fgetln, BufferGrowsAndShrinksInSteps)
{
    for (size_t n : {255u, 256u, 512u, 1000u}) {
        std::string line(n, 'x');
        write_file("/f/long", line);
        Stream s("/f/long");
        size_t len = 0;
        char* p = fgetln(s.f, &len);
        ASSERT_NE(p, nullptr) << n;
        EXPECT_EQ(std::string(p, len), line);
    }
    write_file("/f/600", std::string(600, 'y') + "\nshort\n");
    Stream s("/f/600");
    size_t len = 0;
    ASSERT_NE(fgetln(s.f, &len), nullptr);
    EXPECT_EQ(len, 601u);
    EXPECT_EQ(kedo::fgetln_buffer_size(), 768u);
    ASSERT_NE(fgetln(s.f, &len), nullptr);
    EXPECT_EQ(len, 6u);
}

// A reader that stops because the line buffer could not grow has not seen
// the whole file: nothing may be rewritten from what it read, and a search
// must not report "not found".
TEST(Fgetln, RunningOutOfMemoryIsNeverTakenForTheEnd)
{
    const std::string text = "a 1\n" + std::string(600, 'y') + "\nb 2\n";
    auto prime = [] {
        // Leaves the shared buffer at 256 bytes, so the long line must grow it.
        write_file("/f/short", "s\n");
        Stream s("/f/short");
        size_t len = 0;
        ASSERT_NE(fgetln(s.f, &len), nullptr);
        kedo::fgetln_fail_next_allocation();
    };
    const struct {
        const char* what;
        std::function<int()> call;
    } cases[] = {
        {"set line", [] { return KLIBFileSetLine("/etc/m", "a", "x", 0); }},
        {"add line", [] { return KLIBFileAddLine("/etc/m", "a", "x", 0); }},
        {"get line", [] {
             char buf[64];
             return KLIBFileGetLine("/etc/m", "b 2", buf, sizeof buf, 0);
         }},
        {"rewrite", [] {
             FILE* in = nullptr;
             if (kedo::open_original("/etc/m", &in) != 1)
                 return -2;
             kedo::Rewrite rw;
             int rc = rw.begin("/etc/m", in);
             size_t len = 0;
             char* line;
             while (rc == 0 && (line = fgetln(in, &len)) != nullptr)
                 rw.write(line, len);
             if (rc == 0)
                 rc = rw.commit(in);
             std::fclose(in);
             return rc;
         }},
    };
    for (const auto& c : cases) {
        write_file("/etc/m", text);
        prime();
        KLIBErrSet(0);
        EXPECT_EQ(c.call(), -1) << c.what;
        EXPECT_EQ(KLIBErrGet(), 0x200) << c.what;
        EXPECT_EQ(read_file("/etc/m"), text) << c.what;
        EXPECT_FALSE(exists("/etc/m.tmp")) << c.what;
    }
    // The reader works again afterwards.
    Stream s("/etc/m");
    size_t len = 0;
    ASSERT_NE(fgetln(s.f, &len), nullptr);
    EXPECT_FALSE(kedo::fgetln_out_of_memory());
}

TEST(Reallocf, SizeZeroFreesAndNullAllocates)
{
    void* p = reallocf(nullptr, 16);
    ASSERT_NE(p, nullptr);
    p = reallocf(p, 4096);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(reallocf(p, 0), nullptr);
}

TEST(Trim, Cases)
{
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"\t \"a b  c\" \n", "a b  c"}, {"\"", "\""},    {"\"\"", ""},      {"  ", ""},
        {"\"a\"b\"", "a\"b"},           {"x\r\n", "x"}, {"\"\"a\"\"", "\"a\""},
    };
    for (const auto& c : cases) {
        char buf[64];
        std::strcpy(buf, c.in);
        EXPECT_EQ(KLIBStrTrimSpace(buf, nullptr), static_cast<int>(std::strlen(c.out))) << c.in;
        EXPECT_STREQ(buf, c.out);
        char out[64];
        std::strcpy(buf, c.in);
        KLIBStrTrimSpace(buf, out);
        EXPECT_STREQ(out, c.out);
    }
    EXPECT_EQ(KLIBStrTrimSpace(nullptr, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

// -------------------------------------------------------------- get a key

TEST(GetKey, ValuesAndCodes)
{
    write_file("/etc/k.conf",
               "#c=1\n;c=2\nempty=\nblank=   \nquotes=\"\"\n  spaced  =  \"x\"  \nonly\n"
               "eq=a=b\n=lead\nlast=no newline");
    const struct {
        const char* key;
        int rc;
        const char* value;
        int code;
    } cases[] = {
        {"c", 0, "", 0x2000},      {"empty", 0, "", 0x2000}, {"blank", 1, "", 0},
        {"quotes", 1, "", 0},      {"spaced", 2, "x", 0},    {"only", 0, "", 0x2000},
        {"eq", 4, "a=b", 0},       {"lead", 0, "", 0x2000},  {"", 0, "", 0x2000},
        {"last", 11, "no newline", 0}, {"missing", 0, "", 0x2000},
    };
    for (const auto& c : cases) {
        KLIBErrSet(0);
        int rc = -5;
        EXPECT_EQ(get("/etc/k.conf", c.key, 0, &rc), c.value) << c.key;
        EXPECT_EQ(rc, c.rc) << c.key;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.key;
    }
}

TEST(GetKey, SizeQueryTooSmallAndLastFlag)
{
    write_file("/etc/k.conf", "a=1\na=\na=333\n");
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/k.conf", "a", nullptr, 0, 0), 2);
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/k.conf", "a", nullptr, 0, 1), 4);
    char small[3] = "zz";
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/k.conf", "a", small, 3, 1), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(get("/etc/k.conf", "a", 1), "333");
    EXPECT_EQ(get("/etc/k.conf", "a", 0), "1");
    // Without 0x1 the first matching line ends the search even without a value.
    write_file("/etc/k2.conf", "a=\na=2\n");
    int rc;
    get("/etc/k2.conf", "a", 0, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(get("/etc/k2.conf", "a", 1), "2");
}

TEST(GetKey, BadArgumentsAndFiles)
{
    write_file("/etc/k.conf", "a=1\n");
    char buf[8];
    const struct {
        const char* file;
        const char* key;
        char* buf;
        int size;
        int flags;
        int code;
    } cases[] = {
        {nullptr, "a", buf, 8, 0, 0xd00},       {"/etc/k.conf", nullptr, buf, 8, 0, 0xd00},
        {"/etc/k.conf", "a", nullptr, 8, 0, 0xd00}, {"/etc/k.conf", "a", buf, 8, -1, 0xd00},
        {"/etc/k.conf", "a", buf, -1, 0, 0xd00}, {"/etc/none", "a", buf, 8, 0, 0x900},
        {"/etc", "a", buf, 8, 0, 0xd00},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KLIBFileGetKeyValue(c.file, c.key, c.buf, c.size, c.flags), -1);
        EXPECT_EQ(KLIBErrGet(), c.code);
    }
    make_unreadable("/etc/bad.conf");
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/bad.conf", "a", buf, 8, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
}

// The key line at every place in files longer than the blocks the search
// looks at, behind lines that share the key's first and last bytes or hold
// the key inside them, last with and without its newline.
TEST(KeySearch, KeyLineAtEveryPlaceOfALongerFile)
{
    for (int pad = 0; pad < 140; ++pad) {
        const std::string before = std::string(static_cast<size_t>(pad), 'p') + "\nkxy=0\n kzy =1\nkey2=2\nakey=3\n";
        for (const char* end : {"\n", ""}) {
            write_file("/etc/k.conf", before + "key=" + std::to_string(pad) + end);
            EXPECT_EQ(get("/etc/k.conf", "key"), std::to_string(pad)) << pad;
            EXPECT_EQ(KLIBFileSetKeyValue("/etc/k.conf", "key", "v", nullptr), 1);
            EXPECT_EQ(read_file("/etc/k.conf"), before + "key=v\n") << pad;
        }
    }
}

// -------------------------------------------------------------- set a key

TEST(SetKey, ReplacesFirstDropsDuplicatesKeepsEverythingElse)
{
    write_file("/etc/k.conf", "# head\na=1\nb=2\n a =x\n;a=c\nc=3\na=4\n");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/k.conf", "a", "new", nullptr), 1);
    EXPECT_EQ(read_file("/etc/k.conf"), "# head\na=new\nb=2\n;a=c\nc=3\n");
    EXPECT_FALSE(exists("/etc/k.conf.tmp"));
}

TEST(SetKey, AppendsAfterALastLineWithoutNewlineAndCreatesMissingFiles)
{
    write_file("/etc/k.conf", "a=1\nb=2");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/k.conf", "c", "3", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(read_file("/etc/k.conf"), "a=1\nb=2\nc=\"3\"\n");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/new.conf", "k", "v", "%s=\t\"%s\"\n"), 1);
    EXPECT_EQ(read_file("/etc/new.conf"), "k=\t\"v\"\n");
    write_file("/etc/empty.conf", "");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/empty.conf", "k", "v", nullptr), 1);
    EXPECT_EQ(read_file("/etc/empty.conf"), "k=v\n");
    // A format without its newline still ends the line.
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/empty.conf", "k", "w", "%s=%s"), 1);
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/empty.conf", "j", "1", "%s=%s"), 1);
    EXPECT_EQ(read_file("/etc/empty.conf"), "k=w\nj=1\n");
}

TEST(SetKey, RefusesBeforeTouchingAnything)
{
    const std::string before = "a=1\n";
    write_file("/etc/k.conf", before);
    const struct {
        const char* file;
        const char* key;
        const char* value;
        const char* format;
    } cases[] = {
        {nullptr, "a", "1", nullptr},
        {"/etc/k.conf", nullptr, "1", nullptr},
        {"/etc/k.conf", "a", nullptr, nullptr},
        {"/etc/k.conf", "a", "1\nroot=0", nullptr},
        {"/etc/k.conf", "a", "1\r", nullptr},
        {"/etc/k.conf", "x\ny", "1", nullptr},
        {"/etc/k.conf", "a=b", "1", nullptr},
        {"/etc/k.conf", " ", "1", nullptr},
        {"/etc/k.conf", "", "1", nullptr},
        {"/etc/k.conf", " a", "1", nullptr},
        {"/etc/k.conf", "\"a\"", "1", nullptr},
        {"/etc/k.conf", "#a", "1", nullptr},
        {"/etc/k.conf", ";a", "1", nullptr},
        {"/etc/k.conf", "a", "1", "%s"},
        {"/etc/k.conf", "a", "1", "%s=%s=%s\n"},
        {"/etc/k.conf", "a", "1", "%s=%d\n"},
        {"/etc/k.conf", "a", "1", "%n%s%s"},
        {"/etc/k.conf", "a", "1", "%s=%s%"},
        {"/etc", "a", "1", nullptr},
    };
    for (const auto& c : cases) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBFileSetKeyValue(c.file, c.key, c.value, c.format), -1) << (c.key ? c.key : "") << c.format;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(read_file("/etc/k.conf"), before);
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/k.conf", "a", "50%", "%s=%s %%\n"), 1);
    EXPECT_EQ(read_file("/etc/k.conf"), "a=50% %\n");
}

TEST(SetKey, CopyTakesTheOriginalsModeAndOwner)
{
    for (unsigned mode : {0600u, 0640u, 0444u, 0755u}) {
        write_file("/etc/shadow", "root:x:1\nk=1\n", mode);
        if (geteuid() == 0) {
            ASSERT_EQ(::chown(at("/etc/shadow").c_str(), 1234, 567), 0);
        }
        EXPECT_EQ(KLIBFileSetKeyValue("/etc/shadow", "k", "2", nullptr), 1);
        EXPECT_EQ(file_mode("/etc/shadow"), mode);
        struct stat st;
        ASSERT_EQ(::stat(at("/etc/shadow").c_str(), &st), 0);
        if (geteuid() == 0) {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 567u);
        }
    }
    // A stale copy from an earlier run, even a link, is replaced, not followed.
    write_file("/etc/target", "keep");
    std::filesystem::create_symlink(at("/etc/target"), at("/etc/shadow.tmp"));
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/shadow", "k", "3", nullptr), 1);
    EXPECT_EQ(read_file("/etc/target"), "keep");
    EXPECT_EQ(read_file("/etc/shadow"), "root:x:1\nk=3\n");
}

TEST(SetKey, ReadErrorAndOpenFailureLeaveTheFileAlone)
{
    make_unreadable("/etc/bad.conf");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/bad.conf", "a", "1", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_FALSE(exists("/etc/bad.conf.tmp"));
    EXPECT_TRUE(std::filesystem::is_symlink(at("/etc/bad.conf")));
    // Only a missing file is created: a file that exists but cannot be
    // opened is never replaced.
    std::filesystem::create_symlink(at("/etc/loop"), at("/etc/loop"));
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/loop", "a", "1", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    EXPECT_TRUE(std::filesystem::is_symlink(at("/etc/loop")));
    // A missing file whose directory is missing cannot be created.
    EXPECT_EQ(KLIBFileSetKeyValue("/nodir/k.conf", "a", "1", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(SetKey, FifoInThePlaceOfAFileIsRefusedWithoutWaiting)
{
    make_dir("/tmp");
    ASSERT_EQ(::mkfifo(at("/tmp/usbtab").c_str(), 0644), 0);
    char buf[8];
    EXPECT_EQ(KLIBFileGetKeyValue("/tmp/usbtab", "a", buf, sizeof buf, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "a", "1", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileAddLine("/tmp/usbtab", nullptr, "x", 0x200), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileAppend("/tmp/usbtab", "x"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileTruncate("/tmp/usbtab"), -1);
    EXPECT_FALSE(std::filesystem::is_regular_file(at("/tmp/usbtab")));
}

TEST(SetKey, NameTooLongForTheCopyIsRefused)
{
    std::string dir = "/d";
    std::string name = dir + "/" + std::string(8186, 'n');  // 8189 bytes
    EXPECT_EQ(KLIBFileSetKeyValue(name.c_str(), "a", "1", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    std::string twin;
    EXPECT_TRUE(kedo::rewrite_twin_name(std::string(8187, 'a').c_str(), &twin));
    EXPECT_FALSE(kedo::rewrite_twin_name(std::string(8188, 'a').c_str(), &twin));
}

TEST(SetKey, DefaultfsIsTraced)
{
    make_dir("/etc");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/k.conf", "defaultfs", "ext3", nullptr), 1);
    EXPECT_EQ(trace("syslog"), std::vector<std::string>{"3 szKey=defaultfs, szValue=ext3"});
}

// A writer killed at any moment leaves the old file or the new one, whole,
// with its mode.
TEST(SetKey, KilledWriterLeavesOldOrNewNeverPartial)
{
    std::string body;
    for (int i = 0; i < 400; ++i)
        body += "key" + std::to_string(i) + "=\"" + std::string(40, 'v') + "\"\n";
    const std::string one = "k=1\n" + body, two = "k=2\n" + body;
    write_file("/etc/crash.conf", one, 0640);
    std::srand(12345);
    for (int round = 0; round < 30; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0;; ++i)
                KLIBFileSetKeyValue("/etc/crash.conf", "k", i % 2 ? "1" : "2", nullptr);
        }
        ::usleep(static_cast<useconds_t>(1000 + std::rand() % 20000));
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        std::string now = read_file("/etc/crash.conf");
        EXPECT_TRUE(now == one || now == two) << "round " << round << " size " << now.size();
        EXPECT_EQ(file_mode("/etc/crash.conf"), 0640u);
    }
}

// ------------------------------------------------------------------ lines

TEST(LineMatch, Flags)
{
    const struct {
        const char* line;
        const char* keyword;
        int flags;
        BOOL match;
    } cases[] = {
        {"share=abc\n", "abc", 0, TRUE},     {"share=abc\n", "share", 2, TRUE},
        {"share=abc\n", "abc", 2, FALSE},    {"share=abc\n", "abc", 4, TRUE},
        {"share=abc", "abc", 4, TRUE},       {"ab\n", "abc", 4, FALSE},
        {"share=abc\n", "abc", 6, FALSE},    {"#abc\n", "abc", 0, FALSE},
        {";abc\n", "", 0, FALSE},            {"x\n", "", 0, TRUE},
        {"Straße=1\n", "STRASSE", 0x402, TRUE}, {"Ärger\n", "äRGER", 0x400, TRUE},
        {"Ärger\n", "äRGER", 0, FALSE},      {"bad\xff\n", "BAD", 0x400, FALSE},
        {"abc\n", "abc", -1, FALSE},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BlKLIBILineMatch(c.line, c.keyword, c.flags), c.match) << c.line << "|" << c.keyword;
    EXPECT_FALSE(BlKLIBILineMatch(nullptr, "a", 0));
    EXPECT_FALSE(BlKLIBILineMatch("a", nullptr, 0));
}

TEST(KeyMatch, CutsAtEqualsAndTrims)
{
    char line[] = "  \"name\" = value";
    EXPECT_TRUE(BlKLIBIKeyMatch(line, "name"));
    EXPECT_STREQ(line, "name");
    char lead[] = "=abc";
    EXPECT_FALSE(BlKLIBIKeyMatch(lead, "abc"));
    char comment[] = "#a=1";
    EXPECT_FALSE(BlKLIBIKeyMatch(comment, "#a"));
    char any[] = "a=1";
    EXPECT_FALSE(BlKLIBIKeyMatch(any, nullptr));
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(GetLine, FirstLastAndSizes)
{
    write_file("/etc/l", "alpha one\n#alpha hidden\nbeta\nalpha two");
    char buf[32];
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "alpha", buf, sizeof buf, 0), 10);
    EXPECT_STREQ(buf, "alpha one");
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "alpha", buf, sizeof buf, 1), 10);
    EXPECT_STREQ(buf, "alpha two");
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "two", buf, sizeof buf, 4), 10);
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "gamma", buf, sizeof buf, 0), 0);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "alpha", buf, 5, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBFileGetLine("/etc/l", "alpha", nullptr, 0, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(SetLine, ReplaceDeleteCreateAndRefuse)
{
    const std::string text = "a 1\nb 2\na 3\n";
    const struct {
        const char* keyword;
        const char* line;
        int flags;
        int rc;
        std::string after;
    } cases[] = {
        {"a", "x", 0, 1, "x\nb 2\na 3\n"},
        {"a", "x", 1, 1, "a 1\nb 2\nx\n"},
        {"a", nullptr, 0, 1, "b 2\na 3\n"},
        {"a", nullptr, 1, 1, "a 1\nb 2\n"},
        {"z", "x", 0, 0, text},
        {"a", "x\ny", 0, -1, text},
    };
    for (const auto& c : cases) {
        write_file("/etc/l", text);
        EXPECT_EQ(KLIBFileSetLine("/etc/l", c.keyword, c.line, c.flags), c.rc) << c.keyword << c.flags;
        EXPECT_EQ(read_file("/etc/l"), c.after);
    }
    EXPECT_EQ(KLIBFileSetLine("/etc/new", "a", "first", 0), 1);
    EXPECT_EQ(read_file("/etc/new"), "first\n");
    EXPECT_EQ(KLIBFileSetLine("/etc", "a", "x", 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    make_unreadable("/etc/bad");
    EXPECT_EQ(KLIBFileSetLine("/etc/bad", "a", "x", 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
}

TEST(AddLine, InsertPositions)
{
    const std::string text = "a 1\nb 2\na 3";
    const struct {
        const char* keyword;
        int flags;
        int rc;
        std::string after;
    } cases[] = {
        {nullptr, 0, 1, "new\na 1\nb 2\na 3"},
        {nullptr, 0x200, 1, "a 1\nb 2\na 3\nnew\n"},
        {"b", 0, 1, "a 1\nnew\nb 2\na 3"},
        {"b", 0x200, 1, "a 1\nb 2\nnew\na 3"},
        {"a", 1, 1, "a 1\nb 2\nnew\na 3"},
        {"a", 0x201, 1, "a 1\nb 2\na 3\nnew\n"},
        {"z", 0, 0, text},
    };
    for (const auto& c : cases) {
        write_file("/etc/l", text);
        EXPECT_EQ(KLIBFileAddLine("/etc/l", c.keyword, "new", c.flags), c.rc) << (c.keyword ? c.keyword : "-")
                                                                             << c.flags;
        EXPECT_EQ(read_file("/etc/l"), c.after);
    }
    write_file("/etc/nl", "x\n");
    EXPECT_EQ(KLIBFileAddLine("/etc/nl", nullptr, "y", 0x200), 1);
    EXPECT_EQ(read_file("/etc/nl"), "x\ny\n");
    write_file("/etc/empty", "");
    EXPECT_EQ(KLIBFileAddLine("/etc/empty", nullptr, "y", 0x200), 1);
    EXPECT_EQ(read_file("/etc/empty"), "y\n");
    EXPECT_EQ(KLIBFileAddLine("/etc/created", "kw", "only", 0), 1);
    EXPECT_EQ(read_file("/etc/created"), "only\n");
    EXPECT_EQ(KLIBFileAddLine("/etc/l", nullptr, "bad\rline", 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileAddLine("/etc/l", nullptr, nullptr, 0), -1);
    EXPECT_EQ(KLIBFileAddLine("/etc", nullptr, "x", 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

// ------------------------------------------------------------ small helpers

TEST(SmallHelpers, TruncateAppendAndWrappers)
{
    write_file("/etc/t", "abc\n", 0600);
    EXPECT_EQ(KLIBFileTruncate("/etc/t"), 0);
    EXPECT_EQ(read_file("/etc/t"), "");
    EXPECT_EQ(file_mode("/etc/t"), 0600u);
    EXPECT_EQ(KLIBFileTruncate(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileTruncate("/nodir/t"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);

    EXPECT_EQ(KLIBFileAppend("/etc/t", "one"), 0);
    EXPECT_EQ(KLIBFileAppend("/etc/t", "two\nthree"), 0);
    EXPECT_EQ(read_file("/etc/t"), "one\ntwo\nthree\n");
    EXPECT_EQ(KLIBFileAppend("/etc/t", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KLIBFileAppend("/nodir/t", "x"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);

    EXPECT_EQ(KLIBSysRename("/etc/t", "/etc/u"), 0);
    EXPECT_TRUE(exists("/etc/u"));
    FILE* f = KLIBSysFopen("/etc/u", "r+this-is-long");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(KLIBSysUnlink("/etc/u"), 0);
    EXPECT_FALSE(exists("/etc/u"));
    make_dir("/d/e");
    EXPECT_EQ(KLIBSysRmdir("/d/e"), 0);
    EXPECT_EQ(KLIBSysRemove("/d"), 0);
}

TEST(SmallHelpers, SystemRunsWordsWithoutAShell)
{
    EXPECT_EQ(KLIBSysSystem(nullptr), 0);
    install_program("/bin/tool", "echo \"$1|$2\" > \"$KEDO_ROOT/out\"\nexit 3\n");
    EXPECT_EQ(KLIBSysSystem("tool 'a b' \"c d\""), 3 << 8);
    EXPECT_EQ(read_file("/out"), "a b|c d\n");
    EXPECT_EQ(KLIBSysSystem("tool a; rm -rf /"), -1);
    EXPECT_EQ(KLIBSysSystem("tool $(id)"), -1);
    EXPECT_EQ(KLIBSysSystem("tool 'open"), -1);
    EXPECT_EQ(trace("commands"), std::vector<std::string>{"tool a b c d"});
}

// ---------------------------------------------------------------- rewrite

TEST(Rewrite, CopyReplacedBehindItsBackIsNeverRenamed)
{
    write_file("/etc/r.conf", "old\n", 0640);
    struct stat st;
    ASSERT_EQ(::stat(at("/etc/r.conf").c_str(), &st), 0);
    kedo::Rewrite rw;
    ASSERT_EQ(rw.begin("/etc/r.conf", &st), 0);
    EXPECT_EQ(file_mode("/etc/r.conf.tmp"), 0640u);
    rw.write("new\n");
    // Another writer, ignoring the lock, puts its unfinished copy there.
    std::filesystem::remove(at("/etc/r.conf.tmp"));
    write_file("/etc/r.conf.tmp", "half");
    EXPECT_EQ(rw.commit(), -1);
    EXPECT_EQ(KLIBErrGet(), 0xb00);
    EXPECT_EQ(read_file("/etc/r.conf"), "old\n");
    EXPECT_EQ(read_file("/etc/r.conf.tmp"), "half");
}

TEST(Rewrite, AbandonedRewriteRemovesItsCopy)
{
    write_file("/etc/r.conf", "old\n");
    {
        kedo::Rewrite rw;
        FILE* in = nullptr;
        ASSERT_EQ(kedo::open_original("/etc/r.conf", &in), 1);
        ASSERT_EQ(rw.begin("/etc/r.conf", in), 0);
        std::fclose(in);
        rw.write("partial");
        EXPECT_TRUE(exists("/etc/r.conf.tmp"));
    }
    EXPECT_FALSE(exists("/etc/r.conf.tmp"));
    EXPECT_EQ(read_file("/etc/r.conf"), "old\n");
    FILE* in = nullptr;
    EXPECT_EQ(kedo::open_original("/etc/none", &in), 0);
    EXPECT_EQ(kedo::open_original("/etc", &in), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(Rewrite, FailedDirectorySyncIsReported)
{
    write_file("/etc/r.conf", "a=1\n");
    write_file("/.fixture/calls", "fsyncdir -1 5\n");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/r.conf", "a", "2", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xb00);
    EXPECT_EQ(read_file("/etc/r.conf"), "a=2\n");
    EXPECT_FALSE(exists("/etc/r.conf.tmp"));
    auto log = trace("syslog");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0], "3 lib/kedorewrite: directory /etc of /etc/r.conf not synced: Input/output error");
    // The sync is made for real and not recorded among the machine calls.
    write_file("/.fixture/calls", "");
    EXPECT_EQ(KLIBFileSetKeyValue("/etc/r.conf", "a", "3", nullptr), 1);
    EXPECT_TRUE(trace("calls").empty());
}
