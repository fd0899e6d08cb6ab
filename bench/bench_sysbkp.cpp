// The check of a settings file and the copy of its bodies into a scratch
// file (what an import does before any setting is touched), against
// reading the same file once and copying its bytes into a scratch file,
// for files of 1, 4 and 16 MiB of small string records.
#include "kedobench.h"
#include "kedoseam.h"
#include "kedosysbkpint.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

const char kFile[] = "/tmp/bench.kvb";
const char kScratch[] = "/tmp/bench.scratch";

std::string word(int32_t v)
{
    uint32_t be = htonl(static_cast<uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&be), 4);
}

// Share-list blocks of 64 KiB bodies: the list, then small records.
void make_file(long mib)
{
    std::string body;
    for (int i = 0; body.size() < 65536 - 40; ++i) {
        std::string s = "share" + std::to_string(i);
        body += word(1) + word(static_cast<int32_t>(s.size() + 1)) + s + '\0';
    }
    std::string block = word(0x4000) + word(1) + word(static_cast<int32_t>(body.size())) + body;
    std::string file = "KEDO" + word(1) + word(0x4000);
    while (file.size() + block.size() <= static_cast<size_t>(mib) << 20)
        file += block;
    kedo::Fd fd(kedo::sys_open(kFile, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    kedo::write_full(fd.get(), file.data(), file.size());
}

void BM_CheckAndCopy(benchmark::State& state)
{
    make_file(state.range(0));
    kedo::Fd in(kedo::sys_open(kFile, O_RDONLY));
    kedo::Fd scratch(kedo::sys_open(kScratch, O_RDWR | O_CREAT | O_TRUNC, 0600));
    for (auto _ : state) {
        std::vector<kedo::sysbkp::Block> blocks;
        kedo::sysbkp::Refusal refusal;
        if (!kedo::sysbkp::check_file(in.get(), 0x4000, &blocks, &refusal))
            state.SkipWithError(refusal.why.c_str());
        for (const auto& b : blocks)
            kedo::sysbkp::copy_body(in.get(), scratch.get(), b);
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

void BM_ReadAndCopy(benchmark::State& state)
{
    make_file(state.range(0));
    kedo::Fd in(kedo::sys_open(kFile, O_RDONLY));
    kedo::Fd scratch(kedo::sys_open(kScratch, O_RDWR | O_CREAT | O_TRUNC, 0600));
    std::vector<char> buf(1024);
    for (auto _ : state) {
        kedo::sys_lseek(in.get(), 0, SEEK_SET);
        ::ftruncate(scratch.get(), 0);
        kedo::sys_lseek(scratch.get(), 0, SEEK_SET);
        ssize_t n;
        while ((n = kedo::sys_read(in.get(), buf.data(), buf.size())) > 0)
            kedo::write_full(scratch.get(), buf.data(), static_cast<size_t>(n));
    }
    state.SetBytesProcessed(state.iterations() * (state.range(0) << 20));
}

}  // namespace

BENCHMARK(BM_CheckAndCopy)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAndCopy)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv, {"tmp"}); }
