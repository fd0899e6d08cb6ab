// IP settings: reading an interface's settings into a NETINFO record and
// applying a changed one (static address or DHCP, default gateway,
// resolver file), the conflict test and the trial DHCP lease.
#include "kedonet.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedofilehelp.h"
#include "kedonetcfg.h"
#include "kedonetparse.h"
#include "kedoproc.h"
#include "kedoprocmatch.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedosvcconf.h"
#include "kedosys.h"
#include "kedoutf8cut.h"
#include "kedoutil.h"
#include "kedovalid.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;

namespace {

const char kSrc[] = KEDO_SRC;
const char kNetwork[] = "/etc/sysconfig/network";
const char kResolv[] = "/etc/resolv.conf";
const char kResolvOld[] = "/etc/resolv.conf.tmp";
const char kInfo[] = "/etc/kedoinfo.conf";
const char kSmbConf[] = "/usr/kedo/etc/smb.conf";
const char kRoute[] = "/sbin/route";
const char kIfconfig[] = "/sbin/ifconfig";
const char kDhcpcd[] = "/sbin/dhcpcd";
const char kPing[] = "/bin/ping";
const char kProcRoute[] = "/proc/net/route";
const char kDhcpTimeout[] = "30";
constexpr int kClientExitWait = 10;
constexpr int kMaxCards = 8;

std::string info_path(const char* ifname) { return std::string("/etc/dhcpc/dhcpcd-") + ifname + ".info"; }
std::string pid_path(const char* ifname) { return std::string("/etc/dhcpc/dhcpcd-") + ifname + ".pid"; }

// Copies a fixed field of a caller's record, always terminated.
template <size_t N>
void copy_field(char (&to)[N], const char* from, size_t room)
{
    kedo::utf8_copy(to, N, std::string_view(from, strnlen(from, room)));
}

template <size_t N>
void put(char (&to)[N], const std::string& from)
{
    kedo::utf8_copy(to, N, from);
}

bool parse_inet(const char* text, in_addr* addr) { return text && inet_pton(AF_INET, text, addr) == 1; }

std::string dotted(in_addr addr)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &addr, buf, sizeof buf);
    return buf;
}

// A key of a key file: true with the value (empty when the key is absent),
// false on a read error.
bool key_value(const char* file, const char* key, std::string* value)
{
    value->clear();
    int need = KLIBFileGetKeyValue(file, key, nullptr, 0, 0);
    if (need <= 0)
        return need == 0;
    std::string buf(static_cast<size_t>(need), '\0');
    if (KLIBFileGetKeyValue(file, key, buf.data(), need, 0) <= 0)
        return false;
    value->assign(buf.c_str());
    return true;
}

// Runs a program with an argument vector: its exit status (non-zero on any
// failure).
int run(const std::vector<std::string>& argv) { return kedo::run(argv); }

std::string broadcast_of(const char* ip, const char* mask)
{
    char out[20] = "";
    KEDOILnxGetBCast(ip, mask, out, sizeof out);
    return out;
}

// Host lock held for the life of the object.
class HostLock {
public:
    explicit HostLock(bool exclusive) : held_(ErrKLIBFileLock(KLIB_LOCK_HOST | (exclusive ? 6 : 5), 5) == 0) {}
    ~HostLock()
    {
        if (held_)
            KLIBErrKLIBFileUnlock(KLIB_LOCK_HOST);
    }
    HostLock(const HostLock&) = delete;
    HostLock& operator=(const HostLock&) = delete;
    bool held() const { return held_; }

private:
    bool held_;
};

// The configuration in force before a DHCP switch, to put back when the
// DHCP client fails.
struct OldConfig {
    bool dhcp = false;
    std::string ip, mask, gateway;
};

OldConfig old_config(const char* ifname)
{
    OldConfig old;
    std::string path = kedo::ifcfg_path(ifname);
    std::string proto;
    key_value(path.c_str(), "BOOTPROTO", &proto);
    old.dhcp = proto == "dhcp";
    key_value(path.c_str(), "IPADDR", &old.ip);
    key_value(path.c_str(), "NETMASK", &old.mask);
    key_value(kNetwork, "GATEWAY", &old.gateway);
    return old;
}

void put_back(const char* ifname, const OldConfig& old)
{
    if (old.dhcp) {
        // The client goes on in the background; no wait for a lease.
        KLIBExecNoWait(kDhcpcd, "-n", ifname, nullptr, nullptr);
        return;
    }
    if (old.ip.empty() || old.mask.empty())
        return;
    std::string bcast = broadcast_of(old.ip.c_str(), old.mask.c_str());
    if (run({kIfconfig, ifname, old.ip, "netmask", old.mask, "broadcast", bcast}) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): the address %s of %s could not be put back", kSrc, __LINE__,
                      old.ip.c_str(), ifname);
    if (!old.gateway.empty() && run({kRoute, "add", "default", "gw", old.gateway}) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): the default route via %s could not be put back", kSrc, __LINE__,
                      old.gateway.c_str());
}

// Ends this interface's DHCP client (never another interface's): SIGTERM,
// up to 10 s to exit, then SIGKILL; its pid file goes.
void stop_client(const char* ifname)
{
    std::vector<pid_t> pids;
    kedo::pids_by_argv({kDhcpcd, "-n", ifname}, &pids);
    std::string pidfile = pid_path(ifname);
    int pid = KLIBGetPidFromFile(pidfile.c_str());
    if (pid > 1 && kedo::process_named(pid, "dhcpcd") && std::find(pids.begin(), pids.end(), pid) == pids.end())
        pids.push_back(pid);
    for (pid_t p : pids)
        kedo::sys_kill(p, SIGTERM);
    if (run({kIfconfig, ifname, "0.0.0.0"}) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d) kill dhcpcd error %s", kSrc, __LINE__, std::strerror(errno));
    for (pid_t p : pids)
        if (kedo::process_live(p))
            kedo::syslogf(LOG_ERR, "%s(%d) dhcpcd pid[%d] still exists, wait 1 second.", kSrc, __LINE__, p);
    kedo::wait_gone(pids, kClientExitWait);
    kedo::sys_unlink(pidfile.c_str());
}

// The WINS server of the SMB configuration: true with it (empty when the
// file or key is absent), false on a read error.
bool wins_server(char (&out)[16])
{
    out[0] = '\0';
    struct stat st;
    if (kedo::sys_stat(kSmbConf, &st) != 0 && errno == ENOENT)
        return true;
    return KEDOIGetKeyFirstItem(kSmbConf, "wins server", ',', out, sizeof out) >= 0;
}

bool is_regular(const std::string& path)
{
    struct stat st;
    return kedo::sys_stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int KEDOINetInfoFill(const KLIBNETIF& entry, NETINFO* info)
{
    std::memset(info, 0, sizeof *info);
    put(info->szInterface, std::string(entry.szName, strnlen(entry.szName, sizeof entry.szName)));
    std::memcpy(info->rgbMac, entry.rgbMac, sizeof info->rgbMac);
    info->blActive = entry.status == 2;
    std::string source;
    if (BlKEDOLnxIsDHCP(info->szInterface)) {
        info->blManual = 0;
        source = info_path(info->szInterface);
        for (int i = 0; i < 3 && !is_regular(source); ++i)
            kedo::sleep_us(1000000);
    } else {
        info->blManual = 1;
        source = kedo::ifcfg_path(info->szInterface);
    }
    if (KLIBFileGetKeyValue(source.c_str(), "IPADDR", info->szIp, sizeof info->szIp, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get IP from %s fail", kSrc, __LINE__, source.c_str());
        return -1;
    }
    if (KLIBFileGetKeyValue(source.c_str(), "NETMASK", info->szMask, sizeof info->szMask, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get netmask from %s fail", kSrc, __LINE__, source.c_str());
        return -1;
    }
    if (KEDOILnxGetGateway(info->szGateway, sizeof info->szGateway) < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) Failed to get gateway", kSrc, __LINE__);
    if (is_regular(kResolv) && KEDONetGetDNSDomain(info) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get domain fail", kSrc, __LINE__);
        return -1;
    }
    if (!wins_server(info->szWins)) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get wins server fail", kSrc, __LINE__);
        return -1;
    }
    return 0;
}

// A search domain as it may stand in the resolver file: one word.
bool domain_ok(const char* d)
{
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(d); *p; ++p)
        if (*p <= 0x20 || *p == 0x7f || *p == '#' || *p == ';')
            return false;
    return true;
}

void log_answer(const char* what, int answer, const char* none)
{
    kedo::syslogf(LOG_ERR, "%s(%d) : %s result: %s%s%s ", kSrc, __LINE__, what, answer == 0 ? none : "",
                  answer == 1 ? "success" : "", answer == -1 ? "failed" : "");
}

bool same_field(const char* a, const char* b, size_t n) { return std::strncmp(a, b, n) == 0; }

}  // namespace

namespace kedo {

bool run_failed(int status) { return status < 0 || status == 255 || status == 126 || status == 127; }

bool if_name_ok(const char* name)
{
    if (!name)
        return false;
    size_t len = strnlen(name, 16);
    if (len == 0 || len > 15)
        return false;
    for (size_t i = 0; i < len; ++i) {
        char c = name[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

std::string ifcfg_path(const char* ifname) { return std::string("/etc/sysconfig/network-scripts/ifcfg-") + ifname; }

int read_file(const char* path, std::string* text)
{
    text->clear();
    File in(sys_fopen(path, "r"));
    if (!in)
        return errno == ENOENT ? 0 : fail(kErrOpen);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
        text->append(buf, n);
    return std::ferror(in.get()) ? fail(kErrRead) : 1;
}

int replace_file(const char* path, const std::string& text)
{
    FILE* raw = nullptr;
    if (open_original(path, &raw) < 0)
        return -1;
    File original(raw);
    Rewrite rw;
    if (rw.begin(path, original.get()) < 0)
        return -1;
    rw.write(text);
    return rw.commit();
}

int restore_file(const char* path, bool existed, const std::string& text)
{
    if (existed)
        return replace_file(path, text);
    return sys_unlink(path) == 0 || errno == ENOENT ? 0 : fail(kErrWrite);
}

}  // namespace kedo

extern "C" {

int KEDONetEnumCard(void)
{
    KLIBNETIF cards[kMaxCards];
    return KLIBNetEnumIf(cards, kMaxCards);
}

int KEDONetGetCard1(int index, const char* szIp, NETINFO* pInfo)
{
    if (!pInfo || (szIp && !*szIp) || (!szIp && (index < 0 || index > 7)))
        return fail(kedo::kErrParam);
    HostLock lock(false);
    if (!lock.held())
        return fail(kedo::kErrLock);
    KLIBNETIF cards[kMaxCards];
    int count = KLIBNetEnumIf(cards, kMaxCards);
    if (count < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s", kSrc, __LINE__, "Get interface info fail.");
        return -1;
    }
    if (count == 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): %s", kSrc, __LINE__, "No interface.");
        return 0;
    }
    std::string want = szIp ? "" : "eth" + std::to_string(index);
    for (int i = 0; i < count && i < kMaxCards; ++i) {
        const char* name = cards[i].szName;
        bool match;
        if (szIp) {
            char ip[20];
            match = KEDOILnxGetIP(name, ip, sizeof ip) == 0 && std::strcmp(ip, szIp) == 0;
        } else {
            match = want == name;
        }
        if (match)
            return KEDOINetInfoFill(cards[i], pInfo) == 0 ? 1 : -1;
    }
    return 0;
}

BOOL BlKEDOLnxIsDHCP(const char* szIf)
{
    if (!kedo::if_name_ok(szIf)) {
        KLIBErrSet(kedo::kErrParam);
        return FALSE;
    }
    HostLock lock(false);
    if (!lock.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBFileLock failed.", kSrc, __LINE__);
        return FALSE;
    }
    char value[16] = "";
    std::string path = kedo::ifcfg_path(szIf);
    if (KLIBFileGetKeyValue(path.c_str(), "BOOTPROTO", value, sizeof value, 0) <= 0) {
        // A getter never writes: an unreadable ifcfg file reads as static.
        kedo::syslogf(LOG_ERR, "%s(%d) Get BOOTPROTO failed.(%X)", kSrc, __LINE__, KLIBErrGet());
        return FALSE;
    }
    return std::strcmp(value, "dhcp") == 0 ? TRUE : FALSE;
}

int KEDOILnxGetIP(const char* szIf, char* szOut, int cbOut)
{
    if (!szOut || cbOut <= 0 || !kedo::if_name_ok(szIf))
        return fail(kedo::kErrParam);
    std::string path = BlKEDOLnxIsDHCP(szIf) ? info_path(szIf) : kedo::ifcfg_path(szIf);
    if (KLIBFileGetKeyValue(path.c_str(), "IPADDR", szOut, cbOut, 0) <= 0) {
        szOut[0] = '\0';
        if (KLIBErrGet() == 0)
            KLIBErrSet(kedo::kErrNotFound);
        kedo::syslogf(LOG_ERR, "%s(%d): Can not get IPADDR.(%X)", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    return 0;
}

int KEDOILnxGetBCast(const char* szIp, const char* szMask, char* szOut, int cbOut)
{
    in_addr ip, mask;
    if (!szOut || cbOut <= 0 || !parse_inet(szIp, &ip) || !parse_inet(szMask, &mask))
        return fail(kedo::kErrParam);
    in_addr bcast;
    bcast.s_addr = ip.s_addr | ~mask.s_addr;
    std::string text = dotted(bcast);
    size_t n = std::min(text.size(), static_cast<size_t>(cbOut) - 1);
    std::memcpy(szOut, text.data(), n);
    szOut[n] = '\0';
    return 0;
}

int KEDOILnxGetGateway(char* szOut, int cbOut)
{
    if (!szOut || cbOut <= 0)
        return fail(kedo::kErrParam);
    szOut[0] = '\0';
    return kedo::guarded([&]() -> int {
        std::string text;
        if (kedo::read_file(kProcRoute, &text) <= 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) Failed to open /proc/net/route, errno=[%s/%d]", kSrc, __LINE__,
                          std::strerror(errno), errno);
            return fail(kedo::kErrOpen);
        }
        uint32_t gw = 0;
        int found = kedo::parse_route_gateway(text, &gw);
        if (found < 0) {
            kedo::syslogf(LOG_ERR, "%s (%d) Unknow kernel routing table format, errno=[%s/%d]", kSrc, __LINE__,
                          std::strerror(EINVAL), EINVAL);
            return fail(kedo::kErrRead);
        }
        if (found == 1) {
            in_addr addr;
            addr.s_addr = gw;
            std::string text_gw = dotted(addr);
            size_t n = std::min(text_gw.size(), static_cast<size_t>(cbOut) - 1);
            std::memcpy(szOut, text_gw.data(), n);
            szOut[n] = '\0';
        }
        return 0;
    });
}

int KEDONetGetDNSDomain(NETINFO* pInfo)
{
    if (!pInfo)
        return fail(kedo::kErrParam);
    HostLock lock(false);
    if (!lock.held()) {
        kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBFileLock failed.", kSrc, __LINE__);
        return -1;
    }
    return kedo::guarded([&]() -> int {
        std::string text;
        int r = kedo::read_file(kResolv, &text);
        if (r <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) KEDOFOpen failed.(strerror=%s)", kSrc, __LINE__, std::strerror(errno));
            return r == 0 ? fail(kedo::kErrOpen) : -1;
        }
        kedo::parse_resolv(text, pInfo);
        return 0;
    });
}

int KEDONetSetDNSDomain(const NETINFO* pInfo)
{
    if (!pInfo)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        std::string text;
        for (const auto& entry : pInfo->szDns) {
            char dns[20] = "";
            copy_field(dns, entry, sizeof entry);
            if (dns[0] && BlKLIBIsIPv4Addr(dns))
                text += std::string("nameserver\t") + dns + "\n";
        }
        std::string search;
        for (const auto& entry : pInfo->szDomain) {
            char domain[96] = "";
            copy_field(domain, entry, sizeof entry);
            if (!domain[0])
                continue;
            if (!domain_ok(domain))
                return fail(kedo::kErrParam);
            search += (search.empty() ? "" : " ") + std::string(domain);
        }
        // The resolver honours only the last search line: one line holds them all.
        if (!search.empty())
            text += "search\t\t" + search + "\n";
        HostLock lock(true);
        if (!lock.held()) {
            kedo::syslogf(LOG_ERR, "%s(%d) ErrKLIBFileLock failed.(%X)", kSrc, __LINE__, KLIBErrGet());
            return -1;
        }
        if (kedo::replace_file(kResolv, text) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBSysRename(%s, %s) failed.(strerror=%s)", kSrc, __LINE__,
                          kResolvOld, kResolv, std::strerror(errno));
            return -1;
        }
        return 0;
    });
}

int KEDOILnxRenewResolvConf(void)
{
    if (kedo::sys_rename(kResolv, kResolvOld) != 0)
        return fail(kedo::kErrWrite);
    kedo::Fd fresh(kedo::sys_open(kResolv, O_WRONLY | O_CREAT | O_TRUNC, 0644));
    if (fresh.get() < 0) {
        kedo::sys_rename(kResolvOld, kResolv);
        return fail(kedo::kErrCreate);
    }
    if (kedo::sys_unlink(kResolvOld) != 0)
        kedo::syslogf(LOG_ERR, "%s(%d): unlink [%s] failed, but go on...", kSrc, __LINE__, kResolvOld);
    return 0;
}

int KEDOIGetKeyFirstItem(const char* szFile, const char* szKey, char sep, char* szOut, int cbOut)
{
    if (!szFile || !*szFile || !szKey || !*szKey || !szOut || cbOut <= 0)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        szOut[0] = '\0';
        int need = KLIBFileGetKeyValue(szFile, szKey, nullptr, 0, 0);
        if (need <= 0)
            return need;
        std::string buf(static_cast<size_t>(need), '\0');
        int got = KLIBFileGetKeyValue(szFile, szKey, buf.data(), need, 0);
        if (got <= 0)
            return got;
        std::string value(buf.c_str());
        value = value.substr(0, value.find(sep));
        size_t n = std::min(value.size(), static_cast<size_t>(cbOut) - 1);
        std::memcpy(szOut, value.data(), n);
        szOut[n] = '\0';
        return got;
    });
}

int KEDOILnxRemoveGateway(void)
{
    int removed = KLIBFileRemoveKey(kNetwork, "GATEWAY");
    if (removed != -1)
        run({kRoute, "delete", "default"});
    return removed;
}

int KEDOILnxSetGateway(const char* szGateway)
{
    if (!szGateway)
        return fail(kedo::kErrParam);
    if (!*szGateway)
        return KEDOILnxRemoveGateway() < 0 ? -1 : 0;
    return kedo::guarded([&]() -> int {
        char gw[20] = "";
        copy_field(gw, szGateway, sizeof gw);
        if (std::strlen(szGateway) >= sizeof gw || !BlKLIBIsIPv4Addr(gw))
            return fail(0x1000);
        char old_route[20] = "";
        KEDOILnxGetGateway(old_route, sizeof old_route);
        std::string old_key;
        bool had_key = key_value(kNetwork, "GATEWAY", &old_key) && !old_key.empty();
        if (KLIBFileSetKeyValue(kNetwork, "GATEWAY", gw, nullptr) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBFileSetKeyValue(%s, GATEWAY, %s) failed.(%X)", kSrc, __LINE__,
                          kNetwork, gw, KLIBErrGet());
            return -1;
        }
        run({kRoute, "delete", "default"});
        int status = run({kRoute, "add", "default", "gw", gw});
        if (status == 0)
            return 0;
        kedo::syslogf(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", kSrc, __LINE__,
                      kedo::command_text({kRoute, "add", "default", "gw", gw}).c_str(), std::strerror(errno));
        // The appliance keeps the default route it had.
        if (old_route[0])
            run({kRoute, "add", "default", "gw", old_route});
        if (had_key)
            KLIBFileSetKeyValue(kNetwork, "GATEWAY", old_key.c_str(), nullptr);
        else
            KLIBFileRemoveKey(kNetwork, "GATEWAY");
        KLIBErrSet(kedo::kErrProgram);
        return status;
    });
}

int KEDOILnxSetIPNetmask(const char* szIf, const char* szIp, const char* szMask)
{
    if (!kedo::if_name_ok(szIf) || !szIp || !szMask)
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        char ip[20] = "", mask[20] = "";
        copy_field(ip, szIp, sizeof ip);
        copy_field(mask, szMask, sizeof mask);
        if (!BlKLIBIsIPv4Addr(ip) || !BlKLIBIsNetmask(mask))
            return -1;
        std::string path = kedo::ifcfg_path(szIf);
        std::string old;
        int existed = kedo::read_file(path.c_str(), &old);
        if (existed < 0)
            return -1;
        std::string text = std::string("IPADDR=") + ip + "\nNETMASK=" + mask + "\nBOOTPROTO=static\nONBOOT=yes\n";
        if (kedo::replace_file(path.c_str(), text) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KLIBFileSetKeyValue(%s, IPADDR, %s) failed.(%X)", kSrc, __LINE__,
                          path.c_str(), ip, KLIBErrGet());
            return -1;
        }
        auto undo = [&]() {
            int code = KLIBErrGet();
            if (kedo::restore_file(path.c_str(), existed == 1, old) < 0)
                kedo::syslogf(LOG_ERR, "%s(%d): rename fail.", kSrc, __LINE__);
            KLIBErrSet(code);
            return -1;
        };
        std::vector<pid_t> clients;
        if (kedo::pids_by_argv({kDhcpcd, "-n", szIf}, &clients) == 0)
            kedo::kill_pids(clients, true);
        std::string bcast = broadcast_of(ip, mask);
        std::vector<std::string> ifconfig{kIfconfig, szIf, ip, "netmask", mask, "broadcast", bcast};
        if (run(ifconfig) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", kSrc, __LINE__,
                          kedo::command_text(ifconfig).c_str(), std::strerror(errno));
            KLIBErrSet(kedo::kErrProgram);
            return undo();
        }
        // /etc/hosts carries eth0's address with the host name.
        std::string host;
        if (kedo::read_file("/proc/sys/kernel/hostname", &host) <= 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): gethostname failed.(errno_str=%s)", kSrc, __LINE__, std::strerror(errno));
            KLIBErrSet(0x8100);
            return undo();
        }
        host = host.substr(0, host.find('\n'));
        if (KEDOLnxSetHostname(host.c_str()) < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d): KEDOLnxSetHostname failed.(%X)", kSrc, __LINE__, KLIBErrGet());
            return undo();
        }
        return 0;
    });
}

int KEDOILnxSetDHCP(const char* szIf)
{
    if (!kedo::if_name_ok(szIf))
        return fail(kedo::kErrParam);
    return kedo::guarded([&]() -> int {
        OldConfig old = old_config(szIf);
        stop_client(szIf);
        std::vector<std::string> client{kDhcpcd, "-n", szIf, "-t", kDhcpTimeout};
        if (run(client) != 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) run dhcpcd error %s", kSrc, __LINE__, std::strerror(errno));
            put_back(szIf, old);
            return fail(kedo::kErrProgram);
        }
        std::string path = kedo::ifcfg_path(szIf);
        if (kedo::replace_file(path.c_str(), "BOOTPROTO=dhcp\nONBOOT=yes\n") < 0) {
            kedo::syslogf(LOG_ERR, "%s(%d) Set %s error.", kSrc, __LINE__, path.c_str());
            return -2;
        }
        return 0;
    });
}

int KEDONetSetCard1(const NETINFO* pNew, const NETINFO* pOld)
{
    if (!pNew)
        return fail(kedo::kErrParam);
    char ifname[16] = "";
    copy_field(ifname, pNew->szInterface, sizeof pNew->szInterface);
    if (!kedo::if_name_ok(ifname))
        return fail(kedo::kErrParam);
    HostLock lock(true);
    if (!lock.held())
        return fail(kedo::kErrLock);
    if (!pNew->blManual)
        return KEDOILnxSetDHCP(ifname);
    return kedo::guarded([&]() -> int {
        char ip[20] = "", mask[20] = "", gw[20] = "";
        copy_field(ip, pNew->szIp, sizeof pNew->szIp);
        copy_field(mask, pNew->szMask, sizeof pNew->szMask);
        copy_field(gw, pNew->szGateway, sizeof pNew->szGateway);
        if (!BlKLIBIsIPv4Addr(ip) || !BlKLIBIsNetmask(mask) || (gw[0] && !BlKLIBIsIPv4Addr(gw)))
            return -1;
        char pppoe[16] = "";
        if (KLIBFileGetKeyValue(kInfo, "pppoe_enable", pppoe, sizeof pppoe, 0) < 0)
            kedo::syslogf(LOG_ERR, "%s(%d): Error occurs when read kedoinfo.conf", kSrc, __LINE__);
        // While PPPoE is on, its connection owns the gateway and the resolver.
        bool own_gateway = strcasecmp(pppoe, "yes") != 0;
        if (own_gateway && gw[0]) {
            in_addr a, m, g;
            parse_inet(ip, &a);
            parse_inet(mask, &m);
            parse_inet(gw, &g);
            if ((a.s_addr & m.s_addr) != (g.s_addr & m.s_addr))
                return fail(0x1000);
        }
        if (KEDOILnxSetIPNetmask(ifname, ip, mask) < 0)
            return -1;
        kedo::sys_unlink("/etc/ppp/old_gateway.bak");
        kedo::sys_unlink("/etc/resolv.conf.bak");
        if (own_gateway && (KEDOILnxSetGateway(gw) != 0 || KEDONetSetDNSDomain(pNew) < 0))
            return -1;
        bool address_changed = !pOld || !same_field(pOld->szIp, pNew->szIp, sizeof pNew->szIp) ||
                               !same_field(pOld->szMask, pNew->szMask, sizeof pNew->szMask) ||
                               !same_field(pOld->szGateway, pNew->szGateway, sizeof pNew->szGateway);
        bool dns_changed = !pOld || std::memcmp(pOld->szDns, pNew->szDns, sizeof pNew->szDns) != 0;
        if (address_changed) {
            log_answer("HUP upnpd", KEDOUPnPService(ACTION_HUP), "no such service");
            log_answer("HUP ddnsd", KEDODDNSService(ACTION_HUP), "no such service or not enabled");
        }
        if (dns_changed)
            log_answer("RESTART ddnsd", KEDODDNSService(ACTION_RESTART), "no such service");
        return 0;
    });
}

int KEDOIIpConflict(const char* szIf, const char* szIp)
{
    if (!kedo::if_name_ok(szIf) || !szIp || !*szIp)
        return fail(kedo::kErrParam);
    char ip[20] = "";
    copy_field(ip, szIp, sizeof ip);
    if (std::strlen(szIp) >= sizeof ip || !BlKLIBIsIPv4Addr(ip))
        return -1;
    char own[20] = "";
    if (KEDOILnxGetIP(szIf, own, sizeof own) < 0)
        kedo::syslogf(LOG_ERR, "%s(%d) KEDOILnxGetIP failed.(%X)", kSrc, __LINE__, KLIBErrGet());
    else if (std::strcmp(own, ip) == 0)
        return 0;
    std::vector<std::string> ping{kPing, "-c", "1", "-w", "2", ip};
    int status = kedo::run(ping);
    if (status == 0)
        return 1;
    if (status == 127 || status < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d): system(%s) failed.(strerror=%s)", kSrc, __LINE__,
                      kedo::command_text(ping).c_str(), std::strerror(errno));
        return fail(kedo::kErrProgram);
    }
    return 0;
}

int KEDOIGetDHCPTestNetInfo(NETINFO* pInfo)
{
    if (!pInfo)
        return fail(kedo::kErrParam);
    char ifname[16] = "";
    copy_field(ifname, pInfo->szInterface, sizeof pInfo->szInterface);
    if (!kedo::if_name_ok(ifname))
        return fail(kedo::kErrParam);
    std::vector<std::string> trial{kDhcpcd, "-T", ifname, "-t", kDhcpTimeout};
    if (kedo::run(trial) != 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) %s failed(%s).", kSrc, __LINE__, kedo::command_text(trial).c_str(),
                      std::strerror(errno));
        return fail(kedo::kErrProgram);
    }
    std::string info = info_path(ifname);
    if (KLIBFileGetKeyValue(info.c_str(), "IPADDR", pInfo->szIp, sizeof pInfo->szIp, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileGetKeyValue(IPADDR) failed(%X).", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    if (KLIBFileGetKeyValue(info.c_str(), "NETMASK", pInfo->szMask, sizeof pInfo->szMask, 0) <= 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) KLIBFileGetKeyValue(NETMASK) failed(%X).", kSrc, __LINE__, KLIBErrGet());
        return -1;
    }
    if (KEDOIGetKeyFirstItem(info.c_str(), "GATEWAY", ',', pInfo->szGateway, sizeof pInfo->szGateway) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get gateway from %s fail.", kSrc, __LINE__, info.c_str());
        return -1;
    }
    if (KEDOIGetKeyFirstItem(info.c_str(), "DNS", ',', pInfo->szDns[0], sizeof pInfo->szDns[0]) < 0) {
        kedo::syslogf(LOG_ERR, "%s(%d) Get dns from %s fail.", kSrc, __LINE__, info.c_str());
        return -1;
    }
    return 0;
}

}  // extern "C"
