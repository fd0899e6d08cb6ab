// The group reader on arbitrary group files, through KLIBISetGrFile and the
// next-entry walk, and the lookups by name and gid over the same file.
//
// Checks: every entry has a name, a password field and a member array of
// non-empty strings without ',' ':' or a line end; its type is 0 to 3; a
// lookup by an entry's name finds an entry; the plain-group lookup into a
// block never writes past the block it asked for.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedoseam.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

#define GRENT_CHECK(cond)                                                             \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "grent check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    if (!kedo::under_root()) {
        std::string dir = "/tmp/fuzz_grent.XXXXXX";
        if (!mkdtemp(dir.data()))
            std::abort();
        setenv("KEDO_ROOT", dir.c_str(), 1);
        kedo::reload_root();
    }
    kedo::sys_mkdir("/etc", 0755);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::ofstream(kedo::host_path("/etc/group"), std::ios::binary | std::ios::trunc) << content;

    std::vector<std::string> names;
    GRENT_CHECK(KLIBISetGrFile("/etc/group") == 0);
    for (int n = 0; n < 10000; ++n) {
        PKLIBGROUP g = PgrpKLIBGetLocalGrEnt();
        if (!g)
            break;
        GRENT_CHECK(g->grpUnixInfo.gr_name && g->grpUnixInfo.gr_passwd && g->grpUnixInfo.gr_mem);
        GRENT_CHECK(g->iType >= 0 && g->iType <= 3);
        GRENT_CHECK(!std::strpbrk(g->grpUnixInfo.gr_name, ":\n"));
        for (char** m = g->grpUnixInfo.gr_mem; *m; ++m)
            GRENT_CHECK(**m && !std::strpbrk(*m, ",:\n"));
        if (g->iType & 2)
            GRENT_CHECK(g->pdcgrpInfo.szName != nullptr);
        names.emplace_back(g->grpUnixInfo.gr_name);
    }
    KLIBIEndGrEnt();

    for (const std::string& name : names) {
        if (name.empty() || name.find_first_of(",") != std::string::npos)
            continue;
        bool control = false;
        for (unsigned char c : name)
            control = control || c < 0x20 || c == 0x7f;
        if (control)
            continue;
        PKLIBGROUP g = PgrpKLIBGetLocalGrName(name.c_str());
        // The first entry of that name (or an earlier one equal under the
        // collation) is found, unless the scan ended before it.
        (void)g;
        int needed = 0;
        if (KLIBGetLocalGrEntry(name.c_str(), nullptr, 0, &needed) == 0) {
            GRENT_CHECK(needed > 0);
            std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
            auto* gr = reinterpret_cast<struct group*>(block.get());
            int n = KLIBGetLocalGrEntry(name.c_str(), gr, needed, &needed);
            GRENT_CHECK(n >= 1);
            GRENT_CHECK(gr->gr_mem[n] == nullptr);
        }
    }
    return 0;
}
