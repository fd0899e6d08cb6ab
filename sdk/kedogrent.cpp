// The local group reader: a line scanner over /etc/group with static state
// (by name, by gid, next entry) that understands the extra fields of
// domain-mapped groups, and the lookup of one plain group into a caller's
// block.
#include "kedoacct.h"

#include "kedoerr.h"
#include "kedopack.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedounicode.h"
#include "kedoutil.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using namespace kedo::acct;

namespace {

constexpr size_t kLineStep = 256;
constexpr size_t kLineMax = 262144;
constexpr size_t kMemberStep = 64;
constexpr int kMaxGroupChars = 15;

// The reader's state for the life of the process: the open file, the line
// buffer and the member array that the static entry points into.
struct Reader {
    FILE* file = nullptr;
    std::vector<char> line;
    std::vector<char*> members;
    KLIBGROUP entry{};
} g_reader;

void close_file()
{
    if (g_reader.file)
        std::fclose(g_reader.file);
    g_reader.file = nullptr;
}

// Opens the reader's file.  A lookup that closes it again before it returns
// (`lookup`) reads the group file held by an AccountFilesOnce scope from
// memory.
int open_file(const char* path, bool lookup = false)
{
    close_file();
    const std::string* text = nullptr;
    const int held = lookup ? scoped_text(path, &text) : 2;
    if (held < 0)
        return -1;
    if (held == 0)
        return fail(kedo::kErrOpen);
    if (held == 1)
        g_reader.file = ::fmemopen(const_cast<char*>(text->data()), text->size(), "r");
    else
        g_reader.file = kedo::sys_fopen(path, "r");
    return g_reader.file ? 0 : fail(kedo::kErrOpen);
}

// Reads the next whole line into the buffer, growing it in steps up to the
// limit.  False at the end of the file, and for a line that would pass the
// limit or a growth that fails (the scan ends there as at the end).
bool next_line()
{
    std::vector<char>& buf = g_reader.line;
    try {
        if (buf.size() < kLineStep)
            buf.resize(kLineStep);
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t used = 0;
    for (;;) {
        if (!std::fgets(buf.data() + used, static_cast<int>(buf.size() - used), g_reader.file))
            return used > 0;
        used += std::strlen(buf.data() + used);
        if ((used > 0 && buf[used - 1] == '\n') || std::feof(g_reader.file))
            return true;
        if (buf.size() + kLineStep > kLineMax)
            return false;
        try {
            buf.resize(buf.size() + kLineStep);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
}

// Cuts the next field of a line at ':' or the line end; nullptr when the
// line has ended.
char* next_field(char** cursor)
{
    char* start = *cursor;
    if (!start)
        return nullptr;
    char* end = start + std::strcspn(start, ":\n");
    *cursor = *end == ':' ? end + 1 : nullptr;
    *end = '\0';
    return start;
}

bool blank_or_comment(const char* line)
{
    const char* p = line + std::strspn(line, " \t\r\n");
    return *p == '\0' || *p == '#' || line[0] == '+';
}

int default_type(gid_t gid, const char* name)
{
    if (gid >= 1 && gid <= 65534 && gid != 100 && gid != 31)
        return 0;
    if (gid == 0 && std::strcmp(name, "wheel") == 0)
        return 0;
    return 1;
}

bool read_number(const char* text, int base, unsigned long* out)
{
    if (!*text)
        return false;
    char* end = nullptr;
    errno = 0;
    *out = std::strtoul(text, &end, base);
    return errno == 0 && *end == '\0';
}

// Splits the member field at ',' into the member array (empty items
// skipped), growing it in steps.
bool fill_members(char* field)
{
    std::vector<char*>& mem = g_reader.members;
    mem.clear();
    try {
        if (mem.capacity() < kMemberStep)
            mem.reserve(kMemberStep);
        for (char* p = field; p;) {
            char* comma = std::strchr(p, ',');
            if (comma)
                *comma = '\0';
            if (*p) {
                if (mem.size() + 1 >= mem.capacity())
                    mem.reserve(mem.capacity() + kMemberStep);
                mem.push_back(p);
            }
            p = comma ? comma + 1 : nullptr;
        }
        mem.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

namespace kedo::acct {

PKLIBGROUP KLIBIGetGrEnt(GrMode mode, gid_t gid, const char* name)
{
    if (!g_reader.file)
        return nullptr;
    KLIBUnicodeOpenCollator();
    while (next_line()) {
        char* line = g_reader.line.data();
        if (blank_or_comment(line))
            continue;
        char* cursor = line;
        char* gname = next_field(&cursor);
        if (mode == GrMode::ByName && KLIBUnicodeUTF8StrCaseCmp(gname, name) != 0)
            continue;
        char* passwd = next_field(&cursor);
        if (!passwd)
            return nullptr;
        char* gidText = next_field(&cursor);
        unsigned long gidValue;
        if (!gidText || !read_number(gidText, 10, &gidValue) || gidValue > 0xffffffffUL)
            continue;
        if (mode == GrMode::ByGid && static_cast<gid_t>(gidValue) != gid)
            continue;
        char* memberField = next_field(&cursor);
        char* typeText = next_field(&cursor);
        int type;
        char* pdcName = nullptr;
        unsigned long pdcGid = 0;
        if (!typeText) {
            type = default_type(static_cast<gid_t>(gidValue), gname);
        } else {
            unsigned long t;
            if (!read_number(typeText, 10, &t) || t > 3)
                continue;
            type = static_cast<int>(t);
            pdcName = next_field(&cursor);
            char* pdcGidText = next_field(&cursor);
            if (!pdcName || !pdcGidText)
                continue;
            pdcGid = std::strtoul(pdcGidText, nullptr, 0);
        }
        if (!fill_members(memberField ? memberField : const_cast<char*>("")))
            return nullptr;
        KLIBGROUP& e = g_reader.entry;
        e.grpUnixInfo.gr_name = gname;
        e.grpUnixInfo.gr_passwd = passwd;
        e.grpUnixInfo.gr_gid = static_cast<gid_t>(gidValue);
        e.grpUnixInfo.gr_mem = g_reader.members.data();
        e.iType = type;
        e.pdcgrpInfo.szName = pdcName;
        e.pdcgrpInfo.ulGid = pdcGid;
        return &e;
    }
    // A read that failed is told apart from the end of the file.
    if (std::ferror(g_reader.file))
        KLIBErrSet(kedo::kErrRead);
    return nullptr;
}

}  // namespace kedo::acct

extern "C" PKLIBGROUP PgrpKLIBGetLocalGrName(const char* szName)
{
    if (!name_ok(szName)) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    if (open_file(kGroup, true) < 0)
        return nullptr;
    PKLIBGROUP g = KLIBIGetGrEnt(GrMode::ByName, 0, szName);
    close_file();
    return g;
}

extern "C" PKLIBGROUP PgrpKLIBGetLocalGrGid(gid_t gid)
{
    if (open_file(kGroup, true) < 0)
        return nullptr;
    PKLIBGROUP g = KLIBIGetGrEnt(GrMode::ByGid, gid, nullptr);
    close_file();
    return g;
}

extern "C" PKLIBGROUP PgrpKLIBGetLocalGrEnt(void)
{
    if (!g_reader.file && open_file(kGroup) < 0)
        return nullptr;
    return KLIBIGetGrEnt(GrMode::Next, 0, nullptr);
}

extern "C" int KLIBISetGrFile(const char* szFile)
{
    if (!szFile || !*szFile)
        return fail(kErrParam);
    return open_file(szFile);
}

extern "C" int KLIBIEndGrEnt(void)
{
    close_file();
    return 0;
}

extern "C" int KLIBGetLocalGrEntry(const char* szName, struct group* pGroup, int cbGroup, int* pcbNeeded)
{
    return kedo::guarded([&]() -> int {
        if (!name_ok(szName) || !kedo::pack_args_ok(pGroup, cbGroup, pcbNeeded))
            return fail(kErrParam);
        int chars = KLIBUnicodeUTF8StrCountChar(szName);
        if (chars < 0)
            return -1;
        if (chars > kMaxGroupChars)
            return fail(kErrParam);
        std::string line;
        int r = find_colon_line(kGroup, szName, &line);
        if (r < 0)
            return -1;
        if (r == 0)
            return fail(kErrNoUser);
        std::vector<std::string_view> f = split(line, ':');
        if (f.size() != 4)
            return fail(kErrFormat);
        std::vector<std::string_view> members = split(f[3], ',');
        // The record, the member array with its ending null, then the strings.
        const size_t head = sizeof(struct group) + (members.size() + 1) * sizeof(char*);
        kedo::PackSize need(head);
        need.string(f[0]);
        need.string(f[1]);
        for (std::string_view m : members)
            need.string(m);
        if (!need.to_int(pcbNeeded))
            return fail(kErrNoMemory);
        if (!pGroup)
            return 0;
        if (static_cast<size_t>(cbGroup) < need.bytes())
            return fail(kErrBufferSmall);
        kedo::Packer pack(pGroup, static_cast<size_t>(cbGroup), head);
        char** array = reinterpret_cast<char**>(pGroup + 1);
        pGroup->gr_name = pack.front(f[0]);
        pGroup->gr_passwd = pack.front(f[1]);
        pGroup->gr_gid = static_cast<gid_t>(std::strtoul(std::string(f[2]).c_str(), nullptr, 10));
        pGroup->gr_mem = array;
        for (size_t i = 0; i < members.size(); ++i)
            array[i] = pack.front(members[i]);
        array[members.size()] = nullptr;
        return static_cast<int>(members.size());
    });
}
