// The network seam: host-name resolution and the connect of TCP clients.
//
// On the appliance these are the resolver and connect(2).  Under a test root
// nothing may leave the machine: names are answered from .fixture/hosts
// alone (the machine's resolver is never asked), and a connect to any
// address but loopback is refused before a packet is sent.
#include "kedoseam.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kedo {

namespace {

// The first address of `name` in the fixture hosts table.
bool fixture_host(const char* name, struct in_addr* addr)
{
    std::ifstream in(root() + "/.fixture/hosts");
    std::string line;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, word;
        if (!(words >> address))
            continue;
        while (words >> word) {
            if (strcasecmp(word.c_str(), name) == 0 && inet_pton(AF_INET, address.c_str(), addr) == 1)
                return true;
        }
    }
    return false;
}

}  // namespace

int resolve_ipv4(const char* name, struct in_addr* addr, std::string* text)
{
    if (under_root()) {
        trace_line("net", std::string("resolve ") + name);
        if (fixture_host(name, addr))
            return 0;
        *text = hstrerror(HOST_NOT_FOUND);
        return HOST_NOT_FOUND;
    }
    struct hostent entry;
    struct hostent* found = nullptr;
    std::vector<char> buf(2048);
    int err = 0;
    for (;;) {
        int rc = gethostbyname_r(name, &entry, buf.data(), buf.size(), &found, &err);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        break;
    }
    if (found && found->h_addrtype == AF_INET && found->h_addr_list[0]) {
        std::memcpy(addr, found->h_addr_list[0], sizeof *addr);
        return 0;
    }
    if (err == 0)
        err = NO_ADDRESS;
    *text = hstrerror(err);
    return err;
}

int sys_connect(int fd, const struct sockaddr* addr, socklen_t len)
{
    if (under_root() && addr) {
        bool loopback = false;
        char text[INET6_ADDRSTRLEN] = "?";
        unsigned port = 0;
        if (addr->sa_family == AF_INET && len >= sizeof(struct sockaddr_in)) {
            struct sockaddr_in sin;
            std::memcpy(&sin, addr, sizeof sin);
            loopback = (ntohl(sin.sin_addr.s_addr) >> 24) == 127;
            inet_ntop(AF_INET, &sin.sin_addr, text, sizeof text);
            port = ntohs(sin.sin_port);
        } else if (addr->sa_family == AF_INET6 && len >= sizeof(struct sockaddr_in6)) {
            struct sockaddr_in6 sin6;
            std::memcpy(&sin6, addr, sizeof sin6);
            loopback = IN6_IS_ADDR_LOOPBACK(&sin6.sin6_addr);
            inet_ntop(AF_INET6, &sin6.sin6_addr, text, sizeof text);
            port = ntohs(sin6.sin6_port);
        } else if (addr->sa_family == AF_UNIX) {
            loopback = true;
        }
        if (!loopback) {
            trace_line("net", std::string("connect-refused ") + text + " " + std::to_string(port));
            errno = ENETUNREACH;
            return -1;
        }
    }
    return ::connect(fd, addr, len);
}

}  // namespace kedo
