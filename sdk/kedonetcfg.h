// Internal helpers shared by the network settings and service modules.
#ifndef KEDONETCFG_H
#define KEDONETCFG_H

#include <string>

namespace kedo {

// A run of a script or daemon that did not happen: not started or killed
// (-1), not executable (255, the runner's answer), or a command its shell
// could not run (126, 127).
bool run_failed(int status);
// Interface names: 1 to 15 ASCII letters and digits.
bool if_name_ok(const char* name);
// "/etc/sysconfig/network-scripts/ifcfg-<if>".
std::string ifcfg_path(const char* ifname);
// A whole file read: 1 read, 0 missing, -1 with the error code set.
int read_file(const char* path, std::string* text);
// Replaces a file whole through a synced copy and a rename (the original's
// mode and owner kept): 0, or -1.
int replace_file(const char* path, const std::string& text);
// Puts a file back as it was: its old bytes, or no file when there was none.
int restore_file(const char* path, bool existed, const std::string& text);

}  // namespace kedo

#endif  // KEDONETCFG_H
