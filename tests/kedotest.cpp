// The test main: refuses to run without a private fixture root and gives
// every test a fresh one.
#include "kedotest.h"

#include "kedoseam.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace kedotest {

namespace {

std::string g_base;
std::string g_root;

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
    write_file(logical, "#!/bin/sh\n" + script_body, 0755);
}

void install_mapped_program(const std::string& logical, const std::string& host)
{
    install_program(logical,
                    "n=$#\nfor a; do case $a in /*) a=\"$KEDO_ROOT$a\";; esac; set -- \"$@\" \"$a\"; done\n"
                    "shift $n\nexec " + host + " \"$@\"\n");
}

void link_program(const std::string& logical, const std::string& host)
{
    fs::path p = at(logical);
    fs::create_directories(p.parent_path());
    fs::remove(p);
    fs::create_symlink(host, p);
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

}  // namespace kedotest

int main(int argc, char** argv)
{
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
