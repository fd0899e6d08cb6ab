// Arbitrary bytes as an event log file, given to the reader, the writer and
// the shrink.  The first two bytes choose the log's size limit.  After each
// write the header must be sound and the new record must lie whole just
// before the end pointer.
#include "kedolog.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Plain descriptor calls through the seam: no stream buffers to allocate
// for every input.
void put(const char* logical, const std::string& data)
{
    kedo::Fd fd(kedo::sys_open(logical, O_WRONLY | O_CREAT | O_TRUNC, 0600));
    if (fd.get() >= 0 && !kedo::write_full(fd.get(), data.data(), data.size()))
        std::abort();
}

std::string get(const char* logical)
{
    std::string out;
    kedo::Fd fd(kedo::sys_open(logical, O_RDONLY));
    struct stat st;
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        return out;
    out.resize(static_cast<size_t>(st.st_size));
    ssize_t n = kedo::read_full(fd.get(), out.data(), out.size());
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

uint32_t be32(const std::string& s, size_t off)
{
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[off + i])); };
    return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

bool set_up()
{
    if (!kedo::under_root()) {
        std::fprintf(stderr, "fuzz_eventlog needs KEDO_ROOT set to a directory of its own\n");
        std::abort();
    }
    kedo::set_fake_sleep(true);
    // The logs stay in memory: thousands of inputs a second, none waiting
    // for a disk.
    kedo::set_fake_sync(true);
    setenv("USERNAME", "fuzz", 1);
    for (const char* d : {"/etc", "/var", "/var/log", "/usr", "/usr/kedo", "/usr/kedo/kedosdk",
                          "/usr/kedo/kedosdk/texts", "/usr/kedo/kedosdk/texts/enu"})
        kedo::sys_mkdir(d, 0755);
    put("/usr/kedo/kedosdk/texts/enu/events",
        "[11000000]\n11000001=Info\n[12100000]\n12100001=User @1 did @2 to @3 @4.\n");
    return true;
}

// The log after a successful write: magic, pointers inside the file, and
// the record just written ending at the end pointer.
void check_written(const std::string& f, size_t len)
{
    if (f.size() < 16 || std::memcmp(f.data(), "KEDO", 4) != 0)
        std::abort();
    uint32_t start = be32(f, 8), end = be32(f, 12);
    if (start < 16 || end < 16 || start > f.size() || end > f.size() || end < 16 + len)
        std::abort();
    size_t pos = end - len;
    uint32_t l = static_cast<uint32_t>(static_cast<unsigned char>(f[pos]) << 8 | static_cast<unsigned char>(f[pos + 1]));
    if (l != len)
        std::abort();
}

void put_be16(std::string* s, uint32_t v)
{
    s->push_back(static_cast<char>(v >> 8));
    s->push_back(static_cast<char>(v));
}
void put_be32(std::string* s, uint32_t v)
{
    put_be16(s, v >> 16);
    put_be16(s, v);
}

// The log file the input describes.  Mode 0: the bytes as they are.  Mode
// 1: a valid header with pointers taken from the input over arbitrary
// bytes.  Mode 2: well-formed records (one per input byte) with start and
// end at record boundaries chosen by the input, wrapped when start comes
// after end, and optionally one byte flipped.
std::string log_image(const uint8_t* d, size_t n)
{
    if (n == 0)
        return {};
    int mode = d[0] % 3;
    ++d, --n;
    std::string f = "KEDO";
    put_be32(&f, 0);
    if (mode == 0)
        return std::string(reinterpret_cast<const char*>(d), n);
    if (mode == 1) {
        if (n < 8)
            return std::string(reinterpret_cast<const char*>(d), n);
        uint32_t span = static_cast<uint32_t>(n - 8 + 16 + 24);
        put_be32(&f, (static_cast<uint32_t>(d[0]) << 8 | d[1]) % span);
        put_be32(&f, (static_cast<uint32_t>(d[2]) << 8 | d[3]) % span);
        return f + std::string(reinterpret_cast<const char*>(d + 8), n - 8);
    }
    if (n < 4)
        return {};
    std::vector<uint32_t> at;
    std::string body;
    for (size_t i = 4; i < n; ++i) {
        at.push_back(static_cast<uint32_t>(16 + body.size()));
        std::string arg(d[i] % 60 + 1, static_cast<char>('a' + i % 26));
        put_be16(&body, static_cast<uint32_t>(24 + 1 + arg.size()));
        put_be16(&body, d[i] % 4);
        put_be32(&body, 1700000000u + d[i]);
        put_be16(&body, 1);
        put_be16(&body, 0);
        put_be32(&body, d[i] & 1 ? 0x12100001u : 0x12100099u);
        put_be16(&body, static_cast<uint32_t>(arg.size()));
        for (int k = 0; k < 3; ++k)
            put_be16(&body, 0);
        body += "s" + arg;
    }
    at.push_back(static_cast<uint32_t>(16 + body.size()));
    uint32_t start = at[d[0] % at.size()], end = at[d[1] % at.size()];
    if (start > end)
        body += std::string(2, '\0');  // the wrap marker after the old part
    put_be32(&f, start);
    put_be32(&f, end);
    f += body;
    if ((d[2] & 1) && f.size() > 16)
        f[16 + d[3] % (f.size() - 16)] ^= static_cast<char>(d[2] | 1);
    return f;
}

}  // namespace

// A quarantine of 4 MiB instead of 256: freed memory still waits through
// many inputs' allocations (an input allocates well under 1 MiB) before it
// is reused, so a use after free is caught all the same, but a run no
// longer spends its time faulting in fresh pages for every allocation.
// ASAN_OPTIONS still overrides it.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=4"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = set_up();
    (void)ready;
    if (size < 2)
        return 0;
    uint32_t limit = 64 + ((static_cast<uint32_t>(data[0]) << 8 | data[1]) % 8192);
    // The configuration is written only when the limit changes, so that the
    // writer reads it only then, as on an appliance.
    static uint32_t conf_limit = 0;
    if (limit != conf_limit) {
        put("/etc/kedolog.conf", "syslogfile=\"/var/log/kedosys.log\"\nsyslogfilesize_MAX=\"" +
                                     std::to_string(limit) + "\"\n");
        conf_limit = limit;
    }
    const std::string image = log_image(data + 2, size - 2);
    put("/var/log/kedosys.log", image);
    KEDOLogDump(1, "/out.txt", "enu");
    put("/var/log/kedosys.log", image);

    // A short record, one that needs the whole area (its argument is cut),
    // and one with an empty and a missing argument.
    static std::string big;
    big.assign(limit, 'x');
    const char* args[][2] = {{"a", "b"}, {big.c_str(), "y"}, {"", nullptr}};
    const size_t fixed = 24 + std::strlen(program_invocation_short_name) + 4;
    for (auto& a : args) {
        size_t want = fixed + std::strlen(a[0]) + (a[0][0] ? 0 : 1) + (a[1] ? std::strlen(a[1]) : 0);
        if (want > limit - 18)
            want = limit - 18;
        if (KEDOLogSet1(1, 1, 0x12100001, a[0], a[1], nullptr, nullptr) != 0) {
            // Only a limit too small for any record refuses one.
            if (limit - 18 >= fixed)
                std::abort();
            continue;
        }
        check_written(get("/var/log/kedosys.log"), want);
    }
    KEDOLogChangeSize(static_cast<int>(limit / 2), 1);
    KEDOLogDump(1, "/out.txt", "enu");
    return 0;
}
