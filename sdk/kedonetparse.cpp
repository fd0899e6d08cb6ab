// Readers of the resolver file, the routing table, pap-secrets and the
// smbstatus session table.
#include "kedonetparse.h"

#include "kedoutil.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using kedo::for_lines;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::vector<std::string_view> words(std::string_view line)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_blank(line[i]))
            ++i;
        size_t start = i;
        while (i < line.size() && !is_blank(line[i]))
            ++i;
        if (i > start)
            out.push_back(line.substr(start, i - start));
    }
    return out;
}

// Copies a word into a field, cut to the field's room.
template <size_t N>
void put(char (&field)[N], std::string_view word)
{
    size_t n = word.size() < N - 1 ? word.size() : N - 1;
    std::memcpy(field, word.data(), n);
    field[n] = '\0';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"')
        s = s.substr(1, s.size() - 2);
    return s;
}

}  // namespace

namespace kedo {

void parse_resolv(std::string_view text, NETINFO* info)
{
    std::memset(info->szDomain, 0, sizeof info->szDomain);
    std::memset(info->szDns, 0, sizeof info->szDns);
    size_t servers = 0;
    for_lines(text, [&](std::string_view line) {
        if (line.substr(0, 6) == "search" || line.substr(0, 6) == "domain") {
            std::vector<std::string_view> w = words(line.substr(6));
            std::memset(info->szDomain, 0, sizeof info->szDomain);
            for (size_t i = 0; i < w.size() && i < 6; ++i)
                put(info->szDomain[i], w[i]);
        } else if (line.substr(0, 10) == "nameserver" && servers < 3) {
            std::vector<std::string_view> w = words(line);
            if (w.size() >= 2 && w[0] == "nameserver")
                put(info->szDns[servers++], w[1]);
        }
        return true;
    });
}

int parse_route_gateway(std::string_view text, uint32_t* gateway)
{
    int result = 0;
    bool first = true;
    for_lines(text, [&](std::string_view line) {
        if (first) {
            first = false;
            return true;
        }
        size_t i = 0;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        std::string rest(line.substr(i));
        unsigned long dest = 0, gw = 0, mask = 0;
        unsigned flags = 0;
        int refs = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
        if (std::sscanf(rest.c_str(), "%lx%lx%X%d%d%d%lx%d%d%d", &dest, &gw, &flags, &refs, &use, &metric, &mask,
                        &mtu, &window, &irtt) < 10) {
            result = -1;
            return false;
        }
        if ((flags & 0x3) == 0x3 && dest == 0 && mask == 0) {
            *gateway = static_cast<uint32_t>(gw);
            result = 1;
            return false;
        }
        return true;
    });
    return result;
}

bool parse_pap_secrets(std::string_view text, PPPOECONFIG* conf)
{
    std::memset(conf, 0, sizeof *conf);
    bool found = false;
    for_lines(text, [&](std::string_view line) {
        if (line.substr(0, 1) == "#")
            return true;
        // The user is the first non-empty piece before a '*', the password
        // all that follows that '*'.
        size_t start = 0;
        while (start < line.size() && line[start] == '*')
            ++start;
        size_t star = line.find('*', start);
        if (star == std::string_view::npos)
            return true;
        put(conf->szUser, trim(line.substr(start, star - start)));
        put(conf->szPassword, trim(line.substr(star + 1)));
        found = true;
        return false;
    });
    return found;
}

std::string parse_smbstatus(std::string_view text, std::string_view name, unsigned mode)
{
    std::string pids;
    for_lines(text, [&](std::string_view line) {
        if (line.empty() || line.find(name) == std::string_view::npos)
            return true;
        std::vector<std::string_view> fields;
        size_t start = 0;
        for (;;) {
            size_t tab = line.find('\t', start);
            fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
            if (tab == std::string_view::npos)
                break;
            start = tab + 1;
        }
        bool mine = false;
        if (mode == 0)
            mine = fields.size() > 2 && fields[2] == name;
        else
            mine = fields.size() > 4 && !fields[4].empty() && fields[4].substr(0, fields[4].size() - 1) == name;
        if (mine && !fields[0].empty()) {
            if (!pids.empty())
                pids += ',';
            pids += fields[0];
        }
        return true;
    });
    return pids;
}

}  // namespace kedo
