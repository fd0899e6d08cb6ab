// What the account fuzz targets share: a check that aborts with its
// condition, and a root to work in (the one ctest gives, or a private one
// under /tmp when run by hand), never the machine's own files.
#ifndef KEDOFUZZROOT_H
#define KEDOFUZZROOT_H

#include "kedoseam.h"

#include <cstdio>
#include <cstdlib>
#include <string>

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

#endif  // KEDOFUZZROOT_H
