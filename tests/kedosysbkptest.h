// Settings backup files built by hand in the tests: big-endian words,
// string and long records, blocks and the file header, one importer run
// on a body of records, and what an import changed.
#ifndef KEDOSYSBKPTEST_H
#define KEDOSYSBKPTEST_H

#include "kedoseam.h"
#include "kedotest.h"

#include <arpa/inet.h>
#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kedotest {

inline std::string word(int32_t v)
{
    uint32_t be = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

inline std::string srec(const std::string& s) { return word(1) + word(static_cast<int32_t>(s.size() + 1)) + s + '\0'; }
inline std::string lrec(int32_t v) { return word(2) + word(4) + word(v); }
inline std::string block(int32_t id, const std::string& body)
{
    return word(id) + word(1) + word(static_cast<int32_t>(body.size())) + body;
}
inline std::string header(int32_t mask) { return "KEDO" + word(1) + word(mask); }

// Runs one importer on a body of records.
inline int import_body(int (*importer)(int, long, int), const std::string& body, int overwrite)
{
    write_file("/tmp/body", body);
    int fd = kedo::sys_open("/tmp/body", O_RDONLY);
    int r = importer(fd, 1, overwrite);
    kedo::sys_close(fd);
    return r;
}

// Files changed since the snapshot, the lock files aside.
inline std::vector<std::string> changed(const RootSnapshot& snap)
{
    std::vector<std::string> out;
    for (const auto& f : snap.changed_files())
        if (f.compare(0, 10, "/tmp/lock/") != 0)
            out.push_back(f);
    return out;
}

}  // namespace kedotest

#endif  // KEDOSYSBKPTEST_H
