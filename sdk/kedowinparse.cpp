// Readers of the domain tools' output.
#include "kedowinparse.h"

#include "kedowinint.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace kedo::win {

namespace {

std::string trim(const std::string& s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

}  // namespace

std::vector<std::string> text_lines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> lookup_addresses(const std::string& text)
{
    std::vector<std::string> out;
    for (const auto& line : text_lines(text)) {
        std::string addr = line.substr(0, line.find(':'));
        if (ipv4_ok(addr))
            out.push_back(addr);
    }
    return out;
}

std::string group_workgroup(const std::string& text)
{
    for (const auto& line : text_lines(text)) {
        if (line.find("#1c$ - #GROUP$") == std::string::npos && line.find("<1c> - <GROUP>") == std::string::npos)
            continue;
        size_t b = line.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        std::string name = line.substr(b, line.find_first_of(" \t", b) - b);
        if (name == "INet~Services" || !workgroup_ok(name))
            continue;
        return name;
    }
    return {};
}

bool ads_info_value(const std::string& text, const std::string& key, std::string* value)
{
    for (const auto& line : text_lines(text)) {
        size_t sep = line.find_first_of(":=");
        if (sep == std::string::npos || trim(line.substr(0, sep)) != key)
            continue;
        *value = trim(line.substr(sep + 1));
        return true;
    }
    return false;
}

bool parse_server_time(const std::string& value, time_t* t)
{
    if (value.empty() || value.size() > 18)
        return false;
    for (char c : value)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    long long v = std::strtoll(value.c_str(), nullptr, 10);
    if (errno || v <= 0 || static_cast<long long>(static_cast<time_t>(v)) != v)
        return false;
    *t = static_cast<time_t>(v);
    return true;
}

int ads_join_answer(const std::string& output, const std::string& expected, std::string* message)
{
    for (const auto& line : text_lines(output)) {
        if (line.find("Using short domain name") != std::string::npos)
            continue;
        if (line.find(expected) != std::string::npos)
            return 1;
        *message = line;
        return -1;
    }
    return 0;
}

bool rpc_join_answer(const std::string& output, const std::string& domain, std::string* message)
{
    const std::string joined = "Joined domain " + domain;
    message->clear();
    for (const auto& line : text_lines(output)) {
        if (line.find(joined) != std::string::npos)
            return true;
        if (message->size() + line.size() + 1 <= 1023)
            *message += line + ".";
    }
    return false;
}

}  // namespace kedo::win
