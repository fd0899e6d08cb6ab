// The program runner: every external program starts here, with a program
// path and an argument vector, never through a shell.
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kedo {

namespace {

const char* const kSearchDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/kedo/bin", "/usr/kedo/sbin"};

// Opens a standard stream for the child before fork, so that errors are
// seen by the parent; returns -2 for "inherit".
int open_stream(const char* logical, int flags)
{
    if (!logical)
        return -2;
    return ::open(host_path(logical).c_str(), flags | O_CLOEXEC, 0644);
}

[[noreturn]] void child_exec(const std::string& program, const std::vector<std::string>& argv, int in, int out,
                             int err, bool err_to_out, const RunOptions& opt)
{
    if (opt.new_session)
        setsid();
    if (in >= 0)
        dup2(in, 0);
    if (out >= 0)
        dup2(out, 1);
    if (err_to_out)
        dup2(1, 2);
    else if (err >= 0)
        dup2(err, 2);
    if (opt.child_setup)
        opt.child_setup();
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(program.c_str(), args.data());
    _exit(opt.exec_failure_status);
}

pid_t start(const std::vector<std::string>& argv, const RunOptions& opt, int* reader)
{
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    trace_line("commands", command_text(argv));
    std::string logical = resolve_program(argv[0]);
    std::string program = logical.empty() ? host_path(argv[0]) : host_path(logical);

    int in = open_stream(opt.stdin_path, O_RDONLY);
    int out = -2;
    int pipefd[2] = {-1, -1};
    if (reader || opt.capture) {
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return -1;
        out = pipefd[1];
    } else {
        out = open_stream(opt.stdout_path, O_WRONLY | O_CREAT | (opt.stdout_append ? O_APPEND : O_TRUNC));
    }
    int err = opt.stderr_to_stdout ? -2 : open_stream(opt.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
    // A stream that cannot be opened leaves the child on /dev/null rather
    // than on the caller's own descriptors.
    auto fallback = [](int fd, int flags) { return fd == -1 ? ::open("/dev/null", flags | O_CLOEXEC) : fd; };
    in = fallback(in, O_RDONLY);
    out = fallback(out, O_WRONLY);
    err = fallback(err, O_WRONLY);

    pid_t pid = fork();
    if (pid == 0)
        child_exec(program, argv, in, out, err, opt.stderr_to_stdout, opt);
    int saved = errno;
    for (int fd : {in, out, err})
        if (fd >= 0)
            ::close(fd);
    if (pid < 0) {
        if (pipefd[0] >= 0)
            ::close(pipefd[0]);
        errno = saved;
        return -1;
    }
    if (reader)
        *reader = pipefd[0];
    else if (opt.capture) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(pipefd[0], buf, sizeof buf)) != 0) {
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            opt.capture->append(buf, static_cast<size_t>(n));
        }
        ::close(pipefd[0]);
    }
    return pid;
}

}  // namespace

std::string command_text(const std::vector<std::string>& argv)
{
    std::string text;
    for (const auto& word : argv) {
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}

std::string resolve_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    for (const char* dir : kSearchDirs) {
        std::string logical = std::string(dir) + "/" + name;
        if (::access(host_path(logical).c_str(), X_OK) == 0)
            return logical;
    }
    return {};
}

int wait_raw(pid_t pid, int* status)
{
    for (;;) {
        pid_t r = ::waitpid(pid, status, 0);
        if (r == pid)
            return 0;
        if (r < 0 && errno == EINTR)
            continue;
        return -1;
    }
}

int wait_child(pid_t pid)
{
    int status = 0;
    if (wait_raw(pid, &status) != 0)
        return kRunNoStart;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return kRunNoStart;
}

int run(const std::vector<std::string>& argv, const RunOptions& opt)
{
    pid_t pid = start(argv, opt, nullptr);
    return pid < 0 ? kRunNoStart : wait_child(pid);
}

pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opt)
{
    RunOptions copy = opt;
    copy.capture = nullptr;
    return start(argv, copy, nullptr);
}

int spawn_reader(const std::vector<std::string>& argv, pid_t* pid, const RunOptions& opt)
{
    int fd = -1;
    pid_t p = start(argv, opt, &fd);
    if (p < 0)
        return -1;
    if (pid)
        *pid = p;
    return fd;
}

}  // namespace kedo
