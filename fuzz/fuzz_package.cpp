// Fuzzes the update package analysis: the package's VERSION, the installed
// version record, UPDATELIST and DEPENDENCY, and the dotted version
// comparison.  The input is cut at NUL bytes into those four texts.
#include "kedoseam.h"
#include "updater.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Writes a file of the package or the installed system; unchanged texts are
// not written again (most inputs change one of them).
void Put(const char* logical, const std::string& text, std::string* last)
{
    if (*last == text && !text.empty())
        return;
    *last = text;
    if (text.empty()) {
        kedo::sys_unlink(logical);
        return;
    }
    FILE* f = kedo::sys_fopen(logical, "w");
    if (!f)
        return;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

bool Prepared()
{
    kedo::sys_mkdir("/etc.defaults", 0755);
    kedo::sys_mkdir("/etc", 0755);
    kedo::sys_mkdir("/work", 0755);
    return kedo::sys_chdir("/work") == 0 && kedo::sys_getcwd(gszWorkDir, sizeof gszWorkDir);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Prepared();
    if (!ready)
        return 0;
    std::vector<std::string> parts(4);
    size_t k = 0;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && k < parts.size() - 1)
            ++k;
        else
            parts[k].push_back(static_cast<char>(data[i]));
    }
    static std::string last[5];
    Put("/work/VERSION", parts[0], &last[0]);
    Put("/etc.defaults/VERSION", parts[1], &last[1]);
    Put("/etc.defaults/kedoinfo.conf", parts[1], &last[2]);
    Put("/work/UPDATELIST", parts[2], &last[3]);
    Put("/work/DEPENDENCY", parts[3], &last[4]);

    char work[sizeof gszWorkDir];
    std::snprintf(work, sizeof work, "%s", gszWorkDir);
    UPDTResetState();
    std::snprintf(gszWorkDir, sizeof gszWorkDir, "%s", work);
    int rc = ErrUPDTIAnalyze();
    static const int allowed[] = {0, 6, 7, 8, 9, 10, 12, 13, 16, 22};
    bool ok = false;
    for (int a : allowed)
        ok |= rc == a;
    if (!ok)
        std::abort();

    // The comparison is antisymmetric and reflexive on any texts.
    const char* a = parts[0].c_str();
    const char* b = parts[1].c_str();
    if (UPDTVersionCompare(a, b) != -UPDTVersionCompare(b, a) || UPDTVersionCompare(a, a) != 0)
        std::abort();
    return 0;
}
