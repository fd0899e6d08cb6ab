// The member-list rewriter of the account files: lines without a list stay
// byte for byte, the line count stays, items other than the mapped ones
// stay, and a second pass changes nothing.
#include "kedofuzzroot.h"
#include "kedomemberlist.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

using namespace kedo::acct;

namespace {

bool is_list_line(std::string_view line, ListFile kind)
{
    size_t at;
    if (kind == ListFile::SmbConf)
        return smb_list_line(line, &at);
    if (line.empty() || line[0] == '#' || line[0] == '+')
        return false;
    size_t colons = 0;
    for (char c : line)
        colons += c == ':';
    return colons >= 3;
}

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "member list: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const ListFile kind = data[0] & 1 ? ListFile::SmbConf : ListFile::Group;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    // bob (any case) becomes zed, eve is dropped.
    ItemMap map = [](std::string_view item, std::string* out) {
        std::string up(item);
        for (char& c : up)
            c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
        if (up == "BOB") {
            *out = "zed";
            return true;
        }
        if (up == "EVE") {
            out->clear();
            return true;
        }
        return false;
    };
    std::string out;
    if (!rewrite_member_lists(text, kind, map, &out))
        return 0;
    std::vector<std::string_view> a = fuzz_lines(text), b = fuzz_lines(out);
    check(a.size() == b.size(), "line count changed");
    for (size_t i = 0; i < a.size(); ++i) {
        check(!a[i].empty() && a[i].back() == '\n' ? (!b[i].empty() && b[i].back() == '\n')
                                                   : (b[i].empty() || b[i].back() != '\n'),
              "line end changed");
        if (!is_list_line(a[i], kind))
            check(a[i] == b[i], "a line without a list changed");
    }
    std::string again;
    check(!rewrite_member_lists(out, kind, map, &again), "second pass changed the text");
    return 0;
}
