// The network backup server (the rsync daemon's password for root, its
// switch and its daemons) and the checks of a backup host.
#include "kedonetbkp.h"
#include "kedonetbkpint.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostname.h"
#include "kedolockhold.h"
#include "kedonetcfg.h"
#include "kedoproc.h"
#include "kedoprocout.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <crypt.h>
#include <fcntl.h>
#include <strings.h>
#include <syslog.h>

#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

using kedo::fail;

namespace {

constexpr char kRsyncdConf[] = "/etc/rsyncd.conf";
constexpr char kSecrets[] = "/etc/rsyncd.secrets";
constexpr char kAuthLine[] = "auth users = root";
constexpr char kSecretsLine[] = "secrets file = /etc/rsyncd.secrets";
constexpr char kRsyncd[] = "/usr/kedo/etc/rc.d/S84rsyncd.sh";
constexpr char kBackupd[] = "/usr/kedo/etc/rc.d/S85kedonetbkpd.sh";
constexpr char kSshd[] = "/usr/kedo/etc/rc.d/S95sshd.sh";
constexpr char kInfo[] = "/etc/kedoinfo.conf";
constexpr char kInfoDefaults[] = "/etc.defaults/kedoinfo.conf";
constexpr char kNslookup[] = "/usr/bin/nslookup";
constexpr char kNmblookup[] = "/usr/kedo/bin/nmblookup";
constexpr char kSalt[] = "tivq";
constexpr int kRsyncPort = 873;
constexpr int kConnectSeconds = 10;
constexpr int kInfoLockSeconds = 3;
constexpr size_t kHostWidth = 253;
// A name lookup that gives no answer in this time has failed: the caller
// (a page, the backup program) must not hang on a name that never resolves.
constexpr int kLookupLimitMs = 10000;
// Bytes of a lookup tool's output kept: a few lines are expected.
constexpr size_t kLookupKeep = 64u << 10;
constexpr unsigned long kRestartPauseUs = 2000000;

int script(const char* path, const char* word) { return KLIBExecWait(path, word, nullptr, nullptr, nullptr); }

// Runs a script with its word; false (0x2a00) when it could not be run.
bool run_script(const char* path, const char* word)
{
    if (!kedo::run_failed(script(path, word)))
        return true;
    kedo::syslogf(LOG_ERR, "%s(%d): %s %s could not be run", KEDO_SRC, __LINE__, path, word);
    KLIBErrSet(kedo::kErrProgram);
    return false;
}

// supportssh of the defaults: 1 exactly "yes", 0 anything else, -1 (0xa00)
// when the key is missing or unreadable.
int sshd_supported()
{
    char value[16] = "";
    if (KLIBFileGetKeyValue(kInfoDefaults, "supportssh", value, sizeof value, 0) <= 0)
        return fail(kedo::kErrRead);
    return std::strcmp(value, "yes") == 0 ? 1 : 0;
}

// runnetbkp under the kedoinfo lock (shared, 3 s): 1 "yes" in any case, 0
// other or missing, -1 when the lock cannot be had (0x400) or the file read
// fails.
int runnetbkp()
{
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockShared, kInfoLockSeconds);
    if (!lock.held())
        return fail(kedo::kErrLock);
    char value[16] = "";
    int r = KLIBFileGetKeyValue(kInfo, "runnetbkp", value, sizeof value, 0);
    // A value too long for "yes", or no settings file yet: off.
    if (r < 0)
        return KLIBErrGet() == kedo::kErrBufferSmall || KLIBErrGet() == kedo::kErrOpen ? 0 : -1;
    return r > 0 && strcasecmp(value, "yes") == 0 ? 1 : 0;
}

// The three daemons with one word; sshd only where it belongs to the
// server.  0, or -1 when a script could not be run or the sshd key is
// missing and `need_ssh_key`.
int daemons(const char* word, bool need_ssh_key)
{
    bool ok = run_script(kRsyncd, word);
    ok = run_script(kBackupd, word) && ok;
    int ssh = sshd_supported();
    if (ssh < 0 && need_ssh_key)
        return -1;
    if (ssh > 0)
        ok = run_script(kSshd, word) && ok;
    return ok ? 0 : fail(kedo::kErrProgram);
}

// The parameter a logical line of rsyncd.conf sets, as the daemon names
// it: the text before its '=' without blanks and in lower case ("" for a
// comment, a header or a line without '=').
std::string param_of(std::string_view line)
{
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos || std::strchr("#;[", line[b]))
        return "";
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return "";
    std::string key;
    for (char c : line.substr(0, eq))
        if (c != ' ' && c != '\t' && c != '\\' && c != '\r' && c != '\n')
            key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return key;
}

// The module a header line opens, named as the daemon names it: blanks at
// its ends dropped, a run of blanks inside read as one space, case kept
// (a client asking for a module must match that name exactly, so
// "[netbackup]" is another module).  True with the name, false for any
// other line.
bool header_of(std::string_view line, std::string* name)
{
    const size_t b = line.find_first_not_of(" \t");
    if (b == std::string_view::npos || line[b] != '[')
        return false;
    const size_t close = line.find(']', b);
    name->clear();
    bool blank = false;
    for (char c : line.substr(b + 1, (close == std::string_view::npos ? line.size() : close) - b - 1)) {
        if (std::isspace(static_cast<unsigned char>(c))) {
            blank = !name->empty();
            continue;
        }
        if (blank)
            name->push_back(' ');
        blank = false;
        name->push_back(c);
    }
    return true;
}

bool blank_or_comment(std::string_view line)
{
    const size_t b = line.find_first_not_of(" \t\r\n");
    return b == std::string_view::npos || line[b] == '#' || line[b] == ';';
}

// Puts root's authentication lines into the module of rsyncd.conf (`on`)
// or takes them out: one rewrite, none when nothing changes.  0, or -1
// (0x2000 when the file has no such module and `on`).
int write_module_auth(bool on)
{
    FILE* raw = nullptr;
    const int opened = kedo::open_original(kRsyncdConf, &raw);
    if (opened <= 0)
        return opened == 0 ? fail(kedo::kErrOpen) : -1;
    kedo::File in(raw);
    std::string text;
    if (!kedo::read_to_end(fileno(in.get()), nullptr, &text))
        return fail(kedo::kErrRead);
    std::string out;
    const int modules = kedo::netbkp::module_auth(text, on, &out);
    if (on && modules == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s has no module [%s]: its password would guard nothing", KEDO_SRC,
                      __LINE__, kRsyncdConf, kedo::netbkp::kModule);
        return fail(kedo::kErrNotFound);
    }
    if (out == text)
        return 0;
    kedo::Rewrite rw;
    if (rw.begin(kRsyncdConf, in.get()) < 0)
        return -1;
    rw.write(out);
    return rw.commit();
}

// Writes root's line into the secrets file: a missing file is created
// exclusively with mode 0600 and the line without a newline; an existing
// one gets its "root:" line replaced (or added).  0, -1.
int write_secret(const std::string& line)
{
    struct stat st;
    if (kedo::sys_lstat(kSecrets, &st) != 0) {
        if (errno != ENOENT) {
            int e = errno;
            kedo::syslogf(LOG_ERR, "stat(%s) failed! error_code[%d]=[%s]\n", kSecrets, e, std::strerror(e));
            return fail(kedo::kErrOpen);
        }
        kedo::Fd fd(kedo::sys_open(kSecrets, O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_RDWR, 0600));
        if (fd.get() < 0) {
            int e = errno;
            kedo::syslogf(LOG_ERR, "open(%s, O_CREAT | O_EXCL | O_TRUNC | O_SYNC | O_RDWR) failed! error_code[%d]=[%s]\n",
                          kSecrets, e, std::strerror(e));
            return fail(kedo::kErrOpen);
        }
        if (!kedo::write_full(fd.get(), line.data(), line.size()) || kedo::sys_close(fd.release()) != 0) {
            int e = errno;
            kedo::syslogf(LOG_ERR, "%s: %s(%d) - write(%d, %s, %d) %s\n", KEDO_SRC, "KEDONetBackupSetServerPasswd",
                          __LINE__, fd.get(), "root:...", static_cast<int>(line.size()), std::strerror(e));
            kedo::sys_unlink(kSecrets);
            return fail(kedo::kErrWrite);
        }
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        kedo::syslogf(LOG_ERR, "stat(%s) failed! error_code[%d]=[%s]\n", kSecrets, 0, "not a regular file");
        return fail(kedo::kErrParam);
    }
    // The rewrite's copy takes the file's mode: tighten it first.
    if (kedo::sys_chmod(kSecrets, 0600) != 0)
        return fail(kedo::kErrWrite);
    int r = KLIBFileSetLine(kSecrets, "root:", line.c_str(), 0x2);
    if (r == 0)
        r = KLIBFileAddLine(kSecrets, nullptr, line.c_str(), 0x200);
    if (r < 1) {
        kedo::syslogf(LOG_ERR, "%s(%d):can not set root's password", KEDO_SRC, __LINE__);
        return -1;
    }
    return 0;
}

// The daemon's two files changed for the password under the network-backup
// lock, so that two changes never mix their reads and writes; a file that
// is a symbolic link is replaced, never written through.  0, -1.
int write_server_files(const char* pass)
{
    kedo::LockHold lock(KLIB_LOCK_TAPEBKP, kedo::kLockExclusive);
    if (!lock.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d): the network backup lock could not be had", KEDO_SRC, __LINE__);
        return fail(kedo::kErrLock);
    }
    if (kedo::netbkp::replace_link(kRsyncdConf, 0644) < 0 || kedo::netbkp::replace_link(kSecrets, 0600) < 0)
        return -1;
    if (write_module_auth(*pass != '\0') < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d):can not %s \"auth users\" (0x%x)", KEDO_SRC, __LINE__, *pass ? "add" : "delete",
                      KLIBErrGet());
        return -1;
    }
    char crypted[64];
    if (KEDONetBkpCryptPass(pass, crypted, sizeof crypted) < 0)
        return -1;
    if (write_secret(std::string("root:") + crypted) < 0)
        return -1;
    if (kedo::sys_chmod(kSecrets, 0600) != 0)
        return fail(kedo::kErrWrite);
    return 0;
}

int set_server_password(const char* pass)
{
    if (!run_script(kRsyncd, "stop"))
        kedo::syslogf(LOG_ERR, "%s:%d(%s): failed to stop S84rsyncd.sh.", KEDO_SRC, __LINE__,
                      "KEDONetBackupSetServerPasswd");
    if (write_server_files(pass) < 0)
        return -1;
    kedo::sleep_us(kRestartPauseUs);
    if (!run_script(kRsyncd, "start"))
        kedo::syslogf(LOG_ERR, "%s:%d(%s): failed to start S84rsyncd.sh.", KEDO_SRC, __LINE__,
                      "KEDONetBackupSetServerPasswd");
    return 0;
}

// The address nmblookup gives for a NetBIOS name: 0, -1.
int netbios_address(const char* host, char* buf, int size)
{
    // nmblookup's exit status does not matter, the line that names the
    // host does.
    kedo::ProgramOutput out;
    if (!kedo::read_program({kNmblookup, host}, &out, kLookupKeep, kLookupLimitMs)) {
        kedo::syslogf(LOG_ERR, "%s(%d): cannot run %s", KEDO_SRC, __LINE__, kNmblookup);
        return fail(kedo::kErrProgram);
    }
    if (out.cut || out.late) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s %s %s", KEDO_SRC, __LINE__, kNmblookup, host,
                      out.late ? "did not end in time" : "wrote too much");
        return fail(kedo::kErrProgram);
    }
    const std::string key = std::string(host) + "#";
    for (std::string_view line : kedo::text_lines(out.text)) {
        if (line.find(key) == std::string_view::npos)
            continue;
        std::string token(line.substr(0, line.find_first_of(" \t")));
        if (!BlKLIBIsIPv4Addr(token.data()) || token.size() >= static_cast<size_t>(size)) {
            kedo::syslogf(LOG_ERR, "%s(%d): can't get ip from SZF_NETBKP_LOOKUP_IP: ip format error, szToken=[%s]",
                          KEDO_SRC, __LINE__, token.c_str());
            return fail(kedo::kErrRead);
        }
        std::memcpy(buf, token.c_str(), token.size() + 1);
        return 0;
    }
    kedo::syslogf(LOG_ERR, "%s(%d): KLIBFileGetLine(SZF_NETBKP_LOOKUP_IP, \"%s\") failed", KEDO_SRC, __LINE__,
                  key.c_str());
    return fail(kedo::kErrNotFound);
}

bool is_dotted(const char* host)
{
    std::string copy(host);
    return BlKLIBIsIPv4Addr(copy.data());
}

}  // namespace

namespace kedo::netbkp {

int module_auth(std::string_view conf, bool on, std::string* out)
{
    // Logical lines: a line ending in a backslash goes on in the next one.
    std::vector<std::string_view> lines;
    for (size_t pos = 0; pos < conf.size();) {
        size_t end = pos;
        for (;;) {
            const size_t nl = conf.find('\n', end);
            std::string_view body = conf.substr(end, nl == std::string_view::npos ? std::string_view::npos : nl - end);
            end = nl == std::string_view::npos ? conf.size() : nl + 1;
            if (!body.empty() && body.back() == '\r')
                body.remove_suffix(1);
            if (nl == std::string_view::npos || body.empty() || body.back() != '\\')
                break;
        }
        lines.push_back(conf.substr(pos, end - pos));
        pos = end;
    }
    // Which lines belong to the module, and the last line that is no blank
    // or comment in its first section: the new lines go after it.
    std::string module;
    header_of(std::string("[") + kModule + "]", &module);
    std::vector<bool> inside(lines.size(), false);
    int modules = 0;
    size_t anchor = std::string_view::npos;
    bool in_first = false, in_module = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (header_of(lines[i], &name)) {
            in_module = name == module;
            in_first = in_module && modules == 0;
            if (in_module && modules++ == 0)
                anchor = i;
            continue;
        }
        inside[i] = in_module;
        if (in_first && !blank_or_comment(lines[i]))
            anchor = i;
    }
    static const char* const kParams[] = {"authusers", "secretsfile"};
    static const char* const kLines[] = {kAuthLine, kSecretsLine};
    auto ending = [](std::string_view line) -> std::string_view {
        if (line.size() >= 2 && line.substr(line.size() - 2) == "\r\n")
            return "\r\n";
        return !line.empty() && line.back() == '\n' ? "\n" : "";
    };
    out->clear();
    bool written[2] = {false, false};
    for (size_t i = 0; i < lines.size(); ++i) {
        int k = -1;
        if (inside[i]) {
            const std::string param = param_of(lines[i]);
            k = param == kParams[0] ? 0 : param == kParams[1] ? 1 : -1;
        }
        if (k < 0) {
            out->append(lines[i]);
        } else if (on && !written[k]) {
            // Replaced where it stands; later ones go.
            out->append(kLines[k]).append(ending(lines[i]));
            written[k] = true;
        }
        if (on && i == anchor && (!written[0] || !written[1])) {
            std::string_view eol = ending(lines[i]);
            if (eol.empty())
                eol = "\n";
            if (!out->empty() && out->back() != '\n')
                out->append(eol);
            // A line kept that goes on in the next would swallow the first
            // new one: an empty line ends it.
            const std::string_view body = lines[i].substr(0, lines[i].size() - ending(lines[i]).size());
            if (k < 0 && !body.empty() && body.back() == '\\')
                out->append(eol);
            for (int m = 0; m < 2; ++m)
                if (!written[m])
                    out->append(kLines[m]).append(eol);
            written[0] = written[1] = true;
        }
    }
    return modules;
}

}  // namespace kedo::netbkp

extern "C" {

int KEDONetBkpCryptPass(const char* szPass, char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szPass || !szBuf || cbBuf < 0)
            return fail(kedo::kErrParam);
        std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
        auto data = std::make_unique<struct crypt_data>();
        const char* crypted = crypt_rn(szPass, kSalt, data.get(), sizeof *data);
        if (!crypted || crypted[0] == '*') {
            kedo::syslogf(LOG_ERR, "%s(%d): crypt() failed!!", KEDO_SRC, __LINE__);
            return fail(kedo::kErrProgram);
        }
        if (cbBuf > 0)
            std::strncpy(szBuf, crypted, static_cast<size_t>(cbBuf) - 1);
        return 0;
    });
}

int KEDONetBackupSetServerPasswd(const char* szPasswd)
{
    return kedo::guarded([&]() -> int {
        if (!szPasswd)
            return fail(kedo::kErrParam);
        return set_server_password(szPasswd);
    });
}

int KEDONetBkpGetServerPasswd(char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szBuf || cbBuf < 0)
            return fail(kedo::kErrParam);
        char line[1024];
        if (KLIBFileGetLine(kSecrets, "root:", line, sizeof line, 0x2) <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d):can not get rsync server password! ", KEDO_SRC, __LINE__);
            return -1;
        }
        const char* colon = std::strchr(line, ':');
        if (!colon) {
            kedo::syslogf(LOG_ERR, "%s(%d): %s format error! ", KEDO_SRC, __LINE__, kSecrets);
            return fail(kedo::kErrRead);
        }
        std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
        if (cbBuf > 0)
            std::strncpy(szBuf, colon + 1, static_cast<size_t>(cbBuf) - 1);
        return 0;
    });
}

int KEDONetBkpIsEnabled(void)
{
    return kedo::guarded([]() -> int { return runnetbkp() == 1 ? 1 : 0; });
}

int KEDONetBkpService(int action)
{
    return kedo::guarded([&]() -> int {
        if (action != 1 && action != 2)
            return fail(kedo::kErrParam);
        return daemons(action == 1 ? "stop" : "start", true);
    });
}

int KEDONetBkpServiceEnable(int on)
{
    return kedo::guarded([&]() -> int {
        if (on != 0 && on != 1)
            return fail(kedo::kErrParam);
        int now = runnetbkp();
        if (now < 0)
            return -1;
        if (now == on)
            return 0;
        if (KEDOINFOSetKeyValue("runnetbkp", on ? "yes" : "no") < 0)
            return -1;
        return daemons(on ? "start" : "stop", false);
    });
}

int KEDONetBkpLookupIP(const char* szHost, char* szBuf, int cbBuf)
{
    return kedo::guarded([&]() -> int {
        if (!szHost || !szBuf || cbBuf < 16 || !kedo::is_host_name(szHost, kHostWidth, false))
            return fail(kedo::kErrParam);
        if (std::strchr(szHost, '.')) {
            kedo::ProgramOutput out;
            if (kedo::read_program({kNslookup, szHost}, &out, kLookupKeep, kLookupLimitMs) && out.ok())
                return 0;
            kedo::syslogf(LOG_ERR, "%s(%d): can't find host[%s]%s", KEDO_SRC, __LINE__, szHost,
                          out.late ? ": no answer in time" : "");
            return fail(kedo::kErrNotFound);
        }
        return netbios_address(szHost, szBuf, cbBuf);
    });
}

BOOL BlKEDONetBkpHostReachable(const char* szHost)
{
    if (!szHost)
        return FALSE;
    if (*szHost == '*')
        ++szHost;
    if (!kedo::is_host_name(szHost, kHostWidth, false)) {
        KLIBErrSet(kedo::kErrParam);
        return FALSE;
    }
    if (!is_dotted(szHost)) {
        char ip[16];
        return KEDONetBkpLookupIP(szHost, ip, sizeof ip) == 0 ? TRUE : FALSE;
    }
    return BlKLIBTCPConnectTest(szHost, kRsyncPort, kConnectSeconds);
}

}  // extern "C"
