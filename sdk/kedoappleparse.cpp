// Readers of atalkd.conf interface lines and of getzones output.
#include "kedoappleparse.h"

#include <strings.h>

#include <cctype>

namespace kedo::apple {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

std::vector<std::string> line_zones(const std::string& line)
{
    std::vector<std::string> zones;
    size_t i = 0;
    auto skip_blanks = [&] {
        while (i < line.size() && blank(line[i]))
            ++i;
    };
    auto word = [&] {
        size_t start = i;
        while (i < line.size() && !blank(line[i]))
            ++i;
        return line.substr(start, i - start);
    };
    for (;;) {
        skip_blanks();
        if (i >= line.size())
            break;
        std::string w = word();
        // The whole word: a NUL inside it must not end the compare early.
        if (w.size() != 5 || strcasecmp(w.c_str(), "-zone") != 0)
            continue;
        skip_blanks();
        if (i >= line.size())
            break;
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) {
                zones.push_back(line.substr(i + 1));
                break;
            }
            zones.push_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            // An unquoted word holding a quote names no zone a zone may be.
            std::string z = word();
            if (z.find('"') == std::string::npos)
                zones.push_back(z);
        }
    }
    return zones;
}

bool line_is_interface(const std::string& line, const std::string& iface)
{
    size_t b = 0;
    while (b < line.size() && blank(line[b]))
        ++b;
    size_t e = b;
    while (e < line.size() && !blank(line[e]))
        ++e;
    return !iface.empty() && line.compare(b, e - b, iface) == 0 && e - b == iface.size();
}

std::vector<std::string> seen_zones(const std::string& output)
{
    std::vector<std::string> zones;
    size_t pos = 0;
    while (pos < output.size()) {
        size_t nl = output.find('\n', pos);
        std::string line = output.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? output.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            zones.push_back(line);
    }
    return zones;
}

bool zone_ok(const std::string& zone)
{
    if (zone.empty() || zone.size() > 32)
        return false;
    for (unsigned char c : zone)
        if (c < 32 || c == 127 || c == ' ' || c == '"')
            return false;
    return true;
}

bool interface_ok(const std::string& name)
{
    if (name.empty() || name.size() > 15)
        return false;
    for (unsigned char c : name)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

}  // namespace kedo::apple
