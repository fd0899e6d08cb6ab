// Fuzzes the crontab editor: any table, then a sequence of edits (schedule
// lines keyed by their command, lines keyed by a contained text, removals).
// Lines that no edit matched stay byte for byte and in order, a key keeps at
// most one job line, and the table ends in a newline.
#include "kedocrontab.h"
#include "kedofuzzroot.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        out.push_back(text.substr(pos, nl - pos));
        pos = nl + 1;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_root_once("fuzz_crontab");
    std::string_view in(reinterpret_cast<const char*>(data), size);
    // The table is the input up to the first 0x01; each later byte picks an
    // edit.
    size_t cut = in.find('\x01');
    std::string table(in.substr(0, cut));
    std::string_view ops = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
    const std::string keys[] = {"/bin/a", "/bin/a -x", "/usr/sbin/ntpdate"};
    std::string text = table;
    std::vector<std::string> touched;
    for (unsigned char op : ops) {
        const std::string& key = keys[op % 3];
        kedo::CronMatch how = key == "/usr/sbin/ntpdate" ? kedo::CronMatch::kContains : kedo::CronMatch::kCommand;
        std::string line = "0\t" + std::to_string(op % 24) + "\t*\t*\t*\troot\t" + key + (op % 3 == 2 ? " -b s" : "");
        bool remove = (op / 3) % 4 == 0;
        bool found = false;
        std::string before = text;
        text = kedo::cron_edit(text, key, how, remove ? nullptr : &line, &found);
        FUZZ_CHECK(text.empty() || text.back() == '\n');
        // Every line of the result that is not the new line was there.
        std::vector<std::string> was = lines_of(before), now = lines_of(text);
        size_t j = 0;
        for (const std::string& l : now) {
            if (!remove && l == line)
                continue;
            while (j < was.size() && was[j] != l)
                ++j;
            FUZZ_CHECK(j < was.size());
            ++j;
        }
        FUZZ_CHECK(now.size() + (remove && found ? 1 : 0) == was.size() + (!remove && !found ? 1 : 0));
    }
    // Parsing any line never reads past it.
    for (const std::string& l : lines_of(text)) {
        KEDOSCHEDULE s;
        if (kedo::schedule_parse(l, &s) == 1) {
            FUZZ_CHECK(s.iHourStart >= 0 && s.iHourStart <= 23 && s.iIteration >= 1);
            FUZZ_CHECK((s.iWDays & ~0x7f) == 0);
        }
    }
    return 0;
}
