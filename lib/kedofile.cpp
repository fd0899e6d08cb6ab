// Key-value configuration files: the shared line reader, trimming, key and
// line matching, the key and line getters and setters, and small file
// helpers.  Every rewrite goes through kedo::Rewrite.
#include "kedofile.h"

#include "kedobytes.h"
#include "kedochange.h"
#include "kedoerr.h"
#include "kedokeyline.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace {

using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrOpen;
using kedo::kErrRead;
using kedo::kErrWrite;
using kedo::kErrParam;
using kedo::kErrNotFound;
using kedo::fail;
using kedo::guarded;
using kedo::File;

constexpr int kFlagLast = 0x1;
constexpr int kFlagStarts = 0x2;
constexpr int kFlagEnds = 0x4;
constexpr int kFlagAfter = 0x200;
constexpr int kFlagUpper = 0x400;

constexpr size_t kLineStep = 256;

// The line buffer of fgetln, shared by every caller in the process.
char* g_line = nullptr;
size_t g_line_size = 0;
// Where the stdio library reads the line before it is handed out.
char* g_scan = nullptr;
size_t g_scan_size = 0;
// The last fgetln call ran out of memory; the next allocation is to fail.
bool g_out_of_memory = false;
bool g_fail_next_allocation = false;

// Resizes the line buffer (allocates it when it does not exist yet).
char* line_buffer(char* old, size_t size)
{
    if (g_fail_next_allocation) {
        g_fail_next_allocation = false;
        return static_cast<char*>(reallocf(old, 0));
    }
    return static_cast<char*>(reallocf(old, size));
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool is_comment(std::string_view line) { return !line.empty() && (line[0] == '#' || line[0] == ';'); }

std::string_view cut_at_nul(std::string_view line)
{
    size_t nul = line.find('\0');
    return nul == std::string_view::npos ? line : line.substr(0, nul);
}

std::string_view without_newline(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    return line;
}

// The code of a line-by-line read that ended early: 0x200 when the line
// reader ran out of memory, 0xa00 for a read error, 0 when it read it all.
int read_failure(FILE* in)
{
    if (kedo::fgetln_out_of_memory())
        return kErrNoMemory;
    return std::ferror(in) ? kErrRead : 0;
}

// Reads every line of a stream (newlines kept).  The code of a failure
// (read_failure), or 0.
int read_lines(FILE* in, std::vector<std::string>* lines)
{
    size_t len = 0;
    char* p;
    while ((p = fgetln(in, &len)) != nullptr)
        lines->emplace_back(p, len);
    return read_failure(in);
}

// Reads the whole of a stream that nothing has read from yet.  With `st`,
// the file's attributes are returned there too (for a rewrite to copy),
// and failing to get them is a read error.  False on a read error.
bool read_whole(FILE* in, std::string* out, struct stat* st = nullptr)
{
    struct stat own;
    struct stat* attr = st ? st : &own;
    const bool known = ::fstat(fileno(in), attr) == 0;
    if (!known && st)
        return false;
    return kedo::read_to_end(fileno(in), known ? attr : nullptr, out);
}

using kedo::any_set;
using kedo::Bytes;
using kedo::first_set;

// The first place at or after `from` where `key` (not empty) occurs in
// `data`, or npos.  The places are tried 64 at a time by the key's first
// and last bytes alone; only where both match is the key compared in full.
size_t find_key(std::string_view data, size_t from, std::string_view key)
{
    const size_t m = key.size();
    if (data.size() < m)
        return std::string_view::npos;
    const size_t starts = data.size() - m + 1;  // places where the key fits
    const unsigned char head = static_cast<unsigned char>(key.front());
    const unsigned char tail = static_cast<unsigned char>(key.back());
    const char* const text = data.data();
    auto candidates = [&](size_t at) {
        Bytes first, last;
        std::memcpy(&first, text + at, sizeof first);
        std::memcpy(&last, text + at + m - 1, sizeof last);
        return static_cast<Bytes>((first == head) & (last == tail));
    };
    // The first place of the sixteen from `at` that holds the key, or npos.
    auto search16 = [&](size_t at) {
        int i = first_set(candidates(at), [&](int j) { return std::memcmp(text + at + j, key.data(), m) == 0; });
        return i < 0 ? std::string_view::npos : at + static_cast<size_t>(i);
    };
    size_t at = from;
    for (; at + 64 <= starts; at += 64) {
        if (!any_set(candidates(at) | candidates(at + 16) | candidates(at + 32) | candidates(at + 48)))
            continue;
        for (size_t k = 0; k < 64; k += 16)
            if (size_t hit = search16(at + k); hit != std::string_view::npos)
                return hit;
    }
    for (; at + 16 <= starts; at += 16)
        if (size_t hit = search16(at); hit != std::string_view::npos)
            return hit;
    for (; at < starts; ++at)
        if (static_cast<unsigned char>(text[at]) == head && std::memcmp(text + at, key.data(), m) == 0)
            return at;
    return std::string_view::npos;
}

// Calls visit(start, end) for each key line of `key` in `data`, in order,
// until it returns false.  Only a line that holds the key can be a line of
// the key, so the search jumps from one occurrence of the key to the next.
template <class Visit>
void for_each_key_line(std::string_view data, std::string_view key, Visit visit)
{
    if (key.empty())
        return;  // a key line never has an empty key
    size_t pos = 0;
    while (pos < data.size()) {
        size_t at = find_key(data, pos, key);
        if (at == std::string_view::npos)
            return;
        size_t start = data.rfind('\n', at);
        start = start == std::string_view::npos || start < pos ? pos : start + 1;
        size_t nl = data.find('\n', at);
        size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        if (kedo::line_has_key(data.substr(start, end - start), key) && !visit(start, end))
            return;
        pos = end;
    }
}

bool ends_without_newline(const std::vector<std::string>& lines)
{
    return !lines.empty() && !lines.back().empty() && lines.back().back() != '\n';
}

// Writes a new file that did not exist before.  Failure to create it is a
// bad parameter (the path cannot hold a file); a failed write is 0xb00.
int create_with(const char* file, std::string_view content)
{
    kedo::Rewrite rw;
    if (rw.begin(file, static_cast<const struct stat*>(nullptr)) < 0) {
        if (KLIBErrGet() != kErrParam)
            KLIBErrSet(kErrParam);
        return -1;
    }
    rw.write(content);
    return rw.commit();
}

// Opens a file that is about to be edited: 1 with *in set.  A file that
// does not exist is created holding just `content`: 0.  -1 on failure
// (code set).
int open_or_create(const char* file, std::string_view content, File* in, const char* mode = "r")
{
    FILE* raw = nullptr;
    int opened = kedo::open_original(file, &raw, mode);
    if (opened < 0)
        return -1;
    if (opened == 0)
        return create_with(file, content) == 0 ? 0 : -1;
    in->reset(raw);
    return 1;
}

// Index of the first (or with kFlagLast the last) line that matches.
long find_line(const std::vector<std::string>& lines, const char* keyword, int flags)
{
    long found = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!BlKLIBILineMatch(lines[i].c_str(), keyword, flags))
            continue;
        found = static_cast<long>(i);
        if (!(flags & kFlagLast))
            break;
    }
    return found;
}

bool upper(const char* text, std::string* out)
{
    int n = KLIBUnicodeUTF8StrUpper(text, nullptr, 0);
    if (n < 0)
        return false;
    out->assign(static_cast<size_t>(n) + 1, '\0');
    if (KLIBUnicodeUTF8StrUpper(text, out->data(), n + 1) != n)
        return false;
    out->resize(static_cast<size_t>(n));
    return true;
}

}  // namespace

// ------------------------------------------------------------- line rules

namespace kedo {

size_t fgetln_buffer_size() { return g_line ? g_line_size : 0; }

bool fgetln_out_of_memory() { return g_out_of_memory; }

void fgetln_fail_next_allocation() { g_fail_next_allocation = true; }

std::string_view trim_space(std::string_view text)
{
    while (!text.empty() && is_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_blank(text.back()))
        text.remove_suffix(1);
    if (text.size() > 1 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    return text;
}

bool line_key(std::string_view line, std::string_view* key)
{
    if (is_comment(line))
        return false;
    // The key is the text before the first '=' of the line as a C string
    // sees it: only the part before the '=' need be searched for a NUL.
    size_t eq = line.find('=');
    std::string_view k = cut_at_nul(eq == std::string_view::npos ? line : line.substr(0, eq));
    k = trim_space(k);
    if (k.empty())
        return false;
    *key = k;
    return true;
}

bool line_value(std::string_view line, std::string_view* value)
{
    line = without_newline(cut_at_nul(line));
    size_t eq = line.find('=');
    if (eq == std::string_view::npos || eq + 1 == line.size())
        return false;
    *value = trim_space(line.substr(eq + 1));
    return true;
}

bool line_has_key(std::string_view line, std::string_view key)
{
    std::string_view k;
    return line_key(line, &k) && k == key;
}

bool format_key_line(const char* format, std::string_view key, std::string_view value, std::string* line)
{
    line->clear();
    int strings = 0;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            line->push_back(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            line->push_back('%');
        } else if (*p == 's' && strings < 2) {
            line->append(strings++ == 0 ? key : value);
        } else {
            return false;
        }
    }
    if (strings != 2)
        return false;
    // A line without its newline would run into the line that follows it.
    if (line->empty() || line->back() != '\n')
        line->push_back('\n');
    return true;
}

bool line_writable(const char* line) { return std::strpbrk(line, "\r\n") == nullptr; }

bool key_value_writable(const char* key, const char* value)
{
    // A key must read back as itself: no blanks or quotes around it, not
    // empty, not starting like a comment.
    if (std::strpbrk(key, "\r\n=") != nullptr || key[0] == '#' || key[0] == ';')
        return false;
    std::string_view k = key;
    if (k.empty() || trim_space(k) != k)
        return false;
    return value == nullptr || line_writable(value);
}

}  // namespace kedo

// ------------------------------------------------------ reading and trimming

extern "C" char* fgetln(FILE* fp, size_t* len)
{
    g_out_of_memory = false;
    if (!fp || !len || std::feof(fp) || std::ferror(fp))
        return nullptr;
    if (!g_line) {
        g_line = line_buffer(nullptr, kLineStep);
        if (!g_line) {
            g_out_of_memory = true;
            return nullptr;
        }
        g_line_size = kLineStep;
    }
    // The stdio library finds the newline a block at a time; the line is
    // then kept in the shared buffer, which grows in steps of 256 bytes and
    // shrinks back after a long line.
    ssize_t got = ::getdelim(&g_scan, &g_scan_size, '\n', fp);
    if (got <= 0) {
        // Neither the end nor a read error: getdelim found no memory.
        g_out_of_memory = !std::feof(fp) && !std::ferror(fp);
        *len = 0;
        return nullptr;
    }
    size_t n = static_cast<size_t>(got);
    bool newline = g_scan[n - 1] == '\n';
    size_t need = ((newline ? n - 1 : n) / kLineStep + 1) * kLineStep;
    if (need != g_line_size) {
        char* resized = line_buffer(g_line, need);
        if (!resized) {
            g_line = nullptr;
            g_line_size = 0;
            g_out_of_memory = true;
            return nullptr;
        }
        g_line = resized;
        g_line_size = need;
    }
    std::memcpy(g_line, g_scan, n);
    *len = n;
    return g_line;
}

extern "C" void* reallocf(void* ptr, size_t size)
{
    if (size == 0) {
        std::free(ptr);
        return nullptr;
    }
    if (!ptr)
        return std::malloc(size);
    void* grown = std::realloc(ptr, size);
    if (!grown)
        std::free(ptr);
    return grown;
}

extern "C" int KLIBStrTrimSpace(char* s, char* out)
{
    if (!s)
        return fail(kErrParam);
    std::string_view t = kedo::trim_space(s);
    char* dst = out ? out : s;
    std::memmove(dst, t.data(), t.size());
    dst[t.size()] = '\0';
    return static_cast<int>(t.size());
}

// ---------------------------------------------------------------- matching

extern "C" BOOL BlKLIBIKeyMatch(char* szLine, const char* szKey)
{
    if (!szKey) {
        KLIBErrSet(kErrParam);
        return FALSE;
    }
    if (!szLine || szLine[0] == '#' || szLine[0] == ';')
        return FALSE;
    if (char* eq = std::strchr(szLine, '='))
        *eq = '\0';
    int n = KLIBStrTrimSpace(szLine, nullptr);
    return n > 0 && std::strcmp(szLine, szKey) == 0;
}

extern "C" BOOL BlKLIBILineMatch(const char* szLine, const char* szKeyword, int flags)
{
    if (!szLine || !szKeyword || flags < 0 || szLine[0] == '#' || szLine[0] == ';')
        return FALSE;
    std::string upLine, upKey;
    std::string_view line = szLine, key = szKeyword;
    if (flags & kFlagUpper) {
        try {
            if (!upper(szLine, &upLine) || !upper(szKeyword, &upKey))
                return FALSE;
        } catch (const std::bad_alloc&) {
            KLIBErrSet(kErrNoMemory);
            return FALSE;
        }
        line = upLine;
        key = upKey;
    }
    if (flags & kFlagStarts)
        return line.starts_with(key);
    if (flags & kFlagEnds)
        return without_newline(line).ends_with(key);
    return line.find(key) != std::string_view::npos;
}

// --------------------------------------------------------------- key files

extern "C" int KLIBFileGetKeyValue(const char* szFile, const char* szKey, char* szBuf, int cbBuf, int flags)
{
    return guarded([&]() -> int {
        if (!szFile || !szKey || cbBuf < 0 || (!szBuf && cbBuf != 0) || flags < 0)
            return fail(kErrParam);
        FILE* raw = nullptr;
        int opened = kedo::open_original(szFile, &raw);
        if (opened <= 0)
            return opened == 0 ? fail(kErrOpen) : -1;
        File in(raw);
        std::string contents;
        if (!read_whole(in.get(), &contents))
            return fail(kErrRead);
        std::string_view data = contents;
        long result = 0;
        for_each_key_line(data, szKey, [&](size_t start, size_t end) {
            std::string_view value;
            if (kedo::line_value(data.substr(start, end - start), &value)) {
                result = static_cast<long>(value.size()) + 1;
                if (szBuf && result <= cbBuf) {
                    std::memcpy(szBuf, value.data(), value.size());
                    szBuf[value.size()] = '\0';
                }
            }
            return (flags & kFlagLast) != 0;
        });
        if (result == 0) {
            KLIBErrSet(kErrNotFound);
            return 0;
        }
        if (szBuf && result > cbBuf)
            return fail(kErrBufferSmall);
        return static_cast<int>(result);
    });
}

namespace kedo {

int key_file_text(const char* file, std::string* text)
{
    text->clear();
    int fd = -1;
    struct stat st;
    const int opened = open_original_fd(file, false, &fd, &st);
    if (opened <= 0)
        return opened;
    Fd held(fd);
    if (!read_to_end(fd, &st, text))
        return fail(kErrRead);
    return 1;
}

int key_values(const char* file, std::unordered_map<std::string, std::string>* values)
{
    values->clear();
    std::string text;
    int opened = key_file_text(file, &text);
    if (opened <= 0)
        return opened;
    std::string_view data = text;
    for (size_t pos = 0; pos < data.size();) {
        size_t nl = data.find('\n', pos);
        size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        std::string_view line = data.substr(pos, end - pos), key, value;
        pos = end;
        if (!line_key(line, &key))
            continue;
        auto [it, fresh] = values->try_emplace(std::string(key));
        if (fresh && line_value(line, &value))
            it->second.assign(value);
    }
    return 1;
}

}  // namespace kedo

extern "C" int KLIBFileSetKeyValue(const char* szFile, const char* szKey, const char* szValue, const char* szFormat)
{
    return guarded([&]() -> int {
        if (!szFile || !szKey || !szValue || !kedo::key_value_writable(szKey, szValue))
            return fail(kErrParam);
        std::string newLine;
        if (!kedo::format_key_line(szFormat ? szFormat : "%s=%s\n", szKey, szValue, &newLine))
            return fail(kErrParam);
        if (std::strcmp(szKey, "defaultfs") == 0)
            kedo::syslogf(LOG_ERR, "szKey=%s, szValue=%s", szKey, szValue);

        File in;
        int opened = open_or_create(szFile, newLine, &in);
        if (opened <= 0)
            return opened == 0 ? 1 : -1;
        std::string contents;
        struct stat st;
        if (!read_whole(in.get(), &contents, &st))
            return fail(kErrRead);
        kedo::Rewrite rw;
        if (rw.begin(szFile, &st) < 0)
            return -1;
        // Runs of lines between the key's lines are copied whole.
        std::string_view data = contents;
        bool found = false;
        size_t copied = 0;
        for_each_key_line(data, szKey, [&](size_t start, size_t end) {
            rw.write(data.data() + copied, start - copied);
            if (!found)
                rw.write(newLine);
            found = true;
            copied = end;
            return true;
        });
        rw.write(data.data() + copied, data.size() - copied);
        if (!found) {
            if (!data.empty() && data.back() != '\n')
                rw.write("\n");
            rw.write(newLine);
        }
        return rw.commit() == 0 ? 1 : -1;
    });
}

extern "C" int KLIBFileGetLine(const char* szFile, const char* szKeyword, char* szBuf, int cbBuf, int flags)
{
    return guarded([&]() -> int {
        if (!szFile || !szKeyword || !szBuf || cbBuf <= 0 || flags < 0)
            return fail(kErrParam);
        FILE* raw = nullptr;
        int opened = kedo::open_original(szFile, &raw);
        if (opened <= 0)
            return opened == 0 ? fail(kErrOpen) : -1;
        File in(raw);
        long result = 0;
        std::string line;
        size_t len = 0;
        char* p;
        while ((p = fgetln(in.get(), &len)) != nullptr) {
            line.assign(p, len);
            if (!BlKLIBILineMatch(line.c_str(), szKeyword, flags))
                continue;
            std::memset(szBuf, 0, static_cast<size_t>(cbBuf));
            std::string_view text = without_newline(cut_at_nul(line));
            result = static_cast<long>(text.size()) + 1;
            if (result <= cbBuf)
                std::memcpy(szBuf, text.data(), text.size());
            if (!(flags & kFlagLast))
                break;
        }
        if (int code = read_failure(in.get()))
            return fail(code);
        if (result > cbBuf)
            return fail(kErrBufferSmall);
        if (result == 0) {
            KLIBErrSet(kErrNotFound);
            return 0;
        }
        return static_cast<int>(result);
    });
}

extern "C" int KLIBFileSetLine(const char* szFile, const char* szKeyword, const char* szNewLine, int flags)
{
    return guarded([&]() -> int {
        if (!szFile || !szKeyword || flags < 0 || (szNewLine && !kedo::line_writable(szNewLine)))
            return fail(kErrParam);
        if (std::strstr(szKeyword, "defaultfs"))
            kedo::syslogf(LOG_ERR, "szKey=%s, szLine=%s", szKeyword, szNewLine ? szNewLine : "(null)");
        std::string replacement = szNewLine ? std::string(szNewLine) + "\n" : std::string();

        File in;
        int opened = open_or_create(szFile, replacement, &in);
        if (opened <= 0)
            return opened == 0 ? 1 : -1;
        std::vector<std::string> lines;
        if (int code = read_lines(in.get(), &lines))
            return fail(code);
        long match = find_line(lines, szKeyword, flags);
        if (match < 0) {
            KLIBErrSet(kErrNotFound);
            return 0;
        }
        kedo::Rewrite rw;
        if (rw.begin(szFile, in.get()) < 0)
            return -1;
        for (size_t i = 0; i < lines.size(); ++i)
            rw.write(static_cast<long>(i) == match ? std::string_view(replacement) : std::string_view(lines[i]));
        return rw.commit(in.get()) == 0 ? 1 : -1;
    });
}

extern "C" int KLIBFileAddLine(const char* szFile, const char* szKeyword, const char* szNewLine, int flags)
{
    return guarded([&]() -> int {
        if (!szFile || !szNewLine || flags < 0 || !kedo::line_writable(szNewLine))
            return fail(kErrParam);
        std::string addition = std::string(szNewLine) + "\n";

        File in;
        int opened = open_or_create(szFile, addition, &in, "r+");
        if (opened <= 0)
            return opened == 0 ? 1 : -1;

        if (!szKeyword && (flags & kFlagAfter)) {
            // Appending is the one edit made in place: one write at the end.
            FILE* f = in.get();
            if (std::fseek(f, 0, SEEK_END) != 0)
                return fail(kErrRead);
            long size = std::ftell(f);
            if (size > 0) {
                if (std::fseek(f, -1, SEEK_END) != 0)
                    return fail(kErrRead);
                int last = std::fgetc(f);
                if (last == EOF)
                    return fail(kErrRead);
                if (last != '\n')
                    addition.insert(0, "\n");
                // Switching from reading to writing needs a seek.
                if (std::fseek(f, 0, SEEK_END) != 0)
                    return fail(kErrRead);
            }
            if (std::fwrite(addition.data(), 1, addition.size(), f) != addition.size() || std::fflush(f) != 0 ||
                ::fsync(fileno(f)) != 0)
                return fail(kErrWrite);
            if (std::fclose(in.release()) != 0)
                return fail(kErrWrite);
            return 1;
        }

        std::vector<std::string> lines;
        if (int code = read_lines(in.get(), &lines))
            return fail(code);
        size_t point = 0;
        if (szKeyword) {
            long match = find_line(lines, szKeyword, flags);
            if (match < 0) {
                KLIBErrSet(kErrNotFound);
                return 0;
            }
            point = static_cast<size_t>(match) + ((flags & kFlagAfter) ? 1 : 0);
        }
        kedo::Rewrite rw;
        if (rw.begin(szFile, in.get()) < 0)
            return -1;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (i == point)
                rw.write(addition);
            rw.write(lines[i]);
        }
        if (point >= lines.size()) {
            if (ends_without_newline(lines))
                rw.write("\n");
            rw.write(addition);
        }
        return rw.commit(in.get()) == 0 ? 1 : -1;
    });
}

// ------------------------------------------------------------ small helpers

namespace {

// Opens a file for a small in-place change, once a pending change of
// several files is settled (-1 with 0xb00 when it is not).  Never blocks on
// a FIFO and refuses anything but a regular file (0xd00); 0x900 when it
// cannot open.  A file it creates gets the mode its name calls for.
int open_regular(const char* file, int flags)
{
    if (kedo::change_settle() < 0)
        return -1;
    int fd = kedo::sys_open(file, flags | O_NONBLOCK | O_CLOEXEC, kedo::new_file_mode(file));
    if (fd < 0)
        return fail(errno == EISDIR ? kErrParam : kErrOpen);
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        kedo::sys_close(fd);
        return fail(kErrParam);
    }
    return fd;
}

// Opens a regular file for a small in-place change, writes `text` in one
// write, syncs and closes it: 0, or -1 with the code.
int write_regular(const char* file, int flags, std::string_view text)
{
    int fd = open_regular(file, flags);
    if (fd < 0)
        return -1;
    bool ok = kedo::write_full(fd, text.data(), text.size()) && ::fsync(fd) == 0;
    if (kedo::sys_close(fd) != 0 || !ok)
        return fail(kErrWrite);
    return 0;
}

}  // namespace

extern "C" int KLIBFileTruncate(const char* szFile)
{
    if (!szFile)
        return fail(kErrParam);
    return write_regular(szFile, O_WRONLY | O_CREAT | O_TRUNC, {});
}

extern "C" int KLIBFileAppend(const char* szFile, const char* szText)
{
    if (!szFile || !szText)
        return fail(kErrParam);
    // One write, so that lines of concurrent writers never interleave.
    return guarded([&] { return write_regular(szFile, O_RDWR | O_CREAT | O_APPEND, std::string(szText) + "\n"); });
}

extern "C" int KEDOINFOSetKeyValue(const char* szKey, const char* szValue)
{
    if (!szKey || !szValue)
        return fail(kErrParam);
    if (ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 6, 5) < 0)
        return -1;
    int set = KLIBFileSetKeyValue("/etc/kedoinfo.conf", szKey, szValue, "%s=\"%s\"\n");
    int code = KLIBErrGet();
    int released = KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO);
    if (set < 0) {
        // The set's code tells the caller more than the release's.
        KLIBErrSet(code);
        return -1;
    }
    return released == 0 ? 0 : -1;
}
