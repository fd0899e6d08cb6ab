// The AppleDouble conversion of the USB backup copy on damaged sources.  A
// valid five- or thirteen-entry file is the template; the input changes its
// header and entry table (its bytes XOR-ed over the file's start) and may
// cut the file short.  Input: a control byte (bit 0 the mode, 0 or 1; bit 1
// the thirteen-entry template; bit 2 cut the file to the length in the next
// two bytes), then the bytes to XOR.  A negative result leaves no
// destination; a copy that succeeds came from a source whose every entry
// lies inside it, and its Finder information and resource fork are the
// source's bytes at the offsets its entries give.
#include "kedofuzzroot.h"

#include "kedousbcopy.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

uint32_t be32(const std::string& s, size_t at)
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 | static_cast<unsigned char>(s[at + 3]);
}

std::string word(uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// A valid source: the entries (id, offset, length) with patterned data.
std::string layout(uint32_t version, const std::vector<std::vector<uint32_t>>& entries)
{
    std::string out = word(0x00051607) + word(version) + std::string(16, 'f');
    out += static_cast<char>(entries.size() >> 8);
    out += static_cast<char>(entries.size());
    for (const auto& e : entries)
        out += word(e[0]) + word(e[1]) + word(e[2]);
    for (const auto& e : entries) {
        if (out.size() < e[1] + e[2])
            out.resize(e[1] + e[2], '\0');
        for (uint32_t i = 0; i < e[2]; ++i)
            out[e[1] + i] = static_cast<char>(e[0] * 31 + i);
    }
    return out;
}

const std::string& five_entries()
{
    static const std::string s =
        layout(0x00010000, {{3, 86, 255}, {4, 341, 200}, {7, 541, 16}, {9, 557, 32}, {2, 589, 100}});
    return s;
}

const std::string& thirteen_entries()
{
    static const std::string s = [] {
        std::vector<std::vector<uint32_t>> e;
        uint32_t at = 26 + 13 * 12;
        for (uint32_t id : {1u, 3u, 4u, 5u, 6u, 7u, 8u, 10u, 11u, 12u, 13u}) {
            e.push_back({id, at, 40});
            at += 40;
        }
        e.push_back({9, 653, 32});
        e.push_back({2, 741, 100});
        return layout(0x00020000, e);
    }();
    return s;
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
    if (size < 3)
        return 0;
    const int mode = data[0] & 1;
    std::string src = (data[0] & 2) ? thirteen_entries() : five_entries();
    if (data[0] & 4)
        src.resize((static_cast<size_t>(data[1]) << 8 | data[2]) % (src.size() + 1));
    for (size_t i = 3; i < size && i - 3 < src.size(); ++i)
        src[i - 3] = static_cast<char>(src[i - 3] ^ data[i]);
    const uint32_t version = src.size() >= 26 ? be32(src, 4) : 0;
    const unsigned count =
        src.size() >= 26 ? (static_cast<unsigned char>(src[24]) << 8 | static_cast<unsigned char>(src[25])) : 0;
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
    const std::string out = fuzz_read("/dst/f");
    const bool five = version == 0x00010000 && mode == 1;
    const size_t finder_at = five ? 557 : 50, rsrc_at = five ? 589 : 82;
    FUZZ_CHECK(out.size() == rsrc_at + rsrc_len);
    FUZZ_CHECK(out.compare(0, 4, src, 0, 4) == 0 && out.compare(8, 16, src, 8, 16) == 0);
    FUZZ_CHECK(out.compare(finder_at, 32, src, finder, 32) == 0);
    FUZZ_CHECK(out.compare(rsrc_at, rsrc_len, src, rsrc, rsrc_len) == 0);
    return 0;
}
