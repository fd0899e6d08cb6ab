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

MountReader::MountReader(const char* path) : fd_(sys_open(path, O_RDONLY)) {}

MountReader::~MountReader()
{
    if (fd_ >= 0) {
        int saved = errno;
        sys_close(fd_);
        errno = saved;
    }
}

bool MountReader::next(RawMount* raw)
{
    constexpr size_t kBlock = 65536;
    for (;;) {
        size_t end = buf_.find('\n', pos_);
        if (end == std::string::npos && eof_ && pos_ < buf_.size())
            end = buf_.size();  // a last line without its newline
        if (end != std::string::npos) {
            std::string_view line(buf_.data() + pos_, end - pos_);
            pos_ = end + 1;
            if (split_mount_line(line, raw))
                return true;
            continue;
        }
        if (eof_ || fd_ < 0)
            return false;
        // Keep the partial line, then read the next block after it.
        buf_.erase(0, pos_);
        pos_ = 0;
        size_t have = buf_.size();
        buf_.resize(have + kBlock);
        ssize_t r;
        do
            r = sys_read(fd_, buf_.data() + have, kBlock);
        while (r < 0 && errno == EINTR);
        if (r < 0) {
            buf_.resize(have);
            failed_ = true;
            return false;
        }
        buf_.resize(have + static_cast<size_t>(r));
        eof_ = r == 0;
    }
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

int find_volume_mount(int vol, MountEntry* entry, const char* path)
{
    bool mounted = false;
    const bool read = walk_mounts(path, [&](const RawMount& m) {
        if (volume_of_mount_point(m.dir) != vol)
            return true;
        *entry = {decode_mount_field(m.device), decode_mount_field(m.dir), decode_mount_field(m.type),
                  decode_mount_field(m.options)};
        mounted = true;
        return false;
    });
    return !read ? -1 : mounted ? 1 : 0;
}

int mount_writeable(std::string_view options) { return options.substr(0, options.find(',')) == "ro" ? 0 : 1; }

}  // namespace kedo
