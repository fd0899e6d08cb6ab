// The flash emulation: NOR rules, partition windows, locks, the appliance
// kernel's two requests, fault injection and the board maker.
#include "kedoflashemu.h"

#include "kedomtd.h"
#include "kedomtdfmt.h"
#include "kedoseam.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>

namespace kedo::flashemu {

namespace {

const char* const kDir = "/.fixture/flash";

// The board's directory under the current root (kept, since every
// operation needs it and a test switches roots).
const std::string& dir_path()
{
    static std::string for_root, dir;
    if (dir.empty() || for_root != root()) {
        for_root = root();
        dir = host_path(kDir);
    }
    return dir;
}
std::string image_path() { return dir_path() + "/image"; }
std::string state_path() { return dir_path() + "/state"; }
std::string faults_path() { return dir_path() + "/faults"; }
std::string lock_path() { return dir_path() + "/lock"; }
std::string flashtype_path() { return dir_path() + "/flashtype"; }

std::string hex(uint32_t v)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

uint32_t parse_u32(const std::string& word)
{
    return static_cast<uint32_t>(std::stoul(word, nullptr, 0));
}

struct Dev {
    std::string name;
    std::string alias_of;  // empty for a device with its own window
    uint32_t address = 0;
    uint32_t size = 0;
};

// Everything an operation needs, read from the state file.
struct State {
    uint32_t base = 0;
    uint32_t flash_size = 0;
    uint32_t erase_size = 0;
    bool strict = true;
    std::vector<Dev> devs;
    std::vector<bool> locked;  // one per erase block
    std::map<std::string, unsigned long> counters;

    Dev* find(const std::string& name)
    {
        for (auto& d : devs)
            if (d.name == name)
                return d.alias_of.empty() ? &d : find(d.alias_of);
        return nullptr;
    }

    // Reads the state text; false when it is malformed or incomplete.
    bool parse(const std::string& text)
    {
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos)
                end = text.size();
            std::vector<std::string> w = words(text.substr(pos, end - pos));
            pos = end + 1;
            if (w.empty())
                continue;
            const std::string& key = w[0];
            try {
                if (key == "base" && w.size() == 2)
                    base = parse_u32(w[1]);
                else if (key == "size" && w.size() == 2)
                    flash_size = parse_u32(w[1]);
                else if (key == "erasesize" && w.size() == 2) {
                    erase_size = parse_u32(w[1]);
                    if (erase_size && flash_size)
                        locked.assign(flash_size / erase_size, false);
                } else if (key == "strict" && w.size() == 2)
                    strict = w[1] == "1";
                else if (key == "dev" && w.size() == 4)
                    devs.push_back({w[1], "", parse_u32(w[2]), parse_u32(w[3])});
                else if (key == "alias" && w.size() == 3)
                    devs.push_back({w[1], w[2], 0, 0});
                else if (key == "locked") {
                    for (size_t k = 1; k < w.size(); ++k) {
                        size_t b = std::stoul(w[k]);
                        if (b < locked.size())
                            locked[b] = true;
                    }
                } else if (key == "count" && w.size() == 3)
                    counters[w[1]] = std::stoul(w[2]);
            } catch (const std::exception&) {
                return false;
            }
        }
        return erase_size != 0 && flash_size != 0 && flash_size % erase_size == 0;
    }

    static std::vector<std::string> words(const std::string& line)
    {
        std::vector<std::string> out;
        size_t p = 0;
        while (p < line.size()) {
            while (p < line.size() && line[p] == ' ')
                ++p;
            size_t q = line.find(' ', p);
            if (q == std::string::npos)
                q = line.size();
            if (q > p)
                out.push_back(line.substr(p, q - p));
            p = q;
        }
        return out;
    }

    std::string text() const
    {
        std::ostringstream out;
        out << "base " << hex(base) << "\nsize " << flash_size << "\nerasesize " << erase_size << "\nstrict "
            << (strict ? 1 : 0) << "\n";
        for (const auto& d : devs) {
            if (d.alias_of.empty())
                out << "dev " << d.name << " " << hex(d.address) << " " << hex(d.size) << "\n";
            else
                out << "alias " << d.name << " " << d.alias_of << "\n";
        }
        out << "locked";
        for (size_t i = 0; i < locked.size(); ++i)
            if (locked[i])
                out << " " << i;
        out << "\n";
        for (const auto& [k, v] : counters)
            out << "count " << k << " " << v << "\n";
        return out.str();
    }
};

struct Fault {
    std::string what;  // "fail" or "corrupt"
    std::string kind;  // "erase", "write", "read"
    std::string device;
    unsigned long n = 0;
};

struct Plan {
    std::vector<Fault> faults;
    unsigned long cut = 0;
};

Plan read_plan()
{
    Plan plan;
    std::ifstream in(faults_path());
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string what;
        if (!(w >> what))
            continue;
        if (what == "cut") {
            w >> plan.cut;
            continue;
        }
        Fault f;
        f.what = what;
        if (w >> f.kind >> f.device >> f.n)
            plan.faults.push_back(f);
    }
    return plan;
}

// Moves all len bytes with pread or pwrite, going on after partial
// transfers; false at an error or the end of the file.
template <class Ptr, class Io>
bool transfer_whole(Io io, int fd, Ptr p, size_t len, off_t off)
{
    while (len) {
        ssize_t n = io(fd, p, len, off);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
        off += n;
    }
    return true;
}

bool write_whole(int fd, const void* data, size_t len, off_t off)
{
    return transfer_whole(::pwrite, fd, static_cast<const char*>(data), len, off);
}

bool read_whole(int fd, void* data, size_t len, off_t off)
{
    return transfer_whole(::pread, fd, static_cast<char*>(data), len, off);
}

std::string read_file(const std::string& host)
{
    std::string s;
    int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return s;
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_size > 0) {
        s.resize(static_cast<size_t>(st.st_size));
        if (!read_whole(fd, s.data(), s.size(), 0))
            s.clear();
    }
    ::close(fd);
    return s;
}

bool write_file_atomic(const std::string& host, const std::string& text)
{
    std::string tmp = host + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    bool ok = write_whole(fd, text.data(), text.size(), 0);
    ::close(fd);
    return ok && ::rename(tmp.c_str(), host.c_str()) == 0;
}

// A node file that the emulation wrote last carries this modification time;
// any write by another program stamps the current time instead, so an
// unchanged node is recognised without reading it.
constexpr time_t kMirrorTime = 1;

void mark_mirrored(int fd)
{
    const struct timespec ts[2] = {{kMirrorTime, 0}, {kMirrorTime, 0}};
    ::futimens(fd, ts);
}

bool is_mirrored(const struct stat& st) { return st.st_mtim.tv_sec == kMirrorTime && st.st_mtim.tv_nsec == 0; }

// One operation on the flash: holds the board's lock, the state and the
// image from construction to destruction; the state is written back when
// it changed.
class Session {
public:
    Session()
    {
        lock_fd_ = ::open(lock_path().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock_fd_ < 0)
            return;
        while (::flock(lock_fd_, LOCK_EX) != 0 && errno == EINTR) {
        }
        if (!state_.parse(read_file(state_path())))
            return;
        image_fd_ = ::open(image_path().c_str(), O_RDWR | O_CLOEXEC);
        ok_ = image_fd_ >= 0;
    }
    ~Session() { finish(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool ok() const { return ok_; }
    State& state() { return state_; }
    void touch() { dirty_ = true; }

    void finish()
    {
        if (dirty_ && ok_)
            write_file_atomic(state_path(), state_.text());
        dirty_ = false;
        if (image_fd_ >= 0)
            ::close(image_fd_);
        image_fd_ = -1;
        if (lock_fd_ >= 0)
            ::close(lock_fd_);
        lock_fd_ = -1;
    }

    // Offset in the image of a flash address.
    off_t offset(uint32_t address) const { return static_cast<off_t>(address - state_.base); }

    bool read(uint32_t address, void* buf, size_t len) { return read_whole(image_fd_, buf, len, offset(address)); }
    std::string read(uint32_t address, size_t len)
    {
        std::string s(len, '\0');
        if (!read(address, s.data(), len))
            s.clear();
        return s;
    }
    bool store(uint32_t address, const void* buf, size_t len)
    {
        if (!write_whole(image_fd_, buf, len, offset(address)))
            return false;
        mirror_range(address, len);
        return true;
    }

    size_t block_of(uint32_t address) const { return (address - state_.base) / state_.erase_size; }
    bool any_locked(uint32_t address, size_t len) const
    {
        if (!len)
            return false;
        for (size_t b = block_of(address); b <= block_of(address + static_cast<uint32_t>(len) - 1); ++b)
            if (b < state_.locked.size() && state_.locked[b])
                return true;
        return false;
    }

    // Counts an operation of a kind on a device and returns the fault it
    // triggers ("fail", "corrupt" or empty).  Only operations that the
    // plan names are counted, so a board without a plan never rewrites its
    // state for a read.
    std::string count(const std::string& kind, const std::string& device)
    {
        bool planned = false;
        for (const auto& f : plan().faults)
            planned = planned || (f.kind == kind && f.device == device);
        if (!planned)
            return {};
        unsigned long n = ++state_.counters[kind + ":" + device];
        touch();
        std::string hit;
        for (const auto& f : plan().faults)
            if (f.kind == kind && f.device == device && f.n == n)
                hit = f.what;
        if (!hit.empty())
            trace_line("flash", hit + " " + kind + " " + device + " " + std::to_string(n));
        return hit;
    }

    // Records a flash-changing operation; cuts the power after the planned one.
    void changed(const std::string& line)
    {
        trace_line("flash", line);
        if (!plan().cut)
            return;
        unsigned long n = ++state_.counters["ops"];
        touch();
        if (plan().cut == n) {
            finish();
            trace_line("flash", "power-cut after " + std::to_string(n));
            ::raise(SIGKILL);
        }
    }

    // Rewrites the node files of every device whose window overlaps the range.
    void mirror_range(uint32_t address, size_t len)
    {
        for (const auto& d : state_.devs) {
            const Dev* w = state_.find(d.name);
            if (!w)
                continue;
            uint64_t lo = std::max<uint64_t>(address, w->address);
            uint64_t hi = std::min<uint64_t>(uint64_t{address} + len, uint64_t{w->address} + w->size);
            if (lo >= hi)
                continue;
            std::string data = read(static_cast<uint32_t>(lo), static_cast<size_t>(hi - lo));
            int fd = ::open(host_path(d.name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            write_whole(fd, data.data(), data.size(), static_cast<off_t>(lo - w->address));
            mark_mirrored(fd);
            ::close(fd);
        }
    }

    // Rewrites the whole node files of a window (after it moved).
    void mirror_window(const Dev& primary)
    {
        std::string data = read(primary.address, primary.size);
        for (const auto& d : state_.devs) {
            if (state_.find(d.name) != &primary)
                continue;
            int fd = ::open(host_path(d.name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (fd < 0)
                continue;
            write_whole(fd, data.data(), data.size(), 0);
            mark_mirrored(fd);
            ::close(fd);
        }
    }

    // Takes in what programs outside the emulation wrote into node files.
    void sync_nodes()
    {
        for (const auto& d : state_.devs) {
            Dev* w = state_.find(d.name);
            if (!w)
                continue;
            std::string path = host_path(d.name);
            struct stat st;
            if (::stat(path.c_str(), &st) == 0 && is_mirrored(st) && st.st_size == static_cast<off_t>(w->size))
                continue;
            std::string node = read_file(path);
            std::string flash = read(w->address, w->size);
            if (node == flash)
                continue;
            size_t len = std::min(node.size(), flash.size());
            size_t first = 0;
            while (first < len && node[first] == flash[first])
                ++first;
            if (first < len) {
                size_t last = len;
                while (last > first && node[last - 1] == flash[last - 1])
                    --last;
                take_external(d.name, *w, node, flash, first, last);
            }
            // The device ends with its window: what was written past it
            // never reached the flash.
            if (node.size() > flash.size())
                trace_line("flash", "external-refused " + d.name + " " + hex(w->size) + " " +
                                        std::to_string(node.size() - flash.size()) + " past-end");
            mirror_window(*w);
        }
    }

    // Checks a write of `data` at `address` against locks and strict mode:
    // 0 or the errno that refuses it.
    int check_write(uint32_t address, const std::string& old, const char* data, size_t len)
    {
        if (any_locked(address, len))
            return EROFS;
        if (state_.strict)
            for (size_t i = 0; i < len; ++i)
                if (static_cast<unsigned char>(old[i]) != 0xFF && static_cast<unsigned char>(data[i]) != 0xFF)
                    return EIO;
        return 0;
    }

    // NOR programming: every byte becomes old AND new.
    bool program(uint32_t address, std::string& old, const char* data, size_t len)
    {
        for (size_t i = 0; i < len; ++i)
            old[i] = static_cast<char>(old[i] & data[i]);
        return store(address, old.data(), len);
    }

    Plan& plan()
    {
        if (!plan_)
            plan_ = read_plan();
        return *plan_;
    }

private:
    void take_external(const std::string& name, const Dev& w, const std::string& node, const std::string& flash,
                       size_t first, size_t last)
    {
        uint32_t address = w.address + static_cast<uint32_t>(first);
        size_t len = last - first;
        std::string old = flash.substr(first, len);
        std::string data = node.substr(first, len);
        // Bytes that were not changed were not written: only differing
        // bytes are checked against strict mode.
        for (size_t i = 0; i < len; ++i)
            if (old[i] == data[i])
                data[i] = static_cast<char>(0xFF);
        int err = check_write(address, old, data.data(), len);
        if (err) {
            trace_line("flash", "external-refused " + name + " " + hex(static_cast<uint32_t>(first)) + " " +
                                    std::to_string(len) + (err == EROFS ? " locked" : " strict"));
            return;
        }
        program(address, old, data.data(), len);
        changed("external " + name + " " + hex(static_cast<uint32_t>(first)) + " " + std::to_string(len));
    }

    State state_;
    std::optional<Plan> plan_;
    int lock_fd_ = -1;
    int image_fd_ = -1;
    bool ok_ = false;
    bool dirty_ = false;
};

// A descriptor on a device node, served from the flash.
class FlashDevice : public Device {
public:
    FlashDevice(int fd, std::string name, int accmode) : Device(fd), name_(std::move(name)), accmode_(accmode) {}

    ssize_t read(void* buf, size_t n) override
    {
        if (accmode_ == O_WRONLY)
            return fail(EBADF);
        Session s;
        Dev* w = window_of(s);
        if (!w)
            return fail(EIO);
        if (pos_ >= w->size)
            return 0;
        n = std::min<size_t>(n, w->size - pos_);
        std::string fault = s.count("read", name_);
        if (fault == "fail")
            return fail(EIO);
        if (!s.read(w->address + pos_, buf, n))
            return fail(EIO);
        if (fault == "corrupt" && n)
            static_cast<unsigned char*>(buf)[0] ^= 0xFF;
        pos_ += static_cast<uint32_t>(n);
        return static_cast<ssize_t>(n);
    }

    ssize_t write(const void* buf, size_t n) override
    {
        if (accmode_ == O_RDONLY)
            return fail(EBADF);
        Session s;
        Dev* w = window_of(s);
        if (!w)
            return fail(EIO);
        if (n == 0)
            return 0;
        if (pos_ >= w->size)
            return fail(ENOSPC);
        n = std::min<size_t>(n, w->size - pos_);
        if (s.count("write", name_) == "fail")
            return fail(EIO);
        uint32_t address = w->address + pos_;
        std::string old = s.read(address, n);
        const char* data = static_cast<const char*>(buf);
        if (int err = s.check_write(address, old, data, n)) {
            trace_line("flash", "refused write " + name_ + " " + hex(pos_) + " " + std::to_string(n) +
                                    (err == EROFS ? " locked" : " strict"));
            return fail(err);
        }
        if (!s.program(address, old, data, n))
            return fail(EIO);
        std::string line = "write " + name_ + " " + hex(pos_) + " " + std::to_string(n);
        pos_ += static_cast<uint32_t>(n);
        s.changed(line);
        return static_cast<ssize_t>(n);
    }

    off_t lseek(off_t offset, int whence) override
    {
        Session s;
        Dev* w = window_of(s);
        if (!w)
            return fail(EIO);
        off_t origin = whence == SEEK_SET   ? 0
                       : whence == SEEK_CUR ? static_cast<off_t>(pos_)
                       : whence == SEEK_END ? static_cast<off_t>(w->size)
                                            : -1;
        // The target must lie inside the window; checked before adding, so
        // no offset can overflow.
        if (origin < 0 || offset < -origin || offset > static_cast<off_t>(w->size) - origin)
            return fail(EINVAL);
        pos_ = static_cast<uint32_t>(origin + offset);
        return origin + offset;
    }

    int ioctl(unsigned long request, void* arg) override
    {
        if (!arg)
            return fail(EFAULT);
        Session s;
        Dev* w = window_of(s);
        if (!w)
            return fail(EIO);
        State& st = s.state();
        if (request == KEDO_MTD_MEMGETINFO) {
            KEDO_MTD_INFO_USER info{};
            info.type = KEDO_MTD_NORFLASH;
            info.flags = KEDO_MTD_CAP_NORFLASH;
            info.size = w->size;
            info.erasesize = st.erase_size;
            info.writesize = 1;
            std::memcpy(arg, &info, sizeof info);
            return 0;
        }
        if (accmode_ == O_RDONLY)
            return fail(EPERM);
        switch (request) {
        case KEDO_MTD_MEMERASE:
        case KEDO_MTD_MEMLOCK:
        case KEDO_MTD_MEMUNLOCK: {
            KEDO_MTD_ERASE_REGION r;
            std::memcpy(&r, arg, sizeof r);
            if (r.length == 0 || r.start % st.erase_size || r.length % st.erase_size ||
                uint64_t{r.start} + r.length > w->size)
                return fail(EINVAL);
            uint32_t address = w->address + r.start;
            std::string what = request == KEDO_MTD_MEMERASE  ? "erase"
                               : request == KEDO_MTD_MEMLOCK ? "lock"
                                                             : "unlock";
            if (request == KEDO_MTD_MEMERASE) {
                if (s.count("erase", name_) == "fail")
                    return fail(EIO);
                if (s.any_locked(address, r.length)) {
                    trace_line("flash", "refused erase " + name_ + " locked");
                    return fail(EROFS);
                }
                std::string ff(r.length, static_cast<char>(0xFF));
                if (!s.store(address, ff.data(), ff.size()))
                    return fail(EIO);
            } else {
                for (size_t b = s.block_of(address); b <= s.block_of(address + r.length - 1); ++b)
                    st.locked[b] = request == KEDO_MTD_MEMLOCK;
                s.touch();
            }
            s.changed(what + " " + name_ + " " + hex(r.start) + " " + hex(r.length));
            return 0;
        }
        case KEDO_MTD_RESIZE: {
            KEDO_MTD_WINDOW win;
            std::memcpy(&win, arg, sizeof win);
            if (win.size == 0 || win.start < st.base || win.start % st.erase_size != st.base % st.erase_size ||
                win.size % st.erase_size || uint64_t{win.start} - st.base + win.size > st.flash_size)
                return fail(EINVAL);
            w->address = win.start;
            w->size = win.size;
            s.touch();
            s.mirror_window(*w);
            s.changed("resize " + name_ + " " + hex(win.start) + " " + hex(win.size));
            return 0;
        }
        case KEDO_MTD_FISENTRY:
            return fis_entry(s, *w, static_cast<const unsigned char*>(arg));
        default:
            return fail(ENOTTY);
        }
    }

private:
    static int fail(int err)
    {
        errno = err;
        return -1;
    }

    // This device's window, after taking in what other programs wrote into
    // the node files (a descriptor can outlive such a write, and the flash
    // must hold it before this operation changes anything); nullptr when
    // the board is gone.
    Dev* window_of(Session& s)
    {
        if (!s.ok())
            return nullptr;
        s.sync_nodes();
        return s.state().find(name_);
    }

    // Replaces base, size and data length of the named entry of the FIS
    // directory held in this device's window, rewriting its erase block.
    // The directory's blocks may be locked (the updater leaves the FIS
    // Directory partition alone when it unlocks the others): the driver
    // unlocks the block for the rewrite and locks it again, so the request
    // leaves the locks as they were.
    int fis_entry(Session& s, const Dev& w, const unsigned char* record)
    {
        KEDO_MTD_FIS_ENTRY e = mtd::decode_fis_entry(record);
        State& st = s.state();
        std::string dir = s.read(w.address, w.size);
        auto* bytes = reinterpret_cast<unsigned char*>(dir.data());
        size_t at = mtd::find_fis_desc(bytes, dir.size(), e.name);
        if (at == SIZE_MAX)
            return fail(ENOENT);
        uint32_t block_start = (static_cast<uint32_t>(at) / st.erase_size) * st.erase_size;
        uint32_t block_end = static_cast<uint32_t>(
            std::min<size_t>(((at + KEDO_MTD_FIS_DESC_SIZE - 1) / st.erase_size + 1) * st.erase_size, dir.size()));
        mtd::patch_fis_desc(bytes + at, e);
        // The kernel erases the block and programs it anew.
        if (!s.store(w.address + block_start, dir.data() + block_start, block_end - block_start))
            return fail(EIO);
        char name[KEDO_MTD_FIS_NAME_SIZE + 1] = {};
        std::memcpy(name, e.name, KEDO_MTD_FIS_NAME_SIZE);
        s.changed("fis " + name_ + " " + name + " " + hex(e.flash_base) + " " + hex(e.size) + " " +
                  hex(e.data_length));
        return 0;
    }

    std::string name_;
    int accmode_;
    uint32_t pos_ = 0;
};

std::unique_ptr<Device> factory(const char* logical, int fd)
{
    if (!active())
        return nullptr;
    Session s;
    if (!s.ok() || !s.state().find(logical))
        return nullptr;
    s.sync_nodes();
    int flags = ::fcntl(fd, F_GETFL);
    return std::make_unique<FlashDevice>(fd, logical, flags < 0 ? O_RDONLY : (flags & O_ACCMODE));
}

[[maybe_unused]] const bool g_installed = (install(), true);

// What the factory leaves in a vendor partition: the vendor block (two MAC
// addresses and a serial number, each with its byte sum), erased flash, and
// the vendor version text at 0x12000.
std::string vendor_contents()
{
    const unsigned char block[43] = {
        0x00, 0x11, 0x32, 0x00, 0x00, 0x01, 0x44,  // MAC 1 and its sum
        0x00, 0x11, 0x32, 0x00, 0x00, 0x02, 0x45,  // MAC 2 and its sum
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        'K', 'S', '0', '0', '0', '0', '0', '0', '0', '1', 0x1f,  // serial and its sum
    };
    std::string out(reinterpret_cast<const char*>(block), sizeof block);
    out.resize(0x12000, static_cast<char>(0xFF));
    return out + std::string("Kestrova vendor 1.0", 20);  // with its NUL
}

Partition part(const char* name, const char* device, uint32_t address, uint32_t size, uint32_t data_length)
{
    return {name, device, address, size, data_length};
}

}  // namespace

void install() { register_device_driver("/dev/mtd", factory); }

bool active()
{
    struct stat st;
    return under_root() && ::stat(state_path().c_str(), &st) == 0;
}

Layout large_layout()
{
    Layout l;
    l.base = 0x50000000;
    l.flash_size = 0x400000;
    l.erase_size = 0x10000;
    const uint32_t b = l.base;
    l.parts = {
        part("RedBoot", "/dev/mtd0", b + 0x000000, 0x040000, 0x02f3a4),
        part("zImage", "/dev/mtd1", b + 0x040000, 0x100000, 0x0c5eda),
        part("rd.gz", "/dev/mtd2", b + 0x140000, 0x180000, 0x15ae2c),
        part("AllLib.tgz", "/dev/mtd3", b + 0x2c0000, 0x0f0000, 0x0d8830),
        part("vendor", "/dev/mtd4", b + 0x3b0000, 0x020000, 0x020000),
        part("kedocfg", "/dev/mtd5", b + 0x3d0000, 0x010000, 0x010000),
        part("RedBoot Config", "/dev/mtd6", b + 0x3e0000, 0x010000, 0x010000),
        part("FIS Directory", "/dev/mtd7", b + 0x3f0000, 0x010000, 0x000800),
    };
    l.aliases = {{"/dev/mtd_vender", "/dev/mtd4"}, {"/dev/mtd_kedocfg", "/dev/mtd5"}};
    l.fis_device = "/dev/mtd7";
    return l;
}

Layout tiny_layout()
{
    Layout l;
    l.base = 0x50000000;
    l.flash_size = 0x11000;
    l.erase_size = 0x1000;
    const uint32_t b = l.base;
    l.parts = {
        part("RedBoot", "/dev/mtd0", b + 0x0000, 0x2000, 0x0800),
        part("zImage", "/dev/mtd1", b + 0x2000, 0x4000, 0x3000),
        part("rd.gz", "/dev/mtd2", b + 0x6000, 0x4000, 0x3800),
        part("AllLib.tgz", "/dev/mtd3", b + 0xA000, 0x3000, 0x1000),
        part("vendor", "/dev/mtd4", b + 0xD000, 0x1000, 0x1000),
        part("kedocfg", "/dev/mtd5", b + 0xE000, 0x1000, 0x1000),
        part("RedBoot Config", "/dev/mtd6", b + 0xF000, 0x1000, 0x1000),
        part("FIS Directory", "/dev/mtd7", b + 0x10000, 0x1000, 0x800),
    };
    l.aliases = {{"/dev/mtd_vender", "/dev/mtd4"}, {"/dev/mtd_kedocfg", "/dev/mtd5"}};
    l.fis_device = "/dev/mtd7";
    return l;
}

Layout small_layout()
{
    Layout l;
    l.base = 0xffe00000;
    l.flash_size = 0x200000;
    l.erase_size = 0x10000;
    l.parts = {
        part("RedBoot", "/dev/mtd0", 0xfff00000, 0x40000, 0x3a448),
        part("zImage", "/dev/mtd1", 0xffe00000, 0xd0000, 0xc5eda),
        part("rd.gz", "/dev/mtd2", 0xfff40000, 0xb0000, 0xaee2c),
        part("vendor", "/dev/mtd3", 0xffed0000, 0x10000, 0x10000),
        part("RedBoot Config", "/dev/mtd4", 0xffee0000, 0x10000, 0x10000),
        part("FIS Directory", "/dev/mtd5", 0xffff0000, 0x10000, 0x600),
    };
    l.aliases = {{"/dev/mtd_vender", "/dev/mtd3"}};
    l.fis_device = "/dev/mtd5";
    return l;
}

std::string pattern(const std::string& name, size_t length)
{
    uint32_t x = 2166136261u;
    for (unsigned char c : name)
        x = (x ^ c) * 16777619u;
    std::string out(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<char>((x >> 16) & 0x7F);
    }
    return out;
}

std::string fis_entry_bytes(const std::string& name, uint32_t flash_base, uint32_t size, uint32_t data_length)
{
    KEDO_MTD_FIS_DESC d{};
    std::strncpy(d.name, name.c_str(), sizeof d.name - 1);
    d.flash_base = flash_base;
    d.mem_base = flash_base;
    d.size = size;
    d.data_length = data_length;
    mtd::FisBytes b = mtd::encode_fis_desc(d);
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

bool make_board(const Layout& layout, const BoardOptions& options)
{
    namespace fs = std::filesystem;
    if (!under_root() || !layout.erase_size || !layout.flash_size || layout.flash_size % layout.erase_size) {
        errno = EINVAL;
        return false;
    }
    std::error_code ec;
    fs::remove_all(dir_path(), ec);
    fs::create_directories(dir_path(), ec);
    fs::create_directories(host_path("/dev"), ec);
    ::unlink((root() + "/.trace/flash").c_str());

    std::string flash(layout.flash_size, static_cast<char>(0xFF));
    std::string directory;
    for (const auto& p : layout.parts)
        directory += fis_entry_bytes(p.name, p.address, p.size, p.data_length);
    State st;
    st.base = layout.base;
    st.flash_size = layout.flash_size;
    st.erase_size = layout.erase_size;
    st.strict = options.strict;
    st.locked.assign(layout.flash_size / layout.erase_size, options.locked);
    for (const auto& p : layout.parts) {
        // Windows lie on the flash and on whole erase blocks, as on the board:
        // an erase of one partition never reaches into its neighbour.
        if (p.address < layout.base || uint64_t{p.address} - layout.base + p.size > layout.flash_size ||
            (p.address - layout.base) % layout.erase_size || p.size % layout.erase_size) {
            errno = EINVAL;
            return false;
        }
        std::string content;
        auto it = options.images.find(p.name);
        if (it != options.images.end())
            content = it->second;
        else if (p.name == "FIS Directory")
            content = options.fis_directory ? directory : std::string();
        else if (p.name == "vendor")
            content = vendor_contents();
        else
            content = pattern(p.name, p.data_length);
        content.resize(std::min<size_t>(content.size(), p.size));
        flash.replace(p.address - layout.base, content.size(), content);
        st.devs.push_back({p.device, "", p.address, p.size});
    }
    for (const auto& [alias, device] : layout.aliases)
        st.devs.push_back({alias, device, 0, 0});
    if (!write_file_atomic(image_path(), flash) || !write_file_atomic(state_path(), st.text()))
        return false;
    if (options.msys) {
        if (!write_file_atomic(flashtype_path(), "1\n"))
            return false;
    }
    Session s;
    if (!s.ok())
        return false;
    for (const auto& d : s.state().devs)
        if (d.alias_of.empty())
            s.mirror_window(d);
    return true;
}

bool make_board(bool small, const BoardOptions& options)
{
    return make_board(small ? small_layout() : large_layout(), options);
}

std::string read_flash()
{
    Session s;
    if (!s.ok())
        return {};
    s.sync_nodes();
    return s.read(s.state().base, s.state().flash_size);
}

std::string read_window(const std::string& device)
{
    Session s;
    Dev* w = s.ok() ? s.state().find(device) : nullptr;
    if (!w)
        return {};
    s.sync_nodes();
    return s.read(w->address, w->size);
}

bool load(uint32_t address, const std::string& bytes)
{
    Session s;
    if (!s.ok()) {
        errno = ENOENT;
        return false;
    }
    const State& st = s.state();
    if (address < st.base || uint64_t{address} - st.base + bytes.size() > st.flash_size) {
        errno = EINVAL;
        return false;
    }
    s.sync_nodes();
    return s.store(address, bytes.data(), bytes.size());
}

Window window(const std::string& device)
{
    Session s;
    Dev* w = s.ok() ? s.state().find(device) : nullptr;
    return w ? Window{w->address, w->size} : Window{};
}

bool is_locked(uint32_t address)
{
    Session s;
    if (!s.ok() || address < s.state().base || address - s.state().base >= s.state().flash_size)
        return false;
    return s.state().locked[s.block_of(address)];
}

unsigned long flash_type_word()
{
    std::ifstream in(flashtype_path());
    unsigned long word = 0;
    if (in >> word)
        return word;
    return 0;
}

void set_faults(const std::string& plan)
{
    {
        Session s;
        if (s.ok() && !s.state().counters.empty()) {
            s.state().counters.clear();
            s.touch();
        }
    }
    if (plan.empty())
        ::unlink(faults_path().c_str());
    else
        write_file_atomic(faults_path(), plan);
}

void set_strict(bool on)
{
    Session s;
    if (!s.ok())
        return;
    s.state().strict = on;
    s.touch();
}

bool install_dd(const std::string& host_dd)
{
    if (!under_root())
        return false;
    auto quote = [](const std::string& s) {
        std::string q = "'";
        for (char c : s)
            q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string script = "#!/bin/sh\n"
                         "# dd of this fixture root: absolute if= and of= operands name files under it.\n"
                         "root=" + quote(root()) + "\n"
                         "n=$#\n"
                         "for a in \"$@\"; do\n"
                         "  case \"$a\" in\n"
                         "    if=/*) a=\"if=$root${a#if=}\" ;;\n"
                         "    of=/*) a=\"of=$root${a#of=}\" ;;\n"
                         "  esac\n"
                         "  set -- \"$@\" \"$a\"\n"
                         "done\n"
                         "shift \"$n\"\n"
                         "exec " + quote(host_dd) + " \"$@\"\n";
    std::error_code ec;
    std::filesystem::create_directories(host_path("/bin"), ec);
    std::string path = host_path("/bin/dd");
    ::unlink(path.c_str());
    if (!write_file_atomic(path, script))
        return false;
    return ::chmod(path.c_str(), 0755) == 0;
}

}  // namespace kedo::flashemu
