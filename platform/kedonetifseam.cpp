// Interface requests: the kernel, or the fixture and the call record under
// the test root.
#include "kedonetifseam.h"

#include "kedoseam.h"

#include <arpa/inet.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kedo {

namespace {

struct FixtureIf {
    std::string name;
    short flags = 0;
    std::string addr, mask, hwaddr;
    std::string mtu, speed, duplex;  // "-" or missing: the driver cannot tell
};

// Reads .fixture/netif; false when there is none (the kernel answers).
bool fixture_interfaces(std::vector<FixtureIf>* out)
{
    if (!under_root())
        return false;
    std::ifstream in(root() + "/.fixture/netif");
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        FixtureIf f;
        std::string flags;
        if (!(words >> f.name >> flags))
            continue;
        words >> f.addr >> f.mask >> f.hwaddr >> f.mtu >> f.speed >> f.duplex;
        f.flags = static_cast<short>(std::strtol(flags.c_str(), nullptr, 0));
        out->push_back(f);
    }
    return true;
}

bool put_inet(const std::string& text, struct sockaddr* sa)
{
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    if (text.empty() || text == "-" || inet_pton(AF_INET, text.c_str(), &sin.sin_addr) != 1)
        return false;
    std::memcpy(sa, &sin, sizeof sin);
    return true;
}

bool put_hwaddr(const std::string& text, struct sockaddr* sa)
{
    unsigned b[6];
    char end;
    if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x%c", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5], &end) != 6)
        return false;
    std::memset(sa, 0, sizeof *sa);
    sa->sa_family = ARPHRD_ETHER;
    for (int i = 0; i < 6; ++i)
        sa->sa_data[i] = static_cast<char>(b[i] & 0xff);
    return true;
}

int fixture_get(const std::vector<FixtureIf>& table, unsigned long request, struct ifreq* ifr)
{
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, ifr->ifr_name, IFNAMSIZ);
    const FixtureIf* f = nullptr;
    for (const auto& entry : table)
        if (entry.name == name)
            f = &entry;
    if (!f) {
        errno = ENODEV;
        return -1;
    }
    bool ok = false;
    switch (request) {
    case SIOCGIFFLAGS:
        ifr->ifr_flags = f->flags;
        ok = true;
        break;
    case SIOCGIFADDR:
        ok = put_inet(f->addr, &ifr->ifr_addr);
        break;
    case SIOCGIFNETMASK:
        ok = put_inet(f->mask, &ifr->ifr_netmask);
        break;
    case SIOCGIFHWADDR:
        ok = put_hwaddr(f->hwaddr, &ifr->ifr_hwaddr);
        break;
    case SIOCGIFMTU:
        if (f->mtu.empty() || f->mtu == "-") {
            errno = EINVAL;
            return -1;
        }
        ifr->ifr_mtu = std::atoi(f->mtu.c_str());
        return 0;
    case SIOCETHTOOL: {
        if (f->speed.empty() || f->speed == "-") {
            errno = EOPNOTSUPP;
            return -1;
        }
        struct ethtool_cmd cmd;
        std::memcpy(&cmd, ifr->ifr_data, sizeof cmd);
        ethtool_cmd_speed_set(&cmd, static_cast<__u32>(std::strtoul(f->speed.c_str(), nullptr, 10)));
        cmd.duplex = static_cast<__u8>(f->duplex.empty() || f->duplex == "-" ? 0xff : std::atoi(f->duplex.c_str()));
        std::memcpy(ifr->ifr_data, &cmd, sizeof cmd);
        return 0;
    }
    default:
        errno = EINVAL;
        return -1;
    }
    if (!ok) {
        errno = EADDRNOTAVAIL;
        return -1;
    }
    return 0;
}

std::string family_text(sa_family_t family)
{
    return family == AF_INET ? "AF_INET" : std::to_string(family);
}

std::string inet_text(const struct sockaddr* sa)
{
    struct sockaddr_in sin;
    std::memcpy(&sin, sa, sizeof sin);
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof buf);
    return buf;
}

__u32 ethtool_command(const struct ifreq* ifr)
{
    __u32 cmd = 0;
    if (ifr->ifr_data)
        std::memcpy(&cmd, ifr->ifr_data, sizeof cmd);
    return cmd;
}

// The call-record line of a set request, empty for a get request.
std::string set_request_line(unsigned long request, const struct ifreq* ifr)
{
    char name[IFNAMSIZ + 1] = {};
    std::memcpy(name, ifr->ifr_name, IFNAMSIZ);
    switch (request) {
    case SIOCSIFFLAGS: {
        char flags[16];
        std::snprintf(flags, sizeof flags, "0x%04x", static_cast<unsigned short>(ifr->ifr_flags));
        return std::string("SIOCSIFFLAGS ") + name + " " + flags;
    }
    case SIOCSIFADDR:
        return std::string("SIOCSIFADDR ") + name + " " + family_text(ifr->ifr_addr.sa_family) + " " +
               inet_text(&ifr->ifr_addr);
    case SIOCSIFNETMASK:
        return std::string("SIOCSIFNETMASK ") + name + " " + family_text(ifr->ifr_netmask.sa_family) + " " +
               inet_text(&ifr->ifr_netmask);
    case SIOCGIFFLAGS:
    case SIOCGIFADDR:
    case SIOCGIFNETMASK:
    case SIOCGIFHWADDR:
    case SIOCGIFMTU:
        return {};
    case SIOCETHTOOL:
        // Reading the link settings changes nothing; other ethtool
        // commands may.
        if (ethtool_command(ifr) == ETHTOOL_GSET)
            return {};
        [[fallthrough]];
    default: {
        // Any other request may change the interface: recorded by number
        // under the root rather than sent to the machine.
        char number[24];
        std::snprintf(number, sizeof number, "0x%lx", request);
        return std::string("ifreq ") + number + " " + name;
    }
    }
}

}  // namespace

IfSocket::IfSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

IfSocket::~IfSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int IfSocket::request(unsigned long req, struct ifreq* ifr) const { return if_request(fd_, req, ifr); }

int if_request(int sock, unsigned long request, struct ifreq* ifr)
{
    std::string line = set_request_line(request, ifr);
    if (!line.empty()) {
        long rc;
        if (intercept_call(line, &rc))
            return static_cast<int>(rc);
        return ::ioctl(sock, request, ifr);
    }
    std::vector<FixtureIf> table;
    if (fixture_interfaces(&table))
        return fixture_get(table, request, ifr);
    return ::ioctl(sock, request, ifr);
}

int if_conf(int sock, struct ifconf* ifc)
{
    std::vector<FixtureIf> table;
    if (!fixture_interfaces(&table))
        return ::ioctl(sock, SIOCGIFCONF, ifc);
    size_t used = 0;
    size_t room = ifc->ifc_len > 0 ? static_cast<size_t>(ifc->ifc_len) : 0;
    for (const auto& f : table) {
        struct ifreq entry = {};
        if (f.name.size() >= IFNAMSIZ || !put_inet(f.addr, &entry.ifr_addr))
            continue;
        if (ifc->ifc_req) {
            if (used + sizeof entry > room)
                break;
            std::memcpy(entry.ifr_name, f.name.c_str(), f.name.size());
            std::memcpy(ifc->ifc_buf + used, &entry, sizeof entry);
        }
        used += sizeof entry;
    }
    ifc->ifc_len = static_cast<int>(used);
    return 0;
}

}  // namespace kedo
