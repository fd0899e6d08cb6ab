// The block device emulation: descriptions, the md and disk requests, and
// the device type that stat reports.
#include "kedoblockemu.h"

#include "kedoseam.h"

#include <linux/fs.h>
#include <linux/hdreg.h>
#include <linux/major.h>
#include <linux/raid/md_u.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace kedo::blockemu {

namespace {

constexpr int kMdDiskRemoved = 3;  // bit number of the removed state
constexpr int kIdentifyBytes = 512;

std::string desc_path(const std::string& logical) { return logical + ".desc"; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string from_hex(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        int hi = hex_digit(text[i]), lo = hex_digit(text[i + 1]);
        if (hi < 0 || lo < 0)
            return {};
        out += static_cast<char>(hi << 4 | lo);
    }
    return out;
}

std::string to_hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

class BlockDevice : public Device {
public:
    BlockDevice(int fd, std::string logical, Node node) : Device(fd), logical_(std::move(logical)), node_(std::move(node))
    {
    }

    int ioctl(unsigned long request, void* arg) override
    {
        switch (request) {
        case BLKGETSIZE64:
            return answer("BLKGETSIZE64", -1, [&] {
                *static_cast<uint64_t*>(arg) = bytes();
                return true;
            });
        case BLKGETSIZE:
            return answer("BLKGETSIZE", -1, [&] {
                *static_cast<unsigned long*>(arg) = static_cast<unsigned long>(bytes() / 512);
                return true;
            });
        case GET_ARRAY_INFO:
            return md_answer("GET_ARRAY_INFO", -1, [&] {
                auto* info = static_cast<mdu_array_info_t*>(arg);
                std::memset(info, 0, sizeof *info);
                info->major_version = 0;
                info->minor_version = 90;
                info->level = node_.level;
                info->size = static_cast<int>(node_.size_kib);
                info->raid_disks = node_.raid_disks;
                info->md_minor = node_.minor;
                int n = 0;
                for (const auto& s : node_.slots)
                    n += s.major || s.minor;
                info->nr_disks = n;
                return true;
            });
        case GET_DISK_INFO: {
            auto* info = static_cast<mdu_disk_info_t*>(arg);
            int number = info->number;
            return md_answer("GET_DISK_INFO", number, [&] {
                info->major = info->minor = 0;
                info->raid_disk = -1;
                info->state = 1 << kMdDiskRemoved;
                for (const auto& s : node_.slots) {
                    if (s.number != number)
                        continue;
                    info->major = s.major;
                    info->minor = s.minor;
                    info->raid_disk = s.raid_disk;
                    info->state = s.state;
                }
                return true;
            });
        }
        case kUsbQuery:
            return answer("USBQUERY", -1, [&] {
                if (!node_.has_usbquery) {
                    errno = EINVAL;
                    return false;
                }
                *static_cast<int*>(arg) = node_.usbquery;
                return true;
            });
        case HDIO_DRIVE_CMD:
            return drive_cmd(static_cast<unsigned char*>(arg));
        case HDIO_DRIVE_RESET:
            return answer("HDIO_DRIVE_RESET", -1, [&] { return disk_kind(); });
        case HDIO_SET_DMA: {
            int on = static_cast<int>(reinterpret_cast<uintptr_t>(arg));
            return answer("HDIO_SET_DMA", -1, [&] { return disk_kind(); }, std::to_string(on));
        }
        default:
            trace_line("calls", "ioctl " + logical_ + " " + std::to_string(request) + " -1 " + std::to_string(ENOTTY));
            errno = ENOTTY;
            return -1;
        }
    }

private:
    bool disk_kind()
    {
        if (node_.kind != "disk") {
            errno = ENOTTY;
            return false;
        }
        return true;
    }

    // One ATA command: the 4-byte block {command, sector number, feature,
    // sector count} is shown in the trace in hex; a fault line's slot field
    // names the command byte it applies to.
    int drive_cmd(unsigned char* args)
    {
        char shown[16];
        std::snprintf(shown, sizeof shown, "%02x,%02x,%02x,%02x", args[0], args[1], args[2], args[3]);
        return answer("HDIO_DRIVE_CMD", args[0], [&] {
            if (node_.kind != "disk") {
                errno = EIO;
                return false;
            }
            const std::string* block = nullptr;
            switch (args[0]) {
            case WIN_IDENTIFY:
            case WIN_PIDENTIFY:
                block = &node_.identify;
                break;
            case WIN_SMART:
                if (args[2] == SMART_READ_VALUES)
                    block = &node_.smart;
                else if (args[2] != SMART_ENABLE) {
                    errno = EIO;
                    return false;
                }
                break;
            case WIN_SLEEPNOW1:
            case WIN_SLEEPNOW2:
            case WIN_SETIDLE1:
            case WIN_FLUSH_CACHE:
            case WIN_SETFEATURES:
                break;
            default:
                errno = EIO;
                return false;
            }
            if (block) {
                if (block->size() != kIdentifyBytes) {
                    errno = EIO;
                    return false;
                }
                std::memcpy(args + 4, block->data(), kIdentifyBytes);
            }
            return true;
        }, shown);
    }

    uint64_t bytes() const
    {
        if (node_.bytes >= 0)
            return static_cast<uint64_t>(node_.bytes);
        off_t end = ::lseek(fd(), 0, SEEK_END);
        ::lseek(fd(), 0, SEEK_SET);
        return end > 0 ? static_cast<uint64_t>(end) : 0;
    }

    template <class Fill>
    int md_answer(const char* name, int slot, Fill fill)
    {
        return answer(name, slot, [&] {
            if (node_.kind != "md") {
                errno = ENOTTY;
                return false;
            }
            if (!node_.running) {
                errno = ENODEV;
                return false;
            }
            return fill();
        });
    }

    // Serves one request: a fault line for it fails it, else `fill` answers.
    // The trace shows `shown`, or else the slot when there is one.
    template <class Fill>
    int answer(const char* name, int slot, Fill fill, const std::string& shown = "")
    {
        std::string line = std::string(name) + " " + logical_;
        if (!shown.empty())
            line += " " + shown;
        else if (slot >= 0)
            line += " " + std::to_string(slot);
        if (std::strcmp(name, "BLKGETSIZE64") == 0 && node_.kind == "md" && !node_.running) {
            trace_line("calls", line + " -1 " + std::to_string(ENODEV));
            errno = ENODEV;
            return -1;
        }
        for (const auto& f : node_.faults) {
            if (f.request == name && (f.slot < 0 || f.slot == slot)) {
                trace_line("calls", line + " -1 " + std::to_string(f.err));
                errno = f.err;
                return -1;
            }
        }
        if (!fill()) {
            int err = errno;
            trace_line("calls", line + " -1 " + std::to_string(err));
            errno = err;
            return -1;
        }
        trace_line("calls", line + " 0");
        return 0;
    }

    std::string logical_;
    Node node_;
};

std::unique_ptr<Device> factory(const char* logical, int fd)
{
    Node node;
    if (!read_node(logical, &node))
        return nullptr;
    return std::make_unique<BlockDevice>(fd, logical, std::move(node));
}

bool node_stat(const char* logical, struct stat* st)
{
    Node node;
    if (!read_node(logical, &node))
        return false;
    st->st_mode = (st->st_mode & 07777) | S_IFBLK;
    st->st_rdev = makedev(static_cast<unsigned>(node.major), static_cast<unsigned>(node.minor));
    return true;
}

}  // namespace

void install()
{
    for (const char* prefix : {"/dev/md", "/dev/sd", "/dev/hd"}) {
        register_device_driver(prefix, factory);
        register_node_stat(prefix, node_stat);
    }
}

Node parse(const std::string& text)
{
    Node node;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream w(line);
        std::string key;
        if (!(w >> key))
            continue;
        if (key == "kind")
            w >> node.kind;
        else if (key == "major")
            w >> node.major;
        else if (key == "minor")
            w >> node.minor;
        else if (key == "bytes")
            w >> node.bytes;
        else if (key == "running") {
            int r = 1;
            if (w >> r)
                node.running = r != 0;
        } else if (key == "level")
            w >> node.level;
        else if (key == "raid_disks")
            w >> node.raid_disks;
        else if (key == "size")
            w >> node.size_kib;
        else if (key == "slot") {
            Slot s;
            if (w >> s.number >> s.major >> s.minor >> s.raid_disk >> s.state)
                node.slots.push_back(s);
        } else if (key == "identify") {
            std::string hex;
            w >> hex;
            node.identify = from_hex(hex);
        } else if (key == "smart") {
            std::string hex;
            w >> hex;
            node.smart = from_hex(hex);
        } else if (key == "usbquery") {
            node.has_usbquery = static_cast<bool>(w >> node.usbquery);
        } else if (key == "fail") {
            Fault f;
            if (w >> f.request >> f.err) {
                if (!(w >> f.slot))
                    f.slot = -1;
                node.faults.push_back(f);
            }
        }
    }
    return node;
}

std::string describe(const Node& node)
{
    std::ostringstream out;
    out << "kind " << node.kind << "\nmajor " << node.major << "\nminor " << node.minor << "\n";
    if (node.bytes >= 0)
        out << "bytes " << node.bytes << "\n";
    if (node.kind == "md") {
        out << "running " << (node.running ? 1 : 0) << "\nlevel " << node.level << "\nraid_disks " << node.raid_disks
            << "\nsize " << node.size_kib << "\n";
        for (const auto& s : node.slots)
            out << "slot " << s.number << " " << s.major << " " << s.minor << " " << s.raid_disk << " " << s.state
                << "\n";
    }
    if (!node.identify.empty())
        out << "identify " << to_hex(node.identify) << "\n";
    if (!node.smart.empty())
        out << "smart " << to_hex(node.smart) << "\n";
    if (node.has_usbquery)
        out << "usbquery " << node.usbquery << "\n";
    for (const auto& f : node.faults) {
        out << "fail " << f.request << " " << f.err;
        if (f.slot >= 0)
            out << " " << f.slot;
        out << "\n";
    }
    return out.str();
}

bool read_node(const std::string& logical, Node* node)
{
    if (!under_root())
        return false;
    std::ifstream in(host_path(desc_path(logical)));
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    *node = parse(text.str());
    return true;
}

bool write_node(const std::string& logical, const Node& node)
{
    if (!under_root())
        return false;
    std::ofstream out(host_path(desc_path(logical)), std::ios::trunc);
    out << describe(node);
    return static_cast<bool>(out.flush());
}

}  // namespace kedo::blockemu
