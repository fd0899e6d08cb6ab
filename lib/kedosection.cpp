// Section files and the one-pass key setters over a hash.
//
// Reading goes through fgetln; every rewrite goes through the atomic
// rewrite helper (a complete ".tmp" copy renamed over the file), except
// adding a section, which appends in place and cuts the file back to its
// old length when anything fails.
#include "kedosection.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrNotFound;
using kedo::kErrOpen;
using kedo::kErrParam;
using kedo::kErrProgram;
using kedo::kErrRead;
using kedo::kErrWrite;
using kedo::fail;
using kedo::File;

namespace {


constexpr const char* kDefaultFormat = "%s=%s\n";
// Header lines longer than this are refused by the section enumeration.
constexpr size_t kHeaderMax = 1024;
// Initial sizes of the working lists and hashes.
constexpr int kKeyListSize = 8192;
constexpr int kValueHashSize = 1024;



struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};
struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A comment line: its first character other than a blank or tab is '#' or
// ';' (Samba reads an indented ";x = 1" as a comment too).
bool is_comment(std::string_view line)
{
    size_t i = line.find_first_not_of(" \t");
    return i != std::string_view::npos && (line[i] == '#' || line[i] == ';');
}

// The line as the C string functions see it: up to its first NUL.
std::string_view c_view(const char* p, size_t len)
{
    std::string_view line(p, len);
    size_t nul = line.find('\0');
    return nul == std::string_view::npos ? line : line.substr(0, nul);
}

bool only_space(std::string_view text)
{
    for (char c : text)
        if (!is_space(c))
            return false;
    return true;
}

// A header line: '[' first, ']' as its last character other than white space.
bool is_header(std::string_view line)
{
    if (line.empty() || line[0] != '[')
        return false;
    size_t end = line.size();
    while (end > 0 && is_space(line[end - 1]))
        --end;
    return end > 0 && line[end - 1] == ']';
}

// True when the header line names the section: "[name]" and white space only.
bool names_section(std::string_view line, std::string_view name)
{
    if (line.size() < name.size() + 2 || line[0] != '[' || line.substr(1, name.size()) != name ||
        line[name.size() + 1] != ']')
        return false;
    return only_space(line.substr(name.size() + 2));
}

// Splits a body line at its first '=' into trimmed key and value; false for
// a line without '=' or with an empty key.  Comment lines are not special.
bool split_pair(std::string_view line, std::string* key, std::string* value)
{
    size_t eq = line.find('=');
    if (eq == std::string_view::npos)
        return false;
    std::string_view k = kedo::trim_space(line.substr(0, eq));
    if (k.empty())
        return false;
    key->assign(k);
    value->assign(kedo::trim_space(line.substr(eq + 1)));
    return true;
}

// A pair format holds "%s", then '=', then "%s", then a newline, in that
// order, and no conversion other than the two "%s" and "%%".
bool pair_format_ok(const char* format)
{
    const char* k = std::strstr(format, "%s");
    const char* eq = k ? std::strchr(k + 2, '=') : nullptr;
    const char* v = eq ? std::strstr(eq + 1, "%s") : nullptr;
    const char* nl = v ? std::strchr(v + 2, '\n') : nullptr;
    std::string probe;
    return nl && kedo::format_key_line(format, "k", "v", &probe);
}

const char* format_or_default(const char* format) { return format ? format : kDefaultFormat; }

// Keys read from comment lines ("#x=1") are not written back as pairs: the
// comment lines themselves are kept by the rewrite.  Empty keys would be
// written as lines without a key and are skipped too.
bool writable_as_pair(const char* key) { return key[0] != '\0' && key[0] != '#' && key[0] != ';'; }

// The text of a section: its header when a name is given, then one line per
// pair in slot order.  False with 0xd00 for a bad format or for a name, key
// or value that would break the file's lines.
bool section_text(const char* name, const KLIBSZHASH* hash, const char* format, std::string* out)
{
    out->clear();
    if (!pair_format_ok(format) || (name && !kedo::line_writable(name))) {
        KLIBErrSet(kErrParam);
        return false;
    }
    if (name)
        out->append("[").append(name).append("]\n");
    if (!hash)
        return true;
    std::string line;
    for (int i = 0; i < hash->nHash; ++i) {
        const KLIBSZPAIR& p = hash->pPairs[i];
        if (!p.szKey || !writable_as_pair(p.szKey))
            continue;
        if (!kedo::key_value_writable(p.szKey, p.szVal) || !kedo::format_key_line(format, p.szKey, p.szVal, &line)) {
            KLIBErrSet(kErrParam);
            return false;
        }
        // A body line that begins with '[' would end the section when read
        // back and leave the pairs after it outside: such a pair (its key
        // read from an indented line) is written indented.
        if (line[0] == '[')
            out->push_back('\t');
        out->append(line);
    }
    return true;
}

bool print(FILE* out, const std::string& text)
{
    return text.empty() || std::fwrite(text.data(), 1, text.size(), out) == text.size();
}

// Opens a file for reading: 0x900 when it cannot be opened.
FILE* open_for_reading(const char* file)
{
    FILE* in = nullptr;
    int opened = kedo::open_original(file, &in);
    if (opened == 0)
        KLIBErrSet(kErrOpen);
    return opened > 0 ? in : nullptr;
}

// Opens a file for reading and starts its rewrite; false with the error code
// set.
bool begin_rewrite(const char* file, File* in, kedo::Rewrite* rw)
{
    in->reset(open_for_reading(file));
    return *in && rw->begin(file, in->get()) == 0;
}

// Takes the pairs of lines into a hash: every line when section is null,
// else the body of the first section of that name.
class PairReader {
public:
    PairReader(const char* section, PKLIBSZHASH* hash) : section_(section), hash_(hash), inside_(!section) {}
    // One line (its NUL and what follows already cut): 1 go on, 0 the
    // section has ended, -1 with 0x200.
    int line(std::string_view line)
    {
        if (section_) {
            if (!inside_) {
                inside_ = names_section(line, section_);
                return 1;
            }
            if (!line.empty() && line[0] == '[')
                return 0;
        }
        if (!split_pair(line, &key_, &value_))
            return 1;
        return KLIBSzHashSetValue(hash_, key_.c_str(), value_.c_str()) < 0 ? fail(kErrNoMemory) : 1;
    }

private:
    const char* section_;
    PKLIBSZHASH* hash_;
    bool inside_;
    std::string key_, value_;
};

// Reads the pairs of a file's lines into the hash (PairReader).  -1 on a
// read or store failure.
int read_pairs(const char* file, const char* section, PKLIBSZHASH* ppHash)
{
    File in(open_for_reading(file));
    if (!in)
        return -1;
    PairReader reader(section, ppHash);
    size_t len = 0;
    char* p;
    while ((p = fgetln(in.get(), &len)) != nullptr) {
        const int r = reader.line(c_view(p, len));
        if (r < 0)
            return -1;
        if (r == 0)
            break;
    }
    if (std::ferror(in.get()))
        return fail(kErrRead);
    return (*ppHash)->nPair;
}

// The one-line rule of the key setters: a line whose key (of the trimmed
// line; comments and empty lines have none) is in the hash and not yet
// written gives the formatted line.  1 with *out and *key set, 0 otherwise,
// -1 with 0xd00 when the pair cannot be written as one line.
int key_line_from_hash(std::string_view line, const KLIBSZHASH* hash, const char* format,
                       const std::unordered_set<std::string>* written, std::string* key, std::string* out)
{
    std::string_view trimmed = kedo::trim_space(line);
    std::string_view k;
    if (trimmed.empty() || !kedo::line_key(trimmed, &k))
        return 0;
    key->assign(k);
    if (written && written->count(*key))
        return 0;
    const char* value = SzKLIBSzHashGetValue(const_cast<KLIBSZHASH*>(hash), key->c_str());
    if (!value)
        return 0;
    if (!kedo::key_value_writable(key->c_str(), value) || !kedo::format_key_line(format, *key, value, out))
        return fail(kErrParam);
    return 1;
}

// Copies a section file into a rewrite with one section replaced by
// `text` (dropped when null); true when the section was found.
bool copy_modified(FILE* in, const char* section, const std::string* text, kedo::Rewrite* rw)
{
    bool found = false;
    bool inside = false;
    size_t len = 0;
    char* p;
    while ((p = fgetln(in, &len)) != nullptr) {
        std::string_view line(p, len);
        if (line[0] == '[') {
            inside = names_section(c_view(p, len), section);
            if (inside) {
                found = true;
                if (text)
                    rw->write(*text);
                continue;
            }
        } else if (inside && !is_comment(line)) {
            continue;
        }
        rw->write(line);
    }
    return found;
}

}  // namespace

namespace kedo {

int section_names(std::string_view text, bool (*visit)(std::string_view name, void* arg), void* arg)
{
    int rc = 0;
    for_each_bracket_line(text, [&](std::string_view raw, std::string_view line) {
        if (!is_header(line))
            return true;
        if (raw.size() >= kHeaderMax) {
            rc = fail(kErrBufferSmall);
            return false;
        }
        std::string_view t = trim_space(line);
        size_t open = t.find('['), close = t.rfind(']');
        if (!visit(t.substr(open + 1, close - open - 1), arg)) {
            rc = -1;
            return false;
        }
        return true;
    });
    return rc;
}

int section_pairs_in(std::string_view text, const char* section, PKLIBSZHASH* hash)
{
    if (!section || !hash || !*hash)
        return fail(kErrParam);
    PairReader reader(section, hash);
    for (size_t pos = 0; pos < text.size();) {
        const size_t nl = text.find('\n', pos);
        const size_t end = nl == std::string_view::npos ? text.size() : nl + 1;
        const int r = reader.line(c_view(text.data() + pos, end - pos));
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        pos = end;
    }
    return (*hash)->nPair;
}

int section_set_into(const char* file, const char* section, const char* new_name, PKLIBSZHASH hash,
                     const char* format, Rewrite* rw)
{
    if (!file || !section || !hash)
        return fail(kErrParam);
    std::string text;
    if (!section_text(new_name ? new_name : section, hash, format_or_default(format), &text))
        return -1;
    File in(open_for_reading(file));
    if (!in)
        return -1;
    const bool found = copy_modified(in.get(), section, &text, rw);
    if (std::ferror(in.get()) || fgetln_out_of_memory())
        return fail(std::ferror(in.get()) ? kErrRead : kErrNoMemory);
    return found ? 1 : 0;
}

}  // namespace kedo

extern "C" {

int KLIBFileGetSection(const char* szFile, const char* szSection, PKLIBSZHASH* ppHash)
{
    if (!szFile || !szSection || !ppHash || !*ppHash)
        return fail(kErrParam);
    return read_pairs(szFile, szSection, ppHash);
}

int KLIBFileGetKeys(const char* szFile, PKLIBSZHASH* ppHash)
{
    if (!szFile || !ppHash || !*ppHash)
        return fail(kErrParam);
    return read_pairs(szFile, nullptr, ppHash);
}

int KLIBFileEnumSection(const char* szFile, PKLIBSZLIST* ppList)
{
    if (!szFile || !ppList || !*ppList)
        return fail(kErrParam);
    // The whole file in one read, its lines found in memory.
    std::string text;
    const int opened = kedo::key_file_text(szFile, &text);
    if (opened <= 0)
        return opened == 0 ? fail(kErrOpen) : -1;
    if (kedo::for_each_section_name(text, [&](std::string_view name) {
            return KLIBSzListPush(ppList, std::string(name).c_str()) >= 0;
        }) < 0)
        return -1;
    return (*ppList)->nItem;
}

int ErrKLIBFileAddSection(const char* szFile, const char* szSection, PKLIBSZHASH pHash, const char* szFormat)
{
    if (!szFile || !szSection || !pHash)
        return fail(kErrParam);
    std::string text;
    if (!section_text(szSection, pHash, format_or_default(szFormat), &text))
        return -1;
    // Opened once a pending change of several files is settled: the section
    // is never appended to a file that change still has to replace.
    FILE* raw = nullptr;
    const int opened = kedo::open_original(szFile, &raw, "r+");
    if (opened <= 0)
        return opened == 0 ? fail(kErrOpen) : -1;
    File f(raw);
    struct stat st;
    if (::fstat(fileno(f.get()), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(kErrParam);
    bool last_newline = true;
    size_t len = 0;
    char* p;
    while ((p = fgetln(f.get(), &len)) != nullptr) {
        last_newline = p[len - 1] == '\n';
        if (names_section(c_view(p, len), szSection))
            return 0;
    }
    if (std::ferror(f.get()))
        return fail(kErrRead);
    if (::fstat(fileno(f.get()), &st) != 0)
        return fail(kErrRead);
    const off_t original = st.st_size;
    if (original == 0 || !last_newline)
        text.insert(0, "\n");
    // Appended in place: on any failure the file is cut back to its old
    // length, so no half section is left behind.
    bool ok = ::fseeko(f.get(), 0, SEEK_END) == 0 && print(f.get(), text) && std::fflush(f.get()) == 0 &&
              ::fsync(fileno(f.get())) == 0;
    if (!ok) {
        std::clearerr(f.get());
        if (::ftruncate(fileno(f.get()), original) == 0)
            ::fsync(fileno(f.get()));
        return fail(kErrWrite);
    }
    if (std::fclose(f.release()) != 0) {
        kedo::sys_truncate(szFile, original);
        return fail(kErrWrite);
    }
    return 1;
}

int ErrKLIBIFileModifySection(const char* szFile, const char* szSection, const char* szNewName, PKLIBSZHASH pHash,
                              int blWrite, const char* szFormat)
{
    if (!szFile || !szSection || (blWrite && !pHash))
        return fail(kErrParam);
    // The new section is formed before anything is written.
    std::string text;
    if (blWrite && !section_text(szNewName ? szNewName : szSection, pHash, format_or_default(szFormat), &text))
        return -1;
    File in;
    kedo::Rewrite rw;
    if (!begin_rewrite(szFile, &in, &rw))
        return -1;
    const bool found = copy_modified(in.get(), szSection, blWrite ? &text : nullptr, &rw);
    // A read error drops the copy (0xa00): the original stays untouched.
    if (rw.commit(in.get()) < 0)
        return -1;
    return found ? 1 : 0;
}


int ErrKLIBFileSetSection(const char* szFile, const char* szSection, const char* szNewName, PKLIBSZHASH pHash,
                          const char* szFormat)
{
    if (!pHash)
        return fail(kErrParam);
    return ErrKLIBIFileModifySection(szFile, szSection, szNewName, pHash, 1, szFormat);
}

int ErrKLIBFileRemoveSection(const char* szFile, const char* szSection)
{
    return ErrKLIBIFileModifySection(szFile, szSection, nullptr, nullptr, 0, nullptr);
}

int KLIBFileSetSectionValue(const char* szFile, const char* szSection, const char* szKey, const char* szValue,
                            const char* szFormat)
{
    const char* format = format_or_default(szFormat);
    if (!szFile || !szSection || !szKey || !szValue || !kedo::line_writable(szSection) ||
        !kedo::key_value_writable(szKey, szValue) || !writable_as_pair(szKey) || !pair_format_ok(format))
        return fail(kErrParam);
    std::unique_ptr<KLIBSZHASH, HashFree> hash(PshKLIBSzHashAlloc(kValueHashSize));
    if (!hash)
        return -1;
    int added = ErrKLIBFileAddSection(szFile, szSection, hash.get(), format);
    if (added < 0)
        return -1;
    KLIBSZHASH* h = hash.release();
    int rc = added == 0 ? KLIBFileGetSection(szFile, szSection, &h) : 0;
    if (rc >= 0 && KLIBSzHashSetValue(&h, szKey, szValue) < 0) {
        KLIBErrSet(kErrNoMemory);
        rc = -1;
    }
    if (rc >= 0)
        rc = ErrKLIBFileSetSection(szFile, szSection, nullptr, h, format);
    KLIBSzHashFree(h);
    return rc;
}

int KLIBILineKeyMoveHash2File(FILE* pfOut, const char* szLine, PKLIBSZHASH pHash, const char* szFormat)
{
    if (!pfOut || !szLine || !pHash)
        return fail(kErrParam);
    const char* format = format_or_default(szFormat);
    if (!pair_format_ok(format))
        return fail(kErrParam);
    std::string key, out;
    int r = key_line_from_hash(szLine, pHash, format, nullptr, &key, &out);
    if (r <= 0)
        return r;
    if (!print(pfOut, out))
        return fail(kErrWrite);
    if (!SzKLIBSzHashRemoveKey(pHash, key.c_str())) {
        kedo::syslogf(LOG_ERR, "KLIBILineKeyMoveHash2File(): SzKLIBSzHashRemoveKey(pshHash, szKey) \t\t\t   szKey=%s",
                      key.c_str());
        return -1;
    }
    return 1;
}

int KLIBFileSetKeys(const char* szFile, PKLIBSZHASH pHash, const char* szFormat)
{
    if (!szFile || !pHash)
        return fail(kErrParam);
    const char* format = format_or_default(szFormat);
    if (!pair_format_ok(format))
        return fail(kErrParam);
    File in;
    kedo::Rewrite rw;
    if (!begin_rewrite(szFile, &in, &rw))
        return -1;
    try {
        // Keys are taken out of the caller's hash only once the file is
        // renamed into place: on failure the hash still holds them all.
        std::unordered_set<std::string> written;
        std::vector<std::string> order;
        bool last_newline = true;
        size_t len = 0;
        char* p;
        std::string key, out;
        while ((p = fgetln(in.get(), &len)) != nullptr) {
            std::string line(p, len);
            last_newline = line.back() == '\n';
            int r = key_line_from_hash(c_view(p, len), pHash, format, &written, &key, &out);
            if (r < 0) {
                kedo::syslogf(LOG_ERR,
                              "KLIBFileSetKeys(): \t\t\t\t   KLIBILineKeyMoveHash2File(pfTmp, szBuf, pHash, szFormat) "
                              "failed! \t\t\t\t   szBuf=%s, szFormat=%s",
                              line.c_str(), format);
                return -1;
            }
            if (r == 1) {
                rw.write(out);
                written.insert(key);
                order.push_back(key);
            } else {
                rw.write(line);
            }
        }
        if (std::ferror(in.get()))
            return fail(kErrRead);
        // The enumeration may move the list as it grows: own it afterwards.
        KLIBSZLIST* list = PslKLIBSzListAlloc(kKeyListSize);
        int n = list ? KLIBSzHashEnumKey(pHash, &list) : -1;
        std::unique_ptr<KLIBSZLIST, ListFree> keys(list);
        if (n < 0) {
            kedo::syslogf(LOG_ERR, "KLIBFileSetKeys(): KLIBSzHashEnumKey(pshHash, &pslList) failed!");
            return fail(kErrNoMemory);
        }
        bool need_newline = !last_newline;
        for (int i = 0; i < list->nItem; ++i) {
            const char* k = list->pszItem[i];
            if (!*k || written.count(k))
                continue;
            const char* value = SzKLIBSzHashGetValue(pHash, k);
            if (!kedo::key_value_writable(k, value) || !kedo::format_key_line(format, k, value, &out))
                return fail(kErrParam);
            if (need_newline)
                rw.write("\n");
            need_newline = false;
            rw.write(out);
            written.insert(k);
            order.push_back(k);
        }
        if (order.empty()) {
            rw.abort();
            return 0;
        }
        if (rw.commit(in.get()) < 0)
            return -1;
        for (const auto& k : order)
            SzKLIBSzHashRemoveKey(pHash, k.c_str());
        return static_cast<int>(order.size());
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

int KLIBFileSetKeyValues(const char* szFile, PKLIBSZHASH pHash, const char* szFormat)
{
    if (!szFile || !pHash)
        return fail(kErrParam);
    KLIBSZLIST* list = PslKLIBSzListAlloc(kKeyListSize);
    if (!list)
        return fail(kErrBufferSmall);
    int n = KLIBSzHashEnumKey(pHash, &list);
    std::unique_ptr<KLIBSZLIST, ListFree> guard(list);
    if (n < 0)
        return fail(kErrBufferSmall);
    if (n == 0)
        return fail(kErrProgram);
    for (int i = 0; i < list->nItem; ++i) {
        const char* value = SzKLIBSzHashGetValue(pHash, list->pszItem[i]);
        if (!value)
            return fail(kErrNotFound);
        if (KLIBFileSetKeyValue(szFile, list->pszItem[i], value, szFormat) < 0)
            return fail(kErrWrite);
    }
    return 0;
}

int KLIBIHashWriteSection(FILE* pfOut, const char* szName, PKLIBSZHASH pHash, const char* szFormat)
{
    if (!pfOut || !pHash)
        return fail(kErrParam);
    std::string text;
    if (!section_text(szName, pHash, format_or_default(szFormat), &text))
        return -1;
    return print(pfOut, text) ? 0 : fail(kErrWrite);
}

}  // extern "C"
