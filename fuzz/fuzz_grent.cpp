// The group reader on arbitrary group files, through KLIBISetGrFile and the
// next-entry walk, and the lookups by name and gid over the same file.
//
// Checks: every entry has a name, a password field and a member array of
// non-empty strings without ',' ':' or a line end; its type is 0 to 3; a
// lookup by name answers the same from the text held for a request as from
// the file; the plain-group lookup of an entry's name into a block never
// writes past the block it asked for.
#include "kedoaccount.h"
#include "kedoacct.h"
#include "kedoerr.h"
#include "kedofuzzroot.h"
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

void setup()
{
    if (!fuzz_root_once("fuzz_grent"))
        return;
    kedo::sys_mkdir("/etc", 0755);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    const std::string content(reinterpret_cast<const char*>(data), size);
    std::ofstream(kedo::host_path("/etc/group"), std::ios::binary | std::ios::trunc) << content;

    std::vector<std::string> names;
    FUZZ_CHECK(KLIBISetGrFile("/etc/group") == 0);
    for (int n = 0; n < 10000; ++n) {
        PKLIBGROUP g = PgrpKLIBGetLocalGrEnt();
        if (!g)
            break;
        FUZZ_CHECK(g->grpUnixInfo.gr_name && g->grpUnixInfo.gr_passwd && g->grpUnixInfo.gr_mem);
        FUZZ_CHECK(g->iType >= 0 && g->iType <= 3);
        FUZZ_CHECK(!std::strpbrk(g->grpUnixInfo.gr_name, ":\n"));
        for (char** m = g->grpUnixInfo.gr_mem; *m; ++m)
            FUZZ_CHECK(**m && !std::strpbrk(*m, ",:\n"));
        if (g->iType & 2)
            FUZZ_CHECK(g->pdcgrpInfo.szName != nullptr);
        names.emplace_back(g->grpUnixInfo.gr_name);
    }
    KLIBIEndGrEnt();

    // A lookup answered from the group text held for a request finds what
    // a lookup in the file finds.
    auto same_entry = [](PKLIBGROUP g, const std::string& name, gid_t gid, const std::vector<std::string>& members) {
        if (!g)
            return name.empty();
        std::vector<std::string> m;
        for (char** p = g->grpUnixInfo.gr_mem; *p; ++p)
            m.emplace_back(*p);
        return g->grpUnixInfo.gr_name == name && g->grpUnixInfo.gr_gid == gid && m == members;
    };
    for (const std::string& name : names) {
        PKLIBGROUP g = PgrpKLIBGetLocalGrName(name.c_str());
        std::string found = g ? g->grpUnixInfo.gr_name : "";
        gid_t gid = g ? g->grpUnixInfo.gr_gid : 0;
        std::vector<std::string> members;
        for (char** p = g ? g->grpUnixInfo.gr_mem : nullptr; p && *p; ++p)
            members.emplace_back(*p);
        kedo::acct::AccountFilesOnce once;
        FUZZ_CHECK(same_entry(PgrpKLIBGetLocalGrName(name.c_str()), found, gid, members));
        FUZZ_CHECK(same_entry(PgrpKLIBGetLocalGrName(name.c_str()), found, gid, members));
    }

    for (const std::string& name : names) {
        if (name.empty() || name.find_first_of(",") != std::string::npos)
            continue;
        bool control = false;
        for (unsigned char c : name)
            control = control || c < 0x20 || c == 0x7f;
        if (control)
            continue;
        int needed = 0;
        if (KLIBGetLocalGrEntry(name.c_str(), nullptr, 0, &needed) == 0) {
            FUZZ_CHECK(needed > 0);
            std::unique_ptr<char[]> block(new char[static_cast<size_t>(needed)]);
            auto* gr = reinterpret_cast<struct group*>(block.get());
            int n = KLIBGetLocalGrEntry(name.c_str(), gr, needed, &needed);
            FUZZ_CHECK(n >= 1);
            FUZZ_CHECK(gr->gr_mem[n] == nullptr);
        }
    }
    return 0;
}
