// Flash patch speed on the flash emulation: erase + write + verify of one
// image against a plain "dd bs=16384" of the same image plus cmp, and the
// backup of the whole flash against one dd of it.  Sizes 1, 2 and 4 MiB,
// each in a zImage partition one erase block larger than the image, show
// that the cost is linear in the image size.
#include "kedoflashemu.h"
#include "kedomtd.h"
#include "kedoseam.h"
#include "updater.h"
#include "updtpatch.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fe = kedo::flashemu;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kBase = 0x50000000;
constexpr uint32_t kBlock = 0x10000;
constexpr uint32_t kBig = 0x410000;  // zImage's partition: 4 MiB and one block
const char* const kWork = "/volume1/upd@te";

// A private root with the large model's partitions and a 4 MiB zImage.
struct Root {
    std::string dir;
    Root()
    {
        // tmpfs when the machine has it, as the appliance keeps its work in RAM.
        char tmpl[] = "/dev/shm/kedobench.XXXXXX";
        if (!fs::is_directory("/dev/shm"))
            std::snprintf(tmpl, sizeof tmpl, "%s", "/tmp/kedobench.XXXXXX");
        dir = ::mkdtemp(tmpl);
        setenv("KEDO_ROOT", dir.c_str(), 1);
        kedo::reload_root();
        fs::create_directories(dir + kWork);
        fs::create_directories(dir + "/bin");
        fs::create_directories(dir + "/usr/bin");
        fs::create_directories(dir + "/tmp");
        fs::create_symlink("/bin/dd", dir + "/bin/dd");
        fs::create_symlink("/usr/bin/cmp", dir + "/usr/bin/cmp");
        UPDTResetState();
        UPDTSelectModel(0);
        std::snprintf(gszWorkDir, sizeof gszWorkDir, "%s", kWork);
    }
    ~Root() { fs::remove_all(dir); }
};

Root& root()
{
    static Root r;
    return r;
}

// The large model's layout; the zImage partition holds `big` bytes.
fe::Layout layout(uint32_t big = kBig)
{
    fe::Layout l;
    l.base = kBase;
    l.erase_size = kBlock;
    const char* names[] = {"RedBoot", "zImage", "rd.gz", "AllLib.tgz", "vendor", "kedocfg", "RedBoot Config",
                           "FIS Directory"};
    uint32_t at = kBase;
    for (int i = 0; i < 8; ++i) {
        uint32_t size = i == 1 ? big : kBlock;
        l.parts.push_back({names[i], "/dev/mtd" + std::to_string(i), at, size, i == 7 ? 0x800u : 0x100u});
        at += size;
    }
    l.flash_size = at - kBase;
    l.aliases = {{"/dev/mtd_vender", "/dev/mtd4"}, {"/dev/mtd_kedocfg", "/dev/mtd5"}};
    l.fis_device = "/dev/mtd7";
    return l;
}

std::string image_file(size_t bytes)
{
    std::string path = root().dir + kWork + "/zImage";
    std::string data(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i)
        data[i] = static_cast<char>(i * 31 % 251);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    return path;
}

std::vector<KEDO_MTD_FIS_DESC> fis()
{
    int needed = 0;
    int n = KEDOMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &needed);
    std::vector<KEDO_MTD_FIS_DESC> d(static_cast<size_t>(n > 0 ? n : 0));
    KEDOMTDGetPartitionInfo("/dev/mtd7", d.data(), needed, &needed);
    return d;
}

// Erase, write and verify of zImage as the patch does it (window, FIS entry
// and progress included).
void BM_PatchErasWriteVerify(benchmark::State& state)
{
    root();
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    image_file(bytes);
    for (auto _ : state) {
        state.PauseTiming();
        UPDTBackupRemove();  // the previous iteration's
        fe::make_board(layout(static_cast<uint32_t>(bytes) + kBlock));
        auto d = fis();
        bool ready = UPDTInitPatchInfo(d.data(), static_cast<int>(d.size())) == 0 &&
                     UPDTBackupOldPartition(d.data(), static_cast<int>(d.size())) == 0;
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("plan or backup refused");
            break;
        }
        if (UPDTDoPatch(d.data(), static_cast<int>(d.size())) != 0)
            state.SkipWithError("patch failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_PatchErasWriteVerify)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The same image with a plain dd into a file and cmp against it.
void BM_DdAndCmp(benchmark::State& state)
{
    root();
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string src = image_file(bytes);
    std::string dst = root().dir + "/tmp/copy";
    std::string src_logical = std::string(kWork) + "/zImage";
    for (auto _ : state) {
        kedo::RunOptions opt;
        opt.stdin_path = src_logical.c_str();
        opt.stdout_path = "/tmp/copy";
        if (kedo::run({"/bin/dd", "bs=16384"}, opt) != 0 || kedo::run({"/usr/bin/cmp", src, dst}) != 0)
            state.SkipWithError("dd or cmp failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_DdAndCmp)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The patch's own copy and verify (16384-byte writes, 8192-byte compares)
// into a plain file: the updater's share of the cost without the
// emulation's per-operation bookkeeping.
void BM_CopyVerifyPlainFile(benchmark::State& state)
{
    root();
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    image_file(bytes);
    std::string src = std::string(kWork) + "/zImage";
    std::ofstream(root().dir + "/tmp/copy", std::ios::binary | std::ios::trunc);
    for (auto _ : state)
        if (UPDTCopyFile(src.c_str(), "/tmp/copy", bytes, 16384) != 0 ||
            UPDTVerifyFile(src.c_str(), "/tmp/copy", bytes, 8192) != 0)
            state.SkipWithError("copy or verify failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_CopyVerifyPlainFile)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The same image with an erase, a plain dd onto the device node and cmp:
// what a dd-based flash write costs on the emulation (the emulation takes
// the node's new bytes in at the next open of the device).
void BM_EraseDdAndCmpOnNode(benchmark::State& state)
{
    root();
    size_t bytes = static_cast<size_t>(state.range(0)) << 20;
    std::string src = image_file(bytes);
    std::string src_logical = std::string(kWork) + "/zImage";
    std::string node = root().dir + "/dev/mtd1";
    for (auto _ : state) {
        state.PauseTiming();
        fe::make_board(layout(static_cast<uint32_t>(bytes) + kBlock));
        state.ResumeTiming();
        kedo::RunOptions opt;
        opt.stdin_path = src_logical.c_str();
        opt.stdout_path = "/dev/mtd1";
        if (KEDOMTDErasePartition("/dev/mtd1") != 0 || kedo::run({"/bin/dd", "bs=16384"}, opt) != 0 ||
            kedo::run({"/usr/bin/cmp", "-n", std::to_string(bytes), src, node}) != 0)
            state.SkipWithError("erase, dd or cmp failed");
        int fd = kedo::sys_open("/dev/mtd1", O_RDONLY);
        kedo::sys_close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_EraseDdAndCmpOnNode)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond);

// The backup of every partition (dd, size check, read-back, sync, marker)
// against one dd of the whole flash image.
void BM_BackupWholeFlash(benchmark::State& state)
{
    root();
    UPDTBackupRemove();  // an earlier benchmark's
    fe::make_board(layout());
    auto d = fis();
    if (UPDTInitPatchInfo(d.data(), static_cast<int>(d.size())) != 0)
        state.SkipWithError("plan refused");
    for (auto _ : state)
        if (UPDTBackupOldPartition(d.data(), static_cast<int>(d.size())) != 0)
            state.SkipWithError("backup failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (layout().flash_size)));
}
BENCHMARK(BM_BackupWholeFlash)->Unit(benchmark::kMillisecond);

void BM_DdWholeFlash(benchmark::State& state)
{
    root();
    fe::make_board(layout());
    for (auto _ : state) {
        kedo::RunOptions opt;
        opt.stdin_path = "/.fixture/flash/image";
        opt.stdout_path = "/tmp/flash.copy";
        if (kedo::run({"/bin/dd", "bs=16384"}, opt) != 0)
            state.SkipWithError("dd failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * (layout().flash_size)));
}
BENCHMARK(BM_DdWholeFlash)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
