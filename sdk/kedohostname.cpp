// The host name in all its places: the kernel, /etc/sysconfig/network,
// /etc/hosts (with eth0's address) and the AFP server line of afpd.conf.
#include "kedonet.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohostname.h"
#include "kedonetcfg.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <syslog.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kNetwork[] = "/etc/sysconfig/network";
const char kHosts[] = "/etc/hosts";
const char kAfpdConf[] = "/usr/kedo/etc/afpd.conf";
const char kKernelHostname[] = "/proc/sys/kernel/hostname";
constexpr size_t kHostWidth = 63;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The AFP server line with its first word replaced by the name (followed by
// the word's ":AFPServer..." part, when it has one); the rest of the line,
// its line end included, is kept.  False when the line is no server line:
// at least six words with "-uamlist" the fourth.
bool server_line(const std::string& line, const char* name, std::string* out)
{
    std::vector<std::string> words;
    size_t i = 0;
    size_t first_start = std::string::npos, first_end = 0;
    while (i < line.size()) {
        while (i < line.size() && (blank(line[i]) || line[i] == '\n' || line[i] == '\r'))
            ++i;
        size_t start = i;
        while (i < line.size() && !blank(line[i]) && line[i] != '\n' && line[i] != '\r')
            ++i;
        if (i > start) {
            if (words.empty()) {
                first_start = start;
                first_end = i;
            }
            words.push_back(line.substr(start, i - start));
        }
    }
    if (words.size() < 6 || words[3] != "-uamlist")
        return false;
    const std::string& first = words[0];
    size_t tag = first.find(":AFPServer");
    std::string word = std::string(name) + (tag == std::string::npos ? "" : first.substr(tag));
    *out = line.substr(0, first_start) + word + line.substr(first_end);
    return true;
}

bool comment_or_empty(const std::string& line)
{
    size_t i = 0;
    while (i < line.size() && (blank(line[i]) || line[i] == '\n' || line[i] == '\r'))
        ++i;
    return i == line.size() || line[i] == '#';
}

}  // namespace

extern "C" {

int KEDOLnxGetHostname(char* szName)
{
    if (!szName)
        return fail(kedo::kErrParam);
    szName[0] = '\0';
    if (ErrKLIBFileLock(KLIB_LOCK_HOST | 5, 5) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBFileLock failed.", kSrc, __LINE__);
        return fail(kedo::kErrLock);
    }
    std::string name;
    int r = kedo::read_file(kKernelHostname, &name);
    KLIBErrKLIBFileUnlock(KLIB_LOCK_HOST);
    if (r <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) gethostname failed.(strerror=%s)", kSrc, __LINE__, std::strerror(errno));
        return fail(0x8100);
    }
    name = name.substr(0, name.find_first_of(".\n"));
    if (name.size() > kHostWidth)
        name.resize(kHostWidth);
    std::memcpy(szName, name.c_str(), name.size() + 1);
    return name.empty() ? 0 : 1;
}

int KEDOLnxSetHostname(const char* szName)
{
    if (!szName || !*szName || !kedo::is_host_name(szName, kHostWidth, false)) {
        kedo::syslogf(LOG_ERR, "%s(%d) Bad parameters.", kSrc, __LINE__);
        return fail(kedo::kErrParam);
    }
    if (ErrKLIBFileLock(KLIB_LOCK_HOST | 6, 5) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBFileLock failed.", kSrc, __LINE__);
        return -1;
    }
    int result = kedo::guarded([&]() -> int {
        if (KLIBFileSetKeyValue(kNetwork, "HOSTNAME", szName, nullptr) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileSetKeyValue(%s, HOSTNAME) failed.(%X)", kSrc, __LINE__, kNetwork,
                          KLIBErrGet());
            return -1;
        }
        int cards = KEDONetEnumCard();
        if (cards < 1) {
            kedo::syslogf(LOG_ERR, "%s(%d) KEDONetEnumCard fail.(nCard=%d)", kSrc, __LINE__, cards);
            return fail(kedo::kErrNotFound);
        }
        std::string hosts = "127.0.0.1\tlocalhost\n";
        NETINFO card;
        if (KEDONetGetCard1(0, nullptr, &card) == 1)
            hosts += std::string(card.szIp) + "\t" + szName + "\n";
        FILE* raw = nullptr;
        if (kedo::open_original(kHosts, &raw) < 0)
            return -1;
        kedo::File original(raw);
        kedo::Rewrite rw;
        if (rw.begin(kHosts, original.get()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): fopen %s (w) failed.", kSrc, __LINE__, rw.twin().c_str());
            return fail(kedo::kErrWrite);
        }
        rw.write(hosts);
        if (kedo::sys_sethostname(szName, std::strlen(szName)) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): sethostname(%s) failed.", kSrc, __LINE__, szName);
            return fail(kedo::kErrWrite);
        }
        if (rw.commit() < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBSysRename(%s, %s) failed.(strerror=%s)", kSrc, __LINE__,
                          rw.twin().c_str(), kHosts, std::strerror(errno));
            return fail(0x2800);
        }
        if (APPLEISetServName(szName) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): APPLEISetServName(%s) failed.(%X)", kSrc, __LINE__, szName, KLIBErrGet());
            return fail(kedo::kErrWrite);
        }
        return 0;
    });
    int code = KLIBErrGet();
    KLIBErrKLIBFileUnlock(KLIB_LOCK_HOST);
    if (result < 0)
        KLIBErrSet(code);
    return result;
}

int APPLEISetServName(const char* szName)
{
    if (!szName)
        return fail(0xe00);
    if (!kedo::is_host_name(szName, kHostWidth, false))
        return fail(kedo::kErrParam);
    if (ErrKLIBFileLock(KLIB_LOCK_APPLE | 6, 5) < 0)
        return -1;
    int result = kedo::guarded([&]() -> int {
        FILE* raw = nullptr;
        int opened = kedo::open_original(kAfpdConf, &raw);
        if (opened <= 0)
            return opened == 0 ? fail(kedo::kErrOpen) : -1;
        kedo::File in(raw);
        kedo::Rewrite rw;
        if (rw.begin(kAfpdConf, in.get()) < 0)
            return -1;
        bool replaced = false;
        char* line;
        size_t len;
        while ((line = fgetln(in.get(), &len))) {
            std::string text(line, len);
            std::string rewritten;
            if (!replaced && !comment_or_empty(text) && text.find("-nouservol") != std::string::npos) {
                if (!server_line(text, szName, &rewritten))
                    return fail(kedo::kErrParam);
                replaced = true;
                rw.write(rewritten);
            } else {
                rw.write(text);
            }
        }
        if (!replaced && !std::ferror(in.get()))
            return fail(kedo::kErrNotFound);
        return rw.commit(in.get());
    });
    int code = KLIBErrGet();
    KLIBErrKLIBFileUnlock(KLIB_LOCK_APPLE);
    if (result < 0)
        KLIBErrSet(code);
    return result;
}

}  // extern "C"
