// Readers of the text the network settings take in: the resolver file,
// the kernel's routing table, the PPPoE secrets file and the session table
// of smbstatus.  Each works on the whole text, so the fuzz targets feed
// them directly.
#ifndef KEDONETPARSE_H
#define KEDONETPARSE_H

#include "kedonet.h"
#include "kedosvcconf.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace kedo {

// Name servers (up to three "nameserver" lines) and search domains (the
// words of the last "search" or "domain" line, up to six) into the record,
// each cut to its field.  The fields are cleared first.
void parse_resolv(std::string_view text, NETINFO* info);

// The default gateway of /proc/net/route: 1 with *gateway (its 32 bits as
// the kernel prints them, in host order, ready for in_addr), 0 when there is
// none, -1 for a line that is not in the table's format.
int parse_route_gateway(std::string_view text, uint32_t* gateway);

// The first account line of pap-secrets ("user * password", '#' lines
// skipped): true with the record filled, false when there is none.
bool parse_pap_secrets(std::string_view text, PPPOECONFIG* conf);

// The session pids of a user (mode 0: third field) or a share (mode 1: the
// fifth field less its last character) in smbstatus output, joined by ','.
std::string parse_smbstatus(std::string_view text, std::string_view name, unsigned mode);

}  // namespace kedo

#endif  // KEDONETPARSE_H
