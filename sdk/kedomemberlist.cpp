// The member-list rewriter of the account files.
#include "kedomemberlist.h"
#include "kedoshareint.h"

#include <cctype>

namespace kedo::acct {

namespace {

constexpr std::string_view kListKeys[] = {"\twrite list=", "\tread list=", "\tvalid users=", "\tinvalid users="};

// Rewrites one list value (without line end); true when it changed.  An
// SMB list is read and written as Samba reads it (kedo::share's entries:
// a name holding a blank stays whole, in double quotes).
bool rewrite_list(std::string_view list, ListFile kind, const ItemMap& map, std::string* out)
{
    std::string tail;
    if (!list.empty() && std::isspace(static_cast<unsigned char>(list.back()))) {
        tail = list.back();
        list.remove_suffix(1);
    }
    std::string result;
    bool changed = false, first = true;
    auto one = [&](std::string_view item) {
        std::string repl;
        bool keep = true;
        if (map(item, &repl)) {
            changed = true;
            keep = !repl.empty();
            item = repl;
        }
        if (keep) {
            if (!first)
                result += ',';
            result += kind == ListFile::SmbConf ? kedo::share::stored_entry(item) : std::string(item);
            first = false;
        }
    };
    if (kind == ListFile::SmbConf) {
        kedo::share::StoredEntries entries(list);
        for (std::string e; entries.next(&e);)
            one(e);
    } else {
        size_t pos = 0;
        for (;;) {
            size_t comma = list.find(',', pos);
            one(list.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
            if (comma == std::string_view::npos)
                break;
            pos = comma + 1;
        }
    }
    if (!changed)
        return false;
    *out = result + tail;
    return true;
}

}  // namespace

bool smb_list_line(std::string_view line, size_t* value_at)
{
    for (std::string_view key : kListKeys) {
        if (line.substr(0, key.size()) == key) {
            *value_at = key.size();
            return true;
        }
    }
    return false;
}

bool rewrite_member_lists(std::string_view text, ListFile kind, const ItemMap& map, std::string* out)
{
    std::string result;
    result.reserve(text.size() + 64);
    bool changed = false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        std::string_view raw = text.substr(pos, end - pos);
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        pos = end;
        // Where the list starts and ends within the line.
        size_t from = std::string_view::npos, to = line.size();
        if (kind == ListFile::SmbConf) {
            size_t at;
            if (smb_list_line(line, &at))
                from = at;
        } else if (!line.empty() && line[0] != '#' && line[0] != '+') {
            size_t c1 = line.find(':');
            size_t c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
            size_t c3 = c2 == std::string_view::npos ? c2 : line.find(':', c2 + 1);
            if (c3 != std::string_view::npos) {
                from = c3 + 1;
                size_t c4 = line.find(':', from);
                if (c4 != std::string_view::npos)
                    to = c4;
            }
        }
        std::string list;
        if (from == std::string_view::npos || !rewrite_list(line.substr(from, to - from), kind, map, &list)) {
            result.append(raw);
            continue;
        }
        changed = true;
        result.append(line.substr(0, from)).append(list).append(line.substr(to));
        if (raw.size() > line.size())
            result += '\n';
    }
    if (changed)
        *out = std::move(result);
    return changed;
}

}  // namespace kedo::acct
