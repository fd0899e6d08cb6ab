// The rsync daemon's configuration on arbitrary contents: root's
// authentication lines put into the module NetBackup and taken out.
//
// Checks: nothing crashes; a file without the module comes back byte for
// byte; with it, the lines are there after putting them in, and putting
// them in or taking them out a second time changes nothing; the number of
// the module's sections never changes.
#include "kedofuzzroot.h"
#include "kedonetbkpint.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool on : {true, false}) {
        std::string out, again;
        const int modules = kedo::netbkp::module_auth(text, on, &out);
        FUZZ_CHECK(modules >= 0);
        if (modules == 0)
            FUZZ_CHECK(out == text);
        if (on && modules > 0) {
            FUZZ_CHECK(out.find("auth users = root") != std::string::npos);
            FUZZ_CHECK(out.find("secrets file = /etc/rsyncd.secrets") != std::string::npos);
        }
        FUZZ_CHECK(kedo::netbkp::module_auth(out, on, &again) == modules);
        FUZZ_CHECK(again == out);
    }
    return 0;
}
