// Section file reader and rewriter on arbitrary file contents.
//
// Input: the first line is a section name, the rest the file.  The target
// reads the file every way the module offers and rewrites it, checking:
//   - removing a section that is not there rewrites the file byte for byte;
//   - a section written from a hash reads back as that hash (keys of
//     comment lines aside, which the rewrite keeps as lines);
//   - setting one value makes it readable, and lines outside the section
//     keep their bytes;
//   - when syncing the file fails, every rewrite reports failure and leaves
//     the file byte for byte as it was, with no copy left behind.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedohash.h"
#include "kedolist.h"
#include "kedoseam.h"
#include "kedosection.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

// The module's fsync calls land here.  Durability is not what this target
// checks, and a real sync per rewrite would make the runs wait for the disk;
// a sync that fails on demand checks the failure paths instead.
static bool g_fail_sync = false;

extern "C" int fsync(int fd)
{
    (void)fd;
    if (!g_fail_sync)
        return 0;
    errno = EIO;
    return -1;
}

namespace {

#define SECTION_CHECK(cond)                                                             \
    do {                                                                                \
        if (!(cond)) {                                                                  \
            std::fprintf(stderr, "section check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)

constexpr const char* kFile = "/fuzz/s.conf";

// The private directory the runs work in, removed when the process ends.
std::string g_private_dir;

void remove_private_dir()
{
    std::error_code ec;
    std::filesystem::remove_all(g_private_dir, ec);
}

// The root given in KEDO_ROOT; without one, a private directory on a
// memory file system (tmpfs keeps the many rewrites fast), else in /tmp.
// Never the machine's own files.
void ensure_root()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    std::string base;
    if (!kedo::under_root())
        base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    if (!base.empty()) {
        std::string dir = base + "/fuzz_section.XXXXXX";
        if (!mkdtemp(dir.data()))
            std::abort();
        g_private_dir = dir;
        std::atexit(remove_private_dir);
        setenv("KEDO_ROOT", dir.c_str(), 1);
        kedo::reload_root();
    }
    kedo::sys_mkdir("/fuzz", 0755);
}

void put(const std::string& content)
{
    std::ofstream out(kedo::host_path(kFile), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string get()
{
    std::ifstream in(kedo::host_path(kFile), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using Pairs = std::map<std::string, std::string>;

// The pairs of a hash whose keys do not come from comment lines.
Pairs plain_pairs(const KLIBSZHASH* h)
{
    Pairs m;
    for (int i = 0; i < h->nHash; ++i) {
        const char* k = h->pPairs[i].szKey;
        if (k && k[0] != '#' && k[0] != ';' && k[0])
            m[k] = h->pPairs[i].szVal;
    }
    return m;
}

// Text that reads back as written: reading trims blanks and one pair of
// enclosing quotes, so a value held in quotes loses them.
bool round_trips(const Pairs& pairs)
{
    for (const auto& [k, v] : pairs)
        if (kedo::trim_space(k) != k || kedo::trim_space(v) != v)
            return false;
    return true;
}

// Reads a section back: it holds the pairs it was written with, when they
// survive the trimming of reading.
// Returns the number of pairs read.  Text that trimming changes (a key in
// quotes may lose them and become a comment key) need not read back.
int check_reads_back(const std::string& section, const Pairs& written)
{
    PKLIBSZHASH got = PshKLIBSzHashAlloc(0);
    int count = KLIBFileGetSection(kFile, section.c_str(), &got);
    SECTION_CHECK(count >= 0);
    if (round_trips(written))
        SECTION_CHECK(plain_pairs(got) == written);
    KLIBSzHashFree(got);
    return count;
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ensure_root();
    if (size == 0)
        return 0;
    // The first byte picks the rewrite to try and whether syncing fails.
    unsigned rewrite = data[0] % 8;
    g_fail_sync = false;
    bool fail_sync = (data[0] & 0x20) != 0;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    size_t nl = input.find('\n');
    std::string name = input.substr(0, nl == std::string::npos ? input.size() : nl);
    std::string content = nl == std::string::npos ? "" : input.substr(nl + 1);
    name = name.substr(0, std::strlen(name.c_str()));
    if (name.size() > 64)
        name.resize(64);

    put(content);
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    SECTION_CHECK(KLIBFileGetKeys(kFile, &h) >= 0);
    SECTION_CHECK(KLIBFileEnumSection(kFile, &l) >= 0 || KLIBErrGet() == 0x100);
    KLIBSzHashClear(h);
    SECTION_CHECK(KLIBFileGetSection(kFile, name.c_str(), &h) >= 0);
    Pairs before = plain_pairs(h);
    {
        // The section read from the text in memory is the one read from the
        // file, pair for pair.
        PKLIBSZHASH mem = PshKLIBSzHashAlloc(0);
        SECTION_CHECK(kedo::section_pairs_in(content, name.c_str(), &mem) == h->nPair);
        std::map<std::string, std::string> a, b;
        for (const KLIBSZHASH* x : {static_cast<const KLIBSZHASH*>(h), static_cast<const KLIBSZHASH*>(mem)})
            for (int i = 0; i < x->nHash; ++i)
                if (x->pPairs[i].szKey)
                    (x == h ? a : b)[x->pPairs[i].szKey] = x->pPairs[i].szVal;
        SECTION_CHECK(a == b);
        KLIBSzHashFree(mem);
    }
    {
        // The section names are those of the header lines, '[' first and
        // ']' last but for white space, each line cut at a NUL (a header
        // line too long to read fails the walk with 0x100).
        std::vector<std::string> want, got;
        for (size_t pos = 0; pos < content.size();) {
            const size_t nl = content.find('\n', pos);
            const size_t end = nl == std::string::npos ? content.size() : nl + 1;
            std::string line = content.substr(pos, end - pos);
            pos = end;
            line = line.substr(0, line.find('\0'));
            const size_t last = line.find_last_not_of(" \t\r\n\v\f");
            if (line.empty() || line[0] != '[' || last == std::string::npos || line[last] != ']')
                continue;
            std::string_view t = kedo::trim_space(line);
            const size_t open = t.find('['), close = t.rfind(']');
            want.emplace_back(t.substr(open + 1, close - open - 1));
        }
        const int r = kedo::for_each_section_name(content, [&](std::string_view n) {
            got.emplace_back(n);
            return true;
        });
        if (r == 0)
            SECTION_CHECK(got == want);
        else
            SECTION_CHECK(KLIBErrGet() == 0x100);
    }

    // The section printed from the hash reads back as the hash.
    char* text = nullptr;
    size_t text_size = 0;
    FILE* out = open_memstream(&text, &text_size);
    int printed = KLIBIHashWriteSection(out, name.c_str(), h, "\t%s = %s\n");
    std::fclose(out);
    if (printed == 0) {
        SECTION_CHECK(!has_line_break(name));
        put(std::string(text, text_size));
        // Nothing but the printed section: no comment keys come back.
        int count = check_reads_back(name, before);
        if (round_trips(before))
            SECTION_CHECK(count == static_cast<int>(before.size()));
        put(content);
    }
    std::free(text);

    int rc;
    g_fail_sync = fail_sync;
    if (fail_sync) {
        switch (rewrite) {
        case 0:
            rc = ErrKLIBFileRemoveSection(kFile, name.c_str());
            break;
        case 1:
            rc = ErrKLIBFileSetSection(kFile, name.c_str(), nullptr, h, "\t%s = %s\n");
            break;
        case 2:
            rc = KLIBFileSetSectionValue(kFile, name.c_str(), "fuzzkey", "fuzz value", nullptr);
            break;
        case 3:
            KLIBSzHashSetValue(&h, "fuzzkey", "1");
            rc = KLIBFileSetKeys(kFile, h, "%s=\"%s\"\n");
            SECTION_CHECK(SzKLIBSzHashGetValue(h, "fuzzkey") != nullptr);
            break;
        default:
            rc = ErrKLIBFileAddSection(kFile, (name + "\x01" "new").c_str(), h, nullptr);
            break;
        }
        g_fail_sync = false;
        SECTION_CHECK(rc == -1);
        SECTION_CHECK(get() == content);
        struct stat st;
        SECTION_CHECK(kedo::sys_stat((std::string(kFile) + ".tmp").c_str(), &st) != 0);
        rewrite = 8;  // nothing more
    }
    switch (rewrite) {
    case 0: {  // a section that is not there: the rewrite leaves every byte
        std::string absent = name + "\x01" "absent";
        SECTION_CHECK(ErrKLIBFileRemoveSection(kFile, absent.c_str()) == 0);
        SECTION_CHECK(get() == content);
        break;
    }
    case 1:  // the section replaced by what was read from it
        rc = ErrKLIBFileSetSection(kFile, name.c_str(), nullptr, h, "\t%s = %s\n");
        if (rc == 1)
            check_reads_back(name, before);
        else
            SECTION_CHECK(rc == 0 || get() == content);
        break;
    case 2:  // one value set, then read back; the lines before any section stay
        if (has_line_break(name))
            break;
        rc = KLIBFileSetSectionValue(kFile, name.c_str(), "fuzzkey", "fuzz value", nullptr);
        if (rc == 1) {
            PKLIBSZHASH got = PshKLIBSzHashAlloc(0);
            SECTION_CHECK(KLIBFileGetSection(kFile, name.c_str(), &got) >= 1);
            const char* v = SzKLIBSzHashGetValue(got, "fuzzkey");
            SECTION_CHECK(v && std::strcmp(v, "fuzz value") == 0);
            KLIBSzHashFree(got);
            size_t head = 0;
            if (content.compare(0, 1, "[") != 0) {
                size_t pos = content.find("\n[");
                head = pos == std::string::npos ? content.size() : pos + 1;
            }
            SECTION_CHECK(get().compare(0, head, content, 0, head) == 0);
        }
        break;
    case 3:  // every key of the file written back in one pass
        KLIBSzHashClear(h);
        KLIBFileGetKeys(kFile, &h);
        KLIBSzHashSetValue(&h, "fuzzkey", "1");
        if (KLIBFileSetKeys(kFile, h, "%s=\"%s\"\n") > 0)
            SECTION_CHECK(SzKLIBSzHashGetValue(h, "fuzzkey") == nullptr);
        break;
    case 5: {  // a new section appended reads back; an existing one is refused
        std::string added = name + "\x01" "new";
        rc = ErrKLIBFileAddSection(kFile, added.c_str(), h, "\t%s = %s\n");
        if (rc == 1) {
            check_reads_back(added, before);
            std::string after = get();
            SECTION_CHECK(after.compare(0, content.size(), content) == 0);
            SECTION_CHECK(ErrKLIBFileAddSection(kFile, added.c_str(), h, nullptr) == 0);
            SECTION_CHECK(get() == after);
        } else {
            SECTION_CHECK(get() == content);
        }
        break;
    }
    case 4:  // removed: only keys of the comment lines left behind remain
        if (ErrKLIBFileRemoveSection(kFile, name.c_str()) == 1) {
            PKLIBSZHASH got = PshKLIBSzHashAlloc(0);
            SECTION_CHECK(KLIBFileGetSection(kFile, name.c_str(), &got) >= 0);
            SECTION_CHECK(plain_pairs(got).empty());
            KLIBSzHashFree(got);
        }
        break;
    default:
        break;
    }

    KLIBSzHashFree(h);
    KLIBSzListFree(l);
    return 0;
}
