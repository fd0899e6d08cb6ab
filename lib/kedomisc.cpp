// System queries and service triggers: file-system and directory sizes,
// the SMB code page, the model family, client connections against their
// limit, the domain controller's address and a credential test, the USB
// printer's soft reset, and the thumbnail and media-index triggers.
#include "kedosys.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedoproc.h"
#include "kedoutil.h"
#include "kedovalid.h"
#include "kedomiscseam.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using kedo::kErrLock;
using kedo::kErrUnlock;
using kedo::kErrOpen;
using kedo::kErrRead;
using kedo::kErrParam;
using kedo::kErrNotFound;
using kedo::kErrProgram;
using kedo::Fd;
using kedo::File;

constexpr int kErrPdcTooLong = 0x1100;
constexpr int kErrUserRefused = 0x1d00;
constexpr int kErrDirOpen = 0x2700;
constexpr int kErrSysCall = 0x8100;

constexpr const char* kDefaultsFile = "/etc.defaults/kedoinfo.conf";
constexpr const char* kSmbConf = "/usr/kedo/etc/smb.conf";
constexpr const char* kPdcIpFile = "/usr/kedo/etc/private/pdc_ip";
constexpr const char* kNetProgram = "/usr/local/bin/net";
constexpr const char* kThumbTool = "/usr/kedo/bin/kedomkthumb";
constexpr const char* kIndexTool = "/usr/kedo/bin/kedoindex";
constexpr int kDefaultMaxServices = 32;
constexpr const char* kMediaFolders[] = {"photo", "video", "music"};
constexpr const char* kDuProgram = "/usr/bin/du";
constexpr const char* kPrinterDir = "/dev/usb/";
// The printer's device path is formed in 16 bytes.
constexpr size_t kPrinterPathSize = 16;
constexpr int kPrinterOpenTries = 9;
constexpr unsigned long kPrinterRetryUs = 1000000;

// Reads a key of a key file into a string; false when it is missing, has
// no value or does not fit size bytes with its terminator.
bool key_value(const char* file, const char* key, size_t size, std::string* out)
{
    std::vector<char> buf(size, '\0');
    if (KLIBFileGetKeyValue(file, key, buf.data(), static_cast<int>(size), 0) <= 0)
        return false;
    *out = buf.data();
    return true;
}

// ------------------------------------------------------- file-system sizes

enum class FsSize { Avail, Free, Used };

unsigned long long fs_size(const char* path, FsSize which, int line)
{
    if (!path) {
        kedo::syslogf(LOG_ERR, "%s(%d)bad parameter", KEDO_SRC, line);
        KLIBErrSet(kErrParam);
        return 0;
    }
    struct statfs st;
    if (kedo::fs_statfs(path, &st) != 0) {
        KLIBErrSet(kErrOpen);
        return 0;
    }
    unsigned long long bsize = static_cast<unsigned long long>(st.f_bsize);
    unsigned long long blocks = 0;
    switch (which) {
    case FsSize::Avail:
        blocks = st.f_bavail;
        break;
    case FsSize::Free:
        blocks = st.f_bfree;
        break;
    case FsSize::Used:
        blocks = st.f_blocks >= st.f_bfree ? st.f_blocks - st.f_bfree : 0;
        break;
    }
    return blocks * bsize;
}

// ------------------------------------------------------------ directory walk

// Adds the sizes of the regular files under the open directory dirfd.
// Symbolic links to files count with their target's size; symbolic links to
// directories are not followed, and a directory already on the way (a bind
// mount of an ancestor) is not entered again.
long long dir_size(int dirfd, const std::string& shown, std::set<std::pair<dev_t, ino_t>>& seen)
{
    int listfd = ::dup(dirfd);
    if (listfd < 0)
        return -1;
    DIR* dir = ::fdopendir(listfd);
    if (!dir) {
        ::close(listfd);
        return -1;
    }
    std::vector<std::string> names;
    while (struct dirent* ent = ::readdir(dir)) {
        if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0)
            names.emplace_back(ent->d_name);
    }
    ::closedir(dir);

    long long total = 0;
    for (const auto& name : names) {
        kedo::syslogf(LOG_ERR, "%s (%d) filename: %s", KEDO_SRC, __LINE__, name.c_str());
        struct stat st;
        // seam-rule-exempt: one name read from a directory the seam opened
        if (::fstatat(dirfd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode))
            total += st.st_size;
    }
    for (const auto& name : names) {
        struct stat st;
        // Not following links: a symbolic link is never a directory here.
        // seam-rule-exempt: one name read from a directory the seam opened
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (!seen.insert({st.st_dev, st.st_ino}).second)
            continue;
        std::string path = shown + "/" + name;
        // seam-rule-exempt: one name read from a directory the seam opened, links not followed
        Fd sub(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        long long part = sub.get() < 0 ? -1 : dir_size(sub.get(), path, seen);
        if (part == -1) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to enter %s", KEDO_SRC, __LINE__, path.c_str());
            continue;
        }
        total += part;
    }
    return total;
}

// ------------------------------------------------------- media folder triggers

// Values read once per process from the model defaults; dropped when a test
// switches roots.
struct Defaults {
    int max_services = -1;  // -1: not read yet
    int support_photo = -1;
    int support_media = -1;
};
Defaults g_defaults;

void drop_defaults() { g_defaults = Defaults{}; }

// A "yes" switch of the model defaults (any case), read once.
bool cached_switch(int* state, const char* key)
{
    kedo::on_root_reload(drop_defaults);
    if (*state < 0) {
        std::string value;
        *state = key_value(kDefaultsFile, key, 64, &value) && strcasecmp(value.c_str(), "yes") == 0 ? 1 : 0;
    }
    return *state == 1;
}

// Runs a media tool on a path and waits for it.
void run_tool(const char* tool, const char* option, const char* path)
{
    int rc = KLIBExecWait(tool, option, path, nullptr, nullptr);
    if (rc == -1 || rc == 255)
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to run exec. (%s)", KEDO_SRC, __LINE__, tool);
}

// ------------------------------------------------------------- connections

// The connection limit, read once from "maxservices"; 32 when it is missing
// or not a number of 0 or more.
int max_services()
{
    kedo::on_root_reload(drop_defaults);
    if (g_defaults.max_services < 0) {
        std::string value;
        long limit = kDefaultMaxServices;
        if (key_value(kDefaultsFile, "maxservices", 16, &value)) {
            char* end = nullptr;
            errno = 0;
            long v = std::strtol(value.c_str(), &end, 10);
            if (end != value.c_str() && *end == '\0' && errno == 0 && v >= 0 && v <= INT_MAX)
                limit = v;
        }
        g_defaults.max_services = static_cast<int>(limit);
    }
    return g_defaults.max_services;
}

// Processes of a daemon beyond those it runs for itself; -1 when the search fails.
int clients_of(const char* name, int own)
{
    int pids[64];
    int n = KLIBProcGetPidsByName(name, pids, 64);
    if (n < 0)
        return -1;
    return n > own ? n - own : 0;
}

}  // namespace

extern "C" unsigned long long KLIBGetFsAvailSize(const char* szPath)
{
    return fs_size(szPath, FsSize::Avail, __LINE__);
}

extern "C" unsigned long long KLIBGetFsFreeSize(const char* szPath)
{
    return fs_size(szPath, FsSize::Free, __LINE__);
}

extern "C" unsigned long long KLIBGetFsUsedSize(const char* szPath)
{
    return fs_size(szPath, FsSize::Used, __LINE__);
}

extern "C" unsigned long long KLIBGetDuSize(const char* szDir)
{
    // The directory becomes one argument of du: it cannot be an option, and
    // it must be a path the system can name.
    if (!szDir || !*szDir || szDir[0] == '-' || std::strlen(szDir) >= PATH_MAX) {
        kedo::syslogf(LOG_ERR, "%s(%d)bad parameter", KEDO_SRC, __LINE__);
        KLIBErrSet(kErrParam);
        return 0;
    }
    std::vector<std::string> argv = {kDuProgram, "-sk", szDir};
    std::string out;
    kedo::RunOptions opt;
    opt.capture = &out;
    int rc = kedo::run(argv, opt);
    if (rc == kedo::kRunNoStart || rc == kedo::kRunNotFound) {
        // The message operators know from the days du was read through popen.
        kedo::syslogf(LOG_ERR, "Cannot allocate memory for 'popen'");
        KLIBErrSet(kErrProgram);
        return 0;
    }
    // "<kilobytes>\t<dir>": du may end with a non-zero status when a part of
    // the tree was unreadable, and still print the total of the rest.
    char* end = nullptr;
    errno = 0;
    unsigned long long kb = std::strtoull(out.c_str(), &end, 10);
    if (end == out.c_str() || errno == ERANGE || (*end != '\t' && *end != ' ') || out[0] == '-') {
        kedo::syslogf(LOG_ERR, "%s(%d): failed to execute cmd=[%s], ret = %d", KEDO_SRC, __LINE__,
                      kedo::command_text(argv).c_str(), rc);
        KLIBErrSet(rc == 0 ? kErrRead : kErrProgram);
        return 0;
    }
    return kb * 1024ULL;
}

extern "C" long long KLIBGetDirSize(const char* szDir)
{
    if (!szDir || !*szDir) {
        kedo::syslogf(LOG_ERR, "%s (%d) Bad parameter.", KEDO_SRC, __LINE__);
        KLIBErrSet(kErrParam);
        return -1;
    }
    Fd top(kedo::sys_open(szDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st;
    if (top.get() < 0 || ::fstat(top.get(), &st) != 0) {
        kedo::syslogf(LOG_ERR, "%s (%d) Failed to open directory %s", KEDO_SRC, __LINE__, szDir);
        KLIBErrSet(kErrDirOpen);
        return -1;
    }
    std::set<std::pair<dev_t, ino_t>> seen = {{st.st_dev, st.st_ino}};
    long long total = dir_size(top.get(), szDir, seen);
    if (total < 0) {
        KLIBErrSet(kErrDirOpen);
        return -1;
    }
    return total;
}

extern "C" BOOL BlKLIBSmbCodePageIsCJK(void)
{
    std::string value;
    if (!key_value(kSmbConf, "client code page", 16, &value))
        return FALSE;
    for (const char* cp : {"932", "936", "949", "950"})
        if (value == cp)
            return TRUE;
    return FALSE;
}

extern "C" BOOL BlKLIBIsPpcModel(void)
{
    std::string value;
    if (!key_value(kDefaultsFile, "unique", 64, &value))
        return FALSE;
    for (const char* family : {"kivlet", "powerpc", "ppc824x"})
        if (value.find(family) != std::string::npos)
            return TRUE;
    return FALSE;
}

extern "C" int KLIBGetPdcIp(char* szIp)
{
    if (!szIp) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    File f(kedo::sys_fopen(kPdcIpFile, "r"));
    if (!f) {
        KLIBErrSet(kErrOpen);
        return -1;
    }
    char line[256];
    if (!std::fgets(line, sizeof line, f.get())) {
        KLIBErrSet(kErrRead);
        return -1;
    }
    size_t len = std::strcspn(line, ":\n");
    if (len > 15) {
        KLIBErrSet(kErrPdcTooLong);
        return -1;
    }
    std::memcpy(szIp, line, len);
    szIp[len] = '\0';
    return 0;
}

extern "C" int KEDOResetPrinter(const char* szName)
{
    // The name is one component under /dev/usb, and the whole path fits the
    // 16 bytes it has always been given.
    if (!szName || !*szName || std::strchr(szName, '/') || std::strcmp(szName, ".") == 0 ||
        std::strcmp(szName, "..") == 0 || std::strlen(kPrinterDir) + std::strlen(szName) + 1 > kPrinterPathSize) {
        kedo::syslogf(LOG_ERR, "%s:%d(%s) bad printer device name", KEDO_SRC, __LINE__, "KEDOResetPrinter");
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::string device = std::string(kPrinterDir) + szName;
    int opened = -1;
    for (int attempt = 1;; ++attempt) {
        opened = kedo::open_device(device.c_str(), O_RDONLY | O_CLOEXEC);
        if (opened >= 0)
            break;
        int err = errno;
        if (err == EBUSY) {
            if (attempt >= kPrinterOpenTries) {
                kedo::syslogf(LOG_ERR, "%s:%d(%s) %s open retry excessed.", KEDO_SRC, __LINE__, "KEDOResetPrinter",
                              szName);
                KLIBErrSet(kErrOpen);
                return -1;
            }
            kedo::syslogf(LOG_ERR, "%s:%d(%s) %s device busy, retring...", KEDO_SRC, __LINE__, "KEDOResetPrinter",
                          szName);
            kedo::sleep_us(kPrinterRetryUs);
            continue;
        }
        kedo::syslogf(LOG_ERR, "%s:%d(%s) open device [%s] error:(%d) %s", KEDO_SRC, __LINE__, "KEDOResetPrinter",
                      device.c_str(), err, std::strerror(err));
        KLIBErrSet(kErrOpen);
        return -1;
    }
    Fd fd(opened);
    if (kedo::sys_ioctl(fd.get(), KEDO_LPIOC_SOFT_RESET, nullptr) != 0) {
        int err = errno;
        kedo::syslogf(LOG_ERR, "%s:%d(%s) ioctl LPIOC_SOFT_RESET error:(%d) %s", KEDO_SRC, __LINE__,
                      "KEDOResetPrinter", err, std::strerror(err));
        KLIBErrSet(kErrSysCall);
        return -1;
    }
    return 0;
}

extern "C" int KLIBConnCount(int* pCount)
{
    if (!pCount) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    // smbd runs two processes of its own, afpd and ftpd one each.
    const struct {
        const char* name;
        int surplus;
    } daemons[] = {{"/usr/kedo/sbin/smbd", 2}, {"/usr/kedo/sbin/afpd", 1}, {"/usr/kedo/sbin/ftpd", 1}};
    int total = 0;
    for (const auto& d : daemons) {
        int n = clients_of(d.name, d.surplus);
        if (n < 0)
            return -1;
        total += n;
    }
    *pCount = total;
    return 0;
}

extern "C" int KLIBConnLimitCheck(int iTimeout, int flag)
{
    if (ErrKLIBFileLock(KLIB_LOCK_CONNECT | 6, iTimeout) != 0) {
        KLIBErrSet(kErrLock);
        return -1;
    }
    int limit = max_services();
    int count = 0;
    int result;
    if (KLIBConnCount(&count) != 0) {
        KLIBErrSet(kErrRead);
        result = -1;
    } else if (flag == 0 ? count > limit : count >= limit) {
        KLIBErrSet(kErrProgram);
        result = -1;
    } else {
        result = count;
    }
    if (KLIBErrKLIBFileUnlock(KLIB_LOCK_CONNECT) != 0)
        KLIBErrSet(kErrUnlock);
    return result;
}

extern "C" BOOL BlKLIBDomainUserCheck(const char* szUser, const char* szPassword)
{
    // The user name is a word of its own on net's command line: one that
    // begins with '-' would be read as an option of net.
    if (!szUser || !*szUser || szUser[0] == '-' || !szPassword) {
        KLIBErrSet(kErrParam);
        return FALSE;
    }
    char ip[16];
    if (KLIBGetPdcIp(ip) != 0 || !BlKLIBIsIPv4Addr(ip)) {
        KLIBErrSet(kErrNotFound);
        return FALSE;
    }
    std::vector<std::string> argv = {kNetProgram, "rpc", "user", "info", szUser,
                                     std::string("-U") + szUser + "%" + szPassword, std::string("-I") + ip};
    int rc = kedo::run(argv);
    if (rc == 0)
        return TRUE;
    KLIBErrSet(rc == kedo::kRunNoStart || rc == kedo::kRunNotFound || rc > 128 ? kErrProgram : kErrUserRefused);
    return FALSE;
}

extern "C" void KEDOPhotoThumbNotify(const char* szPath)
{
    if (!szPath || !cached_switch(&g_defaults.support_photo, "supportphoto"))
        return;
    // "/volumeN/photo" followed by the end or a '/'.
    if (std::strlen(szPath) < 10 || szPath[8] != '/' || strncasecmp(szPath + 9, "photo", 5) != 0 ||
        (szPath[14] != '\0' && szPath[14] != '/'))
        return;
    run_tool(kThumbTool, "-a", szPath);
}

extern "C" void KEDOMediaIndexNotify(const char* szPath, int flag)
{
    if (!szPath || !cached_switch(&g_defaults.support_media, "supportmediaservice") || std::strlen(szPath) <= 9)
        return;
    bool inside = false;
    for (const char* folder : kMediaFolders) {
        size_t len = std::strlen(folder);
        if (strncasecmp(szPath + 9, folder, len) == 0 && szPath[9 + len] == '/')
            inside = true;
    }
    if (inside)
        run_tool(kIndexTool, flag == 1 ? "-a" : "-D", szPath);
}
