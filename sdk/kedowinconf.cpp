// Workgroup and WINS settings: the [global] workgroup and "wins server"
// of smb.conf, the WINS mode and the Samba switch of kedoinfo.conf.
#include "kedowin.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedolockhold.h"
#include "kedonetserv.h"
#include "kedoseam.h"
#include "kedoutil.h"
#include "kedowinint.h"

#include <arpa/inet.h>
#include <strings.h>
#include <syslog.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

using kedo::fail;
using namespace kedo::win;

namespace {

const char kSrc[] = KEDO_SRC;
const char kIfcfg[] = "/etc/sysconfig/network-scripts/ifcfg-eth0";
const char kDhcpInfo[] = "/etc/dhcpc/dhcpcd-eth0.info";
constexpr int kWriterLocks = KLIB_LOCK_KEDOINFO | KLIB_LOCK_RC | KLIB_LOCK_SMB;
constexpr int kSmbTimeout = 10;

bool yes(const std::string& v) { return strcasecmp(v.c_str(), "yes") == 0; }

// The first item of a list separated by blanks and newlines, "" for none.
std::string first_word(const std::string& list)
{
    size_t b = list.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return list.substr(b, list.find_first_of(" \t\r\n", b) - b);
}

// The first address of the stored "wins server" list, "" for none: 0, -1.
int stored_wins(std::string* out)
{
    std::string value;
    int r = get_global("wins server", &value);
    if (r < 0)
        return -1;
    out->clear();
    if (r > 0) {
        *out = value.substr(0, value.find(','));
        size_t b = out->find_first_not_of(" \t");
        size_t e = out->find_last_not_of(" \t");
        *out = b == std::string::npos ? std::string() : out->substr(b, e - b + 1);
    }
    return 0;
}

std::string dotted(unsigned long ip)
{
    if (ip == 0)
        return {};
    struct in_addr a;
    a.s_addr = static_cast<in_addr_t>(ip);
    return inet_ntoa(a);
}

// The WINS decision once the locks are held and the values checked.
int set_wins(const std::string& current, const std::string& requested, bool restart)
{
    std::string runsamba, wins;
    if (read_key(kInfo, "runsamba", &runsamba) <= 0 || read_key(kInfo, "wins", &wins) <= 0)
        return -1;
    DAEMON_ACTION action = restart && runsamba == "yes" ? ACTION_RESTART : ACTION_NONE;
    enum { kNone, kManual, kDhcp } mode = strcasecmp(wins.c_str(), "manual") == 0 ? kManual : strcasecmp(wins.c_str(), "dhcp") == 0 ? kDhcp : kNone;

    // The first valid-looking DHCP address: 1 with *addr, 0 no list, -1.
    auto dhcp_first = [](std::string* addr) -> int {
        char buf[1024];
        int r = WINIGetDHCPWINS(buf, sizeof buf);
        if (r <= 0)
            return r;
        *addr = first_word(buf);
        if (addr->empty())
            return 0;
        if (!ipv4_ok(*addr)) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad WINS server from DHCP", kSrc, __LINE__);
            return fail(kedo::kErrParam);
        }
        return 1;
    };

    std::optional<std::optional<std::string>> server;  // unset: keep
    const char* new_mode = nullptr;
    bool write = true;
    int result = 0;
    if (!requested.empty() && requested != current) {
        server = std::optional<std::string>(requested);
        new_mode = "manual";
        result = 3;
    } else {
        std::string addr;
        int d = requested.empty() || mode == kDhcp ? dhcp_first(&addr) : 0;
        if (d < 0)
            return -1;
        if (!requested.empty() && mode != kDhcp) {
            result = 0;
        } else if (d > 0) {
            if (addr == current) {
                write = false;
                result = requested.empty() && yes(runsamba) ? 1 : 0;
            } else {
                server = std::optional<std::string>(addr);
                new_mode = "dhcp";
                result = 2;
            }
        } else if (!requested.empty() || mode != kNone) {
            server = std::optional<std::string>();
            new_mode = "none";
            result = 1;
        }
    }
    if (new_mode && KLIBFileSetKeyValueEx(kInfo, "wins", new_mode, kInfoFormat) < 0)
        return -1;
    if (write) {
        std::vector<GlobalChange> changes;
        if (server)
            changes.emplace_back("wins server", *server);
        if (set_global("KEDOWinSetWINS", changes) < 0)
            return -1;
    }
    if (result > 0 && KEDONetService(NETSERV_SMB, action) < 0) {
        kedo::syslogf(LOG_ERR, "(%d) KEDONetService failed [%X]!!", __LINE__, KLIBErrGet());
        return -1;
    }
    return result;
}

}  // namespace

extern "C" {

int KEDOWinIsSambaEnabled(void)
{
    kedo::LockHold lock(KLIB_LOCK_KEDOINFO, kedo::kLockShared, kSmbTimeout);
    if (!lock.held())
        return 0;
    std::string v;
    return read_key(kInfo, "runsamba", &v) > 0 && v.size() < 20 && yes(v) ? 1 : 0;
}

int KEDOWinGetConf(int type, KEDOWINCONF2* pConf, int cbConf, int* pcbNeeded)
{
    kedo::LockHold lock(KLIB_LOCK_SMB, kedo::kLockExclusive, kSmbTimeout);
    if (!lock.held())
        return -1;
    if (!pcbNeeded || (cbConf > 0 && !pConf) || cbConf < 0 || type != 1)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        std::string workgroup;
        if (get_global("workgroup", &workgroup) < 0)
            return -1;
        size_t need = sizeof(KEDOWINCONF2) + workgroup.size() + 1;
        if (need > 0x7fffffff)
            return fail(kedo::kErrNoMemory);
        *pcbNeeded = static_cast<int>(need);
        if (!pConf || static_cast<size_t>(cbConf) < need)
            return 0;
        std::string wins;
        if (stored_wins(&wins) < 0)
            return -1;
        char* text = reinterpret_cast<char*>(pConf + 1);
        std::memcpy(text, workgroup.c_str(), workgroup.size() + 1);
        pConf->szWorkGrp = text;
        pConf->ipWins = 0;
        if (!wins.empty() && ipv4_ok(wins))
            pConf->ipWins = inet_addr(wins.c_str());
        return 1;
    });
}

int KEDOWinSetConf(int type, const KEDOWINCONF2* pConf)
{
    if (!pConf)
        return fail(kedo::kErrParam);
    kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive, kSmbTimeout);
    if (!lock.held())
        return -1;
    if (type != 1 || !pConf->szWorkGrp)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        const std::string workgroup = pConf->szWorkGrp;
        const std::string wins = dotted(pConf->ipWins);
        if (!workgroup_ok(workgroup) || (!wins.empty() && !ipv4_ok(wins))) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad parameters", kSrc, __LINE__);
            return fail(kedo::kErrParam);
        }
        int need = 0;
        if (KEDOWinGetConf(1, nullptr, 0, &need) < 0)
            return -1;
        std::string block(static_cast<size_t>(need), '\0');
        auto* present = reinterpret_cast<KEDOWINCONF2*>(block.data());
        if (KEDOWinGetConf(1, present, need, &need) != 1 || !present->szWorkGrp)
            return -1;
        bool changed = false;
        if (strcasecmp(workgroup.c_str(), present->szWorkGrp) != 0) {
            if (set_global("KEDOWinSetConf", {{"workgroup", workgroup}}) < 0)
                return -1;
            changed = true;
        }
        int w = KEDOWinSetWINS(dotted(present->ipWins).c_str(), wins.c_str(), nullptr);
        if (w < 0) {
            kedo::syslogf(LOG_ERR, "(%d) KEDOWinSetWINS() failed [%X]!!", __LINE__, KLIBErrGet());
            return -1;
        }
        changed = changed || w > 0;
        if (changed) {
            if (KLIBFileSetKeyValueEx(kInfo, "runsamba", "yes", kInfoFormat) < 0)
                return -1;
            if (KEDONetService(NETSERV_SMB, ACTION_RESTART) != NETSERV_DONE_SMB)
                return -1;
        }
        return 1;
    });
}

int WINIGetDHCPWINS(char* szBuf, int cbBuf)
{
    if (!szBuf || cbBuf < 1)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        szBuf[0] = '\0';
        std::string proto;
        if (read_key(kIfcfg, "BOOTPROTO", &proto) <= 0)
            return fail(kedo::kErrRead);
        if (proto == "static")
            return 0;
        std::string servers;
        int r = read_key(kDhcpInfo, "WINSSERVERS", &servers);
        if (r < 0)
            return fail(kedo::kErrRead);
        if (r == 0)
            return 0;
        // dhcpcd quotes its values with single quotes.
        if (servers.size() >= 2 && servers.front() == '\'' && servers.back() == '\'')
            servers = servers.substr(1, servers.size() - 2);
        size_t n = std::min(servers.size(), static_cast<size_t>(cbBuf) - 1);
        std::memcpy(szBuf, servers.data(), n);
        szBuf[n] = '\0';
        return 1;
    });
}

int KEDOWinSetWINS(const char* szCurrent, const char* szRequested, const void* pRestart)
{
    if (!szCurrent || !szRequested)
        return fail(kedo::kErrParam);
    if (*szRequested && !ipv4_ok(szRequested)) {
        kedo::syslogf(LOG_ERR, "%s(%d) bad WINS server", kSrc, __LINE__);
        return fail(kedo::kErrParam);
    }
    kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive, kSmbTimeout);
    if (!lock.held())
        return fail(kedo::kErrLock);
    int r = kedo::guarded([&] { return set_wins(szCurrent, szRequested, pRestart != nullptr); });
    int code = KLIBErrGet();
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    if (r < 0)
        KLIBErrSet(code);
    return r;
}

int KEDOWinWINSRefresh(const void* pRestart)
{
    kedo::LockHold lock(kWriterLocks, kedo::kLockExclusive, kSmbTimeout);
    if (!lock.held())
        return fail(kedo::kErrLock);
    int r = kedo::guarded([&]() -> int {
        std::string wins;
        if (stored_wins(&wins) < 0)
            return -1;
        // A stored server that is no address is replaced as if none were set.
        if (!wins.empty() && !ipv4_ok(wins))
            wins.clear();
        return KEDOWinSetWINS(wins.c_str(), wins.c_str(), pRestart);
    });
    int code = KLIBErrGet();
    if (!lock.release())
        return fail(kedo::kErrUnlock);
    if (r < 0)
        KLIBErrSet(code);
    return r;
}

}  // extern "C"
