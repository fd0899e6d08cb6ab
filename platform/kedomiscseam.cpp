// File-system statistics and device opens, with the fixture answers used
// under the test root.
#include "kedomiscseam.h"

#include "kedoseam.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace kedo {

namespace {

// True when path is mount or lies below it.
bool on_mount(const std::string& path, const std::string& mount)
{
    if (mount == "/")
        return !path.empty() && path[0] == '/';
    if (path.compare(0, mount.size(), mount) != 0)
        return false;
    return path.size() == mount.size() || path[mount.size()] == '/';
}

// Opens counted so far per device path, against .fixture/busy.
std::map<std::string, long>& busy_opens()
{
    static std::map<std::string, long> opens;
    return opens;
}

void drop_busy_opens() { busy_opens().clear(); }

long busy_count(const std::string& path)
{
    std::ifstream in(root() + "/.fixture/busy");
    std::string line;
    long count = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string name;
        long n = 0;
        if (words >> name >> n && name == path)
            count = n;
    }
    return count;
}

}  // namespace

int fs_statfs(const char* path, struct statfs* st)
{
    if (under_root() && fixture_lookups() && path) {
        std::ifstream in(root() + "/.fixture/statfs");
        std::string line, best;
        unsigned long long numbers[4] = {};
        bool found = false;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string mount;
            unsigned long long v[4];
            if (!(words >> mount >> v[0] >> v[1] >> v[2] >> v[3]) || !on_mount(path, mount))
                continue;
            if (!found || mount.size() > best.size()) {
                best = mount;
                std::memcpy(numbers, v, sizeof numbers);
                found = true;
            }
        }
        if (found) {
            std::memset(st, 0, sizeof *st);
            st->f_bsize = static_cast<decltype(st->f_bsize)>(numbers[0]);
            st->f_blocks = static_cast<decltype(st->f_blocks)>(numbers[1]);
            st->f_bfree = static_cast<decltype(st->f_bfree)>(numbers[2]);
            st->f_bavail = static_cast<decltype(st->f_bavail)>(numbers[3]);
            return 0;
        }
    }
    return sys_statfs(path, st);
}

int open_device(const char* path, int flags)
{
    if (under_root() && path) {
        on_root_reload(drop_busy_opens);
        long& opened = busy_opens()[path];
        if (opened < busy_count(path)) {
            ++opened;
            errno = EBUSY;
            return -1;
        }
    }
    return sys_open(path, flags);
}

}  // namespace kedo
