// Board maker of the end-to-end demonstration (scripts/demo-update), run with
// KEDO_ROOT set to a fresh directory:
//   demo_board make      the large board: emulated flash with its FIS
//                        directory, installed version files, dd under the
//                        root, and an update package in /volume1/upd@te whose
//                        zImage outgrows its partition
//   demo_board fis       the FIS directory, one partition a line
//   demo_board compare F the FIS directory beside the one saved in file F
#include "kedoflashemu.h"
#include "kedomtd.h"
#include "kedoseam.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fe = kedo::flashemu;

namespace {

bool Write(const std::string& logical, const std::string& text, unsigned mode = 0644)
{
    std::filesystem::path p = kedo::host_path(logical);
    std::error_code ec;
    std::filesystem::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return out.good() && ::chmod(p.c_str(), mode) == 0;
}

std::string Version(const char* build)
{
    return std::string("majorversion=\"2\"\nminorversion=\"0\"\nbuildphase=\"3\"\nbuildnumber=\"") + build +
           "\"\nunique=\"marvolen_ixp420_1hd\"\n";
}

int Make()
{
    if (!fe::make_board(false) || !fe::install_dd()) {
        std::perror("demo_board: cannot make the board");
        return 1;
    }
    // mv of the machine, given its operands under the root.
    const char* mv = "#!/bin/sh\nn=$#\nfor a; do case $a in /*) a=\"$KEDO_ROOT$a\";; esac; set -- \"$@\" \"$a\"; done\n"
                     "shift $n\nexec /bin/mv \"$@\"\n";
    const char* work = "/volume1/upd@te";
    bool ok = Write("/bin/mv", mv, 0755) && Write("/etc.defaults/VERSION", Version("500")) &&
              Write("/etc.defaults/kedoinfo.conf", "unique=\"marvolen_ixp420_1hd\"\nsupportMTU=\"no\"\n") &&
              Write("/etc/kedoinfo.conf", "hostname=\"Kestrova\"\n") &&
              Write("/etc/crontab", "0 3 * * * root /usr/kedo/pgsql/bin/vacuumdb -a\n5 1 * * * root /usr/bin/backup\n") &&
              Write("/var/log/.keep", "") && Write("/tmp/.keep", "") &&
              Write(std::string(work) + "/VERSION", Version("600")) &&
              // 0x118000 bytes need 18 erase blocks of 64 KiB: zImage has 16,
              // so two blocks come from rd.gz, whose new image is smaller.
              Write(std::string(work) + "/zImage", fe::pattern("zImage 2.0.3.600", 0x118000)) &&
              Write(std::string(work) + "/rd.gz", fe::pattern("rd.gz 2.0.3.600", 0x150000)) &&
              Write(std::string(work) + "/hda1.tgz", "system archive of 2.0.3.600\n");
    if (!ok) {
        std::perror("demo_board: cannot write the package");
        return 1;
    }
    return 0;
}

struct Entry {
    std::string name;
    unsigned long base = 0, size = 0, length = 0;
};

std::vector<Entry> ReadFis()
{
    std::vector<Entry> out;
    int needed = 0;
    int n = KEDOMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &needed);
    if (n <= 0)
        return out;
    std::vector<KEDO_MTD_FIS_DESC> v(static_cast<size_t>(n));
    n = KEDOMTDGetPartitionInfo("/dev/mtd7", v.data(), needed, &needed);
    for (int i = 0; i < n; ++i) {
        Entry e;
        e.name.assign(v[i].name, strnlen(v[i].name, sizeof v[i].name));
        e.base = v[i].flash_base;
        e.size = v[i].size;
        e.length = v[i].data_length;
        out.push_back(e);
    }
    return out;
}

int Fis()
{
    for (const Entry& e : ReadFis())
        std::printf("%s|%lu|%lu|%lu\n", e.name.c_str(), e.base, e.size, e.length);
    return 0;
}

int Compare(const char* savedFile)
{
    std::vector<Entry> before;
    std::ifstream in(savedFile);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        Entry e;
        std::string f;
        std::getline(s, e.name, '|');
        std::getline(s, f, '|');
        e.base = std::stoul(f);
        std::getline(s, f, '|');
        e.size = std::stoul(f);
        std::getline(s, f, '|');
        e.length = std::stoul(f);
        before.push_back(e);
    }
    std::vector<Entry> after = ReadFis();
    std::printf("%-16s %-25s %-25s %-25s\n", "partition", "flash base (before/after)", "size (before/after)",
                "data length (before/after)");
    for (size_t i = 0; i < std::max(before.size(), after.size()); ++i) {
        Entry b = i < before.size() ? before[i] : Entry{};
        Entry a = i < after.size() ? after[i] : Entry{};
        auto cell = [](unsigned long x, unsigned long y) {
            char buf[40];
            std::snprintf(buf, sizeof buf, "0x%08lX%s0x%08lX", x, x == y ? "   " : " ->", y);
            return std::string(buf);
        };
        std::printf("%-16s %-25s %-25s %-25s\n", (b.name.empty() ? a.name : b.name).c_str(),
                    cell(b.base, a.base).c_str(), cell(b.size, a.size).c_str(), cell(b.length, a.length).c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!kedo::under_root()) {
        std::fprintf(stderr, "demo_board: KEDO_ROOT must name the demonstration's root directory\n");
        return 2;
    }
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "make")
        return Make();
    if (cmd == "fis")
        return Fis();
    if (cmd == "compare" && argc > 2)
        return Compare(argv[2]);
    std::fprintf(stderr, "usage: demo_board make | fis | compare <saved fis>\n");
    return 2;
}
