// Network interface queries: the interfaces that are up, the main
// interface's hardware address, and an interface's IPv4 address, netmask
// and flags.  Every call opens its own IPv4 datagram socket for the
// requests and closes it before returning.
#include "kedosys.h"

#include "kedoerr.h"
#include "kedonetifseam.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kedo::kErrOpen;
using kedo::kErrRead;
using kedo::kErrParam;

// The names listed by /proc/net/dev, read once per process (dropped when a
// test switches roots).  Interfaces that appear later are not seen.
std::vector<std::string>& name_cache()
{
    static std::vector<std::string> names;
    return names;
}

void drop_name_cache() { name_cache().clear(); }

using Socket = kedo::IfSocket;

// A name the kernel can be asked about: 1 to 15 characters, not "." or
// "..", without '/', white space or control bytes (the kernel names no
// interface so; ':' stays, it marks an alias such as "eth0:1").
bool valid_ifname(const char* name)
{
    if (!name)
        return false;
    size_t len = std::strlen(name);
    if (len == 0 || len >= IFNAMSIZ || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return false;
    for (const char* p = name; *p; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '/' || c <= ' ' || c == 0x7f)
            return false;
    }
    return true;
}

struct ifreq request_for(const std::string& name)
{
    struct ifreq ifr = {};
    std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), sizeof ifr.ifr_name - 1));
    return ifr;
}

// Fills the name cache from /proc/net/dev: two header lines, then one line
// per interface, "<blanks><name>:<counters>".  0, or -1 with the cache empty.
int load_names()
{
    kedo::on_root_reload(drop_name_cache);
    kedo::File f(kedo::sys_fopen("/proc/net/dev", "r"));
    if (!f) {
        KLIBErrSet(kErrOpen);
        return -1;
    }
    std::vector<std::string> names;
    char* line = nullptr;
    size_t cap = 0;
    ssize_t len;
    int lineno = 0;
    bool malformed = false;
    while ((len = ::getline(&line, &cap, f.get())) >= 0) {
        if (++lineno <= 2)
            continue;
        std::string text(line, static_cast<size_t>(len));
        size_t colon = text.find(':');
        size_t start = text.find_first_not_of(" \t");
        if (colon == std::string::npos) {
            kedo::syslogf(LOG_ERR, "%s(%d) assert %s", KEDO_SRC, __LINE__, "NULL != pch");
            malformed = true;
            break;
        }
        std::string name = text.substr(start, colon - start);
        if (name.empty() || name.size() >= IFNAMSIZ) {
            kedo::syslogf(LOG_ERR, "%s(%d) bad interface name in /proc/net/dev", KEDO_SRC, __LINE__);
            malformed = true;
            break;
        }
        names.push_back(std::move(name));
    }
    bool failed = malformed || std::ferror(f.get());
    std::free(line);
    if (failed) {
        name_cache().clear();
        KLIBErrSet(kErrRead);
        return -1;
    }
    name_cache() = std::move(names);
    return 0;
}

int to_int_flags(short flags) { return static_cast<int>(flags); }

// The first interface with an IPv4 address (in SIOCGIFCONF order) that is
// not a loopback and has a hardware address.
bool first_hwaddr(unsigned char mac[6])
{
    Socket s;
    if (!s.ok())
        return false;
    // Grow the buffer until the answer leaves room for one more entry, so
    // that no interface is cut off.
    std::vector<struct ifreq> entries(16);
    struct ifconf ifc = {};
    for (;;) {
        ifc.ifc_len = static_cast<int>(entries.size() * sizeof(struct ifreq));
        ifc.ifc_req = entries.data();
        if (kedo::if_conf(s.fd(), &ifc) != 0)
            return false;
        if (static_cast<size_t>(ifc.ifc_len) + sizeof(struct ifreq) <= entries.size() * sizeof(struct ifreq) ||
            entries.size() >= 65536)
            break;
        entries.resize(entries.size() * 2);
    }
    size_t count = static_cast<size_t>(ifc.ifc_len) / sizeof(struct ifreq);
    for (size_t i = 0; i < count; ++i) {
        std::string name(entries[i].ifr_name, strnlen(entries[i].ifr_name, IFNAMSIZ));
        struct ifreq ifr = request_for(name);
        if (s.request(SIOCGIFFLAGS, &ifr) != 0 || (ifr.ifr_flags & IFF_LOOPBACK))
            continue;
        ifr = request_for(name);
        if (s.request(SIOCGIFHWADDR, &ifr) != 0)
            continue;
        std::memcpy(mac, ifr.ifr_hwaddr.sa_data, 6);
        return true;
    }
    return false;
}

struct ifreq inet_request(const char* name, const struct in_addr* addr)
{
    struct ifreq ifr = request_for(name);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr = *addr;
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return ifr;
}

// Reads an interface's flags into *ifr, ready to be changed and written
// back on the same socket; false for a bad name (0xd00), a socket that did
// not open or a request the kernel refused.
bool read_flags(const Socket& s, const char* name, struct ifreq* ifr)
{
    if (!valid_ifname(name)) {
        KLIBErrSet(kErrParam);
        return false;
    }
    if (!s.ok())
        return false;
    *ifr = request_for(name);
    return s.request(SIOCGIFFLAGS, ifr) == 0;
}

// The arguments of an address request (a valid name, both addresses given:
// else 0xd00) and its socket.
bool address_request_ok(const Socket& s, const char* name, const void* addr, const void* mask)
{
    if (!valid_ifname(name) || !addr || !mask) {
        KLIBErrSet(kErrParam);
        return false;
    }
    return s.ok();
}

}  // namespace

extern "C" int KLIBNetEnumIf(KLIBNETIF* rgIf, int cMax)
{
    if (cMax < 0) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    if (name_cache().empty() && load_names() != 0)
        return -1;
    Socket s;
    if (!s.ok())
        return -1;
    int count = 0;
    for (const auto& name : name_cache()) {
        if (count >= cMax)
            break;
        struct ifreq ifr = request_for(name);
        if (s.request(SIOCGIFFLAGS, &ifr) != 0)
            continue;
        short flags = ifr.ifr_flags;
        if ((flags & IFF_LOOPBACK) || !(flags & IFF_UP))
            continue;
        if (rgIf) {
            KLIBNETIF& rec = rgIf[count];
            std::snprintf(rec.szName, sizeof rec.szName, "%s", name.c_str());
            rec.flag = to_int_flags(flags);
            rec.status = (flags & IFF_RUNNING) ? 2 : 0;
            ifr = request_for(name);
            if (s.request(SIOCGIFHWADDR, &ifr) == 0)
                std::memcpy(rec.rgbMac, ifr.ifr_hwaddr.sa_data, sizeof rec.rgbMac);
            ifr = request_for(name);
            if (s.request(SIOCGIFADDR, &ifr) == 0) {
                struct sockaddr_in sin;
                std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
                char text[INET_ADDRSTRLEN] = "";
                inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
                std::snprintf(rec.szDes, sizeof rec.szDes, "%s", text);
            }
        }
        ++count;
    }
    return count;
}

extern "C" int KLIBNetGetPsIf(KLIBNETIF* pIf)
{
    if (!pIf) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::snprintf(pIf->szName, sizeof pIf->szName, "%s", "eth0");
    pIf->szDes[0] = '\0';
    unsigned char mac[6];
    if (first_hwaddr(mac))
        std::memcpy(pIf->rgbMac, mac, sizeof mac);
    else
        kedo::syslogf(LOG_ERR, "%s: get mac addr error\n", "KLIBNetGetPsIf");
    pIf->active = 0;
    pIf->flag = 0;
    pIf->rcPkt = 0;
    pIf->sndPkt = 0;
    pIf->isIpConflict = 0;
    pIf->status = 2;
    return 1;
}

extern "C" int KLIBNetGetDefaultIf(KLIBNETIF* pIf) { return KLIBNetGetPsIf(pIf); }

extern "C" int KLIBNetGetIfAddr(const char* szIf, struct in_addr* pAddr, struct in_addr* pMask)
{
    Socket s;
    if (!address_request_ok(s, szIf, pAddr, pMask))
        return 0;
    struct ifreq ifr = request_for(szIf);
    if (s.request(SIOCGIFADDR, &ifr) != 0)
        return 0;
    struct sockaddr_in sin;
    std::memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    *pAddr = sin.sin_addr;
    ifr = request_for(szIf);
    if (s.request(SIOCGIFNETMASK, &ifr) != 0)
        return 0;
    std::memcpy(&sin, &ifr.ifr_netmask, sizeof sin);
    *pMask = sin.sin_addr;
    return 1;
}

extern "C" int KLIBNetSetIfAddr(const char* szIf, const struct in_addr* pAddr, const struct in_addr* pMask)
{
    Socket s;
    if (!address_request_ok(s, szIf, pAddr, pMask))
        return 0;
    struct ifreq ifr = inet_request(szIf, pAddr);
    if (s.request(SIOCSIFADDR, &ifr) != 0 && errno != EEXIST)
        return 0;
    // The kernel refuses a netmask whose family is not AF_INET.
    ifr = inet_request(szIf, pMask);
    return s.request(SIOCSIFNETMASK, &ifr) == 0 ? 1 : 0;
}

extern "C" int KLIBNetSetIfFlag(const char* szIf, int flag)
{
    Socket s;
    struct ifreq ifr;
    if (!read_flags(s, szIf, &ifr))
        return 0;
    // In unsigned arithmetic, so that no flag value overflows.
    unsigned flags = static_cast<unsigned short>(ifr.ifr_flags);
    if (flag >= 0)
        flags |= static_cast<unsigned>(flag);
    else
        flags &= ~(0u - static_cast<unsigned>(flag));
    ifr.ifr_flags = static_cast<short>(flags & 0xffffu);
    return s.request(SIOCSIFFLAGS, &ifr) == 0 ? 1 : 0;
}

extern "C" int KLIBNetIfUp(const char* szIf) { return KLIBNetSetIfFlag(szIf, IFF_UP); }

extern "C" int KLIBNetIfDown(const char* szIf) { return KLIBNetSetIfFlag(szIf, -IFF_UP); }

extern "C" int KLIBNetRestartIf(const char* szIf)
{
    Socket s;
    struct ifreq ifr;
    if (!read_flags(s, szIf, &ifr))
        return 0;
    if (ifr.ifr_flags & IFF_UP) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags & ~IFF_UP);
        if (s.request(SIOCSIFFLAGS, &ifr) != 0)
            return 0;
    }
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return s.request(SIOCSIFFLAGS, &ifr) == 0 ? 1 : 0;
}

extern "C" int KLIBNetIfNop(void) { return 1; }
