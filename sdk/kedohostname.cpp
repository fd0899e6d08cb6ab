// The host name in all its places: the kernel, /etc/sysconfig/network,
// /etc/hosts (with eth0's address) and the AFP server line of afpd.conf.
#include "kedosetcheck.h"
#include "kedonet.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedoafpline.h"
#include "kedohostname.h"
#include "kedonetcfg.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutf8cut.h"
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
const char kKernelHostname[] = "/proc/sys/kernel/hostname";
constexpr size_t kHostWidth = 63;

}  // namespace

namespace kedo {

bool host_name_settable(const char* name) { return name && *name && is_host_name(name, kHostWidth, false); }

}  // namespace kedo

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
    name.resize(kedo::utf8_cut_len(name, kHostWidth));
    std::memcpy(szName, name.c_str(), name.size() + 1);
    return name.empty() ? 0 : 1;
}

int KEDOLnxSetHostname(const char* szName)
{
    if (!kedo::host_name_settable(szName)) {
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
    // The first word becomes the name, with the ":AFPServer..." part of the
    // old word kept; the rest of the line stays as it is.
    return kedo::rewrite_afp_server_line(
        [&](const std::string& line, const std::vector<kedo::AfpWord>& words, std::string* out) {
            const kedo::AfpWord& first = words[0];
            size_t tag = first.text.find(":AFPServer");
            std::string word = std::string(szName) + (tag == std::string::npos ? "" : first.text.substr(tag));
            *out = line.substr(0, first.start) + word + line.substr(first.end);
            return true;
        });
}

}  // extern "C"
