// Mail templates in memory (see kedomailtpl.h).
#include "kedomailtpl.h"

namespace kedo::mailtpl {

namespace {

// Calls fn(line) for every line of the text, without its LF.
template <class Fn>
void each_line(std::string_view text, Fn fn)
{
    while (!text.empty()) {
        size_t end = text.find('\n');
        fn(text.substr(0, end));
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

bool bracket_line(std::string_view line) { return line.size() >= 3 && line[0] == '['; }

std::string_view trim_tail(std::string_view line)
{
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

}  // namespace

bool section(std::string_view file, std::string_view tag, std::string* out)
{
    std::string header = "[" + std::string(tag) + "]";
    bool inside = false, found = false;
    out->clear();
    each_line(file, [&](std::string_view line) {
        if (found && !inside)
            return;
        if (inside) {
            if (bracket_line(line)) {
                inside = false;
                return;
            }
            *out += trim_tail(line);
            *out += '\n';
        } else if (bracket_line(line) && line.find(header) != std::string_view::npos) {
            inside = found = true;
        }
    });
    return found;
}

std::vector<std::string> tags(std::string_view file)
{
    std::vector<std::string> list;
    each_line(file, [&](std::string_view line) {
        line = line.substr(0, 255);
        size_t close = line.find(']');
        if (bracket_line(line) && close != std::string_view::npos)
            list.emplace_back(line.substr(1, close - 1));
    });
    return list;
}

size_t replace(std::string* text, std::string_view find, std::string_view with)
{
    if (find.empty() || text->find(find) == std::string::npos)
        return 0;
    std::string out;
    out.reserve(text->size());
    size_t count = 0;
    std::string_view rest(*text);
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        size_t pos = 0;
        for (size_t hit; (hit = line.find(find, pos)) != std::string_view::npos; pos = hit + find.size()) {
            out.append(line.substr(pos, hit - pos));
            out.append(with);
            ++count;
        }
        out.append(line.substr(pos));
    }
    text->swap(out);
    return count;
}

}  // namespace kedo::mailtpl
