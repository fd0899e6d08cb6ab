// The decoder of rsync's directory listings on arbitrary input.
//
// Input: a listing, decoded line by line and also written as a listing
// file for KEDONetBkpParseListFile.  Checks: no name that comes out is
// empty, ".", "..", holds '/', a NUL or a control byte, or fails the share
// name check; the file parser gives exactly the names of the line decoder.
#include "kedofuzzroot.h"
#include "kedolist.h"
#include "kedonetbkp.h"
#include "kedonetbkpint.h"
#include "kedoseam.h"
#include "kedovalid.h"

#include <fcntl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check_name(const std::string& name)
{
    FUZZ_CHECK(!name.empty() && name != "." && name != "..");
    for (unsigned char c : name)
        FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != '/');
    FUZZ_CHECK(BlKLIBIsShareName(name.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_netbkplist")) {
        kedo::set_fake_sync(true);
        kedo::sys_mkdir("/tmp", 0755);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> expected;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string name, why;
        if (end > pos && kedo::netbkp::listing_name(std::string_view(text).substr(pos, end - pos), &name, &why)) {
            check_name(name);
            expected.push_back(name);
        }
        pos = end + 1;
    }
    kedo::Fd fd(kedo::sys_open("/tmp/list", O_WRONLY | O_CREAT | O_TRUNC, 0600));
    FUZZ_CHECK(fd.get() >= 0 && kedo::write_full(fd.get(), text.data(), text.size()));
    fd.reset();
    PKLIBSZLIST list = PslKLIBSzListAlloc(256);
    FUZZ_CHECK(list);
    FUZZ_CHECK(KEDONetBkpParseListFile("/tmp/list", &list) == 0);
    FUZZ_CHECK(list->nItem == static_cast<int>(expected.size()));
    for (int i = 0; i < list->nItem; ++i)
        FUZZ_CHECK(expected[static_cast<size_t>(i)] == list->pszItem[i]);
    KLIBSzListFree(list);
    return 0;
}
