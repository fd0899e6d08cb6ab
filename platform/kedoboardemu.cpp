// The board controller emulation (see kedoboardemu.h).
#include "kedoboardemu.h"

#include "kedoseam.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace kedo::boardemu {

namespace {

constexpr unsigned long kReqMessage = 0xc0884b01;
constexpr unsigned long kReqEvent = 0xc0044b02;
constexpr unsigned long kReqClock = 0xc0084b06;
constexpr unsigned long kReqCapability = 0xc0044b0f;
constexpr unsigned long kReqTemperature = 0xc0044b10;
constexpr size_t kMessageSize = 136;

std::string dir() { return root() + "/.fixture/kedobios"; }

// Holds the flock of the emulation's state for a scope.
class StateLock {
public:
    StateLock() : fd_(::open((dir() + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd_ >= 0)
            ::flock(fd_, LOCK_EX);
    }
    ~StateLock()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;

private:
    int fd_;
};

std::vector<std::string> lines_of(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool write_text(const std::string& path, const std::string& text)
{
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << text;
        if (!out.flush())
            return false;
    }
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

// The number of the description key, or `fallback`.
long long board_value(const char* key, long long fallback)
{
    for (const auto& line : lines_of(dir() + "/board")) {
        std::istringstream words(line);
        std::string k;
        long long v;
        if (words >> k && k == key && words >> v)
            return v;
    }
    return fallback;
}

bool fault(unsigned long request)
{
    unsigned nr = static_cast<unsigned>(request & 0xff);
    for (const auto& line : lines_of(dir() + "/faults")) {
        unsigned n = 0;
        if (std::sscanf(line.c_str(), "eio %u", &n) == 1 && n == nr)
            return true;
    }
    return false;
}

int bcd(uint8_t b)
{
    if ((b & 0x0f) > 9 || (b >> 4) > 9)
        return -1;
    return (b >> 4) * 10 + (b & 0x0f);
}

// The clock record decoded as text, or "" when a field is not valid.
std::string decode_clock(const uint8_t* r)
{
    int sec = bcd(r[0]), min = bcd(r[1]), wday = bcd(r[3]), day = bcd(r[4]), mon = bcd(r[5]), year = bcd(r[6]);
    int hour12 = (r[2] & 0xc0) ? -1 : bcd(r[2] & 0x1f);
    bool pm = (r[2] & 0x20) != 0;
    if (sec < 0 || sec > 59 || min < 0 || min > 59 || hour12 < 1 || hour12 > 12 || wday < 0 || wday > 6 ||
        day < 1 || day > 31 || mon < 1 || mon > 12 || year < 0 || r[7] != 0)
        return "";
    int hour = hour12 % 12 + (pm ? 12 : 0);
    char text[64];
    std::snprintf(text, sizeof text, "clock %04d-%02d-%02d %02d:%02d:%02d wday %d", 2000 + year, mon, day, hour, min,
                  sec, wday);
    return text;
}

std::string hex(const uint8_t* p, size_t n)
{
    std::string out;
    char two[3];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02x", p[i]);
        out += two;
    }
    return out;
}

class BoardDevice : public Device {
public:
    BoardDevice(int fd, int access) : Device(fd), access_(access) {}

    ssize_t read(void*, size_t) override { return fail(EINVAL); }
    ssize_t write(const void*, size_t) override { return fail(EINVAL); }
    off_t lseek(off_t, int) override { return fail(ESPIPE); }

    short ready(short events) override
    {
        StateLock lock;
        return lines_of(dir() + "/events").empty() ? 0 : (events & (POLLIN | POLLRDNORM));
    }

    int ioctl(unsigned long request, void* arg) override
    {
        if (request != kReqMessage && request != kReqEvent && request != kReqClock && request != kReqCapability &&
            request != kReqTemperature)
            return fail(ENOTTY);
        if (access_ != O_RDWR)
            return fail(EBADF);
        if (!arg)
            return fail(EFAULT);
        StateLock lock;
        if (fault(request))
            return fail(EIO);
        switch (request) {
        case kReqMessage: {
            uint8_t pkt[kMessageSize];
            std::memcpy(pkt, arg, sizeof pkt);
            int32_t code, length;
            std::memcpy(&code, pkt, 4);
            std::memcpy(&length, pkt + 4, 4);
            if (pkt[kMessageSize - 1] != 0)
                return fail(EINVAL);
            size_t used = 128;
            while (used > 0 && pkt[8 + used - 1] == 0)
                --used;
            char head[64];
            std::snprintf(head, sizeof head, "msg 0x%x %d ", static_cast<unsigned>(code), length);
            trace_line("kedobios", head + hex(pkt + 8, used));
            return 0;
        }
        case kReqClock: {
            uint8_t rec[8];
            std::memcpy(rec, arg, sizeof rec);
            std::string text = decode_clock(rec);
            if (text.empty()) {
                trace_line("kedobios", "clock-refused " + hex(rec, sizeof rec));
                return fail(EINVAL);
            }
            trace_line("kedobios", text);
            return 0;
        }
        case kReqEvent: {
            auto events = lines_of(dir() + "/events");
            if (events.empty())
                return fail(EAGAIN);
            uint32_t ev = static_cast<uint32_t>(std::strtoul(events.front().c_str(), nullptr, 0));
            std::string rest;
            for (size_t i = 1; i < events.size(); ++i)
                rest += events[i] + "\n";
            if (!write_text(dir() + "/events", rest))
                return fail(EIO);
            std::memcpy(arg, &ev, sizeof ev);
            trace_line("kedobios", "event " + std::to_string(ev));
            return 0;
        }
        case kReqCapability: {
            uint32_t word = static_cast<uint32_t>(board_value("capability", 0));
            std::memcpy(arg, &word, sizeof word);
            trace_line("kedobios", "capability");
            return 0;
        }
        default: {
            int32_t value = static_cast<int32_t>(board_value("temperature", 0));
            std::memcpy(arg, &value, sizeof value);
            trace_line("kedobios", "temperature");
            return 0;
        }
        }
    }

private:
    static int fail(int e)
    {
        errno = e;
        return -1;
    }
    int access_;
};

std::unique_ptr<Device> factory(const char* logical, int fd)
{
    if (std::strcmp(logical, "/dev/kedobios") != 0)
        return nullptr;
    int flags = ::fcntl(fd, F_GETFL);
    return std::make_unique<BoardDevice>(fd, flags < 0 ? O_RDONLY : (flags & O_ACCMODE));
}

}  // namespace

void install() { register_device_driver("/dev/kedobios", factory); }

bool make_board(const Board& board)
{
    if (!under_root())
        return false;
    std::string d = dir();
    ::mkdir((root() + "/.fixture").c_str(), 0755);
    ::mkdir(d.c_str(), 0755);
    ::mkdir((root() + "/dev").c_str(), 0755);
    StateLock lock;
    ::unlink((d + "/events").c_str());
    ::unlink((d + "/faults").c_str());
    ::unlink((root() + "/.trace/kedobios").c_str());
    std::ofstream node(root() + "/dev/kedobios", std::ios::trunc);
    return node.good() && write_text(d + "/board", "capability " + std::to_string(board.capability) +
                                                       "\ntemperature " + std::to_string(board.temperature) + "\n");
}

bool queue_event(uint32_t event)
{
    StateLock lock;
    std::ofstream out(dir() + "/events", std::ios::app);
    out << event << "\n";
    return static_cast<bool>(out.flush());
}

void set_faults(const std::string& plan)
{
    StateLock lock;
    if (plan.empty())
        ::unlink((dir() + "/faults").c_str());
    else
        write_text(dir() + "/faults", plan);
}

}  // namespace kedo::boardemu
