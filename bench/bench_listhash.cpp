// String hash and string list against the standard library on the same
// data in the same run: hash set+get of n keys beside std::unordered_map,
// list sort of n names (byte order and collation) beside std::sort.  The
// complexity fits show how the cost grows with n.
#include "kedohash.h"
#include "kedolist.h"
#include "kedounicase.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

// Names like the appliance's users, shares and keys: mixed-case letters,
// digits and a few separators, 4 to 14 bytes.
std::vector<std::string> names(size_t n, unsigned seed = 7)
{
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
    std::mt19937 rng(seed);
    std::vector<std::string> v;
    v.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        size_t len = 4 + rng() % 11;
        std::string s;
        for (size_t j = 0; j < len; ++j)
            s += kChars[rng() % (sizeof kChars - 1)];
        v.push_back(s);
    }
    return v;
}

// Numbered names ("user00042"): sums of big-endian words are close together.
std::vector<std::string> numbered(size_t n)
{
    std::vector<std::string> v;
    char buf[32];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "user%05zu", i);
        v.emplace_back(buf);
    }
    return v;
}

void hash_set_get(benchmark::State& state, const std::vector<std::string>& keys)
{
    for (auto _ : state) {
        PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
        for (const auto& k : keys)
            KLIBSzHashSetValue(&h, k.c_str(), k.c_str());
        size_t found = 0;
        for (const auto& k : keys)
            found += SzKLIBSzHashGetValue(h, k.c_str()) != nullptr;
        benchmark::DoNotOptimize(found);
        KLIBSzHashFree(h);
    }
    state.SetComplexityN(state.range(0));
}

void BM_HashSetGet(benchmark::State& state)
{
    hash_set_get(state, names(static_cast<size_t>(state.range(0))));
}

void BM_HashSetGetNumbered(benchmark::State& state)
{
    hash_set_get(state, numbered(static_cast<size_t>(state.range(0))));
}

void BM_UnorderedMapSetGet(benchmark::State& state)
{
    std::vector<std::string> keys = names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<std::string, std::string> m;
        for (const auto& k : keys)
            m[k] = k;
        size_t found = 0;
        for (const auto& k : keys)
            found += m.find(k) != m.end();
        benchmark::DoNotOptimize(found);
    }
    state.SetComplexityN(state.range(0));
}

void list_sort(benchmark::State& state, int mode)
{
    std::vector<std::string> v = names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        state.PauseTiming();
        PKLIBSZLIST l = PslKLIBSzListAlloc(0);
        for (const auto& s : v)
            KLIBSzListPush(&l, s.c_str());
        state.ResumeTiming();
        KLIBSzListSort(l, mode);
        benchmark::DoNotOptimize(l->pszItem[0]);
        state.PauseTiming();
        KLIBSzListFree(l);
        state.ResumeTiming();
    }
    state.SetComplexityN(state.range(0));
}

void std_sort(benchmark::State& state, bool collate)
{
    std::vector<std::string> v = names(static_cast<size_t>(state.range(0)));
    std::vector<const char*> base;
    for (const auto& s : v)
        base.push_back(s.c_str());
    for (auto _ : state) {
        std::vector<const char*> p = base;
        if (collate)
            std::sort(p.begin(), p.end(),
                      [](const char* a, const char* b) { return KLIBUnicodeUTF8StrCaseCmp(a, b) < 0; });
        else
            std::sort(p.begin(), p.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
        benchmark::DoNotOptimize(p.data());
    }
    state.SetComplexityN(state.range(0));
}

void BM_ListSortBytes(benchmark::State& state) { list_sort(state, OP_SORTED); }
void BM_StdSortBytes(benchmark::State& state) { std_sort(state, false); }
void BM_ListSortCollate(benchmark::State& state) { list_sort(state, OP_UNICODE_SORTED); }
void BM_StdSortCollate(benchmark::State& state) { std_sort(state, true); }

// Sorted insertion keeps a list in order one push at a time (bisection plus
// moving the pointers above the insertion point).
void BM_ListSortedPushBytes(benchmark::State& state)
{
    std::vector<std::string> v = names(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        PKLIBSZLIST l = PslKLIBSzListAlloc(0);
        KLIBSzListSort(l, OP_SORTED);
        for (const auto& s : v)
            KLIBSzListPush(&l, s.c_str());
        benchmark::DoNotOptimize(l->pszItem[0]);
        KLIBSzListFree(l);
    }
    state.SetComplexityN(state.range(0));
}

}  // namespace

void sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {1000, 3000, 10000, 30000, 100000})
        b->Arg(n);
}

void collation_sizes(benchmark::internal::Benchmark* b)
{
    for (int n : {1000, 3000, 10000, 30000})
        b->Arg(n);
}

BENCHMARK(BM_HashSetGet)->Apply(sizes)->Complexity();
BENCHMARK(BM_HashSetGetNumbered)->Apply(sizes)->Complexity();
BENCHMARK(BM_UnorderedMapSetGet)->Apply(sizes)->Complexity();
BENCHMARK(BM_ListSortBytes)->Apply(sizes)->Complexity();
BENCHMARK(BM_StdSortBytes)->Apply(sizes)->Complexity();
BENCHMARK(BM_ListSortCollate)->Apply(collation_sizes)->Complexity();
BENCHMARK(BM_StdSortCollate)->Apply(collation_sizes)->Complexity();
BENCHMARK(BM_ListSortedPushBytes)->Apply(sizes)->Complexity();

BENCHMARK_MAIN();
