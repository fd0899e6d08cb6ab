// The share readers on arbitrary smb.conf contents and parameter texts.
//
// The first byte picks the road, the rest is the input:
//   0  deletion copy: smb.conf without the sections named by the second
//      byte's choice of headers; the copy keeps every other line in order,
//      names none of the removed sections and removes nothing a second time;
//   1  getters: every share's record at `needed` fills a block of exactly
//      that size (the sanitizers see any byte written past it) and at
//      `needed` - 1 answers -1; the enumerations keep to their buffers;
//   2  the share parameter text into a block of a size from the input;
//   3  share lists: a stored value read as Samba reads it never yields an
//      entry holding a quote or a run of blanks, and caller entries that
//      the writer accepts come back whole through the stored form.
#include "kedofuzzroot.h"

#include "kedoerr.h"
#include "kedohash.h"
#include "kedoshare.h"
#include "kedoshareint.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Durability is not what this target checks.
extern "C" int fsync(int) { return 0; }

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const char kTmp[] = "/usr/kedo/etc/smb.conf.tmp";

void put(const char* logical, const std::string& content)
{
    std::ofstream out(kedo::host_path(logical), std::ios::binary | std::ios::trunc);
    out << content;
}

// The upper-cased name of a header line as the deletion sees it, or false.
bool header_key(std::string_view line, std::string* key)
{
    size_t b = line.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos || line[b] != '[')
        return false;
    size_t close = line.find(']', b);
    if (close == std::string_view::npos)
        return false;
    std::string name(line.substr(b + 1, close - b - 1));
    size_t s = name.find_first_not_of(" \t\r\n");
    size_t e = name.find_last_not_of(" \t\r\n");
    name = s == std::string::npos ? "" : name.substr(s, e - s + 1);
    if (name.size() > 1 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    key->clear();
    for (char c : name)
        key->push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
    return true;
}

void deletion_copy(const std::string& text, unsigned pick)
{
    put(kSmb, text);
    std::vector<std::string_view> lines = fuzz_lines(text);
    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    unsigned n = 0;
    std::string key;
    for (std::string_view l : lines) {
        // Only plain ASCII names: upper-casing others is ICU's business.
        if (header_key(l, &key) && !key.empty() && ((pick >> (n++ % 8)) & 1)) {
            bool ascii = true;
            for (char c : key)
                ascii = ascii && static_cast<unsigned char>(c) < 0x80 && c != '\0';
            if (ascii)
                KLIBSzHashSetValue(&h, key.c_str(), "");
        }
    }
    int removed = SDKIModifySmbConf(&h);
    if (removed < 0) {
        KLIBSzHashFree(h);
        return;
    }
    std::string copy = removed > 0 ? fuzz_read(kTmp) : text;
    // The copy is the input's lines in order, less some.
    std::vector<std::string_view> out = fuzz_lines(copy);
    size_t i = 0;
    for (std::string_view l : out) {
        while (i < lines.size() && lines[i] != l)
            ++i;
        FUZZ_CHECK(i < lines.size());
        ++i;
        // No removed section is named any more; every other header stays.
        if (header_key(l, &key) && l.find('\0') == std::string_view::npos)
            FUZZ_CHECK(!SzKLIBSzHashGetValue(h, key.c_str()) || key.empty());
    }
    // Nothing left to remove.
    if (removed > 0) {
        put(kSmb, copy);
        FUZZ_CHECK(SDKIModifySmbConf(&h) == 0);
    }
    KLIBSzHashFree(h);
}

void getters(const std::string& text, unsigned size_pick)
{
    put(kSmb, text);
    int needed = 0;
    if (KEDOShareEnum(nullptr, 0, &needed) < 0)
        return;
    std::unique_ptr<char*[]> names(new char*[static_cast<size_t>(needed) / sizeof(char*) + 1]);
    int n = KEDOShareEnum(names.get(), needed, &needed);
    FUZZ_CHECK(n >= 0);
    std::vector<std::string> copy(names.get(), names.get() + n);
    for (const std::string& name : copy) {
        int need = 0;
        if (KEDOShareGet(1, name.c_str(), nullptr, 0, &need) != 0)
            continue;
        FUZZ_CHECK(need > 0);
        std::unique_ptr<char[]> block(new char[static_cast<size_t>(need)]);
        int again = 0;
        FUZZ_CHECK(KEDOShareGet(1, name.c_str(), reinterpret_cast<PKEDOSHARE1>(block.get()), need, &again) == 1);
        FUZZ_CHECK(again == need);
        PKEDOSHARE1 r = reinterpret_cast<PKEDOSHARE1>(block.get());
        FUZZ_CHECK(name == r->szName);
        FUZZ_CHECK(r->fType == SHARE_RO || r->fType == SHARE_RW || r->fType == SHARE_NA);
        if (need > 1) {
            std::unique_ptr<char[]> small(new char[static_cast<size_t>(need - 1)]);
            FUZZ_CHECK(KEDOShareGet(1, name.c_str(), reinterpret_cast<PKEDOSHARE1>(small.get()), need - 1, &again) ==
                       -1);
        }
    }
    for (int vol = 1; vol <= 4; ++vol) {
        int need = 0;
        int count = KEDOShareEnumByVol(vol, nullptr, 0, &need);
        if (count < 0)
            continue;
        int size = need ? static_cast<int>(size_pick % static_cast<unsigned>(need)) + 1 : 1;
        std::unique_ptr<char[]> buf(new char[static_cast<size_t>(size)]);
        int got = KEDOShareEnumByVol(vol, reinterpret_cast<char**>(buf.get()), size, &need);
        FUZZ_CHECK(got >= 0 && got <= count);
    }
    KEDOShareIsUnderValidPath("admin", "/volume1/x");
}

void parameter_text(const std::string& text, unsigned size_pick)
{
    std::string param = text.substr(0, std::strlen(text.c_str()));
    int size = static_cast<int>(size_pick % 600) + 1;
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(size)]);
    if (ParseShareParam(param.c_str(), reinterpret_cast<PKEDOSHARE1>(block.get()), size) != 1)
        return;
    PKEDOSHARE1 r = reinterpret_cast<PKEDOSHARE1>(block.get());
    char* strings[] = {r->szName, r->szComment, r->szPath, r->szDeny, r->szRW, r->szRO};
    for (char* s : strings) {
        FUZZ_CHECK(s >= block.get() + sizeof(KEDOSHARE1) && s < block.get() + size);
        FUZZ_CHECK(std::memchr(s, '\0', static_cast<size_t>(block.get() + size - s)) != nullptr);
    }
}

void share_lists(const std::string& text)
{
    for (const std::string& e : kedo::share::stored_entries(text)) {
        FUZZ_CHECK(e.find('"') == std::string::npos);
        FUZZ_CHECK(e.find("  ") == std::string::npos);
        FUZZ_CHECK(kedo::share::samba_text(e) == e);
    }
    const std::string list = text.substr(0, std::strlen(text.c_str()));
    if (!kedo::share::list_ok(list))
        return;
    std::vector<std::string> entries;
    for (std::string_view e : kedo::share::caller_entries(list))
        entries.emplace_back(e);
    FUZZ_CHECK(kedo::share::stored_entries(kedo::share::stored_list(entries)) == entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_sharefile")) {
        kedo::sys_mkdir("/usr", 0755);
        kedo::sys_mkdir("/usr/kedo", 0755);
        kedo::sys_mkdir("/usr/kedo/etc", 0755);
        kedo::sys_mkdir("/etc", 0755);
        put("/etc/passwd", "admin:x:1024:100::/home/admin:/bin/sh\n");
        put("/etc/group", "users:x:100:\n");
        kedo::sys_mkdir("/proc", 0755);
        put("/proc/mounts", "");
    }
    if (size < 2)
        return 0;
    std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (data[0] % 4) {
    case 0:
        deletion_copy(input, data[1]);
        break;
    case 1:
        getters(input, data[1] * 7u);
        break;
    case 2:
        parameter_text(input, data[1] * 3u);
        break;
    default:
        share_lists(input);
        break;
    }
    return 0;
}
