// Root prefix, file system calls, device dispatch, machine calls, syslog and
// time: the one place where logical paths become machine paths.
#include "kedoseam.h"

#include <fcntl.h>
#include <linux/reboot.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/quota.h>
#include <sys/file.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <csignal>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace kedo {

namespace {

unsigned long g_fault_at = 0;     // the operation that fails, 0 none
unsigned long g_fault_seen = 0;   // operations counted since fault_arm
int g_fault_errno = EIO;          // the error number of the failing one
unsigned long g_kill_at = 0;      // the step before which the process ends, 0 none
unsigned long g_kill_seen = 0;    // steps counted since kill_arm

// Counts a step of the kill injection and ends the process before the
// armed one.
void kill_point()
{
    if (++g_kill_seen == g_kill_at)
        ::_exit(kKillStatus);
}

// True when the operation now starting is the armed one (errno EIO).
bool fault_hit()
{
    if (++g_fault_seen != g_fault_at)
        return false;
    errno = g_fault_errno;
    return true;
}

std::string g_root;
bool g_root_read = false;
bool g_fake_sleep = false;
unsigned long g_sleep_count = 0;
unsigned long long g_sleep_total = 0;

// The change count of the fixture clock (.fixture/time), shared through the
// file named by $KEDO_CLOCK_NOTE by every process under the root: null
// without one.  A mapping is never undone, as another thread may still read
// it; a different note file is mapped anew (test programs name one).
std::atomic<uint64_t*> g_clock_note{nullptr};
bool g_clock_note_writable = false;
std::string g_clock_note_path;
// Counts the roots read, so that a clock read under another root is not used.
std::atomic<unsigned> g_clock_epoch{0};

void map_clock_note(const char* path)
{
    g_clock_epoch.fetch_add(1, std::memory_order_relaxed);
    if (!path || !*path) {
        g_clock_note.store(nullptr, std::memory_order_release);
        g_clock_note_path.clear();
        return;
    }
    if (g_clock_note.load(std::memory_order_relaxed) && g_clock_note_path == path)
        return;
    g_clock_note.store(nullptr, std::memory_order_release);
    g_clock_note_path.clear();
    bool writable = true;
    int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        writable = false;
        fd = ::open(path, O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0)
        return;
    struct stat st;
    void* map = MAP_FAILED;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(sizeof(uint64_t)))
        map = ::mmap(nullptr, sizeof(uint64_t), writable ? PROT_READ | PROT_WRITE : PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED)
        return;
    g_clock_note_writable = writable;
    g_clock_note_path = path;
    g_clock_note.store(static_cast<uint64_t*>(map), std::memory_order_release);
}

void read_root()
{
    const char* env = secure_getenv("KEDO_ROOT");
    g_root.clear();
    if (env && *env) {
        // The canonical form, so that the results of getcwd and realpath
        // (which never show "//", "." or a symbolic link) can be matched
        // against it; a root that does not exist yet is taken as written.
        char real[PATH_MAX];
        g_root = ::realpath(env, real) ? real : env;
        while (g_root.size() > 1 && g_root.back() == '/')
            g_root.pop_back();
        if (g_root == "/")
            g_root.clear();
    }
    const char* fake = secure_getenv("KEDO_FAKE_SLEEP");
    g_fake_sleep = fake && std::strcmp(fake, "1") == 0;
    // Only a test root has a clock note: without a root the variable names
    // nothing to be opened.
    map_clock_note(g_root.empty() ? nullptr : secure_getenv("KEDO_CLOCK_NOTE"));
    g_root_read = true;
}

// Lexical normalisation of an absolute path: "." and empty components
// vanish, ".." removes the previous component and never climbs above "/".
std::string normalise(const char* path)
{
    // Built in one string: every path call of the system passes here.
    std::string out;
    out.reserve(std::strlen(path) + 1);
    const char* p = path;
    while (*p) {
        while (*p == '/')
            ++p;
        const char* start = p;
        while (*p && *p != '/')
            ++p;
        const size_t n = static_cast<size_t>(p - start);
        if (n == 0 || (n == 1 && start[0] == '.'))
            continue;
        if (n == 2 && start[0] == '.' && start[1] == '.') {
            size_t slash = out.rfind('/');
            out.resize(slash == std::string::npos ? 0 : slash);
            continue;
        }
        out += '/';
        out.append(start, n);
    }
    return out.empty() ? "/" : out;
}

// The slave side of a Unix 98 pseudo-terminal (majors 136 to 143).
bool is_pty_slave(const struct stat& st)
{
    return S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

// Under the root a node of the machine (a block or character device placed
// there, or a link to one) is never opened, not even for a moment; a
// pseudo-terminal's slave side (a test's serial port) is.  True for the
// attributes of such a node.
bool machine_kind(const struct stat& st)
{
    return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !is_pty_slave(st);
}

bool is_passthrough_device(const char* path)
{
    return std::strcmp(path, "/dev/null") == 0 || std::strcmp(path, "/dev/zero") == 0 ||
           std::strcmp(path, "/dev/urandom") == 0;
}

struct Driver {
    std::string prefix;
    DeviceFactory factory;
};

std::vector<Driver>& drivers()
{
    static std::vector<Driver> list;
    return list;
}

struct NodeType {
    std::string prefix;
    NodeStat describe;
};

std::vector<NodeType>& node_types()
{
    static std::vector<NodeType> list;
    return list;
}

// Lets the node types registered for the path describe a regular file under /dev.
int described(const char* path, struct stat* st, int rc)
{
    if (rc != 0 || !under_root() || !path || !S_ISREG(st->st_mode))
        return rc;
    std::string norm = normalise(path);
    if (norm.compare(0, 5, "/dev/") != 0)
        return rc;
    for (const auto& type : node_types())
        if (norm.compare(0, type.prefix.size(), type.prefix) == 0 && type.describe(norm.c_str(), st))
            break;
    return rc;
}

std::map<int, std::unique_ptr<Device>>& open_devices()
{
    static std::map<int, std::unique_ptr<Device>> table;
    return table;
}

}  // namespace

// ---------------------------------------------------------------- root prefix

const std::string& root()
{
    if (!g_root_read)
        read_root();
    return g_root;
}

namespace {
std::vector<void (*)()>& reload_hooks()
{
    static std::vector<void (*)()> hooks;
    return hooks;
}
}  // namespace

void on_root_reload(void (*hook)())
{
    for (auto h : reload_hooks())
        if (h == hook)
            return;
    reload_hooks().push_back(hook);
}

namespace {
// The root directory, kept open: a file looked up from there costs a walk
// of the names below the root rather than of the whole root path (every
// event record asks the clock file, every list of USB devices probes the
// attached disks' nodes).  Dropped when the root is read again.
std::atomic<int> g_root_dir{-1};

void drop_root_dir()
{
    int old = g_root_dir.exchange(-1);
    if (old >= 0)
        ::close(old);
}

// The kept root directory, opened on first use: -1 when it cannot be.
int kept_root_dir()
{
    int dir = g_root_dir.load();
    if (dir >= 0)
        return dir;
    int fd = ::open(root().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    int expect = -1;
    if (fd >= 0 && !g_root_dir.compare_exchange_strong(expect, fd)) {
        ::close(fd);
        fd = expect;
    }
    return fd;
}

// After a name was not found below the kept directory: true when that
// directory is no longer the root (it was removed, a root made again at its
// path), and then it is let go so that the next use looks the root up anew.
// The caller asks by the full path.
bool root_dir_gone(int dir)
{
    struct stat st;
    if (::fstat(dir, &st) == 0 && st.st_nlink > 0)
        return false;
    int expect = dir;
    if (g_root_dir.compare_exchange_strong(expect, -1))
        ::close(dir);
    return true;
}

}  // namespace

void reload_root()
{
    read_root();
    drop_root_dir();
    g_sleep_count = 0;
    g_sleep_total = 0;
    for (auto h : reload_hooks())
        h();
}

namespace {
// True when a relative path has a ".." component.
bool climbs(const char* path)
{
    for (const char* p = path; *p;) {
        const char* end = std::strchr(p, '/');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        if (len == 2 && p[0] == '.' && p[1] == '.')
            return true;
        if (!end)
            break;
        p = end + 1;
    }
    return false;
}
}  // namespace

std::string lexical_path(const char* path) { return normalise(path ? path : ""); }

std::string host_path(const char* logical)
{
    if (!logical)
        return {};
    if (!under_root() || is_passthrough_device(logical))
        return logical;
    std::string abs;
    if (logical[0] != '/') {
        // A relative path is the kernel's business unless its ".." could
        // climb out of the root from a working directory below it.
        if (!climbs(logical))
            return logical;
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd))
            return logical;
        std::string logical_cwd = logical_path(cwd);
        if (logical_cwd == cwd)
            return logical;  // the working directory is not under the root
        abs = logical_cwd + "/" + logical;
        logical = abs.c_str();
    }
    std::string norm = normalise(logical);
    if (norm == "/")
        return root();
    // A trailing slash keeps its meaning ("must be a directory").
    size_t len = std::strlen(logical);
    if (len > 1 && logical[len - 1] == '/')
        norm += '/';
    return root() + norm;
}

std::string logical_path(const std::string& host)
{
    const std::string& r = root();
    if (r.empty())
        return host;
    if (host == r)
        return "/";
    if (host.size() > r.size() && host.compare(0, r.size(), r) == 0 && host[r.size()] == '/')
        return host.substr(r.size());
    return host;
}

// ------------------------------------------------ file system on logical paths

void fault_arm(unsigned long k, int err)
{
    g_fault_at = k;
    g_fault_errno = err;
    g_fault_seen = 0;
}

unsigned long fault_count() { return g_fault_seen; }

void kill_arm(unsigned long k)
{
    g_kill_at = k;
    g_kill_seen = 0;
}

unsigned long kill_count() { return g_kill_seen; }

int sys_mkstemp(char* tmpl)
{
    if (fault_hit())
        return -1;
    const size_t n = tmpl ? std::strlen(tmpl) : 0;
    if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    std::string host = host_path(tmpl);
    if (host.size() < 6 || host.compare(host.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::mkostemp(&host[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    std::memcpy(tmpl + n - 6, host.data() + host.size() - 6, 6);
    open_devices().erase(fd);
    return fd;
}

char* sys_mkdtemp(char* tmpl)
{
    const size_t n = tmpl ? std::strlen(tmpl) : 0;
    if (n < 6 || std::strcmp(tmpl + n - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::string host = host_path(tmpl);
    if (host.size() < 6 || host.compare(host.size() - 6, 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return nullptr;
    }
    if (!::mkdtemp(&host[0]))
        return nullptr;
    std::memcpy(tmpl + n - 6, host.data() + host.size() - 6, 6);
    return tmpl;
}

namespace {
std::atomic<CreateHook> g_create_hook{nullptr};
}  // namespace

void set_create_hook(CreateHook hook) { g_create_hook.store(hook); }

namespace {

// A path under /dev of the root, other than the pass-through devices.
bool under_root_dev(const char* path)
{
    return under_root() && path && !is_passthrough_device(path) && normalise(path).compare(0, 5, "/dev/") == 0;
}

// True for a machine's node at the host path, found by its type before any
// open.
bool machine_node(const std::string& host)
{
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && machine_kind(st);
}

}  // namespace

int sys_open(const char* path, int flags, mode_t mode)
{
    if (CreateHook hook = g_create_hook.load(); hook && (flags & O_CREAT))
        hook(path, flags, mode);
    if (fault_hit())
        return -1;
    std::string host = host_path(path);
    bool dev_path = under_root_dev(path);
    if (dev_path && machine_node(host)) {
        errno = ENXIO;
        return -1;
    }
    // Nothing the system opens is meant for the programs it starts.
    int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd < 0)
        return fd;
    // The number may have served a device that was closed past sys_close.
    open_devices().erase(fd);
    if (!dev_path)
        return fd;
    struct stat st;
    if (fstat(fd, &st) != 0 || machine_kind(st)) {
        ::close(fd);
        errno = ENXIO;
        return -1;
    }
    if (!S_ISREG(st.st_mode))
        return fd;
    std::string norm = normalise(path);
    for (const auto& drv : drivers()) {
        if (norm.compare(0, drv.prefix.size(), drv.prefix) != 0)
            continue;
        std::unique_ptr<Device> dev = drv.factory(norm.c_str(), fd);
        if (dev) {
            open_devices()[fd] = std::move(dev);
            break;
        }
    }
    return fd;
}

namespace {

// No O_NONBLOCK: with it a removable disk without its medium (an empty card
// reader) would open, where a plain read-only open fails.
constexpr int kProbeFlags = O_RDONLY | O_NOCTTY | O_CLOEXEC;

// The probe of a node under the root's /dev, looked up from the kept root
// directory (`below` is the path without its leading slash): 0, -1 (errno
// set), or 1 when the name is to be asked by its full path.
int probe_below_root(const char* below)
{
    int dir = kept_root_dir();
    if (dir < 0)
        return 1;
    struct stat st;
    if (::fstatat(dir, below, &st, 0) == 0 && machine_kind(st)) {
        errno = ENXIO;
        return -1;
    }
    int fd = ::openat(dir, below, kProbeFlags);
    if (fd < 0)
        return errno == ENOENT && root_dir_gone(dir) ? 1 : -1;
    open_devices().erase(fd);
    ::close(fd);
    return 0;
}

}  // namespace

int sys_open_probe(const char* path)
{
    if (fault_hit())
        return -1;
    // The descriptor never leaves here: no driver is chosen, and no second
    // look at the opened node is needed.  Under the root the node's type is
    // asked before it is opened, as sys_open does.
    if (path && path[0] == '/' && under_root() && !is_passthrough_device(path)) {
        std::string norm = normalise(path);
        // A trailing slash keeps its meaning ("must be a directory").
        if (path[std::strlen(path) - 1] == '/')
            norm += '/';
        if (norm.compare(0, 5, "/dev/") == 0) {
            int r = probe_below_root(norm.c_str() + 1);
            if (r <= 0)
                return r;
        }
    }
    std::string host = host_path(path);
    if (under_root_dev(path) && machine_node(host)) {
        errno = ENXIO;
        return -1;
    }
    int fd = ::open(host.c_str(), kProbeFlags);
    if (fd < 0)
        return -1;
    // The number may have served a device that was closed past sys_close.
    open_devices().erase(fd);
    ::close(fd);
    return 0;
}

namespace {
// The mode with glibc's close-on-exec flag 'e'.
std::string cloexec_mode(const char* mode)
{
    std::string m = mode ? mode : "";
    if (m.find('e') == std::string::npos)
        m += 'e';
    return m;
}
}  // namespace

FILE* sys_fopen(const char* path, const char* mode)
{
    return ::fopen(host_path(path).c_str(), cloexec_mode(mode).c_str());
}

FILE* sys_freopen(const char* path, const char* mode, FILE* stream)
{
    // A standard stream reopened this way stays open for the programs started
    // after it (their inherited stream): no close-on-exec here.
    return ::freopen(path ? host_path(path).c_str() : nullptr, mode, stream);
}

int sys_stat(const char* path, struct stat* st) { return described(path, st, ::stat(host_path(path).c_str(), st)); }
int sys_lstat(const char* path, struct stat* st)
{
    return described(path, st, ::lstat(host_path(path).c_str(), st));
}
int sys_access(const char* path, int amode) { return ::access(host_path(path).c_str(), amode); }
int sys_rename(const char* from, const char* to)
{
    kill_point();
    if (fault_hit())
        return -1;
    return ::rename(host_path(from).c_str(), host_path(to).c_str());
}
int sys_unlink(const char* path)
{
    kill_point();
    return ::unlink(host_path(path).c_str());
}
int sys_remove(const char* path)
{
    kill_point();
    return ::remove(host_path(path).c_str());
}
int sys_rmdir(const char* path)
{
    kill_point();
    return ::rmdir(host_path(path).c_str());
}
int sys_mkdir(const char* path, mode_t mode) { return ::mkdir(host_path(path).c_str(), mode); }
int sys_chmod(const char* path, mode_t mode) { return ::chmod(host_path(path).c_str(), mode); }
int sys_chown(const char* path, uid_t uid, gid_t gid) { return ::chown(host_path(path).c_str(), uid, gid); }
int sys_lchown(const char* path, uid_t uid, gid_t gid) { return ::lchown(host_path(path).c_str(), uid, gid); }
int sys_truncate(const char* path, off_t length) { return ::truncate(host_path(path).c_str(), length); }
int sys_link(const char* from, const char* to)
{
    kill_point();
    if (fault_hit())
        return -1;
    return ::link(host_path(from).c_str(), host_path(to).c_str());
}
int sys_symlink(const char* target, const char* path)
{
    // A relative target is taken from the link's own directory: stored as given.
    if (!target) {
        errno = EFAULT;
        return -1;
    }
    std::string stored = target[0] == '/' ? host_path(target) : std::string(target);
    return ::symlink(stored.c_str(), host_path(path).c_str());
}

ssize_t sys_readlink(const char* path, char* buf, size_t size)
{
    char host[PATH_MAX];
    ssize_t n = ::readlink(host_path(path).c_str(), host, sizeof host - 1);
    if (n < 0)
        return n;
    host[n] = '\0';
    std::string logical = logical_path(host);
    size_t len = std::min(logical.size(), size);
    std::memcpy(buf, logical.data(), len);
    return static_cast<ssize_t>(len);
}

DIR* sys_opendir(const char* path) { return ::opendir(host_path(path).c_str()); }
int sys_statfs(const char* path, struct statfs* st) { return ::statfs(host_path(path).c_str(), st); }
int sys_chdir(const char* path) { return ::chdir(host_path(path).c_str()); }

char* sys_getcwd(char* buf, size_t size)
{
    char host[PATH_MAX];
    if (!::getcwd(host, sizeof host))
        return nullptr;
    std::string logical = logical_path(host);
    if (logical.size() + 1 > size && (buf || size != 0)) {
        errno = ERANGE;
        return nullptr;
    }
    if (!buf) {
        // glibc's form: a buffer of its own.
        buf = static_cast<char*>(std::malloc(size ? size : logical.size() + 1));
        if (!buf)
            return nullptr;
    }
    std::memcpy(buf, logical.c_str(), logical.size() + 1);
    return buf;
}

char* sys_realpath(const char* path, char* resolved)
{
    char host[PATH_MAX];
    if (!::realpath(host_path(path).c_str(), host))
        return nullptr;
    std::string logical = logical_path(host);
    if (!root().empty() && logical == host) {
        // A link that leads out of the root: no path of the system's.
        errno = ENOENT;
        return nullptr;
    }
    if (logical.size() >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    if (!resolved) {
        // realpath(3)'s form: a buffer of its own.
        resolved = static_cast<char*>(std::malloc(logical.size() + 1));
        if (!resolved)
            return nullptr;
    }
    std::memcpy(resolved, logical.c_str(), logical.size() + 1);
    return resolved;
}

int sys_utimes(const char* path, const struct timeval times[2])
{
    return ::utimes(host_path(path).c_str(), times);
}

// -------------------------------------------------------------------- devices

ssize_t Device::read(void* buf, size_t n) { return ::read(fd_, buf, n); }
ssize_t Device::write(const void* buf, size_t n) { return ::write(fd_, buf, n); }
off_t Device::lseek(off_t offset, int whence) { return ::lseek(fd_, offset, whence); }
int Device::ioctl(unsigned long, void*)
{
    errno = ENOTTY;
    return -1;
}
short Device::ready(short events) { return events; }

void register_device_driver(const char* prefix, DeviceFactory factory)
{
    for (auto& drv : drivers()) {
        if (drv.prefix == prefix) {
            drv.factory = factory;
            return;
        }
    }
    drivers().push_back({prefix, factory});
}

void register_node_stat(const char* prefix, NodeStat describe)
{
    for (auto& type : node_types()) {
        if (type.prefix == prefix) {
            type.describe = describe;
            return;
        }
    }
    node_types().push_back({prefix, describe});
}

Device* device_of(int fd)
{
    auto& table = open_devices();
    auto it = table.find(fd);
    return it == table.end() ? nullptr : it->second.get();
}

ssize_t sys_read(int fd, void* buf, size_t n)
{
    Device* dev = device_of(fd);
    return dev ? dev->read(buf, n) : ::read(fd, buf, n);
}

ssize_t sys_write(int fd, const void* buf, size_t n)
{
    if (fault_hit())
        return -1;
    Device* dev = device_of(fd);
    return dev ? dev->write(buf, n) : ::write(fd, buf, n);
}

ssize_t sys_copy_range(int in, int out, size_t n)
{
    if (fault_hit())
        return -1;
    if (device_of(in) || device_of(out)) {
        errno = EXDEV;
        return -1;
    }
    return ::copy_file_range(in, nullptr, out, nullptr, n, 0);
}

off_t sys_lseek(int fd, off_t offset, int whence)
{
    Device* dev = device_of(fd);
    return dev ? dev->lseek(offset, whence) : ::lseek(fd, offset, whence);
}

int sys_ioctl(int fd, unsigned long request, void* arg)
{
    Device* dev = device_of(fd);
    return dev ? dev->ioctl(request, arg) : ::ioctl(fd, request, arg);
}

int sys_poll(struct pollfd* fds, nfds_t n, int timeout_ms)
{
    bool emulated = false;
    for (nfds_t i = 0; i < n; ++i)
        emulated = emulated || device_of(fds[i].fd) != nullptr;
    if (!emulated)
        return ::poll(fds, n, timeout_ms);
    struct timespec start;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int ready = 0;
        for (nfds_t i = 0; i < n; ++i) {
            fds[i].revents = 0;
            if (Device* dev = device_of(fds[i].fd)) {
                fds[i].revents = dev->ready(fds[i].events);
            } else if (fds[i].fd >= 0) {
                struct pollfd one = fds[i];
                if (::poll(&one, 1, 0) < 0)
                    return -1;
                fds[i].revents = one.revents;
            }
            ready += fds[i].revents != 0;
        }
        if (ready > 0)
            return ready;
        struct timespec now_ts;
        ::clock_gettime(CLOCK_MONOTONIC, &now_ts);
        long long waited = (now_ts.tv_sec - start.tv_sec) * 1000LL + (now_ts.tv_nsec - start.tv_nsec) / 1000000;
        if (timeout_ms >= 0 && waited >= timeout_ms)
            return 0;
        ::usleep(10000);
    }
}

void Fd::reset(int fd)
{
    if (fd_ >= 0) {
        int saved = errno;
        sys_close(fd_);
        errno = saved;
    }
    fd_ = fd;
}

ssize_t read_full(int fd, void* buf, size_t n)
{
    size_t got = 0;
    while (got < n) {
        ssize_t r = sys_read(fd, static_cast<char*>(buf) + got, n - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

bool write_full(int fd, const void* buf, size_t n)
{
    size_t put = 0;
    while (put < n) {
        ssize_t w = sys_write(fd, static_cast<const char*>(buf) + put, n - put);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        put += static_cast<size_t>(w);
    }
    return true;
}

int sys_close(int fd)
{
    open_devices().erase(fd);
    if (fault_hit()) {
        ::close(fd);
        errno = g_fault_errno;
        return -1;
    }
    return ::close(fd);
}

// ---------------------------------------------------------------- machine calls

std::string trace_text(const std::string& line)
{
    std::string text;
    text.reserve(line.size());
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) {
            char esc[5];
            std::snprintf(esc, sizeof esc, "#%03o", c);
            text += esc;
        } else {
            text += static_cast<char>(c);
        }
    }
    return text;
}

void trace_line(const char* file, const std::string& line)
{
    if (!under_root())
        return;
    std::string dir = root() + "/.trace";
    ::mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + file;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    std::string text = trace_text(line) + "\n";
    // One write per line, so lines of concurrent processes never interleave.
    ssize_t n = ::write(fd, text.data(), text.size());
    (void)n;
    ::close(fd);
}

namespace {
// The answer of .fixture/calls for a call name: the last line for it wins;
// result 0 when none names it.
long fixture_answer(const std::string& name)
{
    long answer = 0;
    int err = 0;
    std::ifstream in(root() + "/.fixture/calls");
    std::string entry;
    while (std::getline(in, entry)) {
        std::istringstream words(entry);
        std::string word;
        long value = 0;
        if (!(words >> word >> value) || word != name)
            continue;
        answer = value;
        int e = 0;
        err = (words >> e) ? e : (value < 0 ? EIO : 0);
    }
    if (err)
        errno = err;
    return answer;
}
}  // namespace

bool intercept_call(const std::string& line, long* result)
{
    if (!under_root())
        return false;
    trace_line("calls", line);
    *result = fixture_answer(line.substr(0, line.find(' ')));
    return true;
}

namespace {
bool g_fixture_lookups = true;
bool g_fake_sync = false;
bool syncs_skipped() { return g_fake_sync && under_root(); }
std::atomic<unsigned long> g_syncs{0};
}  // namespace

void set_fixture_lookups(bool on) { g_fixture_lookups = on; }
bool fixture_lookups() { return g_fixture_lookups; }

void set_fake_sync(bool on) { g_fake_sync = on; }

unsigned long sync_count() { return g_syncs.load(); }

int sys_fsync(int fd)
{
    kill_point();
    ++g_syncs;
    if (fault_hit())
        return -1;
    return syncs_skipped() ? 0 : ::fsync(fd);
}
int sys_fdatasync(int fd)
{
    ++g_syncs;
    return syncs_skipped() ? 0 : ::fdatasync(fd);
}
int sys_syncfs(int fd) { return syncs_skipped() ? 0 : ::syncfs(fd); }

int sys_fsync_dir(const char* path)
{
    kill_point();
    ++g_syncs;
    if (syncs_skipped())
        return 0;
    if (under_root() && g_fixture_lookups) {
        long answer = fixture_answer("fsyncdir");
        if (answer != 0)
            return static_cast<int>(answer);
    }
    int fd = ::open(host_path(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int rc = ::fsync(fd);
    int saved = errno;
    ::close(fd);
    errno = saved;
    return rc;
}

namespace {
int intercepted_or(const std::string& line, int (*real)(const void*), const void* arg)
{
    long rc;
    if (intercept_call(line, &rc))
        return static_cast<int>(rc);
    return real(arg);
}
}  // namespace

int sys_sethostname(const char* name, size_t len)
{
    long rc;
    if (intercept_call("sethostname " + std::string(name, len), &rc))
        return static_cast<int>(rc);
    return ::sethostname(name, len);
}

int sys_settimeofday(const struct timeval* tv)
{
    return intercepted_or("settimeofday " + std::to_string(tv->tv_sec) + " " + std::to_string(tv->tv_usec),
                          [](const void* a) { return ::settimeofday(static_cast<const struct timeval*>(a), nullptr); },
                          tv);
}

int sys_settimezone(const struct timezone* tz)
{
    return intercepted_or("settimeofday zone " + std::to_string(tz->tz_minuteswest) + " " +
                              std::to_string(tz->tz_dsttime),
                          [](const void* a) { return ::settimeofday(nullptr, static_cast<const struct timezone*>(a)); },
                          tz);
}

int sys_reboot(int how)
{
    const char* what = how == static_cast<int>(RB_POWER_OFF) ? "poweroff"
                       : how == static_cast<int>(RB_AUTOBOOT) ? "restart"
                                                              : "other";
    long rc;
    if (intercept_call(std::string("reboot ") + what, &rc))
        return static_cast<int>(rc);
    return ::reboot(how);
}

int sys_mount(const char* source, const char* target, const char* fstype, unsigned long flags,
              const void* data)
{
    long rc;
    std::string line = std::string("mount ") + (source ? source : "none") + " " + target + " " +
                       (fstype ? fstype : "none") + " " + std::to_string(flags);
    if (data)
        line += " " + std::string(static_cast<const char*>(data));
    if (intercept_call(line, &rc))
        return static_cast<int>(rc);
    return ::mount(source, target, fstype, flags, data);
}

int sys_umount(const char* target, int flags)
{
    long rc;
    if (intercept_call("umount " + std::string(target) + " " + std::to_string(flags), &rc))
        return static_cast<int>(rc);
    return ::umount2(target, flags);
}

namespace {

// Answers a successful quota get from .fixture/quota.
void quota_fixture(int cmd, const std::string& device, int id, void* addr)
{
    const int op = static_cast<int>(static_cast<unsigned>(cmd) >> 8);
    std::ifstream in(root() + "/.fixture/quota");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dev, what;
        if (!(words >> dev >> what) || dev != device)
            continue;
        if (op == Q_GETFMT && what == "format") {
            uint32_t fmt = 0;
            words >> fmt;
            std::memcpy(addr, &fmt, sizeof fmt);
        } else if (op == Q_GETQUOTA && what == std::to_string(id)) {
            auto* q = static_cast<struct dqblk*>(addr);
            words >> q->dqb_bhardlimit >> q->dqb_curspace;
            q->dqb_bsoftlimit = q->dqb_bhardlimit;
            q->dqb_valid = QIF_BLIMITS | QIF_SPACE;
        }
    }
}

}  // namespace

int sys_quotactl(int cmd, const char* special, int id, void* addr)
{
    const int op = static_cast<int>(static_cast<unsigned>(cmd) >> 8);
    char hex[16];
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(cmd));
    std::string device = special ? special : "none";
    std::string line = std::string("quotactl ") + hex + " " + device + " " + std::to_string(id);
    if (op == Q_SETQUOTA && addr) {
        const auto* q = static_cast<const struct dqblk*>(addr);
        line += " " + std::to_string(q->dqb_bhardlimit) + " " + std::to_string(q->dqb_bsoftlimit);
    }
    if (op == Q_GETQUOTA && addr)
        std::memset(addr, 0, sizeof(struct dqblk));
    long rc;
    if (intercept_call(line, &rc)) {
        if (rc == 0 && addr && (op == Q_GETQUOTA || op == Q_GETFMT))
            quota_fixture(cmd, device, id, addr);
        return static_cast<int>(rc);
    }
    return ::quotactl(cmd, special, id, static_cast<caddr_t>(addr));
}

namespace {
// True when pid is a child of this process (read from the real /proc: the
// process table is this machine's own, whatever the root).
bool is_own_child(pid_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = text.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream rest(text.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid == static_cast<long>(getpid());
}
}  // namespace

int sys_kill(pid_t pid, int sig)
{
    if (sig == 0 || !under_root() || is_own_child(pid))
        return ::kill(pid, sig);
    long rc;
    intercept_call("kill " + std::to_string(pid) + " " + std::to_string(sig), &rc);
    return static_cast<int>(rc);
}

// ---------------------------------------------------------------------- syslog

void vsyslogf(int priority, const char* fmt, va_list ap)
{
    if (!under_root()) {
        ::vsyslog(priority, fmt, ap);
        return;
    }
    va_list copy;
    va_copy(copy, ap);
    int len = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string text(len > 0 ? static_cast<size_t>(len) : 0, '\0');
    if (len > 0)
        std::vsnprintf(text.data(), text.size() + 1, fmt, ap);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    trace_line("syslog", std::to_string(priority) + " " + text);
}

void syslogf(int priority, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vsyslogf(priority, fmt, ap);
    va_end(ap);
}

// ------------------------------------------------------------------------ time

namespace {
int open_clock_file()
{
    int dir = kept_root_dir();
    int fd = dir >= 0 ? ::openat(dir, ".fixture/time", O_RDONLY | O_CLOEXEC) : -1;
    if (fd >= 0)
        return fd;
    // A missing file is the answer while the kept directory is still the
    // root.  Any other failure (no root directory yet) asks by the full path.
    if (dir >= 0 && errno == ENOENT && !root_dir_gone(dir))
        return -1;
    return ::open((root() + "/.fixture/time").c_str(), O_RDONLY | O_CLOEXEC);
}

// The time .fixture/time holds: true and *t, or false when there is none.
// Read with plain calls: this runs for every event record.
bool read_clock_file(time_t* t)
{
    int fd = open_clock_file();
    if (fd < 0)
        return false;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0)
        return false;
    buf[n] = '\0';
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(buf, &end, 10);
    if (end == buf || errno != 0)
        return false;
    *t = static_cast<time_t>(v);
    return true;
}

// What this thread last read of the clock file, with the change count and
// the root it was read under.
struct ClockSeen {
    bool valid = false;
    bool fixed = false;
    uint64_t count = 0;
    unsigned epoch = 0;
    time_t value = 0;
};
thread_local ClockSeen t_clock_seen;
}  // namespace

time_t now()
{
    if (!under_root())
        return ::time(nullptr);
    time_t t = 0;
    const uint64_t* note = g_clock_note.load(std::memory_order_acquire);
    if (!note)
        return read_clock_file(&t) ? t : ::time(nullptr);
    // With a note the file is read again only after a change was noted: the
    // count is loaded before the file is read, so a change made meanwhile
    // is read again by the next call.
    const uint64_t count = __atomic_load_n(note, __ATOMIC_ACQUIRE);
    const unsigned epoch = g_clock_epoch.load(std::memory_order_relaxed);
    ClockSeen& seen = t_clock_seen;
    if (!seen.valid || seen.count != count || seen.epoch != epoch) {
        seen.fixed = read_clock_file(&t);
        seen.value = t;
        seen.count = count;
        seen.epoch = epoch;
        seen.valid = true;
    }
    return seen.fixed ? seen.value : ::time(nullptr);
}

void start_clock_note(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    struct stat st;
    bool ok = fd >= 0 && ::fstat(fd, &st) == 0 &&
              (st.st_size >= static_cast<off_t>(sizeof(uint64_t)) || ::ftruncate(fd, sizeof(uint64_t)) == 0);
    if (fd >= 0)
        ::close(fd);
    if (ok)
        ::setenv("KEDO_CLOCK_NOTE", path.c_str(), 1);
    reload_root();
}

void note_clock_change()
{
    uint64_t* note = g_clock_note.load(std::memory_order_acquire);
    if (note && g_clock_note_writable)
        __atomic_fetch_add(note, 1, __ATOMIC_ACQ_REL);
}

void sleep_us(unsigned long usec)
{
    if (under_root() && g_fake_sleep) {
        ++g_sleep_count;
        g_sleep_total += usec;
        return;
    }
    ::usleep(static_cast<useconds_t>(usec));
}

void set_fake_sleep(bool on)
{
    root();
    g_fake_sleep = on;
    g_sleep_count = 0;
    g_sleep_total = 0;
}

namespace {

// The signal that ends a timed wait inside flock: a high real-time signal
// with a handler that does nothing, installed without SA_RESTART so that
// the blocked call returns EINTR.  0 when the signal is taken by someone
// else: waits then go in short steps.
void wake_only(int) {}

int wake_signal()
{
    static const int sig = [] {
        int s = SIGRTMAX - 2;
        struct sigaction old {};
        if (::sigaction(s, nullptr, &old) != 0)
            return 0;
        if (old.sa_handler == wake_only)
            return s;
        if (old.sa_handler != SIG_DFL || (old.sa_flags & SA_SIGINFO))
            return 0;
        struct sigaction act {};
        act.sa_handler = wake_only;
        sigemptyset(&act.sa_mask);
        act.sa_flags = 0;
        return ::sigaction(s, &act, nullptr) == 0 ? s : 0;
    }();
    return sig;
}

// The pause of a wait step under fake sleeping or without the signal.
constexpr unsigned long kWaitStepUs = 50000;
constexpr unsigned long kPollStepUs = 2000;

}  // namespace

namespace {

// One way of locking a descriptor: a try that does not wait (busy: -1 with
// EWOULDBLOCK) and a call that blocks until the lock is held or a signal
// comes (EINTR).
struct LockCalls {
    int (*try_lock)(int fd, long long arg);
    int (*block)(int fd, long long arg);
};

// Takes a lock with `calls`, waiting at most *budget_us, which the wait
// uses up.
int timed_lock(int fd, long long op, long long* budget_us, const LockCalls& calls)
{
    if (calls.try_lock(fd, op) == 0)
        return 0;
    if (*budget_us <= 0 || errno != EWOULDBLOCK)
        return -1;
    if (under_root() && g_fake_sleep) {
        unsigned long step = static_cast<unsigned long>(std::min<long long>(*budget_us, kWaitStepUs));
        sleep_us(step);
        *budget_us -= static_cast<long long>(step);
        return calls.try_lock(fd, op);
    }
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = start + std::chrono::microseconds(*budget_us);
    auto spend = [&] {
        *budget_us -= std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count();
    };
    int sig = wake_signal();
    timer_t timer{};
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
    ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    if (sig == 0 || ::timer_create(CLOCK_MONOTONIC, &ev, &timer) != 0) {
        // No timer: short steps.
        while (Clock::now() < deadline) {
            if (calls.try_lock(fd, op) == 0) {
                spend();
                return 0;
            }
            if (errno != EWOULDBLOCK && errno != EINTR)
                break;
            ::usleep(kPollStepUs);
        }
        spend();
        return calls.try_lock(fd, op);
    }
    // The timer fires at the deadline and then every few milliseconds, so
    // that a signal that came just before the call blocked is followed by
    // another one.
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(*budget_us / 1000000);
    when.it_value.tv_nsec = static_cast<long>(*budget_us % 1000000) * 1000;
    when.it_interval.tv_nsec = 5 * 1000 * 1000;
    sigset_t wake, old;
    sigemptyset(&wake);
    sigaddset(&wake, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &wake, &old);
    int rc = -1;
    int err = EWOULDBLOCK;
    if (::timer_settime(timer, 0, &when, nullptr) == 0) {
        while ((rc = calls.block(fd, op)) != 0) {
            err = errno;
            if (err != EINTR || Clock::now() >= deadline)
                break;
        }
    }
    ::timer_delete(timer);
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    spend();
    if (rc == 0)
        return 0;
    // The time ran out: one last look, as a pass would make.
    if (calls.try_lock(fd, op) == 0)
        return 0;
    errno = err == EINTR ? EWOULDBLOCK : err;
    return -1;
}

const LockCalls kFlockCalls = {
    [](int fd, long long op) { return ::flock(fd, (static_cast<int>(op) & ~LOCK_NB) | LOCK_NB); },
    [](int fd, long long op) { return ::flock(fd, static_cast<int>(op) & ~LOCK_NB); },
};

// An open-file byte lock of one byte at `at`.
int byte_lock(int fd, int cmd, short type, long long at)
{
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    int rc = ::fcntl(fd, cmd, &fl);
    if (rc != 0 && (errno == EACCES || errno == EAGAIN))
        errno = EWOULDBLOCK;
    return rc;
}

// Whether another open file holds the byte at `at`.
bool byte_held(int fd, long long at)
{
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(at);
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

const LockCalls kByteCalls = {
    [](int fd, long long at) { return byte_lock(fd, F_OFD_SETLK, F_WRLCK, at); },
    [](int fd, long long at) { return byte_lock(fd, F_OFD_SETLKW, F_WRLCK, at); },
};

// Waits for the byte to be free: takes it shared and gives it back at once.
const LockCalls kByteFreeCalls = {
    [](int fd, long long at) {
        if (byte_lock(fd, F_OFD_SETLK, F_RDLCK, at) != 0)
            return -1;
        return byte_lock(fd, F_OFD_SETLK, F_UNLCK, at);
    },
    [](int fd, long long at) {
        if (byte_lock(fd, F_OFD_SETLKW, F_RDLCK, at) != 0)
            return -1;
        return byte_lock(fd, F_OFD_SETLK, F_UNLCK, at);
    },
};

// The queue file: one 64-byte slot per lock, each with two ticket
// counters, `next` (the ticket the next waiter draws) and `serving` (the
// ticket whose waiter is first in line), shared by every process through a
// mapping.  A waiter holds the byte of its ticket (kPresence + slot * 2^32 +
// ticket, an open-file lock of a description of its own) while it waits:
// the kernel gives it back when the waiter dies, so those behind it see
// that it is gone.  The byte kRegister + slot is held while a ticket is
// drawn and its byte taken, so that every ticket below `next` is either
// held or given up for good.
constexpr size_t kQueueSize = 4096;
constexpr size_t kSlotSize = 64;
constexpr long long kRegister = 8192;
constexpr long long kPresence = 1LL << 40;

struct QueueMap {
    std::string path;  // the logical path it maps
    unsigned char* base = nullptr;
};
QueueMap g_queue;

void queue_unmap()
{
    if (g_queue.base)
        ::munmap(g_queue.base, kQueueSize);
    g_queue.base = nullptr;
    g_queue.path.clear();
}

// The two counters of a slot, or null when the queue file cannot be used
// (not writable for this process, not a regular file): waiters then simply
// block on the lock.
uint32_t* queue_slot(const char* path, int slot)
{
    if (slot < 0 || static_cast<size_t>(slot) >= kQueueSize / kSlotSize)
        return nullptr;
    if (!g_queue.base || g_queue.path != path) {
        queue_unmap();
        int fd = sys_open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
        if (fd < 0)
            return nullptr;
        struct stat st;
        bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        if (ok && st.st_size < static_cast<off_t>(kQueueSize))
            ok = ::ftruncate(fd, kQueueSize) == 0;  // never shrinks another's counters
        void* m = ok ? ::mmap(nullptr, kQueueSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        ::close(fd);
        if (m == MAP_FAILED)
            return nullptr;
        g_queue.base = static_cast<unsigned char*>(m);
        g_queue.path = path;
    }
    return reinterpret_cast<uint32_t*>(g_queue.base + static_cast<size_t>(slot) * kSlotSize);
}

uint32_t load(uint32_t* w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

long long presence(int slot, uint32_t ticket)
{
    return kPresence + (static_cast<long long>(slot) << 32) + ticket;
}

// Hands the turn on from `ticket` when it is still the first in line.
void pass_turn(uint32_t* serving, uint32_t ticket)
{
    uint32_t expect = ticket;
    __atomic_compare_exchange_n(serving, &expect, ticket + 1, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

// Waits until `ticket` is first in line: 0, or -1 when the budget ran out.
// Each wait blocks on the nearest waiter ahead that is still there; when
// none is, the turn is moved past those that left (timed out or died).
int wait_turn(int fd, int slot, uint32_t* serving, uint32_t ticket, long long* budget_us)
{
    for (;;) {
        uint32_t s = load(serving);
        if (static_cast<int32_t>(ticket - s) <= 0)
            return 0;
        uint32_t ahead = ticket;
        while (ahead != s && !byte_held(fd, presence(slot, ahead - 1)))
            --ahead;
        if (ahead == s) {
            // Everyone ahead has left.
            __atomic_compare_exchange_n(serving, &s, ticket, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
            continue;
        }
        if (*budget_us <= 0 || timed_lock(fd, presence(slot, ahead - 1), budget_us, kByteFreeCalls) != 0)
            return -1;
    }
}

}  // namespace

int flock_wait(int fd, int op, long long* budget_us) { return timed_lock(fd, op, budget_us, kFlockCalls); }

bool lock_queue_idle(const char* queue_path, int slot)
{
    uint32_t* q = queue_slot(queue_path, slot);
    if (!q || load(&q[0]) == load(&q[1]))
        return true;
    // Tickets can be left in the line by those who will never pass the turn
    // on (a holder from the line that died or ran another program, a waiter
    // that gave up behind another): when nobody is there any more, the line
    // is empty again.  With the register byte held no ticket is being drawn,
    // so every ticket below `next` is either held or given up for good.
    int qfd = sys_open(queue_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (qfd < 0)
        return false;
    bool idle = false;
    if (byte_lock(qfd, F_OFD_SETLK, F_WRLCK, kRegister + slot) == 0) {
        uint32_t next = load(&q[0]);
        uint32_t serving = load(&q[1]);
        idle = true;
        // A `serving` past `next` (a damaged file) is reset as well.
        if (static_cast<int32_t>(next - serving) > 0)
            for (uint32_t t = next; t != serving && idle; --t)
                idle = !byte_held(qfd, presence(slot, t - 1));
        if (idle)
            __atomic_compare_exchange_n(&q[1], &serving, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
        byte_lock(qfd, F_OFD_SETLK, F_UNLCK, kRegister + slot);
    }
    sys_close(qfd);
    return idle;
}

int lock_queue_wait(const char* queue_path, int slot, int fd, int op, long long* budget_us, LockTurn* turn)
{
    *turn = LockTurn{};
    uint32_t* q = queue_slot(queue_path, slot);
    int qfd = q ? sys_open(queue_path, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
    if (qfd < 0)
        return flock_wait(fd, op, budget_us);
    uint32_t* next = &q[0];
    uint32_t* serving = &q[1];
    if (timed_lock(qfd, kRegister + slot, budget_us, kByteCalls) != 0) {
        int err = errno;
        sys_close(qfd);
        errno = err;
        return -1;
    }
    uint32_t ticket = __atomic_fetch_add(next, 1, __ATOMIC_SEQ_CST);
    bool present = byte_lock(qfd, F_OFD_SETLK, F_WRLCK, presence(slot, ticket)) == 0;
    byte_lock(qfd, F_OFD_SETLK, F_UNLCK, kRegister + slot);
    int rc = -1;
    int err = EWOULDBLOCK;
    if (present && wait_turn(qfd, slot, serving, ticket, budget_us) == 0) {
        // First in line.  The waiter ahead, when it held the lock
        // exclusively, has just released it: the lock is free, unless it was
        // taken outside the line; then its holder's release wakes this
        // waiter alone.
        rc = flock_wait(fd, op, budget_us);
        err = errno;
        if (rc == 0 && (op & LOCK_EX)) {
            // The turn stays with this holder until it releases the lock.
            turn->fd = qfd;
            turn->slot = slot;
            turn->ticket = ticket;
            return 0;
        }
    } else if (!present) {
        err = errno;
    }
    pass_turn(serving, ticket);
    sys_close(qfd);  // gives the ticket's byte back and wakes the one behind
    errno = err;
    return rc;
}

void lock_queue_leave(LockTurn* turn)
{
    if (turn->fd < 0)
        return;
    if (g_queue.base)
        pass_turn(reinterpret_cast<uint32_t*>(g_queue.base + static_cast<size_t>(turn->slot) * kSlotSize) + 1,
                  turn->ticket);
    // Unlocked by hand: a child made by fork may still share the open file.
    byte_lock(turn->fd, F_OFD_SETLK, F_UNLCK, presence(turn->slot, turn->ticket));
    sys_close(turn->fd);
    *turn = LockTurn{};
}

void lock_queue_drop(LockTurn* turn)
{
    if (turn->fd >= 0)
        sys_close(turn->fd);
    *turn = LockTurn{};
}

void lock_queue_forget() { queue_unmap(); }

unsigned long fake_sleep_count() { return g_sleep_count; }
unsigned long long fake_sleep_total_us() { return g_sleep_total; }

}  // namespace kedo
