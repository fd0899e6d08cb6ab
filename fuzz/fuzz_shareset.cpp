// The share writer as an injection oracle: a name, comment, path and list
// entry from the input (separated by 0xff bytes) for a new share.  The call
// is refused with smb.conf byte for byte as it was, or the readers see the
// old share unchanged plus exactly the new one, with the comment, path and
// access written.
#include "kedofuzzroot.h"

#include "kedoerr.h"
#include "kedoshare.h"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

// Durability is not what this target checks.
extern "C" int fsync(int) { return 0; }

namespace {

const char kSmb[] = "/usr/kedo/etc/smb.conf";
const std::string kBase =
    "[global]\n\tworkgroup=WG\n[keep]\n\tcomment=\"kept\"\n\tpath=/volume1/keep\n\tguest ok=yes\n\twriteable=no\n";

void put(const char* logical, const std::string& content)
{
    std::ofstream out(kedo::host_path(logical), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string get(const char* logical)
{
    std::ifstream in(kedo::host_path(logical), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> share_names()
{
    int needed = 0;
    if (KEDOShareEnum(nullptr, 0, &needed) < 0)
        return {};
    std::unique_ptr<char*[]> names(new char*[static_cast<size_t>(needed) / sizeof(char*) + 1]);
    int n = KEDOShareEnum(names.get(), needed, &needed);
    FUZZ_CHECK(n >= 0);
    return std::vector<std::string>(names.get(), names.get() + n);
}

// A record read back, in a block that the caller owns.
std::unique_ptr<char[]> record(const std::string& name)
{
    int need = 0;
    FUZZ_CHECK(KEDOShareGet(1, name.c_str(), nullptr, 0, &need) == 0);
    std::unique_ptr<char[]> block(new char[static_cast<size_t>(need)]);
    FUZZ_CHECK(KEDOShareGet(1, name.c_str(), reinterpret_cast<PKEDOSHARE1>(block.get()), need, &need) == 1);
    return block;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (fuzz_root_once("fuzz_shareset")) {
        for (const char* d : {"/usr", "/usr/kedo", "/usr/kedo/etc", "/usr/kedo/etc/private", "/etc", "/etc.defaults",
                              "/proc", "/volume1", "/volume1/keep"})
            kedo::sys_mkdir(d, 0755);
        put("/etc/passwd", "admin:x:1024:100::/home/admin:/bin/sh\nbob:x:1025:100::/home/bob:/bin/sh\n");
        put("/etc/shadow", "admin:*:0:0:99999:7:::\nbob:*:0:0:99999:7:::\n");
        put("/etc/group", "users:x:100:\nstaff:x:500:bob\n");
        put("/etc.defaults/kedoinfo.conf", "usbcopy=\"no\"\nnetbkp=\"no\"\n");
        put("/proc/mounts", "/dev/md0 /volume1 ext3 rw 0 0\n");
    }
    if (size < 1)
        return 0;
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<std::string> f;
    size_t at = 0;
    while (f.size() < 4) {
        size_t sep = input.find('\xff', at);
        f.push_back(input.substr(at, sep == std::string::npos ? std::string::npos : sep - at));
        if (sep == std::string::npos)
            break;
        at = sep + 1;
    }
    f.resize(4);
    for (std::string& s : f)
        s.resize(std::strlen(s.c_str()));
    const int type = data[0] & 7;
    // The path is below the volume unless the input starts it with '/'.
    const std::string path = !f[2].empty() && f[2][0] == '/' ? f[2] : "/volume1/" + f[2];

    put(kSmb, kBase);
    KEDOSHARE1 rec = {};
    rec.szName = f[0].data();
    rec.szComment = f[1].data();
    rec.szPath = const_cast<char*>(path.c_str());
    rec.szDeny = const_cast<char*>("");
    rec.szRW = f[3].data();
    rec.szRO = const_cast<char*>("");
    rec.fType = static_cast<SHARE_ACCESS>(type);
    rec.fBrowseable = data[0] & 8;
    int rc = KEDOShareSet(1, nullptr, &rec);
    if (rc != 1) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(get(kSmb) == kBase);
        return 0;
    }
    const std::string text = get(kSmb);
    FUZZ_CHECK(text.compare(0, kBase.size(), kBase) == 0);
    std::vector<std::string> names = share_names();
    FUZZ_CHECK(names.size() == 2 && names[0] == "keep" && names[1] == f[0]);
    auto kept = record("keep");
    FUZZ_CHECK(std::strcmp(reinterpret_cast<PKEDOSHARE1>(kept.get())->szPath, "/volume1/keep") == 0);
    auto made = record(f[0]);
    PKEDOSHARE1 r = reinterpret_cast<PKEDOSHARE1>(made.get());
    FUZZ_CHECK(path == r->szPath);
    // The comment is kept as Samba shows it: a run of blanks and tabs as its
    // first one, cut at a character boundary.
    std::string shown;
    for (char c : f[1])
        if (!((c == ' ' || c == '\t') && !shown.empty() && (shown.back() == ' ' || shown.back() == '\t')))
            shown.push_back(c);
    FUZZ_CHECK(shown.compare(0, std::strlen(r->szComment), r->szComment) == 0);
    FUZZ_CHECK(r->fType == (type & SHARE_NA ? SHARE_NA : type & SHARE_RW ? SHARE_RW : SHARE_RO) ||
               std::strstr(r->szRW, "@users"));
    FUZZ_CHECK(r->fBrowseable == ((data[0] & 8) ? 1 : 0));
    // Only the new share's directory was made; it goes again.
    std::error_code ec;
    std::filesystem::remove_all(kedo::host_path(path.c_str()), ec);
    return 0;
}
