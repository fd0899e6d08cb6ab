// The test main: refuses to run without a private fixture root and gives
// every test a fresh one.
#include "kedotest.h"

#include "kedochange.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoshare.h"
#include "kedoseam.h"

#include <unicode/utypes.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kedotest {

namespace {

std::string g_base;
std::string g_root;
// The fixture clock: its writers note each change (see start_clock_note).
const char* const kClockFile = "/.fixture/time";

class FreshRoot : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& info) override
    {
        std::string name = std::string(info.test_suite_name()) + "." + info.name();
        for (char& c : name)
            if (c == '/')
                c = '_';
        g_root = g_base + "/" + name;
        fs::remove_all(g_root);
        fs::create_directories(g_root);
        setenv("KEDO_ROOT", g_root.c_str(), 1);
        kedo::reload_root();
        if (kedo::root().empty() || kedo::root() == "/") {
            std::fprintf(stderr, "refusing to run a test without a private fixture root\n");
            std::abort();
        }
    }
};

}  // namespace

const std::string& root() { return g_root; }

std::string at(const std::string& logical) { return g_root + logical; }

void write_file(const std::string& logical, const std::string& content, unsigned mode)
{
    fs::path p = at(logical);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    ::chmod(p.c_str(), mode);
    if (logical == kClockFile)
        kedo::note_clock_change();
}

void set_clock(long long seconds) { write_file(kClockFile, std::to_string(seconds) + "\n"); }

void clear_clock()
{
    fs::remove(at(kClockFile));
    kedo::note_clock_change();
}

std::string read_file(const std::string& logical)
{
    std::ifstream in(at(logical), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const std::string& logical)
{
    struct stat st;
    return ::lstat(at(logical).c_str(), &st) == 0;
}

unsigned file_mode(const std::string& logical)
{
    struct stat st;
    if (::stat(at(logical).c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

void make_dir(const std::string& logical) { fs::create_directories(at(logical)); }

void install_program(const std::string& logical, const std::string& script_body)
{
    // A new file renamed over the old one: a program still being started
    // from the old file keeps it, and the write cannot meet ETXTBSY.
    write_file(logical + ".new", "#!/bin/sh\n" + script_body, 0755);
    fs::rename(at(logical + ".new"), at(logical));
}

void install_mapped_program(const std::string& logical, const std::string& host, int plain_operands)
{
    install_program(logical,
                    "refuse() { echo \"$0: refused operand: $1\" >&2; exit 126; }\n"
                    "root=$(realpath -e -- \"${KEDO_ROOT:-}\" 2>/dev/null) || refuse \"(no fixture root)\"\n"
                    "[ \"$root\" != / ] || refuse \"(fixture root is /)\"\n"
                    "plain=" + std::to_string(plain_operands) + "\nopts=yes\nn=$#\n"
                    "for a; do\n"
                    "  if [ $opts = yes ] && [ \"$a\" = -- ]; then opts=no\n"
                    "  elif [ $opts = yes ] && [ \"${a#-}\" != \"$a\" ] && [ \"$a\" != - ]; then\n"
                    "    case $a in */*) refuse \"$a\";; esac\n"
                    "  elif [ \"$a\" = - ]; then :\n"
                    "  elif [ $plain -gt 0 ]; then plain=$((plain - 1))\n"
                    "  else\n"
                    "    case $a in /*) ;; *) refuse \"$a\";; esac\n"
                    "    m=$root$a\n"
                    // The parent decides, except for a last component that
                    // itself climbs ("..", ".", or none after a '/').
                    "    case ${m##*/} in .|..|'') check=$m;; *) check=${m%/*};; esac\n"
                    "    r=$(realpath -m -- \"$check\") || refuse \"$a\"\n"
                    "    case $r in \"$root\"|\"$root\"/*) ;; *) refuse \"$a\";; esac\n"
                    "    a=$m\n"
                    "  fi\n"
                    "  set -- \"$@\" \"$a\"\n"
                    "done\n"
                    "shift $n\nexec " + host + " \"$@\"\n");
}

void link_program(const std::string& logical, const std::string& host)
{
    fs::path p = at(logical);
    fs::create_directories(p.parent_path());
    fs::remove(p);
    fs::create_symlink(host, p);
}

std::string icu_build_data()
{
    const char* build = std::getenv("KEDO_TEST_BUILD");
    return build && *build ? std::string(build) + "/icudata" : std::string();
}

bool install_icu_package()
{
    const std::string data = icu_build_data();
    if (data.empty()) {
        ADD_FAILURE() << "KEDO_TEST_BUILD is not set: run the test through ctest";
        return false;
    }
    const fs::path built = fs::path(data) / U_ICUDATA_NAME;
    std::error_code ec;
    int n = 0;
    for (const auto& entry : fs::directory_iterator(built, ec)) {
        if (entry.path().extension() != ".cnv")
            continue;
        link_program("/usr/lib/" U_ICUDATA_NAME "/" + entry.path().filename().string(), entry.path().string());
        ++n;
    }
    if (n == 0) {
        ADD_FAILURE() << "no converters in " << built << " (build the kedo_icudata target)";
        return false;
    }
    kedo::reload_root();
    return true;
}

void add_process(int pid, const std::string& comm, const std::vector<std::string>& argv, char state)
{
    std::string dir = "/proc/" + std::to_string(pid);
    write_file(dir + "/comm", comm + "\n");
    std::string cmdline;
    for (const auto& a : argv)
        cmdline += a + '\0';
    write_file(dir + "/cmdline", cmdline);
    write_file(dir + "/stat", std::to_string(pid) + " (" + comm + ") " + state + " 1 " + std::to_string(pid) +
                                  " 0 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n");
}

void link_proc()
{
    fs::remove_all(at("/proc"));
    fs::create_symlink("/proc", at("/proc"));
}

int start_sleeper(const std::string& name, const std::vector<std::string>& argv, bool ignore_term)
{
    // Executed through a link of that name, the test program gets it as comm.
    std::string dir = g_root + "/.sleepers";
    fs::create_directories(dir);
    std::string exe = dir + "/" + name;
    if (!fs::exists(exe))
        fs::create_symlink(fs::read_symlink("/proc/self/exe"), exe);
    std::vector<std::string> args = argv.empty() ? std::vector<std::string>{name} : argv;
    std::vector<char*> raw;
    for (auto& a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("KEDOTEST_SLEEPER", ignore_term ? "ignore-term" : "1", 1);
        ::setenv("KEDOTEST_SLEEPER_READY", (dir + "/ready." + std::to_string(::getpid())).c_str(), 1);
        ::execv(exe.c_str(), raw.data());
        ::_exit(127);
    }
    // The sleeper says when its signal dispositions are set (up to 20 s).
    std::string ready = dir + "/ready." + std::to_string(pid);
    for (int i = 0; i < 4000 && pid > 0 && !fs::exists(ready); ++i)
        ::usleep(5000);
    return pid;
}

bool reap_sleeper(int pid)
{
    int status = 0;
    bool ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return ended;
}

std::vector<std::string> trace(const std::string& name)
{
    std::vector<std::string> lines;
    std::ifstream in(g_root + "/.trace/" + name);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void clear_trace(const std::string& name) { fs::remove(g_root + "/.trace/" + name); }

std::string traced(const std::string& text) { return kedo::trace_text(text); }

namespace {

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// Lines of `a` not matched by a line of `b` (each occurrence counts).
std::vector<std::string> line_difference(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    std::map<std::string, int> left;
    for (const auto& line : b)
        ++left[line];
    std::vector<std::string> out;
    for (const auto& line : a)
        if (left[line]-- <= 0)
            out.push_back(line);
    return out;
}

}  // namespace

RootSnapshot::RootSnapshot()
{
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(g_root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string logical = it->path().string().substr(g_root.size());
        if (logical == "/.trace") {
            it.disable_recursion_pending();
            continue;
        }
        // The lock service's queue counters are its live state, moved by
        // every lock request: no setting lives there.
        if (logical == "/tmp/lock/lock_queue")
            continue;
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode))
            files_[logical] = {fs::read_symlink(it->path(), ec).string(), st.st_mode & 07777};
        else if (S_ISREG(st.st_mode))
            files_[logical] = {read_file(logical), st.st_mode & 07777};
    }
    for (auto it = fs::directory_iterator(g_root + "/.trace", ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        traces_[it->path().filename().string()] = trace(it->path().filename().string()).size();
}

std::vector<std::string> RootSnapshot::changed_files() const
{
    RootSnapshot now;
    std::vector<std::string> changed;
    for (const auto& [path, entry] : files_) {
        auto it = now.files_.find(path);
        if (it == now.files_.end() || it->second.content != entry.content || it->second.mode != entry.mode)
            changed.push_back(path);
    }
    for (const auto& [path, entry] : now.files_)
        if (!files_.count(path))
            changed.push_back(path);
    std::sort(changed.begin(), changed.end());
    return changed;
}

std::vector<std::string> RootSnapshot::added_lines(const std::string& logical) const
{
    auto it = files_.find(logical);
    return line_difference(split_lines(read_file(logical)),
                           split_lines(it == files_.end() ? std::string() : it->second.content));
}

std::vector<std::string> RootSnapshot::removed_lines(const std::string& logical) const
{
    auto it = files_.find(logical);
    return line_difference(split_lines(it == files_.end() ? std::string() : it->second.content),
                           split_lines(read_file(logical)));
}

std::vector<std::string> RootSnapshot::new_trace(const std::string& name) const
{
    std::vector<std::string> lines = trace(name);
    auto it = traces_.find(name);
    size_t had = it == traces_.end() ? 0 : it->second;
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(had, lines.size())), lines.end());
}

pid_t start_process(const std::function<int()>& body)
{
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    return pid;
}

int wait_process(pid_t pid)
{
    int status = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR)
        ;
    if (r != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

bool killed_at(unsigned long k, const std::function<int()>& body)
{
    const int status = wait_process(start_process([&] {
        kedo::kill_arm(k);
        body();
        return 0;
    }));
    EXPECT_TRUE(status == 0 || status == kedo::kKillStatus) << "status " << status;
    return status == kedo::kKillStatus;
}

bool sweep_range(const char* var, unsigned long chunk, unsigned long* first, unsigned long* last)
{
    *first = 1;
    *last = chunk;
    const char* range = std::getenv(var);
    if (!range)
        return true;
    *last = 0;
    return std::sscanf(range, "%lu-%lu", first, last) >= 1 && *first >= 1;
}

bool locks_free(const std::vector<int>& requests)
{
    for (int request : requests)
        if (wait_process(start_process([request] { return ErrKLIBFileLock(request, 0) == 0 ? 0 : 1; })) != 0)
            return false;
    return true;
}

int set_share(const char* cur, const std::string& name, const std::string& path)
{
    std::string n = name, p = path, empty;
    KEDOSHARE1 rec = {};
    rec.szName = n.data();
    rec.szComment = empty.data();
    rec.szPath = p.data();
    rec.szDeny = empty.data();
    rec.szRW = empty.data();
    rec.szRO = empty.data();
    rec.fType = SHARE_RW;
    rec.fBrowseable = 1;
    KLIBErrSet(0);
    return KEDOShareSet(1, cur, &rec);
}

void drop_change_leftovers(const std::vector<std::string>& files)
{
    std::vector<std::string> names;
    if (DIR* d = kedo::sys_opendir(kedo::kChangeDir)) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                names.emplace_back(e->d_name);
        closedir(d);
    }
    for (const auto& n : names)
        kedo::sys_unlink((std::string(kedo::kChangeDir) + "/" + n).c_str());
    kedo::sys_rmdir(kedo::kChangeDir);
    for (const std::string& f : files)
        for (const char* ext : {kedo::kChangeSuffix, kedo::kChangeKeptSuffix, kedo::kChangeScopeKeptSuffix, ".tmp"})
            kedo::sys_unlink((f + ext).c_str());
}

}  // namespace kedotest

int main(int argc, char** argv)
{
    // A sleeper started by start_sleeper(): wait for a signal, nothing else.
    if (const char* sleeper = std::getenv("KEDOTEST_SLEEPER")) {
        if (std::string(sleeper) == "ignore-term")
            ::signal(SIGTERM, SIG_IGN);
        if (const char* ready = std::getenv("KEDOTEST_SLEEPER_READY"))
            std::ofstream{ready};
        for (;;)
            ::pause();
    }
    ::testing::InitGoogleTest(&argc, argv);
    const char* tmp = std::getenv("KEDO_TEST_TMP");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/kedotest.XXXXXX";
    if (!::mkdtemp(base.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    kedotest::g_base = base;
    // Until the first test starts, the root is the (empty) base itself.
    setenv("KEDO_ROOT", base.c_str(), 1);
    // Outside every root, so that a root made again at its path keeps it.
    kedo::start_clock_note(base + "/.clock-note");
    kedo::reload_root();
    if (kedo::root().empty() || kedo::root() == "/") {
        std::fprintf(stderr, "refusing to run without a private fixture root\n");
        return 2;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new kedotest::FreshRoot);
    int rc = RUN_ALL_TESTS();
    if (!std::getenv("KEDO_KEEP_FIXTURES"))
        fs::remove_all(base);
    return rc;
}
