// USB devices as the kernel lists them: one device's record, the records of
// every interface, the attached devices of the device table, the port and
// the appliance kernel's USB disk request.
#include "kedousb.h"

#include "kedoblockemu.h"
#include "kedofile.h"
#include "kedopack.h"
#include "kedousbint.h"
#include "kedousbparse.h"
#include "kedoutf8cut.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <syslog.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using kedo::usb::Line;
using kedo::usb::ProcFields;

constexpr const char* kProcDevices = "/proc/bus/usb/devices";
constexpr const char* kNameMap = "/usr/kedo/etc/usb.map";

// The text up to its first NUL, cut to the buffer less one on a character
// boundary (device and map names are UTF-8).
void copy_name(char* dst, size_t size, const std::string& src)
{
    kedo::utf8_copy(dst, size, std::string_view(src.c_str()));
}

long kind_of(const char* dev)
{
    if (std::strncmp(dev, "lp", 2) == 0)
        return KEDOUSB_PRINTER;
    if (std::strncmp(dev, "sd", 2) == 0)
        return KEDOUSB_DISK;
    return KEDOUSB_OTHER;
}

// The map's names for the devices' ids, read in one pass; a missing map
// leaves the names alone and sets 0x900.
void map_names(std::vector<kedo::usb::NameQuery>* queries)
{
    if (!kedo::usb::scan_name_map(kNameMap, queries))
        KLIBErrSet(kedo::kErrOpen);
}

// Visits the kernel list, read whole, line by line (lines of any length,
// without their newline); visit(line) returns false to stop.  False when
// the list cannot be read.
template <class Visit>
bool each_line(Visit visit)
{
    std::string text;
    if (!kedo::usb::read_text(kProcDevices, &text))
        return false;
    kedo::for_lines(text, visit);
    return true;
}

// The records handed out, in an array from malloc grown by realloc; each
// record is zeroed when it is started.
class RecordArray {
public:
    RecordArray() = default;
    RecordArray(const RecordArray&) = delete;
    RecordArray& operator=(const RecordArray&) = delete;
    ~RecordArray() { std::free(records_); }

    // Room for n records at least; bad_alloc when there is none.
    void reserve(size_t n)
    {
        if (n <= capacity_)
            return;
        size_t capacity = std::max(n, capacity_ * 2);
        if (capacity > SIZE_MAX / sizeof(KEDOUSB1))
            throw std::bad_alloc();
        void* grown = std::realloc(records_, capacity * sizeof(KEDOUSB1));
        if (!grown)
            throw std::bad_alloc();
        records_ = static_cast<KEDOUSB1*>(grown);
        capacity_ = capacity;
    }
    // Record i, zeroed, with room for it.
    KEDOUSB1& start(size_t i)
    {
        reserve(i + 1);
        std::memset(&records_[i], 0, sizeof(KEDOUSB1));
        return records_[i];
    }
    KEDOUSB1& operator[](size_t i) { return records_[i]; }
    KEDOUSB1* release()
    {
        KEDOUSB1* out = records_;
        records_ = nullptr;
        capacity_ = 0;
        return out;
    }

private:
    KEDOUSB1* records_ = nullptr;
    size_t capacity_ = 0;
};

// A disk's node under /dev opens read-only (it is closed at once).
bool node_opens(const std::string& disk)
{
    return kedo::sys_open_probe(("/dev/" + disk).c_str()) == 0;
}

// The rows of /tmp/usbtab of the kinds, in file order: printers ("lp") and
// disks ("sd"), the disks' nodes not yet asked.  The value is the row's USB
// path (enclosing quotes dropped).
std::vector<std::pair<std::string, std::string>> table_rows(int mask)
{
    std::vector<std::pair<std::string, std::string>> rows;
    std::string whole;
    if (!kedo::usb::read_text(kedo::usb::kUsbTab, &whole))
        return rows;
    // Each line with its newline, as a line reader hands it over.
    for (size_t pos = 0; pos < whole.size();) {
        size_t nl = whole.find('\n', pos);
        size_t next = nl == std::string::npos ? whole.size() : nl + 1;
        std::string_view text(whole.data() + pos, next - pos);
        pos = next;
        size_t end = text.find_first_of(" =\t\n");
        std::string_view key = text.substr(0, end);
        if (key.size() < 2)
            continue;
        bool printer = key.substr(0, 2) == "lp" && (mask & KEDOUSB_PRINTER);
        bool disk = key.substr(0, 2) == "sd" && (mask & KEDOUSB_DISK) && key.find('/') == std::string_view::npos;
        if (!printer && !disk)
            continue;
        std::string value;
        size_t eq = text.find('=');
        if (eq != std::string_view::npos) {
            value = std::string(text.substr(eq + 1));
            KLIBStrTrimSpace(value.data(), nullptr);
            value.resize(std::strlen(value.c_str()));
        }
        rows.emplace_back(std::string(key), std::move(value));
    }
    return rows;
}

// The rows of the kinds whose devices count as attached: printers, and
// disks whose node opens.
std::vector<std::pair<std::string, std::string>> attached_rows(int mask)
{
    auto rows = table_rows(mask);
    rows.erase(std::remove_if(rows.begin(), rows.end(),
                              [](const auto& row) { return row.first.compare(0, 2, "sd") == 0 && !node_opens(row.first); }),
               rows.end());
    return rows;
}

void log_bad_line(std::string_view line)
{
    kedo::syslogf(LOG_ERR, "%s: fail to parse the line. [%.*s]", KEDO_SRC, static_cast<int>(line.size()),
                  line.data());
}

}  // namespace

namespace kedo::usb {

bool valid_disk_name(const char* name, bool partition)
{
    if (!name)
        return false;
    std::string_view n(name);
    size_t letters = 0;
    if (n.size() >= 3 && n.substr(0, 2) == "sd") {
        while (2 + letters < n.size() && letters < 2 && n[2 + letters] >= 'a' && n[2 + letters] <= 'z')
            ++letters;
    } else if (n.size() >= 3 && n.substr(0, 2) == "hd" && n[2] >= 'a' && n[2] <= 'd') {
        letters = 1;
    }
    if (letters == 0)
        return false;
    std::string_view digits = n.substr(2 + letters);
    if (digits.empty())
        return true;
    if (!partition || digits.size() > 2 || digits[0] == '0')
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    return true;
}

}  // namespace kedo::usb

extern "C" {

int KEDOUSBINameMapGet(long vendor, char* szVendor, int vendorSize, long product, char* szProduct, int productSize)
{
    if (!szVendor || !szProduct || vendorSize < 1 || productSize < 1)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        std::vector<kedo::usb::NameQuery> query(1);
        query[0].vendor = vendor;
        query[0].product = product;
        if (!kedo::usb::scan_name_map(kNameMap, &query))
            return kedo::fail(kedo::kErrOpen);
        if (query[0].vendor_found)
            copy_name(szVendor, static_cast<size_t>(vendorSize), query[0].vendor_name);
        if (query[0].product_found)
            copy_name(szProduct, static_cast<size_t>(productSize), query[0].product_name);
        return 0;
    });
}

int KEDOUSBIDevGetInfo(const char* szDev, PKEDOUSB1 pUsb, int bus, int devnum)
{
    if (!szDev || !pUsb)
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        ProcFields f;
        bool found = false;
        if (!each_line([&](std::string_view line) {
                Line kind = kedo::usb::proc_line(line, &f);
                if (kind == Line::Bad)
                    log_bad_line(line);
                if (kind != Line::Interface)
                    return true;
                if (f.bus == bus && f.devnum == devnum) {
                    found = true;
                    return false;
                }
                f = ProcFields();
                return true;
            }))
            return kedo::fail(kedo::kErrOpen);
        if (!found && !(f.bus == bus && f.devnum == devnum))
            return -1;
        std::memset(pUsb, 0, sizeof *pUsb);
        pUsb->dev_type = kind_of(szDev);
        pUsb->busnum = f.bus;
        pUsb->level = f.level;
        pUsb->devnum = f.devnum;
        pUsb->speed = f.speed;
        pUsb->classid = f.cls;
        pUsb->subid = f.sub;
        pUsb->port = f.port;
        copy_name(pUsb->szDriver, sizeof pUsb->szDriver, f.driver);
        // The device's own names, replaced by those the map has (a missing
        // map leaves them, with its code set; exhausted memory fails).
        copy_name(pUsb->szManufacturer, sizeof pUsb->szManufacturer, f.manufacturer);
        copy_name(pUsb->szProductName, sizeof pUsb->szProductName, f.name);
        if (KEDOUSBINameMapGet(f.vendor, pUsb->szManufacturer, sizeof pUsb->szManufacturer, f.product,
                               pUsb->szProductName, sizeof pUsb->szProductName) != 0 &&
            KLIBErrGet() == kedo::kErrNoMemory)
            return -1;
        return 0;
    });
}

int KEDOUSBDevGetInfo(const char* szDev, PKEDOUSB1 pUsb)
{
    if (!szDev || !pUsb)
        return kedo::fail(kedo::kErrParam);
    int bus = 0, devnum = 0;
    if (KEDOUSBIGetNumByName(szDev, &bus, &devnum) != 0) {
        kedo::syslogf(LOG_ERR, "%s: get devnum & busnum for [%s]", KEDO_SRC, szDev);
        return kedo::fail(kedo::kErrParam);
    }
    return KEDOUSBIDevGetInfo(szDev, pUsb, bus, devnum);
}

int KEDOUSBDevBusnoGetInfo(const char* szDeviceBusno, PKEDOUSB1 pUsb)
{
    if (!szDeviceBusno || !pUsb)
        return kedo::fail(kedo::kErrParam);
    int bus = 0, devnum = 0;
    if (!kedo::usb::usb_path_numbers(szDeviceBusno, &bus, &devnum)) {
        kedo::syslogf(LOG_ERR, "%s(%d): format error, szDeviceBusno = [%s]", KEDO_SRC, __LINE__, szDeviceBusno);
        return -1;
    }
    return KEDOUSBIDevGetInfo(szDeviceBusno, pUsb, bus, devnum);
}

int KEDOUSBDevListGetInfo(PKEDOUSB1* ppUsb)
{
    if (!ppUsb)
        return kedo::fail(kedo::kErrParam);
    *ppUsb = nullptr;
    try {
        // The attached disks and printers with their bus and device numbers,
        // the table read once.  A disk counts only when its node opens; that
        // is asked only of a row that would mark a record, once.
        struct Attached {
            std::string name;
            long kind;
            int bus, devnum;
            int opens;  // -1 not asked yet, 0 no, 1 yes
        };
        std::vector<Attached> attached;
        for (auto& row : table_rows(KEDOUSB_DISK | KEDOUSB_PRINTER)) {
            int bus = 0, devnum = 0;
            if (kedo::usb::usb_path_numbers(row.second, &bus, &devnum)) {
                long kind = kind_of(row.first.c_str());
                attached.push_back({std::move(row.first), kind, bus, devnum, kind == KEDOUSB_PRINTER ? 1 : -1});
            }
        }
        std::string text;
        bool opened = kedo::usb::read_text(kProcDevices, &text);
        if (!opened) {
            text.clear();
            KLIBErrSet(kedo::kErrOpen);
        }
        // One record per interface line, built in place in the array handed
        // out, with a zeroed record past the last.  An interface takes up a
        // few hundred bytes of the text.
        RecordArray records;
        records.reserve(text.size() / 200 + 2);
        std::vector<std::pair<long, long>> ids;  // vendor and product of each record
        ids.reserve(text.size() / 200 + 2);
        size_t n = 0;
        KEDOUSB1* rec_at = &records.start(0);
        ProcFields f;
        kedo::for_lines(text, [&](std::string_view line) {
            KEDOUSB1& rec = *rec_at;
            switch (kedo::usb::proc_line(line, &f)) {
            case Line::Bad:
                log_bad_line(line);
                break;
            case Line::Topology:
                rec.busnum = f.bus;
                rec.level = f.level;
                rec.port = f.port;
                rec.devnum = f.devnum;
                rec.speed = f.speed;
                break;
            case Line::String:
                if (f.last_string == 1)
                    copy_name(rec.szManufacturer, sizeof rec.szManufacturer, f.manufacturer);
                else if (f.last_string == 2)
                    copy_name(rec.szProductName, sizeof rec.szProductName, f.name);
                break;
            case Line::Interface:
                rec.classid = f.cls;
                rec.subid = f.sub;
                copy_name(rec.szDriver, sizeof rec.szDriver, f.driver);
                ids.emplace_back(f.vendor, f.product);
                rec_at = &records.start(++n);
                f.manufacturer.clear();
                f.name.clear();
                break;
            default:
                break;
            }
            return true;
        });
        // Lines after the last interface line belong to no record.
        records.start(n);
        // A record belongs to the last matching row of the table whose
        // device counts as attached.
        for (size_t i = 0; i < n; ++i) {
            KEDOUSB1& r = records[i];
            for (auto a = attached.rbegin(); a != attached.rend(); ++a) {
                if (a->bus != r.busnum || a->devnum != r.devnum)
                    continue;
                if (a->opens < 0)
                    a->opens = node_opens(a->name) ? 1 : 0;
                if (a->opens) {
                    r.dev_type = a->kind | KEDOUSB_ATTACHED;
                    break;
                }
            }
        }
        // The names from the map: each vendor and product looked up once, all
        // in one pass over it.
        if (n > 0) {
            std::vector<std::pair<long, long>> distinct(ids);
            std::sort(distinct.begin(), distinct.end());
            distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
            std::vector<kedo::usb::NameQuery> queries(distinct.size());
            for (size_t i = 0; i < distinct.size(); ++i) {
                queries[i].vendor = distinct[i].first;
                queries[i].product = distinct[i].second;
            }
            map_names(&queries);
            for (size_t i = 0; i < n; ++i) {
                size_t q = static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), ids[i]) -
                                               distinct.begin());
                if (queries[q].vendor_found)
                    copy_name(records[i].szManufacturer, sizeof records[i].szManufacturer, queries[q].vendor_name);
                if (queries[q].product_found)
                    copy_name(records[i].szProductName, sizeof records[i].szProductName, queries[q].product_name);
            }
        }
        *ppUsb = records.release();
        return static_cast<int>(n);
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kedo::kErrNoMemory);
        return 0;
    }
}

long KEDOUSBDevPortGet(const KEDOUSB1* pUsb)
{
    return pUsb ? pUsb->port : -1;
}

int KEDOUSBDevEnum(int mask, char** pszBuf, int cbBuf, int* pcbNeeded)
{
    if (!(mask & (KEDOUSB_DISK | KEDOUSB_PRINTER)) || !pcbNeeded || cbBuf < 0 || (cbBuf > 0 && !pszBuf))
        return kedo::fail(kedo::kErrParam);
    return kedo::guarded([&] {
        std::vector<std::string> names;
        for (auto& row : attached_rows(mask))
            names.push_back(std::move(row.first));
        // A null-ended pointer array at the front, the names from the end.
        std::vector<char*> items;
        for (auto& n : names)
            items.push_back(n.data());
        int count = kedo::pack_names(items.data(), static_cast<int>(items.size()), pszBuf, cbBuf, pcbNeeded);
        if (!pszBuf && count == 0)
            return static_cast<int>(names.size());
        if (count < 0 && KLIBErrGet() == kedo::kErrBufferSmall)
            kedo::syslogf(LOG_ERR, "%s(%d): not enough memory", KEDO_SRC, __LINE__);
        return count;
    });
}

int KEDOUSBDevKernelQuery(const char* szDev)
{
    if (!kedo::usb::valid_disk_name(szDev, true))
        return kedo::fail(kedo::kErrParam);
    kedo::Fd fd(kedo::sys_open(("/dev/" + std::string(szDev)).c_str(), O_RDONLY));
    if (fd.get() < 0)
        return -1;
    int answer = 0;
    if (kedo::sys_ioctl(fd.get(), kedo::blockemu::kUsbQuery, &answer) < 0)
        return -1;
    return answer;
}

}  // extern "C"
