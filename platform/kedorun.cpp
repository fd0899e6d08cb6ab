// The program runner: every external program starts here, with a program
// path and an argument vector, never through a shell.
#include "kedoseam.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace kedo {

namespace {

const char* const kSearchDirs[] = {"/bin", "/sbin", "/usr/bin", "/usr/sbin", "/usr/kedo/bin", "/usr/kedo/sbin"};

// Opens a standard stream for the child before fork, so that errors are
// seen by the parent; returns -2 for "inherit".
int open_stream(const char* logical, int flags)
{
    if (!logical)
        return -2;
    std::string host = host_path(logical);
    int fd;
    do
        fd = ::open(host.c_str(), flags | O_CLOEXEC, 0644);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Moves a descriptor that sits on a standard stream number out of the way,
// so that putting the streams in place never overwrites one with another.
int above_std(int fd)
{
    return fd >= 0 && fd < 3 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 3) : fd;
}

// Puts `fd` on standard stream `target` (open across exec).
void place(int fd, int target)
{
    if (fd >= 0)
        dup2(fd, target);
}

[[noreturn]] void child_exec(const char* program, char* const* args, char* const* envp, int in, int out, int err,
                             bool err_to_out, const RunOptions& opt)
{
    if (opt.new_session)
        setsid();
    // The program starts with the default action for SIGPIPE and no signal
    // blocked, whatever this process chose for itself.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    in = above_std(in);
    out = above_std(out);
    err = above_std(err);
    place(in, 0);
    place(out, 1);
    if (err_to_out)
        dup2(1, 2);
    else
        place(err, 2);
    if (opt.child_setup)
        opt.child_setup();
    // A program found nowhere is not looked for anywhere else (execv would
    // try the working directory).
    if (*program) {
        if (envp)
            execve(program, args, envp);
        else
            execv(program, args);
    }
    _exit(opt.exec_failure_status);
}

// The child's environment: the caller's with the added variables in place
// of those of the same name, the added ones last.
std::vector<std::string> child_environment(const std::vector<std::string>& added)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const auto& a : added)
            if (a.substr(0, a.find('=')) == name)
                replaced = true;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), added.begin(), added.end());
    return env;
}

// Writes the bytes into the child's standard input and closes it.  A child
// that does not read them all (it ended early) must not kill the caller
// with SIGPIPE: the signal is blocked for the write and a SIGPIPE raised
// by it is taken back.
void feed_stdin(int fd, const std::string& data)
{
    sigset_t pipe_only, saved;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, &saved);
    sigset_t pending;
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE);
    size_t done = 0;
    bool broken = false;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            broken = errno == EPIPE;
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (broken && !was_pending) {
        struct timespec zero = {0, 0};
        sigtimedwait(&pipe_only, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    ::close(fd);
}

pid_t start(const std::vector<std::string>& argv, const RunOptions& opt, int* reader)
{
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::string logical = resolve_program(argv[0]);
    std::string program = logical.empty() ? std::string() : host_path(logical);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_words;
    std::vector<char*> envp;
    if (!opt.env.empty()) {
        env_words = child_environment(opt.env);
        for (auto& w : env_words)
            envp.push_back(w.data());
        envp.push_back(nullptr);
    }

    // A stream named by the caller that cannot be opened is a start
    // failure: the program never runs with its input or output elsewhere.
    int in = -2, out = -2, err = -2;
    int pipefd[2] = {-1, -1};
    int feed = -1;
    auto give_up = [&]() {
        int saved = errno;
        for (int fd : {in, out, err, pipefd[0], feed})
            if (fd >= 0)
                ::close(fd);
        errno = saved;
        return -1;
    };
    if (opt.stdin_data) {
        int inpipe[2];
        if (pipe2(inpipe, O_CLOEXEC) != 0)
            return give_up();
        in = inpipe[0];
        feed = inpipe[1];
    } else {
        in = open_stream(opt.stdin_path, O_RDONLY);
        if (in == -1)
            return give_up();
    }
    const bool err_captured = opt.capture && opt.capture_stderr && !reader;
    if ((reader || opt.capture) && !err_captured) {
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return give_up();
        out = pipefd[1];
    } else {
        out = open_stream(opt.stdout_path, O_WRONLY | (opt.stdout_create ? O_CREAT : 0) |
                                               (opt.stdout_append ? O_APPEND : O_TRUNC));
        if (out == -1)
            return give_up();
    }
    if (err_captured) {
        if (pipe2(pipefd, O_CLOEXEC) != 0)
            return give_up();
        err = pipefd[1];
    } else if (!opt.stderr_to_stdout) {
        err = open_stream(opt.stderr_path, O_WRONLY | O_CREAT | O_APPEND);
        if (err == -1)
            return give_up();
    }

    // Recorded once its streams are in place: a start failure runs nothing.
    trace_line("commands", command_text(argv));
    pid_t pid = fork();
    if (pid == 0)
        child_exec(program.c_str(), args.data(), envp.empty() ? nullptr : envp.data(), in, out, err,
                   opt.stderr_to_stdout && !err_captured, opt);
    int saved = errno;
    for (int fd : {in, out, err})
        if (fd >= 0)
            ::close(fd);
    if (pid < 0) {
        for (int fd : {pipefd[0], feed})
            if (fd >= 0)
                ::close(fd);
        errno = saved;
        return -1;
    }
    if (feed >= 0)
        feed_stdin(feed, *opt.stdin_data);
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
        std::string host = host_path(logical);
        struct stat st;
        if (::stat(host.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(host.c_str(), X_OK) == 0)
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

int try_wait_raw(pid_t pid, int* status)
{
    pid_t r;
    do
        r = ::waitpid(pid, status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return -1;
    return r == 0 ? 0 : 1;
}

int try_wait_child(pid_t pid, int* rc)
{
    int status = 0;
    int r = try_wait_raw(pid, &status);
    if (r <= 0)
        return r;
    if (rc)
        *rc = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : kRunNoStart;
    return 1;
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

namespace {

// A caller that lets the kernel reap its children (SIGCHLD ignored or
// SA_NOCLDWAIT) would lose a child's status: the children are made
// waitable for the life of the object.
class WaitableChildren {
public:
    WaitableChildren()
    {
        if (::sigaction(SIGCHLD, nullptr, &saved_) != 0)
            return;
        bool ignored = !(saved_.sa_flags & SA_SIGINFO) && saved_.sa_handler == SIG_IGN;
        if (ignored || (saved_.sa_flags & SA_NOCLDWAIT)) {
            struct sigaction tmp = saved_;
            tmp.sa_flags &= ~SA_NOCLDWAIT;
            if (ignored)
                tmp.sa_handler = SIG_DFL;
            changed_ = ::sigaction(SIGCHLD, &tmp, nullptr) == 0;
        }
    }
    ~WaitableChildren()
    {
        if (changed_) {
            int e = errno;
            ::sigaction(SIGCHLD, &saved_, nullptr);
            errno = e;
        }
    }
    WaitableChildren(const WaitableChildren&) = delete;
    WaitableChildren& operator=(const WaitableChildren&) = delete;

private:
    struct sigaction saved_ = {};
    bool changed_ = false;
};

}  // namespace

int run(const std::vector<std::string>& argv, const RunOptions& opt)
{
    WaitableChildren waitable;
    pid_t pid = start(argv, opt, nullptr);
    return pid < 0 ? kRunNoStart : wait_child(pid);
}

int run_detached(int (*body)(void*), void* arg, unsigned limit_s)
{
    WaitableChildren waitable;
    // The middle child shares the caller's memory (vfork), so only one copy
    // of the address space is made, the worker's: forking a large process
    // is what a caller would wait for.  Every signal stays blocked until
    // the middle child has gone, so no handler runs on the shared stack;
    // the worker gets the caller's mask back.
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid_t middle = ::vfork();
    if (middle == 0) {
        pid_t worker = ::fork();
        if (worker == 0) {
            ::signal(SIGALRM, SIG_DFL);
            sigdelset(&saved, SIGALRM);
            pthread_sigmask(SIG_SETMASK, &saved, nullptr);
            ::alarm(limit_s);
            ::_exit(body(arg) & 0xff);
        }
        ::_exit(worker < 0 ? 1 : 0);
    }
    int e = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (middle < 0) {
        errno = e;
        return -1;
    }
    int status = 0;
    if (wait_raw(middle, &status) != 0)
        return errno == ECHILD ? 0 : -1;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    errno = EAGAIN;
    return -1;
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
