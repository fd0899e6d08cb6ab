// Reading the mount table.
#include "kedomounts.h"

#include "kedoseam.h"

#include <fcntl.h>

#include <cerrno>

namespace kedo {

// getmntent's decoding: only these four escapes mean anything.
std::string decode_mount_field(std::string_view field)
{
    std::string out;
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            std::string_view code = field.substr(i + 1, 3);
            char c = 0;
            if (code == "040")
                c = ' ';
            else if (code == "011")
                c = '\t';
            else if (code == "012")
                c = '\n';
            else if (code == "134")
                c = '\\';
            if (c) {
                out += c;
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

bool split_mount_line(std::string_view line, RawMount* raw)
{
    std::string_view fields[4];
    size_t n = 0, p = 0;
    while (n < 4) {
        while (p < line.size() && (line[p] == ' ' || line[p] == '\t' || line[p] == '\n' || line[p] == '\r'))
            ++p;
        if (p >= line.size())
            break;
        size_t q = p;
        while (q < line.size() && line[q] != ' ' && line[q] != '\t' && line[q] != '\n' && line[q] != '\r')
            ++q;
        fields[n++] = line.substr(p, q - p);
        p = q;
    }
    if (n == 0 || fields[0][0] == '#')
        return false;
    raw->device = fields[0];
    raw->dir = fields[1];
    raw->type = fields[2];
    raw->options = fields[3];
    return true;
}

bool parse_mount_line(std::string_view line, MountEntry* entry)
{
    RawMount raw;
    if (!split_mount_line(line, &raw))
        return false;
    entry->device = decode_mount_field(raw.device);
    entry->dir = decode_mount_field(raw.dir);
    entry->type = decode_mount_field(raw.type);
    entry->options = decode_mount_field(raw.options);
    return true;
}

bool read_mounts(std::vector<MountEntry>* entries, const char* path)
{
    entries->clear();
    return walk_mounts(path, [&](const RawMount& raw) {
        entries->push_back({decode_mount_field(raw.device), decode_mount_field(raw.dir),
                            decode_mount_field(raw.type), decode_mount_field(raw.options)});
        return true;
    });
}

bool read_mount_text(const char* path, std::string* out)
{
    std::string& text = *out;
    text.clear();
    Fd fd(sys_open(path, O_RDONLY));
    if (fd.get() < 0)
        return false;
    char buf[65536];
    for (;;) {
        ssize_t r = sys_read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0)
            break;
        text.append(buf, static_cast<size_t>(r));
    }
    return true;
}

bool has_option(std::string_view options, std::string_view option)
{
    size_t p = 0;
    while (p <= options.size()) {
        size_t end = options.find(',', p);
        if (end == std::string_view::npos)
            end = options.size();
        if (options.substr(p, end - p) == option)
            return true;
        p = end + 1;
    }
    return false;
}

int volume_of_mount_point(std::string_view dir)
{
    constexpr std::string_view prefix = "/volume";
    if (dir.size() < prefix.size() + 1 || dir.substr(0, prefix.size()) != prefix)
        return -1;
    char digit = dir[prefix.size()];
    if (digit < '0' || digit > '9')
        return -1;
    if (dir.size() > prefix.size() + 1 && dir[prefix.size() + 1] != '/')
        return -1;
    return digit - '0';
}

}  // namespace kedo
