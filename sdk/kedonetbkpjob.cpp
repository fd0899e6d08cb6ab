// Network backup, client side: rsync's wait status turned into the
// system's result codes, their error keys, texts, event levels, events and
// mails; the server test and the check that refuses servers accepting any
// password; the user-interface status of a folder's backup; the password
// files; and finding and cancelling the running backup rsync.
#include "kedonetbkp.h"
#include "kedonetbkpint.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedohostname.h"
#include "kedolog.h"
#include "kedomail.h"
#include "kedonet.h"
#include "kedoprocmatch.h"
#include "kedoprocout.h"
#include "kedoseam.h"
#include "kedoshare.h"
#include "kedosmtpint.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using kedo::fail;
using kedo::kErrParam;

namespace {

const char kInfo[] = "/etc/kedoinfo.conf";
const char kDefaults[] = "/etc.defaults/kedoinfo.conf";
const char kTexts[] = "/usr/kedo/kedoman/texts";
const char kQueueNow[] = "/tmp/netbkp_create.queue.tmp";
const char kQueueWait[] = "/tmp/netbkp_create.queue";
const char kProbePass[] = "/etc/rsync_client.pass.tmp";
const char kSsh[] = "/usr/kedo/bin/ssh";
const char kUnknownKey[] = "netbkp_e_unknown";
// The backup program's rsync, as the process list shows it.
const char kBackupRsync[] = "rsync -a --delete --timeout=60";
// Bytes of a server's listing kept: thousands of folders fit; a server that
// sends more (an endless line) is refused.
constexpr size_t kListingKeep = 8u << 20;

constexpr uint32_t kEvResult = 0x12900005;

struct ResultRow {
    int code;
    const char* key;  // nullptr: no error text
    int level;
};

const ResultRow kResults[] = {
    {0, kUnknownKey, 1},
    {1, "netbkp_e_diskfull", 3},
    {2, "netbkp_e_disconnect", 3},
    {3, "netbkp_e_no_service", 3},
    {4, "netbkp_e_pass", 3},
    {5, "usbbkp_err_cancel", 3},
    {6, "netbkp_e_name2long", 3},
    {7, nullptr, 2},
    {8, "netbkp_e_no_service2", 3},
    {9, nullptr, 2},
    {10, "netbkp_e_network_unstable", 3},
};

const ResultRow& result_row(int code)
{
    static const ResultRow other{-1, kUnknownKey, 3};
    for (const auto& r : kResults)
        if (r.code == code)
            return r;
    return other;
}

// A key of a key file, "" when it cannot be read.
std::string key_value(const char* file, const char* key, int width)
{
    std::string buf(static_cast<size_t>(width) + 1, '\0');
    if (KLIBFileGetKeyValue(file, key, buf.data(), width + 1, 0) <= 0)
        return "";
    buf.resize(std::strlen(buf.c_str()));
    return buf;
}

bool supports_ssh() { return strcasecmp(key_value(kDefaults, "supportssh", 15).c_str(), "yes") == 0; }

std::string cut(const char* s, size_t n)
{
    std::string v = s ? s : "";
    if (v.size() > n)
        v.resize(n);
    return v;
}

// A hash of the replacement keys of a mail template.
struct Hash {
    PKLIBSZHASH p = nullptr;
    explicit Hash(int size) : p(PshKLIBSzHashAlloc(size)) {}
    ~Hash() { KLIBSzHashFree(p); }
    Hash(const Hash&) = delete;
    Hash& operator=(const Hash&) = delete;
    bool set(const char* key, const std::string& value) { return KLIBSzHashSetValue(&p, key, value.c_str()) >= 0; }
};

// A mail's keys begin with the host name: 0, or -1 with the code set.
int host_key(Hash* keys)
{
    char buf[64] = "";
    if (KEDOLnxGetHostname(buf) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) KEDOLnxGetHostname failed.(%X)", KEDO_SRC, __LINE__, KLIBErrGet());
        return -1;
    }
    if (!keys->p || !keys->set("%HOSTNAME%", cut(buf, 1023)))
        return fail(kedo::kErrNoMemory);
    return 0;
}

// The error text of a result code ("" for the codes without a key): false
// when its key's text cannot be found (logged).
bool result_text(int code, std::string* text)
{
    const ResultRow& row = result_row(code);
    text->clear();
    if (!row.key)
        return true;
    char buf[1024];
    if (NetBkpGetErrSting(row.key, buf, sizeof buf) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) NetBkpGetErrSting(szKey=%s) failed.", KEDO_SRC, __LINE__, row.key);
        return false;
    }
    *text = buf;
    return true;
}

// Reads a whole small file through the seam; false when it cannot be opened.
bool read_text(const char* path, std::string* out)
{
    kedo::Fd fd(kedo::sys_open(path, O_RDONLY));
    if (fd.get() < 0)
        return false;
    out->clear();
    char buf[4096];
    ssize_t n;
    while ((n = kedo::sys_read(fd.get(), buf, sizeof buf)) > 0)
        out->append(buf, static_cast<size_t>(n));
    return n == 0;
}

// The 1-based line of the file that is exactly `name`, 0 when none.
int line_of(const char* file, const char* name)
{
    std::string text;
    if (!read_text(file, &text))
        return 0;
    size_t pos = 0;
    for (int n = 1; pos < text.size(); ++n) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string_view line(text.data() + pos, end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line == name)
            return n;
        pos = end + 1;
    }
    return 0;
}

int exit_code(int status) { return (status >> 8) & 0xff; }

}  // namespace

// ----------------------------------------------------------- shared helpers

namespace kedo::netbkp {

namespace {

int wait_status(pid_t pid)
{
    if (pid < 0)
        return -1;
    int status = 0;
    if (kedo::wait_raw(pid, &status) != 0)
        return -1;
    return status;
}

}  // namespace

int rsync_status(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"rsync"};
    argv.insert(argv.end(), args.begin(), args.end());
    return wait_status(kedo::spawn(argv));
}

int rsync_listing(const std::vector<std::string>& args, void (*line)(std::string_view, void*), void* arg)
{
    std::vector<std::string> argv{"rsync"};
    argv.insert(argv.end(), args.begin(), args.end());
    kedo::ProgramOutput out;
    if (!kedo::read_program(argv, &out, kListingKeep))
        return -1;
    if (out.cut) {
        // A server that sends without end gets no answer taken from it.
        kedo::syslogf(LOG_ERR, "%s(%d): the listing of %s is longer than %zu bytes: refused", KEDO_SRC, __LINE__,
                      args.empty() ? "" : args.back().c_str(), kListingKeep);
        return -1;
    }
    for (std::string_view l : kedo::text_lines(out.text))
        line(l, arg);
    return out.status;
}

bool host_ok(const char* host) { return host && kedo::is_host_name(host, 253, false); }

bool folder_ok(const char* folder)
{
    if (!folder || !*folder || folder[0] == '-' || std::strcmp(folder, ".") == 0 || std::strcmp(folder, "..") == 0)
        return false;
    for (const char* p = folder; *p; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c < 0x20 || c == 0x7f || c == '/' || c == '"')
            return false;
    }
    return true;
}

bool pass_file_ok(const char* path)
{
    constexpr size_t kStemMax = 64;
    if (!path || std::strncmp(path, kPassDir, sizeof kPassDir - 1) != 0)
        return false;
    std::string_view name(path + sizeof kPassDir - 1);
    for (std::string_view ending : {".pass", ".pass.tmp"}) {
        if (name.size() <= ending.size() || name.substr(name.size() - ending.size()) != ending)
            continue;
        const std::string_view stem = name.substr(0, name.size() - ending.size());
        if (stem.size() > kStemMax || stem.front() == '-')
            return false;
        return std::all_of(stem.begin(), stem.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        });
    }
    return false;
}

bool password_ok(const char* pass) { return pass && !std::strpbrk(pass, "\r\n"); }

}  // namespace kedo::netbkp

// ------------------------------------------------------- results and texts

extern "C" int KEDONetBkpErrKeyGet(int code, char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1)
        return fail(kErrParam);
    const char* key = result_row(code).key;
    std::string v = cut(key ? key : "", static_cast<size_t>(cbBuf) - 1);
    std::memcpy(szBuf, v.c_str(), v.size() + 1);
    return 0;
}

extern "C" int KEDONetBkpLogLevelGet(int code) { return result_row(code).level; }

extern "C" int KEDONetBkpRsyncResult(int status)
{
    if (status == 0)
        return 0;
    if (status == -1)
        return -1;
    // A run ended by a signal never counts as a success: a cancel (SIGTERM,
    // SIGINT) is result 5, any other signal 128 + its number.
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        return sig == SIGTERM || sig == SIGINT ? 5 : 128 + sig;
    }
    const int code = exit_code(status);
    switch (code) {
    case 10: return 10;
    case 20: return 5;
    case 23:
    case 24: return 7;
    case 30: return 2;
    case 41: return 1;
    case 42: return 2;
    case 43: return 3;
    case 44: return 4;
    case 45: return 6;
    case 46: return 9;
    default: break;
    }
    // rsync's own codes 1 to 9 would read as this system's codes (rsync
    // exits 5 for a refused password): they are shown apart.
    if (code >= 1 && code <= 9)
        return 100 + code;
    return code;
}

extern "C" int NetBkpGetErrSting(const char* szKey, char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szKey || !szBuf || cbBuf < 1)
            return fail(kErrParam);
        std::string lang = key_value(kInfo, "maillang", 7);
        if (lang.empty())
            lang = "enu";
        std::string file = std::string(kTexts) + "/" + lang + "/strings";
        if (!kedo::smtp::language_ok(lang) || file.size() > 63) {
            kedo::syslogf(LOG_ERR, "%s(%d): bad mail language [%s]", KEDO_SRC, __LINE__, lang.c_str());
            return fail(kErrParam);
        }
        std::string text = key_value(file.c_str(), szKey, 1023);
        if (text.empty()) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBFileGetKeyValue(szStrFile=[%s], \"%s\") failed", KEDO_SRC, __LINE__,
                          file.c_str(), szKey);
            return -1;
        }
        text = cut(text.c_str(), static_cast<size_t>(cbBuf) - 1);
        std::memcpy(szBuf, text.c_str(), text.size() + 1);
        return 0;
    });
}

extern "C" int KEDONetBkpMailandLog(const char* szShare, const char* szServer, const char* szTime, int code)
{
    return kedo::guarded([&]() -> int {
        if (!szShare || !szServer || !szTime)
            return fail(kErrParam);
        Hash keys(512);
        if (host_key(&keys) < 0)
            return -1;
        if (!keys.set("%BKP_SHARE%", cut(szShare, 1023)) || !keys.set("%BKP_SERVER%", cut(szServer, 1023)) ||
            !keys.set("%BKP_TIME%", cut(szTime, 1023)))
            return fail(kedo::kErrNoMemory);
        std::string text;
        if (!result_text(code, &text))
            return -1;
        if (!keys.set("%ERR_STRING%", text) || !keys.set("%ERR_CODE%", std::to_string(code)))
            return fail(kedo::kErrNoMemory);
        const std::string shown = "[" + std::to_string(code) + "] " + text;
        const int level = KEDONetBkpLogLevelGet(code);
        KEDOLogSet1(KEDO_LOG_NETBACKUP, level, kEvResult, szShare, szServer, shown.c_str(), "");
        if (level == KEDO_LOG_ERR)
            KEDOMailSendEvent("NetBkpError", keys.p);
        return 0;
    });
}

extern "C" int KEDONetRecoveryMail(const char* szFolder, const char* szServer, const char* szTemplate)
{
    return kedo::guarded([&]() -> int {
        if (!szFolder || !szServer || !szTemplate)
            return fail(kErrParam);
        Hash keys(512);
        if (host_key(&keys) < 0)
            return -1;
        if (!keys.set("%SRC_FOLDER%", cut(szFolder, 1023)) || !keys.set("%SRC_SERVER%", cut(szServer, 1023)))
            return fail(kedo::kErrNoMemory);
        KEDOMailSendEvent(szTemplate, keys.p);
        return 0;
    });
}

// ------------------------------------------------------------ password files

extern "C" int KEDONetBkpGenPassfile(const char* szPasswd, const char* szPath)
{
    return kedo::guarded([&]() -> int {
        if (!kedo::netbkp::password_ok(szPasswd) || !kedo::netbkp::pass_file_ok(szPath)) {
            kedo::syslogf(LOG_ERR, "%s: %s(%d) - wrong parameter\n", KEDO_SRC, "KEDONetBkpGenPassfile", __LINE__);
            return fail(kErrParam);
        }
        // The old file goes (a link planted there goes, not its target; a
        // directory there is a failure), then the new one is made with mode
        // 0600 in the open itself, before the password is written.
        if (kedo::sys_unlink(szPath) != 0 && errno != ENOENT) {
            kedo::syslogf(LOG_ERR, "%s(%d): unlink(%s) failed! error_code[%d]=[%s]", KEDO_SRC, __LINE__, szPath, errno,
                          std::strerror(errno));
            return fail(kedo::kErrWrite);
        }
        kedo::Fd fd(kedo::sys_open(szPath, O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_RDWR | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            kedo::syslogf(LOG_ERR, "open(%s, O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_RDWR) failed! error_code[%d]=[%s]\n",
                          szPath, errno, std::strerror(errno));
            return fail(kedo::kErrOpen);
        }
        const std::string line = std::string(szPasswd) + "\n";
        if (!kedo::write_full(fd.get(), line.data(), line.size())) {
            kedo::syslogf(LOG_ERR, "%s: %s(%d) - write(%d, %s, %d) %s\n", KEDO_SRC, "KEDONetBkpGenPassfile", __LINE__, fd.get(), szPath,
                          static_cast<int>(line.size()), std::strerror(errno));
            fd.reset();
            kedo::sys_unlink(szPath);
            return fail(kedo::kErrWrite);
        }
        if (kedo::sys_close(fd.release()) != 0) {
            kedo::sys_unlink(szPath);
            return fail(kedo::kErrWrite);
        }
        kedo::sys_chmod(szPath, 0600);
        return 0;
    });
}

// ------------------------------------------------------- server test, check

namespace {

// The arguments of the server test and the check, before anything is
// written or run: the server, the password and its file.  False (0xd00,
// logged) for one that may not reach a file or an argument vector.
bool test_args_ok(const char* addr, const char* pass, const char* pass_file)
{
    if (!addr || !pass || !pass_file) {
        KLIBErrSet(kErrParam);
        return false;
    }
    const char* what = nullptr;
    const char* shown = "";
    if (!kedo::netbkp::host_ok(addr)) {
        what = "server address";
        shown = addr;
    } else if (!kedo::netbkp::pass_file_ok(pass_file)) {
        what = "password file";
        shown = pass_file;
    } else if (!kedo::netbkp::password_ok(pass)) {
        what = "password: it holds a line break";
    }
    if (!what)
        return true;
    kedo::syslogf(LOG_ERR, "%s(%d): bad %s [%s]", KEDO_SRC, __LINE__, what, shown);
    KLIBErrSet(kErrParam);
    return false;
}

// rsync's remote shell for the test over ssh: the ssh program with the
// password file, words that rsync splits at blanks: none of them the
// caller's text but the file's name, which pass_file_ok keeps one word.
std::string ssh_shell(const char* pass_file) { return std::string(kSsh) + " -d " + pass_file; }

}  // namespace

extern "C" int KEDONetBkpTestRsyncServer(const char* szAddr, const char* szPasswd, const char* szPassFile, int blSsh)
{
    return kedo::guarded([&]() -> int {
        if (!test_args_ok(szAddr, szPasswd, szPassFile))
            return -1;
        if (KEDONetBkpGenPassfile(szPasswd, szPassFile) != 0)
            return -1;
        const std::string remote = std::string("root@") + szAddr + "::" + kedo::netbkp::kModule;
        const std::string passfile = std::string("--password-file=") + szPassFile;
        int status = kedo::netbkp::rsync_status({"--list-only", "--timeout=60", passfile, remote});
        if (status == 0 && blSsh && supports_ssh()) {
            status = kedo::netbkp::rsync_status(
                {"--list-only", "--timeout=60", passfile, "-e", ssh_shell(szPassFile), remote});
            if (status > 0 && !WIFSIGNALED(status) && exit_code(status) == 43)
                return 8;
        }
        return KEDONetBkpRsyncResult(status);
    });
}

extern "C" int KEDONetBkpCheckSetting(const char* szAddr, const char* szPasswd, const char* szPassFile, int blSsh)
{
    return kedo::guarded([&]() -> int {
        if (!test_args_ok(szAddr, szPasswd, szPassFile))
            return -1;
        if (!BlKEDONetBkpHostReachable(szAddr))
            return 2;
        int r = KEDONetBkpTestRsyncServer(szAddr, szPasswd, szPassFile, blSsh);
        if (r != 0) {
            kedo::syslogf(LOG_ERR, "%s: %s(%d) - KEDONetBkpTestRsyncServer(szIp=[%s]) return %d", KEDO_SRC, "KEDONetBkpCheckSetting",
                          __LINE__, szAddr, r);
            return r;
        }
        // A server whose password is empty has no user check and takes
        // any password: nothing to probe.
        char empty[64];
        if (KEDONetBkpCryptPass("", empty, sizeof empty) != 0)
            return -1;
        if (std::strcmp(szPasswd, empty) == 0)
            return 0;
        const char* probe = std::strcmp(empty, "50382917") == 0 ? "61947023" : "50382917";
        return KEDONetBkpTestRsyncServer(szAddr, probe, kProbePass, blSsh) == 0 ? 4 : 0;
    });
}

// ---------------------------------------------------------- folder status

extern "C" int KEDONetBkpGetUiStatus(const char* szName)
{
    return kedo::guarded([&]() -> int {
        if (!szName) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s: wrong parameter!", KEDO_SRC, __LINE__, "KEDONetBkpGetUiStatus");
            return fail(kErrParam);
        }
        int needed = 0;
        if (KEDONetBackupGet(szName, nullptr, 0, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr) != 0 || needed <= 0)
            return -1;
        std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
        auto* rec = reinterpret_cast<KEDO_NET_BACKUP_CONF*>(block.get());
        if (KEDONetBackupGet(szName, rec, needed, &needed, NETBKP_OPT_SKIP_SCHEDULE, nullptr) != 1)
            return -1;
        if (!BlKEDONetBkpHostReachable(rec->szBkpServer ? rec->szBkpServer : ""))
            return 2;  // the server cannot be used
        const int now = line_of(kQueueNow, szName);
        if (now == 1)
            return 3;  // its backup runs now
        if (now > 1 || line_of(kQueueWait, szName) > 0)
            return 4;  // waiting in the queue
        return 1;
    });
}

// ------------------------------------------------------ the running backup

extern "C" int KEDONetBkpGetRsyncPid(void)
{
    return kedo::guarded([&]() -> int {
        // The process list read through a pipe; no scratch file.  ps's own
        // exit status does not matter, its lines do.
        kedo::ProgramOutput ps;
        if (!kedo::read_program({"/bin/ps", "-awx"}, &ps, kedo::kProcessListKeep) || ps.cut || ps.late)
            return fail(kedo::kErrRead);
        const std::string needle = std::string("  ") + kBackupRsync;
        std::string last;
        for (std::string_view line : kedo::text_lines(ps.text))
            if (line.find(needle) != std::string_view::npos)
                last = line;
        size_t b = last.find_first_not_of(" \t");
        if (b == std::string::npos)
            return -1;
        const char* p = last.c_str() + b;
        char* endp = nullptr;
        long pid = std::strtol(p, &endp, 10);
        if (endp == p || (*endp != ' ' && *endp != '\t') || pid <= 0 || pid > 0x7fffffff)
            return -1;
        return static_cast<int>(pid);
    });
}

namespace {

// True when the live process `pid` is named "rsync" and its command line
// begins with the backup program's rsync words.
bool is_backup_rsync(pid_t pid)
{
    if (!kedo::process_named(pid, "rsync"))
        return false;
    std::string cmdline;
    if (!read_text(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), &cmdline))
        return false;
    std::vector<std::string> words;
    size_t pos = 0;
    while (pos < cmdline.size()) {
        size_t end = cmdline.find('\0', pos);
        if (end == std::string::npos)
            end = cmdline.size();
        words.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    const std::vector<std::string> expected{"rsync", "-a", "--delete", "--timeout=60"};
    if (words.size() < expected.size())
        return false;
    std::string first = words[0];
    size_t slash = first.rfind('/');
    if (slash != std::string::npos)
        first.erase(0, slash + 1);
    if (first != expected[0])
        return false;
    for (size_t i = 1; i < expected.size(); ++i)
        if (words[i] != expected[i])
            return false;
    return true;
}

}  // namespace

extern "C" int KEDONetBkpCancelCurrRsync(void)
{
    return kedo::guarded([&]() -> int {
        const int pid = KEDONetBkpGetRsyncPid();
        if (pid <= 1 || pid == static_cast<int>(::getpid()))
            return -1;
        if (!is_backup_rsync(pid)) {
            kedo::syslogf(LOG_ERR, "%s(%d): process %d is not the backup's rsync", KEDO_SRC, __LINE__, pid);
            return fail(kedo::kErrNotFound);
        }
        if (kedo::sys_kill(pid, SIGTERM) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): kill(%d, 15) failed!", KEDO_SRC, __LINE__, pid);
            return fail(kedo::kErrProgram);
        }
        return 0;
    });
}

// ------------------------------------------------------------- share path

extern "C" int KEDONetBkpGetSharePath(const char* szShare, char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szShare || !szBuf || cbBuf < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): Bad parameters!", KEDO_SRC, __LINE__);
            return fail(kErrParam);
        }
        int needed = 0;
        if (KEDOShareGet(1, szShare, nullptr, 0, &needed) != 0 || needed <= 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) KEDOShareGet(%s) ask size failed.(%X)", KEDO_SRC, __LINE__, szShare,
                          KLIBErrGet());
            return -1;
        }
        std::unique_ptr<char[]> block(new (std::nothrow) char[static_cast<size_t>(needed)]);
        if (!block) {
            kedo::syslogf(LOG_ERR, "%s (%d) Out of memory.", KEDO_SRC, __LINE__);
            return fail(kedo::kErrNoMemory);
        }
        auto* rec = reinterpret_cast<PKEDOSHARE1>(block.get());
        if (KEDOShareGet(1, szShare, rec, needed, &needed) != 1) {
            kedo::syslogf(LOG_ERR, "%s (%d) KEDOShareGet(%s) failed.(%X)", KEDO_SRC, __LINE__, szShare, KLIBErrGet());
            return -1;
        }
        const char* path = rec->szPath ? rec->szPath : "";
        if (std::strlen(path) + 1 > static_cast<size_t>(cbBuf)) {
            kedo::syslogf(LOG_ERR, "%s (%d) Bad parameter! iSize too small", KEDO_SRC, __LINE__);
            return fail(kedo::kErrBufferSmall);
        }
        std::memcpy(szBuf, path, std::strlen(path) + 1);
        return 0;
    });
}
