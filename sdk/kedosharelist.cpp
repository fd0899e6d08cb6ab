// Share lists in their two forms: the comma lists of callers and records,
// and the values of smb.conf read the way Samba reads them.
#include "kedoshareint.h"

namespace kedo::share {

namespace {

// The characters Samba ends a list entry at (outside double quotes).
bool separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '\n' || c == '\r'; }

}  // namespace

std::vector<std::string_view> caller_entries(std::string_view list)
{
    std::vector<std::string_view> out;
    for (;;) {
        const size_t comma = list.find(',');
        std::string_view e = list.substr(0, comma);
        if (e.size() >= 2 && e.front() == '"' && e.back() == '"')
            e = e.substr(1, e.size() - 2);
        if (!e.empty())
            out.push_back(e);
        if (comma == std::string_view::npos)
            return out;
        list.remove_prefix(comma + 1);
    }
}

bool StoredEntries::next(std::string* entry)
{
    size_t i = 0;
    while (i < rest_.size() && separator(rest_[i]))
        ++i;
    if (i == rest_.size()) {
        rest_ = {};
        return false;
    }
    entry->clear();
    bool quoted = false;
    for (; i < rest_.size() && (quoted || !separator(rest_[i])); ++i) {
        const char c = rest_[i];
        if (c == '"') {
            quoted = !quoted;
            continue;
        }
        // Samba reads a run of blanks or tabs as its first one (samba_text).
        if ((c == ' ' || c == '\t') && !entry->empty() && (entry->back() == ' ' || entry->back() == '\t'))
            continue;
        entry->push_back(c);
    }
    rest_.remove_prefix(i < rest_.size() ? i + 1 : i);
    return true;
}

std::vector<std::string> stored_entries(std::string_view value)
{
    std::vector<std::string> out;
    StoredEntries entries(value);
    for (std::string e; entries.next(&e);)
        out.push_back(e);
    return out;
}

std::string stored_entry(std::string_view entry)
{
    for (char c : entry)
        if (separator(c))
            return "\"" + std::string(entry) + "\"";
    return std::string(entry);
}

std::string samba_text(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!((c == ' ' || c == '\t') && !out.empty() && (out.back() == ' ' || out.back() == '\t')))
            out.push_back(c);
    return out;
}

std::string stored_list(const std::vector<std::string>& entries)
{
    std::string out;
    for (const std::string& e : entries) {
        if (!out.empty())
            out += ',';
        out += stored_entry(e);
    }
    return out;
}

}  // namespace kedo::share
