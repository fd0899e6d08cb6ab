// The flash-disk driver's emulation: see msysemu.h.
#include "msysemu.h"

#include "kedoseam.h"
#include "msysdrv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

namespace msysemu {

namespace {

constexpr unsigned char kErased = 0xFF;

std::string part_path(int i) { return "/dev/mtd" + std::to_string(i); }

bool read_text(const char* logical, std::string* text)
{
    int fd = kedo::sys_open(logical, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t n;
    text->clear();
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        text->append(buf, static_cast<size_t>(n));
    kedo::sys_close(fd);
    return n == 0;
}

bool write_text(const char* logical, const std::string& text)
{
    int fd = kedo::sys_open(logical, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return kedo::sys_close(fd) == 0 && ok;
}

bool board_present()
{
    struct stat st;
    return kedo::sys_stat(kStateFile, &st) == 0;
}

std::array<uint32_t, 8> load_units()
{
    std::array<uint32_t, 8> u{};
    std::string text;
    if (!read_text(kStateFile, &text))
        return u;
    std::istringstream in(text);
    std::string word;
    in >> word;
    if (word != "units")
        return u;
    for (auto& v : u)
        if (!(in >> v))
            return {};
    return u;
}

bool store_units(const std::array<uint32_t, 8>& u)
{
    std::string text = "units";
    for (uint32_t v : u)
        text += " " + std::to_string(v);
    return write_text(kStateFile, text + "\n");
}

// The errno an injected fault gives to a request, 0 for none.
int injected(const char* request)
{
    std::string text;
    if (!read_text("/.fixture/msysdisk", &text))
        return 0;
    std::istringstream in(text);
    std::string name;
    int err = 0;
    while (in >> name >> err)
        if (name == request)
            return err;
    return 0;
}

uint64_t sum_units(const uint32_t* u)
{
    uint64_t total = 0;
    for (int i = 0; i < kMSysPartitions; ++i)
        total += u[i];
    return total;
}

// Makes the backing file of partition i exactly `size` bytes: a longer file
// (a program wrote past the partition's end) is cut, a shorter one is
// filled with erased bytes, so programs reading the file directly see the
// whole partition.
bool fit_file(int i, uint64_t size)
{
    std::string host = kedo::host_path(part_path(i));
    int fd = ::open(host.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    uint64_t len = ok ? static_cast<uint64_t>(st.st_size) : 0;
    if (ok && len > size)
        ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    std::string fill(kMSysUnitSize, static_cast<char>(kErased));
    while (ok && len < size) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(fill.size(), size - len));
        ok = ::pwrite(fd, fill.data(), n, static_cast<off_t>(len)) == static_cast<ssize_t>(n);
        len += n;
    }
    return ::close(fd) == 0 && ok;
}

// The driver counts a partition's data up to its last byte that is not erased.
uint64_t data_length(int i)
{
    std::string host = kedo::host_path(part_path(i));
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st;
    uint64_t end = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    std::string buf(kMSysUnitSize, '\0');
    uint64_t result = 0;
    while (end > 0 && result == 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end));
        uint64_t at = end - n;
        if (::pread(fd, buf.data(), n, static_cast<off_t>(at)) != static_cast<ssize_t>(n))
            break;
        for (size_t k = n; k > 0; --k)
            if (static_cast<unsigned char>(buf[k - 1]) != kErased) {
                result = at + k;
                break;
            }
        end = at;
    }
    ::close(fd);
    return result;
}

class Partition : public kedo::Device {
public:
    Partition(int fd, int index) : Device(fd), index_(index) {}

    ssize_t read(void* buf, size_t n) override
    {
        uint64_t size = part_size();
        if (pos_ >= size || n == 0)
            return 0;
        size_t m = static_cast<size_t>(std::min<uint64_t>(n, size - pos_));
        ssize_t got = ::pread(fd(), buf, m, static_cast<off_t>(pos_));
        if (got < 0)
            return -1;
        std::memset(static_cast<char*>(buf) + got, kErased, m - static_cast<size_t>(got));
        pos_ += m;
        return static_cast<ssize_t>(m);
    }

    ssize_t write(const void* buf, size_t n) override
    {
        uint64_t size = part_size();
        if (n == 0)
            return 0;
        if (pos_ >= size) {
            errno = ENOSPC;
            return -1;
        }
        size_t m = static_cast<size_t>(std::min<uint64_t>(n, size - pos_));
        ssize_t put = ::pwrite(fd(), buf, m, static_cast<off_t>(pos_));
        if (put > 0)
            pos_ += static_cast<uint64_t>(put);
        return put;
    }

    off_t lseek(off_t offset, int whence) override
    {
        int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_)
                                                                   : static_cast<int64_t>(part_size());
        if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || base + offset < 0) {
            errno = EINVAL;
            return -1;
        }
        pos_ = static_cast<uint64_t>(base + offset);
        return static_cast<off_t>(pos_);
    }

    int ioctl(unsigned long request, void* arg) override
    {
        if (index_ != 0 || (request != kMSysGetPartitions && request != kMSysFormat && request != kMSysPartition)) {
            errno = ENOTTY;
            return -1;
        }
        const char* name = request == kMSysGetPartitions ? "getparts" : request == kMSysFormat ? "format" : "partition";
        if (int err = injected(name)) {
            errno = err;
            return -1;
        }
        if (request == kMSysGetPartitions)
            return get_partitions(static_cast<uint32_t*>(arg));
        if (request == kMSysFormat)
            return format(reinterpret_cast<uintptr_t>(arg));
        return make_partitions(static_cast<const uint32_t*>(arg));
    }

private:
    uint64_t part_size() const { return static_cast<uint64_t>(load_units()[static_cast<size_t>(index_)]) * kMSysUnitSize; }

    static int get_partitions(uint32_t* pairs)
    {
        if (!pairs) {
            errno = EFAULT;
            return -1;
        }
        std::array<uint32_t, 8> u = load_units();
        for (int i = 0; i < kMSysPartitions; ++i) {
            uint64_t size = static_cast<uint64_t>(u[static_cast<size_t>(i)]) * kMSysUnitSize;
            pairs[2 * i] = static_cast<uint32_t>(size);
            pairs[2 * i + 1] = static_cast<uint32_t>(std::min<uint64_t>(data_length(i), size));
        }
        return 0;
    }

    // Formatting erases the whole disk and leaves it without partitions.
    static int format(uintptr_t units)
    {
        if (units != kMSysUnits) {
            errno = EINVAL;
            return -1;
        }
        if (!store_units({}))
            return -1;
        for (int i = 0; i < kMSysPartitions; ++i)
            if (!fit_file(i, 0))
                return -1;
        return 0;
    }

    static int make_partitions(const uint32_t* counts)
    {
        if (!counts) {
            errno = EFAULT;
            return -1;
        }
        std::array<uint32_t, 8> cur = load_units();
        if (sum_units(cur.data()) != 0 || sum_units(counts) > kMSysUnits) {
            errno = EINVAL;  // only a freshly formatted disk is partitioned
            return -1;
        }
        std::array<uint32_t, 8> u{};
        std::copy(counts, counts + kMSysPartitions, u.begin());
        if (!store_units(u))
            return -1;
        for (int i = 0; i < kMSysPartitions; ++i)
            if (!fit_file(i, static_cast<uint64_t>(u[static_cast<size_t>(i)]) * kMSysUnitSize))
                return -1;
        return 0;
    }

    int index_;
    uint64_t pos_ = 0;
};

std::unique_ptr<kedo::Device> factory(const char* logical, int fd)
{
    if (std::strlen(logical) != 9 || logical[8] < '0' || logical[8] > '7' || !board_present())
        return nullptr;
    int i = logical[8] - '0';
    if (!fit_file(i, static_cast<uint64_t>(load_units()[static_cast<size_t>(i)]) * kMSysUnitSize))
        return nullptr;
    return std::make_unique<Partition>(fd, i);
}

}  // namespace

// One prefix per node: the NOR flash emulation owns the prefix "/dev/mtd",
// and each driver declines the nodes of a board it does not hold.
void install()
{
    static const char* const nodes[] = {"/dev/mtd0", "/dev/mtd1", "/dev/mtd2", "/dev/mtd3",
                                        "/dev/mtd4", "/dev/mtd5", "/dev/mtd6", "/dev/mtd7"};
    for (const char* node : nodes)
        kedo::register_device_driver(node, factory);
}

bool make_board(const std::array<uint32_t, 8>& u, const std::array<std::string, 8>& contents)
{
    if (sum_units(u.data()) > kMSysUnits)
        return false;
    kedo::sys_mkdir("/dev", 0755);
    if (!store_units(u))
        return false;
    for (int i = 0; i < kMSysPartitions; ++i) {
        const std::string& c = contents[static_cast<size_t>(i)];
        size_t len = std::min<size_t>(c.size(), static_cast<size_t>(u[static_cast<size_t>(i)]) * kMSysUnitSize);
        if (!write_text(part_path(i).c_str(), c.substr(0, len)) ||
            !fit_file(i, static_cast<uint64_t>(u[static_cast<size_t>(i)]) * kMSysUnitSize))
            return false;
    }
    return true;
}

std::array<uint32_t, 8> units() { return load_units(); }

std::string partition(int i)
{
    std::string out;
    int fd = kedo::sys_open(part_path(i).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return out;
    char buf[16384];
    ssize_t n;
    while ((n = kedo::sys_read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    kedo::sys_close(fd);
    return out;
}

}  // namespace msysemu
