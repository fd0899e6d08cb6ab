// The network-backup record file on arbitrary contents: the enumerations
// and the copy without dropped sections.
//
// Checks: nothing crashes; the copy holds the file's lines in order with
// whole sections left out, byte for byte the file when nothing was
// dropped; a dropped section's header never stays in the copy.
#include "kedofuzzroot.h"
#include "kedohash.h"
#include "kedonetbkp.h"
#include "kedoseam.h"
#include "kedounicase.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kConf[] = "/etc/kedonetbkp.conf";
constexpr char kCopy[] = "/etc/kedonetbkp.conf.tmp";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_netbkp")) {
        kedo::set_fake_sync(true);
        ::mkdir(kedo::host_path("/etc").c_str(), 0755);
        ::mkdir(kedo::host_path("/tmp").c_str(), 0755);
        ::mkdir(kedo::host_path("/tmp/lock").c_str(), 0755);
    }
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::ofstream(kedo::host_path(kConf), std::ios::binary | std::ios::trunc) << text;
    std::remove(kedo::host_path(kCopy).c_str());

    PKLIBSZHASH h = PshKLIBSzHashAlloc(1024);
    FUZZ_CHECK(h);
    int pairs = KEDONetBackupEnumByKey(kConf, "bkp_ip", &h);
    FUZZ_CHECK(pairs >= -1);
    KLIBSzHashFree(h);

    int need = 0;
    std::string first;
    if (KEDONetBackupEnum(nullptr, 0, &need) == 0 && need > 0) {
        std::vector<char> buf(static_cast<size_t>(need));
        auto** names = reinterpret_cast<char**>(buf.data());
        int n = KEDONetBackupEnum(names, need, &need);
        FUZZ_CHECK(n >= 0);
        if (n > 0)
            first = names[0];
    }
    char upper[493];
    if (first.empty() || KLIBUnicodeUTF8StrUpper(first.c_str(), upper, sizeof upper) < 0 ||
        std::strlen(upper) >= sizeof upper - 1)
        std::strcpy(upper, "NONE");
    PKLIBSZHASH drop = PshKLIBSzHashAlloc(1024);
    FUZZ_CHECK(drop);
    FUZZ_CHECK(KLIBSzHashSetValue(&drop, upper, "x") >= 0);
    int dropped = NetBackupIModifyConf(drop);
    KLIBSzHashFree(drop);
    if (dropped < 0)
        return 0;
    const std::string copy = fuzz_read(kCopy);
    if (dropped == 0)
        FUZZ_CHECK(copy == text);
    // Every line of the copy is a line of the file, in order.
    std::vector<std::string_view> in = fuzz_lines(text), out = fuzz_lines(copy);
    size_t j = 0;
    for (const auto& line : out) {
        while (j < in.size() && in[j] != line)
            ++j;
        FUZZ_CHECK(j < in.size());
        ++j;
    }
    // The header of the dropped name, spelt as the file spells it, is gone.
    if (!first.empty() && std::strcmp(upper, "NONE") != 0 && !std::strchr(" \t\r\n", first.front()) &&
        !std::strchr(" \t\r\n", first.back())) {
        for (const auto& line : out)
            FUZZ_CHECK(line != "[" + first + "]\n");
    }
    return 0;
}
