// Readers of what the domain tools print: address lists of the controller
// lookups, the NetBIOS group line of nmblookup, the keys of "net ads info",
// and the answers of the ADS and RPC joins.
#ifndef KEDOWINPARSE_H
#define KEDOWINPARSE_H

#include <ctime>
#include <string>
#include <vector>

namespace kedo::win {

// The lines of a text without their "\n" or "\r\n".
std::vector<std::string> text_lines(const std::string& text);
// The addresses of "net lookup ldap" ("addr:port" lines) or "net lookup dc"
// (one address a line): each line cut at its first ':', kept when it is a
// dotted IPv4 address, in file order.
std::vector<std::string> lookup_addresses(const std::string& text);
// The domain's workgroup from "nmblookup -A": the first word of the first
// line holding the group tag ("#1c$ - #GROUP$" or "<1c> - <GROUP>") that is
// not "INet~Services" and is a valid workgroup.  Empty when none.
std::string group_workgroup(const std::string& text);
// The value of a key of "net ads info" ("Key: value" or "Key=value"
// lines), trimmed: true when found.
bool ads_info_value(const std::string& text, const std::string& key, std::string* value);
// "Server_time" as seconds since the epoch: true when it is a plain
// decimal number that fits.
bool parse_server_time(const std::string& value, time_t* t);

// The answer of "net ads join": 1 the expected text came first, 0 no
// decisive line (only "Using short domain name" lines), -1 another line
// came first (in *message).
int ads_join_answer(const std::string& output, const std::string& expected, std::string* message);
// The answer of "net rpc join": true when a line holds "Joined domain
// <domain>"; else *message collects every line, each ended with '.'.
bool rpc_join_answer(const std::string& output, const std::string& domain, std::string* message);

}  // namespace kedo::win

#endif  // KEDOWINPARSE_H
