// Event log reader: turns a class's binary log into text lines, oldest
// record first, with each event's sentence from the texts of a language.
#include "kedologfmt.h"

#include "kedoerr.h"
#include "kedohash.h"
#include "kedorewrite.h"
#include "kedosection.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>
#include <string>
#include <vector>

#ifndef KEDO_SRC
#define KEDO_SRC "sdk/kedologread"
#endif

namespace kedo::evlog {

namespace {

constexpr const char* kTextsDir = "/usr/kedo/kedosdk/texts/";
constexpr const char* kDefaultLanguage = "enu";
constexpr const char* kDefaultOutput = "./output";
constexpr const char* kLevelSection = "11000000";
constexpr size_t kMaxLanguage = 15;
constexpr size_t kLevelNameMax = 11;
constexpr int kCacheArea = 2048;

// Event sentences read so far, keyed by the event number in hexadecimal; an
// event missing from its section is entered empty so that it is reported
// once.  Released at the end of every dump.
PKLIBSZHASH g_cache = nullptr;

void drop_cache()
{
    KLIBSzHashFree(g_cache);
    g_cache = nullptr;
}

bool language_ok(const char* lang)
{
    size_t n = std::strlen(lang);
    if (n == 0 || n > kMaxLanguage)
        return false;
    for (const char* p = lang; *p; ++p) {
        char c = *p;
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%X", v);
    return buf;
}

// A record's text as it is shown: up to its first NUL, with tabs and line
// breaks turned into blanks so that one record stays one line of fields.
std::string shown(std::string_view text)
{
    size_t nul = text.find('\0');
    std::string s(text.substr(0, nul));
    for (char& c : s)
        if (c == '\t' || c == '\n' || c == '\r')
            c = ' ';
    return s;
}

// Puts the arguments into a sentence in one pass: "@1".."@4" become the
// non-empty arguments; inserted text is never scanned again.  A placeholder
// whose argument is empty stays as it stands.
std::string fill_sentence(std::string_view sentence, const std::string (&args)[4])
{
    std::string out;
    out.reserve(sentence.size() + args[0].size() + args[1].size() + args[2].size() + args[3].size());
    for (size_t i = 0; i < sentence.size(); ++i) {
        if (sentence[i] == '@' && i + 1 < sentence.size() && sentence[i + 1] >= '1' && sentence[i + 1] <= '4') {
            const std::string& a = args[sentence[i + 1] - '1'];
            if (!a.empty()) {
                out += a;
                ++i;
                continue;
            }
        }
        out += sentence[i];
    }
    return out;
}

// The sentence of an event with its arguments put in, or nullopt when the
// texts hold none (or an empty one) for it.
std::optional<std::string> sentence_of(uint32_t event, const std::string& texts, const std::string (&args)[4])
{
    if (!g_cache) {
        g_cache = PshKLIBSzHashAlloc(kCacheArea);
        if (!g_cache) {
            syslogf(LOG_ERR, "malloc event hash failed");
            return std::nullopt;
        }
    }
    std::string key = hex(event);
    const char* text = SzKLIBSzHashGetValue(g_cache, key.c_str());
    if (!text) {
        std::string section = hex(event & 0xFFF00000u);
        KLIBFileGetSection(texts.c_str(), section.c_str(), &g_cache);
        if (KLIBSzHashCount(g_cache) <= 0) {
            syslogf(LOG_ERR, "section %s not found in %s", section.c_str(), texts.c_str());
            return std::nullopt;
        }
        text = SzKLIBSzHashGetValue(g_cache, key.c_str());
        if (!text) {
            KLIBSzHashSetValue(&g_cache, key.c_str(), "");
            syslogf(LOG_ERR, "event %s not found in %s", key.c_str(), section.c_str());
            return std::nullopt;
        }
    }
    if (!*text)
        return std::nullopt;
    return fill_sentence(text, args);
}

// The names of the levels, from section 11000000 of the texts.
class LevelNames {
public:
    explicit LevelNames(const std::string& texts)
    {
        hash_ = PshKLIBSzHashAlloc(512);
        if (hash_)
            KLIBFileGetSection(texts.c_str(), kLevelSection, &hash_);
    }
    ~LevelNames() { KLIBSzHashFree(hash_); }
    LevelNames(const LevelNames&) = delete;
    LevelNames& operator=(const LevelNames&) = delete;

    std::string name(unsigned level) const
    {
        const char* key = level == 1 ? "11000001" : level == 2 ? "11000002" : level == 3 ? "11000003" : "11000000";
        const char* v = hash_ ? SzKLIBSzHashGetValue(hash_, key) : nullptr;
        if (!v)
            return "Unknown";
        std::string_view s(v);
        return shown(kedo::utf8_cut(s, kLevelNameMax));
    }

private:
    PKLIBSZHASH hash_ = nullptr;
};

std::string local_time(uint32_t t)
{
    time_t tt = static_cast<time_t>(t);
    struct tm tm;
    char buf[64];
    if (!localtime_r(&tt, &tm) || std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm) == 0)
        return "";
    return buf;
}

// Appends the text line of one record to the output, or reports why it has
// none.  Records too short for what they announce are passed over.
void print_record(const unsigned char* p, size_t n, const std::string& lang, const std::string& texts,
                  const LevelNames& levels, std::string* out)
{
    std::optional<Record> r = parse_record(p, n);
    if (!r)
        return;
    std::string args[4];
    for (int i = 0; i < 4; ++i)
        args[i] = shown(r->args[i]);
    std::string source = shown(r->source);
    std::optional<std::string> sentence = sentence_of(r->event, texts, args);
    if (!sentence || sentence->empty()) {
        syslogf(LOG_ERR,
                "Can not get the log szEvent id = %s, szLang = %s, szArg1 = [%s], szArg2 = [%s], szArg3 = [%s], "
                "szArg4 = [%s], szSource = %s",
                hex(r->event).c_str(), lang.c_str(), args[0].c_str(), args[1].c_str(), args[2].c_str(),
                args[3].c_str(), source.c_str());
        return;
    }
    char level[16];
    std::snprintf(level, sizeof level, "%d", r->level);
    *out += level;
    *out += '\t';
    *out += levels.name(r->level);
    *out += '\t';
    *out += local_time(r->time);
    *out += '\t';
    *out += source;
    *out += '\t';
    *out += shown(r->user);
    *out += '\t';
    *out += *sentence;
    *out += '\n';
}

int dump(const ClassInfo& info, const char* output, const std::string& lang)
{
    std::string path = current_log_path(info);
    struct stat st;
    if (sys_stat(path.c_str(), &st) != 0) {
        syslogf(LOG_ERR, "Marvolen log file %s not exist", path.c_str());
        return fail(kErrOpen);
    }
    // The text goes to a complete copy that replaces the output file only
    // when every line has been written.
    Rewrite out;
    struct stat ost;
    bool replace = sys_stat(output, &ost) == 0 && S_ISREG(ost.st_mode);
    if (out.begin(output, replace ? &ost : nullptr) != 0) {
        syslogf(LOG_ERR, "output log file open failed [%d].\n", errno);
        return -1;
    }
    LockedLog log;
    switch (log.open(path, O_RDWR)) {
    case LockedLog::kOk:
        break;
    case LockedLog::kOpenFailed:
        syslogf(LOG_ERR, "Marvolen log file %s not exist", path.c_str());
        return fail(kErrOpen);
    case LockedLog::kBusy:
        syslogf(LOG_ERR, "log file lock failed");
        return fail(kErrLock);
    }
    std::vector<unsigned char> img;
    if (int code = read_image(log.fd(), &img))
        return fail(code);

    std::string texts = kTextsDir + lang + "/events";
    LevelNames levels(texts);
    std::string text;
    // A new or foreign file reads as an empty log (its next writer gives it
    // a fresh header).
    bool have_header = img.size() >= kHeaderSize && std::memcmp(img.data(), kMagic, 4) == 0;
    uint32_t start = have_header ? get_u32(img.data() + 8) : kHeaderSize;
    uint32_t end = have_header ? get_u32(img.data() + 12) : kHeaderSize;
    WalkEnd w;
    if (have_header) {
        w = walk_log(img.data(), img.size(), start, end, [&](uint64_t pos, uint32_t l) {
            print_record(img.data() + pos, l, lang, texts, levels, &text);
        });
    }
    drop_cache();
    if (w.format_error)
        syslogf(LOG_ERR, "Log format error line%d", __LINE__);
    out.write(text);
    if (out.commit() != 0)
        return -1;

    // Cut off a damaged tail, still under the lock: damage in the old part
    // of a wrapped log drops the old part; damage in the newest part moves
    // the end pointer back to the last record read.
    if (have_header) {
        unsigned char v[4];
        if (w.wrapped && w.old_damaged) {
            put_u32(v, kHeaderSize);
            write_at(log.fd(), 8, v, 4);
        }
        if (w.stop != end) {
            put_u32(v, static_cast<uint32_t>(w.stop));
            write_at(log.fd(), 12, v, 4);
        }
    }
    return 0;
}

struct CacheHook {
    CacheHook() { on_root_reload(drop_cache); }
};
CacheHook g_cache_hook;

}  // namespace

}  // namespace kedo::evlog

using namespace kedo::evlog;

extern "C" int KEDOLogDump(int logClass, const char* output, const char* language)
{
    const ClassInfo* info = class_info(logClass);
    const char* lang = language ? language : kDefaultLanguage;
    if (!info || !language_ok(lang))
        return fail(kErrParam);
    try {
        return dump(*info, output ? output : kDefaultOutput, lang);
    } catch (const std::bad_alloc&) {
        drop_cache();
        return fail(kErrNoMemory);
    }
}
