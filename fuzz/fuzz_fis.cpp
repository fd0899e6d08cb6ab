// Fuzzes the readers of flash contents: the FIS directory walk, the FIS
// entry request, the vendor block, the vendor version and the burn-in
// record, all through the flash emulation.  Needs KEDO_ROOT (an empty
// directory of its own); the board is made there once.
#include "kedoflashemu.h"
#include "kedomanutil.h"
#include "kedomtd.h"
#include "kedoseam.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace fe = kedo::flashemu;

bool make_fuzz_board()
{
    if (!kedo::under_root())
        std::abort();  // never touch the machine's own devices
    fe::Layout l;
    l.base = 0x10000000;
    l.erase_size = 0x1000;
    l.flash_size = 0x5000;
    // The vendor version lies at 0x12000 of the vendor device, past this
    // small window: its reader is exercised by its refusal.
    l.parts = {{"RedBoot", "/dev/mtd0", 0x10000000, 0x1000, 0x100},
               {"vendor", "/dev/mtd4", 0x10001000, 0x1000, 0x1000},
               {"kedocfg", "/dev/mtd5", 0x10002000, 0x1000, 0x1000},
               {"FIS Directory", "/dev/mtd7", 0x10003000, 0x2000, 0x400}};
    l.aliases = {{"/dev/mtd_vender", "/dev/mtd4"}, {"/dev/mtd_kedocfg", "/dev/mtd5"}};
    l.fis_device = "/dev/mtd7";
    fe::BoardOptions opt;
    opt.strict = false;
    return fe::make_board(l, opt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = make_fuzz_board();
    if (!ready)
        return 0;
    // The input becomes the FIS directory, the vendor block and the burn-in
    // record, each followed by erased flash.
    std::string in(reinterpret_cast<const char*>(data), std::min<size_t>(size, 0x2000));
    std::string flash(0x5000, '\xff');
    flash.replace(0x1000, std::min<size_t>(in.size(), 0x100), in.substr(0, 0x100));
    flash.replace(0x2000 + 544, std::min<size_t>(in.size(), 0x1000 - 544), in.substr(0, 0x1000 - 544));
    flash.replace(0x3000, in.size(), in);
    fe::load(0x10000000, flash);

    int needed = 0;
    int count = KEDOMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &needed);
    if (count > 0) {
        std::vector<KEDO_MTD_FIS_DESC> desc(static_cast<size_t>(count));
        KEDOMTDGetPartitionInfo("/dev/mtd7", desc.data(), needed, &needed);
        // Rewrite the first entry by its own (possibly unterminated) name.
        KEDO_MTD_FIS_ENTRY e;
        std::memcpy(e.name, desc[0].name, sizeof e.name);
        e.flash_base = desc[0].flash_base;
        e.size = desc[0].size;
        e.data_length = desc[0].data_length;
        KEDOMTDModifyFISEntry("/dev/mtd7", &e);
    }
    KEDO_MTD_VENDER mac;
    KEDOManutilGetMacAddr(&mac);
    KEDO_SN sn;
    KEDOManutilGetSN(&sn);
    char version[40];
    if (KEDOManutilGetVendorVersion(version, sizeof version) == 0 && std::strlen(version) > 39)
        std::abort();
    KEDOMANUTIL_DATA_POOL pool;
    KEDOManutilGetStressData(&pool);
    return 0;
}
