// Copying one 256 MiB file with CpFileWithCount (64 KiB blocks, a progress
// key rewritten every 10 MiB) against the machine's cp of the same file.
// The fixture lives under the working directory (the build directory), not
// under /tmp, which may be a small memory file system.
#include "kedoseam.h"
#include "kedoshare.h"

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

constexpr long kSize = 256L << 20;

class Fixture {
public:
    Fixture()
    {
        char tmpl[] = "kedobench.XXXXXX";
        dir_ = mkdtemp(tmpl) ? fs::absolute(tmpl).string() : "";
        setenv("KEDO_ROOT", dir_.c_str(), 1);
        kedo::reload_root();
        fs::create_directories(dir_ + "/volume1");
        fs::create_directories(dir_ + "/volume2");
        fs::create_directories(dir_ + "/tmp");
        std::ofstream out(dir_ + "/volume1/big", std::ios::binary);
        std::string block(1 << 20, '\0');
        for (long i = 0; i < kSize >> 20; ++i) {
            for (size_t j = 0; j < block.size(); j += 4096)
                block[j] = static_cast<char>(i + j);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~Fixture() { fs::remove_all(dir_); }
    const std::string& dir() const { return dir_; }

private:
    std::string dir_;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

void BM_CpFileWithCount(benchmark::State& state)
{
    fixture();
    for (auto _ : state) {
        if (CpFileWithCount("/volume1/big", "/volume2/big", "/tmp/progress", "COPY_FILE_SIZE") != 0)
            state.SkipWithError("copy failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_CpFileWithCount)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Cp(benchmark::State& state)
{
    const std::string cmd = "cp " + fixture().dir() + "/volume1/big " + fixture().dir() + "/volume2/cp";
    for (auto _ : state) {
        if (std::system(cmd.c_str()) != 0)
            state.SkipWithError("cp failed");
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}
BENCHMARK(BM_Cp)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
