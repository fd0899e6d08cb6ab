// Readers of the AppleTalk files and tool output: the zones of an
// atalkd.conf interface line and the zones getzones prints.
#ifndef KEDOAPPLEPARSE_H
#define KEDOAPPLEPARSE_H

#include <string>
#include <vector>

namespace kedo::apple {

// The zones of an interface line: the token after each "-zone" (any case),
// read between double quotes up to the closing one (blanks allowed) or,
// unquoted, up to the next blank (a word holding a quote is left out).
std::vector<std::string> line_zones(const std::string& line);
// True when the line configures `iface` (its first word, exactly).
bool line_is_interface(const std::string& line, const std::string& iface);
// The zones of getzones output: one a line, its line end dropped, empty
// lines skipped.
std::vector<std::string> seen_zones(const std::string& output);
// An AFP zone: 1 to 32 bytes, no control bytes, blanks or '"'.
bool zone_ok(const std::string& zone);
// An AppleTalk interface: 1 to 15 of letters, digits, '.', '_' and '-'.
bool interface_ok(const std::string& name);

}  // namespace kedo::apple

#endif  // KEDOAPPLEPARSE_H
