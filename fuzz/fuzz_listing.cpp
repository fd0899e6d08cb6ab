// The domain listing and member-file readers on arbitrary files.
//
// Input: the first line is a group name, the rest is written both as the
// domain user listing and as the group member file.  Checks: every listed
// name is non-empty and holds no '$' and no line end, and keeps its last
// letter (only "\n" then "\r" are cut); member counts of a group match
// what its pushes give; a membership test never fails for a listed group.
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedofuzzroot.h"
#include "kedoseam.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

void setup()
{
    if (!fuzz_root_once("fuzz_listing"))
        return;
    kedo::sys_mkdir("/usr", 0755);
    kedo::sys_mkdir("/usr/kedo", 0755);
    kedo::sys_mkdir("/usr/kedo/etc", 0755);
    kedo::sys_mkdir("/usr/kedo/etc/private", 0755);
}

void put(const char* logical, const std::string& content)
{
    std::ofstream(kedo::host_path(logical), std::ios::binary | std::ios::trunc) << content;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string group = input.substr(0, nl == std::string::npos ? input.size() : nl);
    group = group.substr(0, group.find('\0'));
    const std::string rest = nl == std::string::npos ? std::string() : input.substr(nl + 1);
    put("/usr/kedo/etc/private/domain_user", rest);
    put("/usr/kedo/etc/private/domain_group_member", rest);

    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    int n = KEDOPushDUser(&list);
    FUZZ_CHECK(n >= 0 && list && list->nItem <= n);
    for (int i = 0; i < list->nItem; ++i) {
        const char* name = list->pszItem[i];
        FUZZ_CHECK(*name && !std::strchr(name, '$') && !std::strchr(name, '\n'));
        // The raw line is the name followed by "\n", "\r\n" or the file's end.
        std::string s(name);
        auto endsWith = [&](const std::string& t) {
            return rest.size() >= t.size() && rest.compare(rest.size() - t.size(), t.size(), t) == 0;
        };
        if (rest.find('\0') == std::string::npos)
            FUZZ_CHECK(rest.find(s + "\n") != std::string::npos || rest.find(s + "\r\n") != std::string::npos ||
                          endsWith(s) || endsWith(s + "\r"));
    }
    KLIBSzListFree(list);

    if (!group.empty()) {
        list = PslKLIBSzListAlloc(256);
        int members = KEDOGetDGroupMember(group.c_str(), &list, nullptr);
        if (members >= 0) {
            FUZZ_CHECK(list->nItem == members);
            for (int i = 0; i < list->nItem; ++i)
                FUZZ_CHECK(*list->pszItem[i] && !std::strpbrk(list->pszItem[i], ",$"));
            if (members > 0)
                FUZZ_CHECK(KEDOIsDUserInDGroup(list->pszItem[0], group.c_str()) >= 0 ||
                              KLIBErrGet() == 0xd00);
        }
        KLIBSzListFree(list);
    }
    return 0;
}
