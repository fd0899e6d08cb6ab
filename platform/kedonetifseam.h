// Interface requests of the network interface queries.
//
// Get requests (SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFADDR, SIOCGIFNETMASK,
// SIOCGIFHWADDR, SIOCGIFMTU, and SIOCETHTOOL with ETHTOOL_GSET) read the
// kernel.  Under the test root, when the file .fixture/netif exists, they
// are answered from it instead; its lines read
//   <name> <flags> <address|-> <netmask|-> <hardware address|-> [<mtu|-> [<speed|-> <duplex|->]]
// (flags in C notation, "0x1043"; addresses dotted; the hardware address as
// six hex bytes with colons; speed in Mb/s, duplex 0 half or 1 full), one
// interface a line, in SIOCGIFCONF order.  A missing MTU fails the request
// with EINVAL, a missing speed the link request with EOPNOTSUPP.
//
// Set requests (SIOCSIFFLAGS, SIOCSIFADDR, SIOCSIFNETMASK) change the
// machine: under the root they are recorded through intercept_call as
//   SIOCSIFFLAGS <name> 0x<flags>
//   SIOCSIFADDR <name> <family> <address>
//   SIOCSIFNETMASK <name> <family> <netmask>
// (family "AF_INET", or its number when it is another) and not made.
#ifndef KEDONETIFSEAM_H
#define KEDONETIFSEAM_H

#include <net/if.h>

namespace kedo {

// The IPv4 datagram socket the interface requests go through, closed when
// it goes out of scope.
class IfSocket {
public:
    IfSocket();
    ~IfSocket();
    IfSocket(const IfSocket&) = delete;
    IfSocket& operator=(const IfSocket&) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // if_request() on this socket.
    int request(unsigned long req, struct ifreq* ifr) const;

private:
    int fd_;
};

// One interface request on the socket; same result and errno as ioctl(2).
int if_request(int sock, unsigned long request, struct ifreq* ifr);
// SIOCGIFCONF: the interfaces that have an IPv4 address, as ioctl(2) fills
// them (entries of sizeof(struct ifreq); a too small buffer is filled with
// the entries that fit).
int if_conf(int sock, struct ifconf* ifc);

}  // namespace kedo

#endif  // KEDONETIFSEAM_H
