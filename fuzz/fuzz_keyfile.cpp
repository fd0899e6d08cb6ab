// Fuzzes the key-file reader and writer: any file content, key, value and
// keyword, with any flags.  Checks that a key that was set reads back as
// set and that a refused or failed set leaves the file byte for byte.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedokeyline.h"
#include "kedoseam.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char kFile[] = "/etc/fuzz.conf";

void write_host(const std::string& content)
{
    std::ofstream out(kedo::host_path(kFile), std::ios::binary | std::ios::trunc);
    out << content;
}

std::string read_host()
{
    std::ifstream in(kedo::host_path(kFile), std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Splits the input at 0x01 bytes into up to `n` NUL-free pieces.
std::vector<std::string> pieces(const uint8_t* data, size_t size, size_t n)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0x01 && out.size() < n)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(n);
    return out;
}

std::string c_str(const std::string& s) { return s.substr(0, s.find('\0')); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!kedo::under_root())
        std::abort();  // never run against the machine's own files
    if (size < 1)
        return 0;
    static bool ready = false;
    if (!ready) {
        ::mkdir(kedo::host_path("/etc").c_str(), 0755);
        ready = true;
    }
    int flags = data[0] & 0x7;
    if (data[0] & 0x8)
        flags |= 0x200;
    if (data[0] & 0x10)
        flags |= 0x400;
    auto p = pieces(data + 1, size - 1, 4);
    const std::string& content = p[0];
    std::string key = c_str(p[1]), value = c_str(p[2]), keyword = c_str(p[3]);

    write_host(content);
    char buf[64];
    int got = KLIBFileGetKeyValue(kFile, key.c_str(), buf, sizeof buf, flags & 1);
    if (got > static_cast<int>(sizeof buf))
        std::abort();
    int need = KLIBFileGetKeyValue(kFile, key.c_str(), nullptr, 0, flags & 1);
    if (got > 0 && need != got)
        std::abort();
    KLIBFileGetLine(kFile, keyword.c_str(), buf, sizeof buf, flags);
    BlKLIBILineMatch(content.c_str(), keyword.c_str(), flags);
    std::string line = c_str(content);
    BlKLIBIKeyMatch(line.data(), key.c_str());
    KLIBStrTrimSpace(line.data(), nullptr);

    // Set and read back.
    const char* format = (data[0] & 0x20) ? "%s=\"%s\"\n" : nullptr;
    int set = KLIBFileSetKeyValue(kFile, key.c_str(), value.c_str(), format);
    if (set < 0) {
        if (read_host() != content)
            std::abort();
    } else {
        // The quoting format adds a pair of quotes that reading removes.
        std::string stored = format ? "\"" + value + "\"" : value;
        std::string expect(kedo::trim_space(stored));
        if (!stored.empty()) {
            std::vector<char> out(stored.size() + 2);
            int r = KLIBFileGetKeyValue(kFile, key.c_str(), out.data(), static_cast<int>(out.size()), 0);
            if (r != static_cast<int>(expect.size()) + 1 || expect != out.data())
                std::abort();
        }
    }

    write_host(content);
    std::string newline = c_str(p[2]);
    KLIBFileSetLine(kFile, keyword.c_str(), (data[0] & 0x40) ? nullptr : newline.c_str(), flags);
    write_host(content);
    KLIBFileAddLine(kFile, (data[0] & 0x80) ? nullptr : keyword.c_str(), newline.c_str(), flags);
    return 0;
}
