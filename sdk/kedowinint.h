// Shared pieces of the Windows networking modules: the checks every value
// passes before it is written, and the one rewrite of smb.conf's [global].
#ifndef KEDOWININT_H
#define KEDOWININT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kedo::win {

inline constexpr char kSmbConf[] = "/usr/kedo/etc/smb.conf";
inline constexpr char kInfo[] = "/etc/kedoinfo.conf";
inline constexpr char kInfoFormat[] = "%s=\"%s\"\n";
inline constexpr char kGlobalFormat[] = "\t%s=%s\n";

// The domain files and tools.
inline constexpr char kState[] = "/var/log/winlock.state";
inline constexpr char kKdcIp[] = "/usr/kedo/etc/private/kdc_ip";
inline constexpr char kPdcIp[] = "/usr/kedo/etc/private/pdc_ip";
inline constexpr char kAdsInfo[] = "/usr/kedo/etc/private/adsinfo";
inline constexpr char kWorkgroupFile[] = "/usr/kedo/etc/private/workgroup";
inline constexpr char kDomainUser[] = "/usr/kedo/etc/private/domain_user";
inline constexpr char kDomainGroup[] = "/usr/kedo/etc/private/domain_group";
inline constexpr char kDomainMember[] = "/usr/kedo/etc/private/domain_group_member";
inline constexpr char kDomAcc[] = "/usr/kedo/etc/private/domacc.dat";
inline constexpr char kSmbAds[] = "/usr/kedo/etc/smb.ads";
inline constexpr char kKrb5Conf[] = "/etc/krb5.conf";
inline constexpr char kNet[] = "/usr/kedo/bin/net";
inline constexpr char kWbinfo[] = "/usr/kedo/bin/wbinfo";
inline constexpr char kNmblookup[] = "/usr/kedo/bin/nmblookup";
inline constexpr char kKinit[] = "/usr/kedo/sbin/kinit";
inline constexpr char kWinbindd[] = "/usr/kedo/sbin/winbindd";

// A join account name: not empty, no '%' (domacc.dat splits there), no
// control byte.  A password: no line end or NUL (kinit reads one line).
bool account_ok(const std::string& user);
bool password_ok(const std::string& password);

// A workgroup: a Windows name of at most 15 bytes.
bool workgroup_ok(const std::string& name);
// A domain: a Windows name.
bool domain_ok(const std::string& name);
// A Kerberos realm: letters, digits, '.', '-' and '_'.
bool realm_ok(const std::string& realm);
// A dotted IPv4 host address.
bool ipv4_ok(const std::string& text);
// The [global] "security" value: lower-case letters, at most 31 bytes.
bool security_ok(const std::string& value);

// A key as Samba compares it: case and blanks ignored.
std::string samba_key(const std::string& key);

// One change of [global]: a key and its new value, or none to remove it.
using GlobalChange = std::pair<std::string, std::optional<std::string>>;

// Rewrites [global] (the caller holds the smb lock): its pairs are read,
// commented-out pairs dropped, every pair whose key is one of the changed
// keys for Samba removed, the changes applied and the section replaced
// with "\t%s=%s\n" lines.  1 replaced, 0 no [global] section, -1 (code
// set, logged under `fn`).
int set_global(const char* fn, const std::vector<GlobalChange>& changes);
// The value of a [global] key for Samba (case and blanks ignored): 1 with
// *value, 0 absent, -1 (code set).
int get_global(const char* key, std::string* value, const char* file = kSmbConf);

// Writes a whole file through a twin and a rename; mode 0 keeps the mode
// of an existing file (a new one gets kedo::new_file_mode of its path),
// any other mode is given to the file from the moment its copy exists.
// 0, or -1 (code set).
int store_file(const char* path, const std::string& content, unsigned mode = 0);
// Reads a whole file: 1, 0 missing, -1 (code set).
int load_file(const char* path, std::string* content);

// Reads a key of a key file: 1 with *value, 0 absent, -1 (code set).
int read_key(const char* file, const char* key, std::string* value);

}  // namespace kedo::win

#endif  // KEDOWININT_H
