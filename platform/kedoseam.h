// The seams between the SDK and the machine it runs on.
//
// Every path the system opens, every program it runs, every call that
// changes the machine and every syslog line goes through this header.  On
// the appliance (KEDO_ROOT unset or empty) each function is the plain system
// call.  With KEDO_ROOT set to a directory (tests, demos):
//   - absolute logical paths are resolved under that directory;
//   - programs run from under it and are recorded in $KEDO_ROOT/.trace/commands;
//   - calls that change the machine are recorded in $KEDO_ROOT/.trace/calls and
//     answered from $KEDO_ROOT/.fixture/calls instead of being executed;
//   - syslog lines go to $KEDO_ROOT/.trace/syslog;
//   - device nodes that are regular files are served by the emulation drivers.
// Logical paths stay logical wherever they are shown or stored.
#ifndef KEDOSEAM_H
#define KEDOSEAM_H

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace kedo {

// ---------------------------------------------------------------- root prefix

// The test root, empty on the appliance.  Read once from KEDO_ROOT.
const std::string& root();
inline bool under_root() { return !root().empty(); }
// Reads KEDO_ROOT again (a test switches to a fresh fixture root) and runs
// the reset hooks, so modules drop what they cached under the old root
// (open lock files, flash emulation state, cached keys).
void reload_root();
// Registers a hook run by reload_root(); registering twice is harmless.
void on_root_reload(void (*hook)());
// The machine path of a logical path: absolute paths are normalised
// lexically (so ".." cannot climb out; a trailing slash is kept) and
// prefixed with the root; the character devices /dev/null, /dev/zero and
// /dev/urandom are passed through, and so are relative paths, except one
// with a ".." component while the working directory is under the root: it
// is resolved against the logical working directory like an absolute path.
std::string host_path(const char* logical);
inline std::string host_path(const std::string& logical) { return host_path(logical.c_str()); }
// The logical path of a machine path (inverse of host_path for paths under the root).
std::string logical_path(const std::string& host);
// An absolute path normalised lexically, as host_path does before it adds
// the root: "." and empty components vanish, ".." drops the one before it
// (never above "/"); "/etc//ppp/./pap-secrets" gives "/etc/ppp/pap-secrets".
std::string lexical_path(const char* path);

// ------------------------------------------------ file system on logical paths
// Same arguments, results and errno as the system calls they wrap.
// sys_open and sys_fopen always open close-on-exec; sys_freopen keeps the
// stream inheritable (a reopened standard stream is meant for children).
// Under the root, sys_open opens an existing path under /dev (other than the
// pass-through devices) only when it is a regular file or a directory there:
// any other node fails with ENXIO, so no machine device is ever reached.

int sys_open(const char* path, int flags, mode_t mode = 0);
// Whether the path opens read-only (as a plain open, no controlling
// terminal): 0, or -1 with errno.  The descriptor is closed at once and no
// emulation driver serves it.  Under the root the rule of sys_open holds: a
// machine's node under /dev is never opened (ENXIO): a stat comes first.
int sys_open_probe(const char* path);
// For tests: a hook shown every creating open (O_CREAT) of sys_open before
// it is made, with the logical path, the flags and the mode; nullptr
// removes it.
using CreateHook = void (*)(const char* logical, int flags, mode_t mode);
void set_create_hook(CreateHook hook);
FILE* sys_fopen(const char* path, const char* mode);
FILE* sys_freopen(const char* path, const char* mode, FILE* stream);
int sys_stat(const char* path, struct stat* st);
int sys_lstat(const char* path, struct stat* st);
int sys_access(const char* path, int amode);
int sys_rename(const char* from, const char* to);
int sys_unlink(const char* path);
int sys_remove(const char* path);
int sys_rmdir(const char* path);
int sys_mkdir(const char* path, mode_t mode);
int sys_chmod(const char* path, mode_t mode);
int sys_chown(const char* path, uid_t uid, gid_t gid);
int sys_lchown(const char* path, uid_t uid, gid_t gid);
int sys_truncate(const char* path, off_t length);
int sys_link(const char* from, const char* to);
// An absolute target is stored under the root too, so the link resolves
// there; a relative one is stored as given.
int sys_symlink(const char* target, const char* path);
// Returns the logical target of an absolute link under the root.
ssize_t sys_readlink(const char* path, char* buf, size_t size);
DIR* sys_opendir(const char* path);
int sys_statfs(const char* path, struct statfs* st);
int sys_chdir(const char* path);
// The logical working directory (buf nullptr: a malloc'd buffer, as glibc).
char* sys_getcwd(char* buf, size_t size);
// Resolves like realpath(3) and returns the logical result in `resolved`
// (PATH_MAX bytes; nullptr: a malloc'd buffer).  Under a root, a result
// outside the root fails with ENOENT.
char* sys_realpath(const char* path, char* resolved);
int sys_utimes(const char* path, const struct timeval times[2]);
// mkstemp(3) on a logical template ("/tmp/nameXXXXXX"): the file is made
// under the root, new (O_EXCL: never through a link), mode 0600 and
// close-on-exec, and the template receives the logical name.  The
// descriptor, or -1 with errno.
int sys_mkstemp(char* tmpl);
// mkdtemp(3) on a logical template ("/tmp/nameXXXXXX"): a new directory,
// mode 0700, made under the root; the template receives the logical name.
// The template, or nullptr with errno.
char* sys_mkdtemp(char* tmpl);

// -------------------------------------------------------------------- devices
// Descriptors opened with sys_open on a device node under the root that is a
// regular file are served by an emulation driver when one claims the path;
// the calls below dispatch on the descriptor.  Other descriptors go straight
// to the kernel.

class Device {
public:
    explicit Device(int fd) : fd_(fd) {}
    virtual ~Device() = default;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    int fd() const { return fd_; }
    virtual ssize_t read(void* buf, size_t n);
    virtual ssize_t write(const void* buf, size_t n);
    virtual off_t lseek(off_t offset, int whence);
    virtual int ioctl(unsigned long request, void* arg);
    // The poll(2) events of `events` that are ready now (0: none).  The
    // default answers every asked event, as a regular file does.
    virtual short ready(short events);

private:
    int fd_;
};

// A driver gets the logical path and the descriptor of the backing file and
// returns the device that serves it, or nullptr to leave the file plain.
using DeviceFactory = std::unique_ptr<Device> (*)(const char* logical, int fd);
// Registers a driver for logical paths that start with `prefix`.
void register_device_driver(const char* prefix, DeviceFactory factory);
// A driver's view of a node file for stat: given the logical path of a
// regular file under the root, it fills in the node's file type and device
// number (S_IFBLK, st_rdev) and returns true, or returns false to leave the
// file plain.  sys_stat and sys_lstat ask the node types registered for a
// prefix of the path.
using NodeStat = bool (*)(const char* logical, struct stat* st);
void register_node_stat(const char* prefix, NodeStat describe);

ssize_t sys_read(int fd, void* buf, size_t n);
ssize_t sys_write(int fd, const void* buf, size_t n);
// copy_file_range(2) of up to n bytes from the current offset of `in` to
// that of `out`, counted as one write by the fault injection; a descriptor
// of an emulated device fails with EXDEV (the caller then reads and
// writes).
ssize_t sys_copy_range(int in, int out, size_t n);
off_t sys_lseek(int fd, off_t offset, int whence);
int sys_ioctl(int fd, unsigned long request, void* arg);
int sys_close(int fd);
// poll(2) over descriptors of the seam: a set without emulated devices goes
// to the kernel; otherwise the devices are asked (Device::ready) and the
// others polled without waiting, every 10 ms until the time-out (ms; a
// negative one waits without limit).  Same result and errno as poll(2).
int sys_poll(struct pollfd* fds, nfds_t n, int timeout_ms);

// Fault injection for tests.  fault_arm(k) makes the k-th of the following
// open, write, fsync, close, link and rename calls through these seams fail
// with EIO (or the error number `err`) without being made (a failing close
// still closes); fault_arm(0) only counts.  fault_count() tells how many
// were counted since.
void fault_arm(unsigned long k, int err = EIO);
unsigned long fault_count();
// Kill injection for crash sweeps: kill_arm(k) ends the process with
// _exit(kKillStatus) just before the k-th of the following rename, link,
// unlink, rmdir, file sync and directory sync calls through these seams,
// as a power cut or a kill would stop it there; kill_arm(0) only counts.
// kill_count() tells how many were counted since.  Meant for a forked
// child that runs one request.
inline constexpr int kKillStatus = 86;
void kill_arm(unsigned long k);
unsigned long kill_count();
// Owns a descriptor of the seam and closes it (errno kept) at scope end.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    // Closes the descriptor held and takes `fd` instead.
    void reset(int fd = -1);
    // Gives the descriptor up without closing it.
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

// Reads until `n` bytes or the end, going on after short reads and EINTR:
// the byte count, or -1 (errno).
ssize_t read_full(int fd, void* buf, size_t n);
// Writes all `n` bytes, going on after short writes and EINTR.
bool write_full(int fd, const void* buf, size_t n);
// The device serving a descriptor, or nullptr.
Device* device_of(int fd);

// ---------------------------------------------------------------- machine calls

// Calls that change the machine.  Under the root, `line` (for example
// "sethostname NAS1") is appended to .trace/calls and the call is not made:
// the answer is taken from .fixture/calls, whose lines read
// "<call name> <result> [<errno>]" (default: result 0).  Returns true when
// the call was intercepted and *result holds the answer (errno set on failure).
bool intercept_call(const std::string& line, long* result);

int sys_sethostname(const char* name, size_t len);
int sys_settimeofday(const struct timeval* tv);
// settimeofday with no time and a zone, so the kernel learns the zone
// (recorded as "settimeofday zone <minutes west> <dst>").
int sys_settimezone(const struct timezone* tz);
int sys_reboot(int how);
int sys_mount(const char* source, const char* target, const char* fstype,
              unsigned long flags, const void* data);
int sys_umount(const char* target, int flags);
// quotactl under the root: recorded as "quotactl <cmd in hex> <device>
// <id>", a set request with " <hard> <soft>" (its block limits) added; a
// successful get reads .fixture/quota, whose lines "<device> <id> <hard
// limit in kilobytes> <space in bytes>" and "<device> format <id>" stand
// for the quota state of each device (a missing line: no limit, no space).
int sys_quotactl(int cmd, const char* special, int id, void* addr);
// Signals the test's own child processes for real; any other target is
// recorded ("kill <pid> <sig>") and answered from the fixture.  Signal 0 (an
// existence probe) is always made for real.
int sys_kill(pid_t pid, int sig);

// -------------------------------------------------------------------- network

// Resolves a host name to its first IPv4 address: 0, or the resolver's
// error number (h_errno: 1 host not found, 2 try again, 3 no recovery, 4 no
// address) with its text in *text.  Under the root the machine's resolver is
// never asked: the name is looked up in .fixture/hosts (lines "<address>
// <name> [<alias> ...]", '#' starts a comment), an unknown name is error 1,
// and every query is recorded in .trace/net as "resolve <name>".
int resolve_ipv4(const char* name, struct in_addr* addr, std::string* text);
// connect(2), with the loopback guard: under the root an address outside
// 127.0.0.0/8 (IPv4) or other than ::1 (IPv6) is refused with ENETUNREACH
// before any packet, and recorded in .trace/net as "connect-refused
// <address> <port>".  Same result and errno as connect(2) otherwise.
int sys_connect(int fd, const struct sockaddr* addr, socklen_t len);

// ---------------------------------------------------------------------- syslog

void vsyslogf(int priority, const char* fmt, va_list ap);
void syslogf(int priority, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// ------------------------------------------------------------------------ time

// The wall clock: under the root, .fixture/time (seconds since the epoch)
// when present.
time_t now();
// With $KEDO_CLOCK_NOTE naming a file (made by start_clock_note), every
// process under the root keeps what it read of .fixture/time until the
// count in that file changes, so that the clock costs no call; whoever
// writes or removes .fixture/time then calls note_clock_change().  Without
// the variable every now() under the root reads the file.
// start_clock_note creates the note file (when missing), names it in the
// environment, which child processes inherit, and reads the root anew (also
// when the file could not be made: the clock is then read on every call).
void start_clock_note(const std::string& path);
void note_clock_change();
// Pauses; under the root with fake sleeping on, only adds to a counter.
void sleep_us(unsigned long usec);
// Fake sleeping: on under the root when KEDO_FAKE_SLEEP=1 or when set here.
void set_fake_sleep(bool on);
unsigned long fake_sleep_count();
// Takes a flock lock (op: LOCK_SH or LOCK_EX), waiting for it at most
// *budget_us microseconds, which the wait uses up: 0 when held, -1 with
// errno (EWOULDBLOCK when the time ran out).  A release by the holder
// wakes the waiter at once.  Under fake sleeping a wait is one counted
// pause of 50 ms (or what is left of the budget) and one more try.
int flock_wait(int fd, int op, long long* budget_us);
// The queue of a lock's waiters, first come first served, kept in the
// queue file `queue_path` (one slot per lock, `slot` its index).
// lock_queue_idle tells whether nobody waits for the lock nor holds it from
// the line: only then may a request try it at once, so that a process that
// has just released the lock queues behind those already waiting.
// lock_queue_wait draws a ticket, waits until the waiter ahead has released
// the lock or has left (timed out or died), then takes the flock lock of fd
// (op as flock_wait, waiting for a holder from outside the line): 0 when
// held, -1 with errno (EWOULDBLOCK when the budget ran out).  An exclusive
// holder keeps its turn in *turn until it has dropped the lock, then gives
// it to the next with lock_queue_leave; a shared one gives it on at once.
// lock_queue_drop closes a turn without giving it on (a child after fork,
// whose parent still holds it).  A process that cannot write the queue file
// simply waits for the lock.  lock_queue_forget drops the process's mapping
// of the queue file.
struct LockTurn {
    int fd = -1;
    int slot = 0;
    uint32_t ticket = 0;
};
bool lock_queue_idle(const char* queue_path, int slot);
int lock_queue_wait(const char* queue_path, int slot, int fd, int op, long long* budget_us, LockTurn* turn);
void lock_queue_leave(LockTurn* turn);
void lock_queue_drop(LockTurn* turn);
void lock_queue_forget();
unsigned long long fake_sleep_total_us();

// ---------------------------------------------------------------------- runner

struct RunOptions {
    // Logical paths of the child's standard streams; nullptr inherits.  A
    // stream that cannot be opened is a start failure (kRunNoStart, errno):
    // the program does not run.
    const char* stdin_path = "/dev/null";
    const char* stdout_path = "/dev/null";
    bool stdout_append = false;
    // False: standard output must already exist (a device node, say); a
    // missing one is a start failure instead of a new plain file.
    bool stdout_create = true;
    const char* stderr_path = "/dev/null";
    bool stderr_to_stdout = false;
    // When set, standard output is collected here (stdout_path is ignored).
    std::string* capture = nullptr;
    // With capture: collect standard error instead, standard output going
    // to stdout_path.
    bool capture_stderr = false;
    // When set, standard input is a pipe fed with these bytes, then closed
    // (stdin_path is ignored): a secret reaches the program without
    // appearing in its argument vector.
    const std::string* stdin_data = nullptr;
    // Variables "NAME=value" added to (or replacing in) the child's
    // environment; the caller's own environment is not changed.
    std::vector<std::string> env;
    bool new_session = false;
    // Runs in the child before exec; must be async-signal-safe.
    void (*child_setup)() = nullptr;
    // The child's exit status when the program cannot be executed.
    int exec_failure_status = 127;
};

// Result encoding of run() and wait_child(): the exit status (0-255), 128 +
// the signal number when the program was killed by a signal, 127 when it
// could not be executed, -1 when no process could be started (errno set).
constexpr int kRunNoStart = -1;
constexpr int kRunNotFound = 127;
inline bool run_ok(int rc) { return rc == 0; }

// Runs argv[0] with argv as its argument vector, no shell involved, and waits.
// The program starts with SIGPIPE at its default action and no signal
// blocked; for the length of the run SIGCHLD is made waitable if the caller
// let the kernel reap its children.
int run(const std::vector<std::string>& argv, const RunOptions& opt = {});
// Starts the program without waiting; returns its pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const RunOptions& opt = {});
// Starts the program with its standard output on a pipe; returns the pipe's
// read end (close-on-exec) or -1 and stores the pid.
int spawn_reader(const std::vector<std::string>& argv, pid_t* pid, const RunOptions& opt = {});
// Waits for a child (retrying on EINTR) and encodes its end as run() does.
int wait_child(pid_t pid);
// Looks whether a child has ended, without waiting: 1 with *rc encoded as
// run() does, 0 while it runs, -1 with errno when it cannot be waited for.
int try_wait_child(pid_t pid, int* rc);
// Waits for a child (retrying on EINTR): 0 with the raw wait status in
// *status, or -1 with errno when the wait failed (ECHILD: reaped elsewhere).
int wait_raw(pid_t pid, int* status);
// Looks whether a child has ended, without waiting: 1 with its raw wait
// status in *status, 0 while it runs, -1 with errno.
int try_wait_raw(pid_t pid, int* status);
// Runs body(arg) in a detached grandchild and returns once the short-lived
// middle child has ended, so no zombie is left to a long-running caller:
// 0, or -1 (errno) when a fork failed.  SIGCHLD is made waitable for the
// wait; a middle child reaped elsewhere counts as ended.  The grandchild
// ends with _exit(body's result) (stdio buffers of the caller are never
// flushed twice), or is killed by SIGALRM after `limit_s` seconds (0: none).
int run_detached(int (*body)(void*), void* arg, unsigned limit_s);
// The text form of a command as recorded and logged: words joined by blanks.
std::string command_text(const std::vector<std::string>& argv);
// Where a program named by argv[0] is looked up: the name itself when it has
// a '/', else the first of /bin /sbin /usr/bin /usr/sbin /usr/kedo/bin
// /usr/kedo/sbin that holds it as an executable regular file (under the root
// when set).  Empty when none: the runner then runs nothing (status 127).
std::string resolve_program(const std::string& name);

// Syncs a directory, and with it the names just renamed into it, to stable
// storage: 0, or -1 with errno.  Under the root it is made for real and not
// recorded; a line "fsyncdir <result> [<errno>]" in .fixture/calls answers
// it instead (a failure to test).
int sys_fsync_dir(const char* path);
// Whether the directory syncs and file-system statistics under the root
// look for an answer in the root's .fixture files first (on by default).
// A benchmark turns the lookups off, to time the calls as the appliance
// makes them.
void set_fixture_lookups(bool on);
bool fixture_lookups();
// fsync and fdatasync of a descriptor.  Under the root with syncing turned
// off (set_fake_sync), these and sys_fsync_dir succeed without syncing: the
// files stay in memory, for fuzzing at speed.
int sys_fsync(int fd);
int sys_fdatasync(int fd);
// The fsync, fdatasync and directory syncs asked through these seams since
// the program started (made or skipped), for the benchmarks.
unsigned long sync_count();
// syncfs(2): the whole file system holding the descriptor's file; skipped
// like the others when syncing is turned off.
int sys_syncfs(int fd);
void set_fake_sync(bool on);

// --------------------------------------------------------------------- helpers

// Appends one line to a file under the root's .trace directory.  One
// record stays one line: control bytes in it (a newline of a caller's name)
// are written as '#' and three octal digits ("#012"), as syslog daemons do.
void trace_line(const char* file, const std::string& line);
// The text trace_line() writes for `line`.
std::string trace_text(const std::string& line);

}  // namespace kedo

#endif  // KEDOSEAM_H
