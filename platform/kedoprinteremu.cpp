// The USB printer emulation: the device ID and the port requests.
#include "kedoprinteremu.h"

#include "kedoseam.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace kedo::printeremu {

namespace {

constexpr unsigned long kSoftReset = 0x5009;

struct Description {
    std::string id;
    int idfail = 0;
    std::map<std::string, int> faults;
};

// Device ID requests made in this process, per node, for idfail.
std::map<std::string, int>& attempts()
{
    static std::map<std::string, int> counts;
    return counts;
}

void forget_attempts() { attempts().clear(); }

std::string from_hex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        unsigned v = 0;
        if (std::sscanf(text.c_str() + i, "%2x", &v) != 1)
            return out;
        out += static_cast<char>(v);
    }
    return out;
}

bool read_description(const std::string& logical, Description* d)
{
    std::ifstream in(host_path(logical + ".desc"));
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key;
        if (!(w >> key))
            continue;
        if (key == "id") {
            std::string hex;
            w >> hex;
            d->id = from_hex(hex);
        } else if (key == "idfail") {
            w >> d->idfail;
        } else if (key == "fail") {
            std::string request;
            int err = 0;
            if (w >> request >> err)
                d->faults[request] = err;
        }
    }
    return true;
}

class Printer : public Device {
public:
    Printer(int fd, std::string logical, Description d) : Device(fd), logical_(std::move(logical)), d_(std::move(d)) {}

    int ioctl(unsigned long request, void* arg) override
    {
        if (request == kGetDeviceId) {
            int n = ++attempts()[logical_];
            if (n <= d_.idfail)
                return refuse("LPIOC_GET_DEVICE_ID", EIO);
            return serve("LPIOC_GET_DEVICE_ID", [&] {
                size_t size = (request >> 16) & 0x3fff;
                auto* buf = static_cast<unsigned char*>(arg);
                std::memset(buf, 0, size);
                std::memcpy(buf, d_.id.data(), std::min(size, d_.id.size()));
            });
        }
        if (request == kSoftReset)
            return serve("LPIOC_SOFT_RESET", [] {});
        if (request == kPortEnable)
            return serve("PORT_ENABLE", [] {});
        if (request == kPortDisable)
            return serve("PORT_DISABLE", [] {});
        return refuse("ioctl " + std::to_string(request), ENOTTY);
    }

private:
    int refuse(const std::string& name, int err)
    {
        trace_line("calls", name + " " + logical_ + " -1 " + std::to_string(err));
        errno = err;
        return -1;
    }

    template <class Fill>
    int serve(const char* name, Fill fill)
    {
        auto f = d_.faults.find(name);
        if (f != d_.faults.end())
            return refuse(name, f->second);
        fill();
        trace_line("calls", std::string(name) + " " + logical_ + " 0");
        return 0;
    }

    std::string logical_;
    Description d_;
};

std::unique_ptr<Device> factory(const char* logical, int fd)
{
    Description d;
    if (!under_root() || !read_description(logical, &d))
        return nullptr;
    return std::make_unique<Printer>(fd, logical, std::move(d));
}

}  // namespace

void install()
{
    register_device_driver("/dev/usb/lp", factory);
    on_root_reload(forget_attempts);
}

}  // namespace kedo::printeremu
