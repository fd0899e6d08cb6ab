// The AppleDouble conversion of the USB backup copy on any source: the
// input's first byte picks mode 0 or 1, the rest is the source file.  A
// negative result leaves no destination; a copy that succeeds came from a
// source whose every entry lies inside it, and its Finder information and
// resource fork are the source's bytes at the offsets its entries give.
#include "kedofuzzroot.h"

#include "kedousbcopy.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

uint32_t be32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

std::string get(const char* logical)
{
    std::ifstream in(kedo::host_path(logical), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool exists(const char* logical)
{
    struct stat st;
    return kedo::sys_stat(logical, &st) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_appledouble")) {
        kedo::sys_mkdir("/src", 0755);
        kedo::sys_mkdir("/dst", 0755);
    }
    if (size < 1)
        return 0;
    const int mode = data[0] & 1;
    const std::string src(reinterpret_cast<const char*>(data + 1), size - 1);
    const uint32_t version = src.size() >= 26 ? be32(src, 4) : 0;
    const unsigned count = src.size() >= 26 ? (static_cast<unsigned char>(src[24]) << 8 | static_cast<unsigned char>(src[25])) : 0;
    // The layouts copied unchanged go to cp, which this target does not run.
    if (version == 0x00020000 && (count == 2 || (count == 13 && mode == 1)))
        return 0;
    {
        std::ofstream out(kedo::host_path("/src/f"), std::ios::binary | std::ios::trunc);
        out << src;
    }
    kedo::sys_unlink("/dst/f");
    int rc = USBBKPCopyAppleDouble("/src/f", "/dst/f", mode);
    FUZZ_CHECK(rc == 0 || rc == -1 || rc == -2 || rc == -5 || rc == -13 || rc == -30);
    if (rc < 0) {
        FUZZ_CHECK(!exists("/dst/f"));
        return 0;
    }
    // Success: a known layout whose entries all lie inside the source.
    FUZZ_CHECK((version == 0x00010000 && count == 5) || (version == 0x00020000 && count == 13));
    FUZZ_CHECK(src.size() >= 26 + count * 12);
    uint32_t finder = 0, rsrc = 0, rsrc_len = 0;
    bool have_finder = false, have_rsrc = false;
    for (unsigned i = 0; i < count; ++i) {
        size_t at = 26 + i * 12;
        uint32_t id = be32(src, at), off = be32(src, at + 4), len = be32(src, at + 8);
        FUZZ_CHECK(static_cast<uint64_t>(off) + len <= src.size());
        if (id == 9 && !have_finder) {
            FUZZ_CHECK(len == 32);
            finder = off;
            have_finder = true;
        } else if (id == 2 && !have_rsrc) {
            rsrc = off;
            rsrc_len = len;
            have_rsrc = true;
        }
    }
    FUZZ_CHECK(have_finder && have_rsrc);
    const std::string out = get("/dst/f");
    const bool five = version == 0x00010000 && mode == 1;
    const size_t finder_at = five ? 557 : 50, rsrc_at = five ? 589 : 82;
    FUZZ_CHECK(out.size() == rsrc_at + rsrc_len);
    FUZZ_CHECK(out.compare(0, 4, src, 0, 4) == 0 && out.compare(8, 16, src, 8, 16) == 0);
    FUZZ_CHECK(out.compare(finder_at, 32, src, finder, 32) == 0);
    FUZZ_CHECK(out.compare(rsrc_at, rsrc_len, src, rsrc, rsrc_len) == 0);
    return 0;
}
