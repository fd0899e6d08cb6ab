// Parsers of kernel files and program output for the RAID modules.
#include "kedoraidparse.h"

#include <cctype>
#include <cmath>
#include <limits>

namespace kedo::raid {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view next_line(std::string_view text, size_t* pos)
{
    size_t end = text.find('\n', *pos);
    if (end == std::string_view::npos)
        end = text.size();
    std::string_view line = text.substr(*pos, end - *pos);
    *pos = end + 1;
    return line;
}

// The value after "key" and optional blanks, '=' and blanks.
bool value_after(std::string_view line, std::string_view key, std::string_view* value)
{
    size_t at = line.find(key);
    if (at == std::string_view::npos)
        return false;
    size_t p = at + key.size();
    while (p < line.size() && is_blank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != '=')
        return false;
    ++p;
    while (p < line.size() && is_blank(line[p]))
        ++p;
    *value = line.substr(p);
    return true;
}

// True when the line starts an array's block: "md<n> :".
bool array_head(std::string_view line, int* index)
{
    if (line.size() < 3 || line.substr(0, 2) != "md" || !std::isdigit(static_cast<unsigned char>(line[2])))
        return false;
    size_t p = 2;
    long n = 0;
    while (p < line.size() && std::isdigit(static_cast<unsigned char>(line[p]))) {
        n = n * 10 + (line[p] - '0');
        if (n > 1000000)
            return false;
        ++p;
    }
    while (p < line.size() && is_blank(line[p]))
        ++p;
    if (p >= line.size() || line[p] != ':')
        return false;
    *index = static_cast<int>(n);
    return true;
}

}  // namespace

bool parse_percent(std::string_view text, float* percent)
{
    size_t p = 0;
    double value = 0;
    bool digits = false;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        value = value * 10 + (text[p++] - '0');
        digits = true;
        if (value > 1e6)
            return false;
    }
    if (p < text.size() && text[p] == '.') {
        double scale = 0.1;
        for (++p; p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])); ++p, scale /= 10) {
            value += (text[p] - '0') * scale;
            digits = true;
        }
    }
    if (!digits)
        return false;
    *percent = static_cast<float>(value);
    return true;
}

SyncState mdstat_sync(std::string_view mdstat, int index)
{
    SyncState state;
    size_t pos = 0;
    bool inside = false;
    while (pos < mdstat.size()) {
        std::string_view line = next_line(mdstat, &pos);
        int head;
        if (array_head(line, &head)) {
            inside = head == index;
            continue;
        }
        if (!inside)
            continue;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
            inside = false;
            continue;
        }
        std::string_view value;
        for (std::string_view key : {"recovery", "resync"}) {
            if (!value_after(line, key, &value))
                continue;
            if (value.substr(0, 7) == "DELAYED") {
                state.sync = Sync::Delayed;
                state.percent = 0;
                return state;
            }
            float pct;
            if (parse_percent(value, &pct)) {
                state.sync = Sync::Rebuild;
                state.percent = pct;
                return state;
            }
        }
    }
    return state;
}

bool mdstat_mentions(std::string_view mdstat, int index)
{
    const char key[3] = {'m', 'd', static_cast<char>('0' + index)};
    size_t pos = 0;
    while (pos < mdstat.size()) {
        if (next_line(mdstat, &pos).find(std::string_view(key, 3)) != std::string_view::npos)
            return true;
    }
    return false;
}

int sysfs_level(std::string_view text)
{
    while (!text.empty() && (text.back() == '\n' || is_blank(text.back())))
        text.remove_suffix(1);
    if (text == "linear")
        return 0;
    if (text.size() <= 4)
        return -1;
    text.remove_prefix(4);
    int n = 0;
    size_t p = 0;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        n = n * 10 + (text[p++] - '0');
        if (n > 1000)
            return -1;
    }
    return p == 0 ? -1 : n;
}

int sysfs_count(std::string_view text)
{
    size_t p = 0;
    while (p < text.size() && is_blank(text[p]))
        ++p;
    long n = 0;
    size_t start = p;
    while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) {
        n = n * 10 + (text[p++] - '0');
        if (n > 1000000)
            return -1;
    }
    return p == start ? -1 : static_cast<int>(n);
}

PartEntry sfdisk_entry(std::string_view listing)
{
    PartEntry entry;
    size_t pos = 0;
    std::string_view line = next_line(listing, &pos);
    std::string_view fields[4];
    size_t n = 0, p = 0;
    while (n < 4 && p < line.size()) {
        while (p < line.size() && (is_blank(line[p]) || line[p] == '\r'))
            ++p;
        size_t q = p;
        while (q < line.size() && !is_blank(line[q]) && line[q] != '\r')
            ++q;
        if (q > p)
            fields[n++] = line.substr(p, q - p);
        p = q;
    }
    if (n < 4)
        return entry;
    auto number = [](std::string_view f, int base, uint64_t* out) {
        uint64_t v = 0;
        size_t i = 0;
        if (base == 16 && f.size() > 2 && f[0] == '0' && (f[1] == 'x' || f[1] == 'X'))
            i = 2;
        size_t start = i;
        for (; i < f.size(); ++i) {
            int d;
            char c = f[i];
            if (c >= '0' && c <= '9')
                d = c - '0';
            else if (base == 16 && c >= 'a' && c <= 'f')
                d = c - 'a' + 10;
            else if (base == 16 && c >= 'A' && c <= 'F')
                d = c - 'A' + 10;
            else
                break;
            if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base))
                return false;
            v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        }
        *out = v;
        return i > start;
    };
    uint64_t type = 0;
    if (!number(fields[1], 10, &entry.start) || !number(fields[2], 10, &entry.size) || !number(fields[3], 16, &type))
        return entry;
    entry.type = static_cast<unsigned long>(type);
    entry.present = true;
    return entry;
}

bool last_done_total(std::string_view text, long* done, long* total)
{
    bool found = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            break;  // an incomplete last line is still being written
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        auto number = [&](size_t* p, long* out) {
            while (*p < line.size() && is_blank(line[*p]))
                ++*p;
            size_t start = *p;
            long v = 0;
            while (*p < line.size() && std::isdigit(static_cast<unsigned char>(line[*p]))) {
                v = v * 10 + (line[(*p)++] - '0');
                if (v > 1000000000000L)
                    return false;
            }
            *out = v;
            return *p > start;
        };
        size_t p = 0;
        long d, t;
        if (!number(&p, &d) || p >= line.size() || line[p] != '/')
            continue;
        ++p;
        if (!number(&p, &t))
            continue;
        *done = d;
        *total = t;
        found = true;
    }
    return found;
}

int done_total_percent(long done, long total)
{
    if (total == 0)
        return 0;
    if (total - done == 1)
        return 99;
    float pct = static_cast<float>(done) / static_cast<float>(total) * 100.0f;
    if (!(pct > 0))
        return 0;
    if (pct > 100)
        return 100;
    return static_cast<int>(pct);
}

std::string identify_model(const unsigned char* data, size_t size)
{
    std::string out;
    constexpr size_t kFirst = 27, kLast = 46;
    if (size < (kLast + 1) * 2)
        return out;
    auto chars = [&](size_t word, char* hi, char* lo) {
        *hi = static_cast<char>(data[word * 2 + 1]);
        *lo = static_cast<char>(data[word * 2]);
    };
    size_t w = kFirst;
    char hi, lo;
    while (w <= kLast) {
        chars(w, &hi, &lo);
        if (hi != ' ' || lo != ' ')
            break;
        ++w;
    }
    if (w <= kLast) {
        chars(w, &hi, &lo);
        if (hi == ' ' && lo != '\0') {
            out += lo;
            ++w;
        }
    }
    for (; w <= kLast; ++w) {
        chars(w, &hi, &lo);
        if (hi == '\0' && lo == '\0')
            break;
        out += hi;
        out += lo;
    }
    // A NUL inside a word ends the text, as it would in the caller's buffer.
    size_t nul = out.find('\0');
    if (nul != std::string::npos)
        out.resize(nul);
    return out;
}

}  // namespace kedo::raid
