// Building an event mail from a 4 KiB template section with 6, 50 and 200
// caller keys, against the same key-by-key replacements done by hand on an
// in-memory string plus one write of the result; and the message of a 4 KiB
// text as it goes out, in UTF-8 and in ISO-2022-JP.
#include "kedohash.h"
#include "kedomailtpl.h"
#include "kedosmtpint.h"
#include "kedoseam.h"

#include "kedobench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const char kMails[] = "/usr/kedo/kedoman/texts/enu/mails";

std::string key_name(long i) { return "%KEY_" + std::to_string(i) + "%"; }

// A 4 KiB section in which every key occurs, spread over its lines.
std::string make_templates(long keys)
{
    std::string section = "Subject: bench %KEY_0%\n";
    long i = 0;
    while (section.size() < 4096) {
        section += "Line " + std::to_string(i) + " mentions " + key_name(i % keys) + " and some plain text.\n";
        ++i;
    }
    std::string text = "[Other]\nSubject: other\n\n[Bench]\n" + section + "[Tail]\nSubject: tail\n";
    std::filesystem::create_directories(std::filesystem::path(kedo::host_path(kMails)).parent_path());
    std::ofstream(kedo::host_path(kMails), std::ios::binary | std::ios::trunc) << text;
    return section;
}

PKLIBSZHASH make_keys(long keys)
{
    PKLIBSZHASH h = PshKLIBSzHashAlloc(128);
    for (long i = 0; i < keys; ++i)
        KLIBSzHashSetValue(&h, key_name(i).c_str(), ("value-" + std::to_string(i)).c_str());
    return h;
}

void BM_BuildMail(benchmark::State& state)
{
    long keys = state.range(0);
    make_templates(keys);
    PKLIBSZHASH h = make_keys(keys);
    std::string subject, text;
    for (auto _ : state) {
        if (!kedo::mailtpl::build("Bench", h, false, 1024, &subject, 1 << 20, &text))
            state.SkipWithError("build failed");
        benchmark::DoNotOptimize(text.data());
    }
    KLIBSzHashFree(h);
}

// The same replacements by hand: the section in memory, each key replaced
// in the hash's slot order, one write of the result.
void BM_HandReplace(benchmark::State& state)
{
    long keys = state.range(0);
    std::string section = make_templates(keys);
    PKLIBSZHASH h = make_keys(keys);
    std::string out = kedo::host_path("/tmp/bench.out");
    std::filesystem::create_directories(std::filesystem::path(out).parent_path());
    for (auto _ : state) {
        std::string text = section;
        for (int i = 0; i < h->nHash; ++i) {
            if (!h->pPairs[i].szKey)
                continue;
            std::string find = h->pPairs[i].szKey, with = h->pPairs[i].szVal;
            for (size_t pos = 0; (pos = text.find(find, pos)) != std::string::npos; pos += with.size())
                text.replace(pos, find.size(), with);
        }
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            state.SkipWithError("write failed");
        ::close(fd);
    }
    KLIBSzHashFree(h);
}

// The message of a 4 KiB text with a non-ASCII subject: 0 UTF-8, 1
// ISO-2022-JP (half-width katakana and kanji, one character at a time
// through ICU).
void BM_BuildMessage(benchmark::State& state)
{
    const bool jis = state.range(0) != 0;
    const std::string letters = jis ? "\xef\xbd\xb6\xef\xbe\x9e\xe6\x97\xa5\xe6\x9c\xac " : "Gr\xc3\xbc\xc3\x9f" "e ";
    std::string text = "Subject: " + letters + letters + letters + "\n\n";
    while (text.size() < 4096)
        text += letters + letters + letters + letters + "line\n";
    kedo::smtp::MailParts parts;
    parts.display_name = "nas1-Ormbox";
    parts.from = "a@x.test";
    parts.to = "b@y.test";
    parts.text = text;
    parts.jis = jis;
    parts.date = "Sat, 13 Dec 2025 09:00:00 +0900";
    parts.message_id = "<1.2.3@nas1>";
    for (auto _ : state) {
        std::string m = kedo::smtp::build_message(parts);
        benchmark::DoNotOptimize(m.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

BENCHMARK(BM_BuildMail)->Arg(6)->Arg(50)->Arg(200);
BENCHMARK(BM_BuildMessage)->Arg(0)->Arg(1);
BENCHMARK(BM_HandReplace)->Arg(6)->Arg(50)->Arg(200);

}  // namespace

int main(int argc, char** argv) { return kedobench::run_in_root(argc, argv); }
