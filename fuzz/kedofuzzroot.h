// What the account fuzz targets share: a check that aborts with its
// condition, and a root to work in (the one ctest gives, or a private one
// under /tmp when run by hand), never the machine's own files.
#ifndef KEDOFUZZROOT_H
#define KEDOFUZZROOT_H

#include "kedoseam.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond)                                                             \
    do {                                                                             \
        if (!(cond)) {                                                               \
            std::fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                            \
        }                                                                            \
    } while (0)

// Makes sure the target runs under a root; true on the first call only, so
// the caller lays out its fixture files once.
inline bool fuzz_root_once(const char* name)
{
    static bool done = false;
    if (done)
        return false;
    done = true;
    if (!kedo::under_root()) {
        std::string dir = std::string("/tmp/") + name + ".XXXXXX";
        if (!mkdtemp(dir.data()))
            std::abort();
        setenv("KEDO_ROOT", dir.c_str(), 1);
        kedo::reload_root();
    }
    return true;
}

// A file of the root, whole ("" when it cannot be read).
inline std::string fuzz_read(const char* logical)
{
    std::ifstream in(kedo::host_path(logical), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The lines of a text, each with its newline (a last line may have none):
// views into the text, valid while it lives.
inline std::vector<std::string_view> fuzz_lines(std::string_view text)
{
    std::vector<std::string_view> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

#endif  // KEDOFUZZROOT_H
