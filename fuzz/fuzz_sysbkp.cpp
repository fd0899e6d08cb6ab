// Fuzzes the check of a settings backup file: any bytes as a file, checked
// with every block selected and every capability on, so each block's
// records and fields are read.  The check must end without reading past
// the file, and a file it accepts must frame into blocks that lie inside it.
#include "kedofuzzroot.h"
#include "kedoseam.h"
#include "kedosysbkpint.h"

#include <fcntl.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char kFile[] = "/tmp/fuzz.kvb";

void put(const char* path, const void* data, size_t size)
{
    kedo::Fd fd(kedo::sys_open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    FUZZ_CHECK(fd.get() >= 0);
    FUZZ_CHECK(size == 0 || kedo::write_full(fd.get(), data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_sysbkp")) {
        kedo::set_fake_sync(true);
        kedo::sys_mkdir("/tmp", 0755);
        kedo::sys_mkdir("/etc.defaults", 0755);
        const std::string gates =
            "supportphoto=\"yes\"\nsupportMTU=\"yes\"\nsupportrcpower=\"yes\"\nusbcopy=\"yes\"\n"
            "supportweb=\"yes\"\nsupportdcacheui=\"yes\"\nsupportmysql=\"yes\"\n";
        put("/etc.defaults/kedoinfo.conf", gates.data(), gates.size());
        // The shared folders' check compares stored names with the
        // folders here: none.
        for (const char* d : {"/tmp/lock", "/usr", "/usr/kedo", "/usr/kedo/etc"})
            kedo::sys_mkdir(d, 0755);
        const std::string smb = "[global]\n\tworkgroup=WG\n";
        put("/usr/kedo/etc/smb.conf", smb.data(), smb.size());
    }
    put(kFile, data, size);
    kedo::Fd fd(kedo::sys_open(kFile, O_RDONLY));
    FUZZ_CHECK(fd.get() >= 0);
    std::vector<kedo::sysbkp::Block> blocks;
    kedo::sysbkp::Refusal refusal;
    if (kedo::sysbkp::check_file(fd.get(), 0x7fffffff, &blocks, &refusal)) {
        FUZZ_CHECK(size >= 12);
        int64_t end = 12;
        for (const auto& b : blocks) {
            FUZZ_CHECK(b.body >= end + 12 && b.size >= 0);
            end = b.body + b.size;
            FUZZ_CHECK(end <= static_cast<int64_t>(size));
        }
    } else {
        FUZZ_CHECK(!refusal.why.empty() && refusal.offset >= 0 && refusal.offset <= static_cast<int64_t>(size));
    }
    return 0;
}
