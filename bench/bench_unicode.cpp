// UTF-8 upper-casing and case-insensitive comparison of 10,000 names, and
// code-page conversion, each beside the same work done by ICU directly.
#include "kedounicode.h"

#include <benchmark/benchmark.h>
#include <unicode/ucnv.h>
#include <unicode/ucol.h>
#include <unicode/ustring.h>

#include <string>
#include <vector>

namespace {

// 10,000 account-like names: ASCII, accented Latin, Greek, Cyrillic, CJK.
const std::vector<std::string>& names()
{
    static const std::vector<std::string> list = [] {
        const char* const stems[] = {"alice", "J\xC3\xBCrgen", "\xCE\xB1\xCE\xBB\xCF\x86\xCE\xB1",
                                     "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD", "\xE5\xB1\xB1\xE7\x94\xB0",
                                     "fran\xC3\xA7oise", "backup_user", "\xC3\x89milie"};
        std::vector<std::string> v;
        for (int i = 0; i < 10000; ++i)
            v.push_back(std::string(stems[i % 8]) + "_" + std::to_string(i));
        return v;
    }();
    return list;
}

void BM_UpperLayer(benchmark::State& state)
{
    char out[256];
    for (auto _ : state)
        for (const auto& n : names())
            benchmark::DoNotOptimize(KLIBUnicodeUTF8StrUpper(n.c_str(), out, sizeof out));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_UpperLayer);

void BM_UpperIcu(benchmark::State& state)
{
    UChar u[256];
    UChar up[256];
    char out[256];
    for (auto _ : state) {
        for (const auto& n : names()) {
            UErrorCode st = U_ZERO_ERROR;
            int32_t len = 0;
            u_strFromUTF8(u, 256, &len, n.c_str(), -1, &st);
            const int32_t ulen = u_strToUpper(up, 256, u, len, "", &st);
            int32_t olen = 0;
            u_strToUTF8(out, sizeof out, &olen, up, ulen, &st);
            benchmark::DoNotOptimize(olen);
        }
    }
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_UpperIcu);

void BM_CaseCmpLayer(benchmark::State& state)
{
    const auto& v = names();
    for (auto _ : state)
        for (size_t i = 0; i < v.size(); ++i)
            benchmark::DoNotOptimize(KLIBUnicodeUTF8StrCaseCmp(v[i].c_str(), v[(i * 7 + 1) % v.size()].c_str()));
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CaseCmpLayer);

void BM_CaseCmpIcu(benchmark::State& state)
{
    UErrorCode st = U_ZERO_ERROR;
    UCollator* coll = ucol_open("", &st);
    const auto& v = names();
    UChar a[256], au[256], b[256], bu[256];
    for (auto _ : state) {
        for (size_t i = 0; i < v.size(); ++i) {
            int32_t la = 0, lb = 0;
            st = U_ZERO_ERROR;
            u_strFromUTF8(a, 256, &la, v[i].c_str(), -1, &st);
            u_strFromUTF8(b, 256, &lb, v[(i * 7 + 1) % v.size()].c_str(), -1, &st);
            la = u_strToUpper(au, 256, a, la, "", &st);
            lb = u_strToUpper(bu, 256, b, lb, "", &st);
            benchmark::DoNotOptimize(ucol_strcoll(coll, au, la, bu, lb));
        }
    }
    ucol_close(coll);
    state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_CaseCmpIcu);

// ~64 KiB of text that every page in the list can hold.
const std::string& latin_text()
{
    static const std::string text = [] {
        std::string s;
        while (s.size() < 65536)
            s += "Les fichiers partag\xC3\xA9s du NAS: caf\xC3\xA9, na\xC3\xAFve, \xC3\xA0 bient\xC3\xB4t. ";
        return s;
    }();
    return text;
}

const std::string& japanese_text()
{
    static const std::string text = [] {
        std::string s;
        while (s.size() < 65536)
            s += "\xE5\x85\xB1\xE6\x9C\x89\xE3\x83\x95\xE3\x82\xA9\xE3\x83\xAB\xE3\x83\x80 share01 ";
        return s;
    }();
    return text;
}

void convert_layer(benchmark::State& state, KLIB_CODEPAGE cp, const std::string& text)
{
    std::vector<char> out(text.size() * 4 + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(KLIBUnicodeStrUTF8ToCP(cp, text.c_str(), out.data(), static_cast<int>(out.size())));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void convert_icu(benchmark::State& state, const char* name, const std::string& text)
{
    std::vector<char> out(text.size() * 4 + 16);
    for (auto _ : state) {
        UErrorCode st = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucnv_convert(name, "UTF-8", out.data(), static_cast<int32_t>(out.size()),
                                              text.c_str(), static_cast<int32_t>(text.size()), &st));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ToCP1252Layer(benchmark::State& s) { convert_layer(s, KLIB_CP_WIN_1252, latin_text()); }
void BM_ToCP1252Icu(benchmark::State& s) { convert_icu(s, "windows-1252", latin_text()); }
void BM_ToCP932Layer(benchmark::State& s) { convert_layer(s, KLIB_CP_WIN_932, japanese_text()); }
void BM_ToCP932Icu(benchmark::State& s) { convert_icu(s, "windows-932", japanese_text()); }
BENCHMARK(BM_ToCP1252Layer);
BENCHMARK(BM_ToCP1252Icu);
BENCHMARK(BM_ToCP932Layer);
BENCHMARK(BM_ToCP932Icu);

void BM_FromCP1252Layer(benchmark::State& state)
{
    static std::string bytes = [] {
        std::vector<char> b(latin_text().size() + 1);
        const int n = KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, latin_text().c_str(), b.data(),
                                             static_cast<int>(b.size()));
        return std::string(b.data(), n > 0 ? static_cast<size_t>(n) : 0);
    }();
    std::vector<char> out(bytes.size() * 3 + 16);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_1252, bytes.c_str(), out.data(), static_cast<int>(out.size())));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_FromCP1252Layer);

void BM_FromCP1252Icu(benchmark::State& state)
{
    std::vector<char> b(latin_text().size() + 1);
    UErrorCode st = U_ZERO_ERROR;
    const int32_t n = ucnv_convert("windows-1252", "UTF-8", b.data(), static_cast<int32_t>(b.size()),
                                   latin_text().c_str(), static_cast<int32_t>(latin_text().size()), &st);
    std::vector<char> out(static_cast<size_t>(n) * 3 + 16);
    for (auto _ : state) {
        st = U_ZERO_ERROR;
        benchmark::DoNotOptimize(ucnv_convert("UTF-8", "windows-1252", out.data(), static_cast<int32_t>(out.size()),
                                              b.data(), n, &st));
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_FromCP1252Icu);

}  // namespace

BENCHMARK_MAIN();
