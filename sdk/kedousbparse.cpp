// The decoders of the USB device code: kernel list lines, the name map, the
// "used" list and USB paths.
#include "kedousbparse.h"

#include "kedofile.h"
#include "kedohash.h"
#include "kedokeyline.h"
#include "kedolist.h"
#include "kedoutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace kedo::usb {

namespace {

// Splits at the separators, empty tokens skipped.
std::vector<std::string_view> tokens(std::string_view s, std::string_view seps)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && seps.find(s[i]) != std::string_view::npos)
            ++i;
        size_t j = i;
        while (j < s.size() && seps.find(s[j]) == std::string_view::npos)
            ++j;
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

long number(std::string_view token, int base)
{
    std::string t(token);
    return std::strtol(t.c_str(), nullptr, base);
}

std::string trimmed(std::string_view s)
{
    std::string t(s);
    KLIBStrTrimSpace(t.data(), nullptr);
    t.resize(std::strlen(t.c_str()));
    return t;
}

// ASCII letters folded to lower case, every other byte as it stands (the
// keys compared are hex digits).
struct LowerTable {
    unsigned char to[256] = {};
    constexpr LowerTable()
    {
        for (int c = 0; c < 256; ++c)
            to[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
};
constexpr LowerTable kLower;

bool equal_nocase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (kLower.to[static_cast<unsigned char>(a[i])] != kLower.to[static_cast<unsigned char>(b[i])])
            return false;
    return true;
}

struct HashFree {
    void operator()(KLIBSZHASH* h) const { KLIBSzHashFree(h); }
};
struct ListFree {
    void operator()(KLIBSZLIST* l) const { KLIBSzListFree(l); }
};

}  // namespace

namespace {

// The separators of a line as a table of the 256 byte values.
struct Seps {
    bool is[256] = {};
    constexpr explicit Seps(std::string_view chars)
    {
        for (char c : chars)
            is[static_cast<unsigned char>(c)] = true;
    }
    bool operator()(char c) const { return is[static_cast<unsigned char>(c)]; }
};

// Calls take(key, value) for each pair of neighbouring tokens of the line
// (split at the separators, empty tokens skipped), in order, until take
// returns false.
template <class Take>
void token_pairs(std::string_view s, const Seps& is_sep, Take take)
{
    const char* p = s.data();
    const char* const end = p + s.size();
    std::string_view prev;
    for (;;) {
        while (p != end && is_sep(*p))
            ++p;
        if (p == end)
            return;
        const char* begin = p;
        while (p != end && !is_sep(*p))
            ++p;
        std::string_view cur(begin, static_cast<size_t>(p - begin));
        if (prev.data() && !take(prev, cur))
            return;
        prev = cur;
    }
}

// token_pairs for lines where only a few keys count: calls take(key,
// value) for each pair whose key token starts with a character marked in
// `first`, in order, until take returns false.  Every other token is passed
// over by one look at each of its characters.
template <class Take>
void key_pairs(std::string_view s, const Seps& is_sep, const Seps& first, Take take)
{
    const char* const begin = s.data();
    const char* const end = begin + s.size();
    for (const char* p = begin; p != end; ++p) {
        // Only the first character of a token can start a key.
        if (!first(*p) || (p != begin && !is_sep(p[-1])))
            continue;
        const char* key_end = p;
        while (key_end != end && !is_sep(*key_end))
            ++key_end;
        const char* v = key_end;
        while (v != end && is_sep(*v))
            ++v;
        if (v == end)
            return;  // the last token has no value
        const char* v_end = v;
        while (v_end != end && !is_sep(*v_end))
            ++v_end;
        if (!take(std::string_view(p, static_cast<size_t>(key_end - p)),
                  std::string_view(v, static_cast<size_t>(v_end - v))))
            return;
        // The value may be a key itself: the walk goes on from its start.
        p = key_end - 1;
    }
}

// strtol of the token as a C string (it ends at a NUL inside it), without
// an allocation for the usual short token.
long number_of(std::string_view token, int base)
{
    // A short token of digits alone reads as strtol reads it, without a copy.
    if (!token.empty() && token.size() <= 15) {
        long v = 0;
        size_t i = 0;
        for (; i < token.size(); ++i) {
            char c = token[i];
            int d = c >= '0' && c <= '9' ? c - '0' : -1;
            if (base == 16 && d < 0)
                d = c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
            if (d < 0)
                break;
            v = v * base + d;
        }
        if (i == token.size())
            return v;
    }
    char buf[64];
    if (token.size() < sizeof buf) {
        std::memcpy(buf, token.data(), token.size());
        buf[token.size()] = '\0';
        return std::strtol(buf, nullptr, base);
    }
    return number(token, base);
}

// KLIBStrTrimSpace over a view: the text up to a NUL, trimmed.
std::string_view trimmed_view(std::string_view s)
{
    size_t nul = s.find('\0');
    if (nul != std::string_view::npos)
        s = s.substr(0, nul);
    return trim_space(s);
}

}  // namespace

Line proc_line(std::string_view line, ProcFields* f)
{
    f->last_string = 0;
    if (line.empty())
        return Line::Other;
    static constexpr Seps kSeps(" \t\n()=");
    static constexpr Seps kStringSeps("\n=");
    // The first token after each key gives its value; the walk stops once
    // every key of the line has been seen.  `left` holds a bit for each key
    // not seen yet.
    switch (line[0]) {
    case 'T': {
        static constexpr Seps kFirst("BLPDS");
        unsigned left = 0x1f;
        key_pairs(line, kSeps, kFirst, [&](std::string_view key, std::string_view v) {
            unsigned bit = 0;
            long* to = nullptr;
            switch (key.size()) {
            case 3:
                if (key == "Bus")
                    bit = 1, to = &f->bus;
                else if (key == "Lev")
                    bit = 2, to = &f->level;
                else if (key == "Spd")
                    bit = 16, to = &f->speed;
                break;
            case 4:
                if (key == "Port")
                    bit = 4, to = &f->port;
                else if (key == "Dev#")
                    bit = 8, to = &f->devnum;
                break;
            default:
                break;
            }
            if (left & bit) {
                left &= ~bit;
                *to = number_of(v, 10);
            }
            return left != 0;
        });
        return Line::Topology;
    }
    case 'P': {
        static constexpr Seps kFirst("VP");
        unsigned left = 3;
        key_pairs(line, kSeps, kFirst, [&](std::string_view key, std::string_view v) {
            if ((left & 1) && key == "Vendor")
                left &= ~1u, f->vendor = number_of(v, 16);
            else if ((left & 2) && key == "ProdID")
                left &= ~2u, f->product = number_of(v, 16);
            return left != 0;
        });
        return Line::Product;
    }
    case 'I': {
        static constexpr Seps kFirst("CSD");
        unsigned left = 7;
        key_pairs(line, kSeps, kFirst, [&](std::string_view key, std::string_view v) {
            if ((left & 1) && key == "Cls")
                left &= ~1u, f->cls = number_of(v.substr(0, 2), 16);
            else if ((left & 2) && key == "Sub")
                left &= ~2u, f->sub = number_of(v, 16);
            else if ((left & 4) && key == "Driver")
                left &= ~4u, f->driver.assign(v);
            return left != 0;
        });
        return Line::Interface;
    }
    case 'S': {
        std::string_view rest = line.size() > 2 ? trimmed_view(line.substr(2)) : std::string_view();
        std::string_view key, value;
        bool split = false;
        token_pairs(rest, kStringSeps, [&](std::string_view k, std::string_view v) {
            key = k, value = v, split = true;
            return false;
        });
        if (!split)
            return Line::Bad;
        if (key == "Product") {
            f->name.assign(value);
            f->last_string = 2;
        } else if (key == "Manufacturer") {
            f->manufacturer.assign(value);
            f->last_string = 1;
        }
        return Line::String;
    }
    default:
        return Line::Other;
    }
}

namespace {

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

// The id of a line's first four characters when they are hex digits, else -1.
long line_id(std::string_view line)
{
    if (line.size() < 4)
        return -1;
    long id = 0;
    for (size_t i = 0; i < 4; ++i) {
        int d = hex_digit(line[i]);
        if (d < 0)
            return -1;
        id = id * 16 + d;
    }
    return id;
}

}  // namespace

NameScan::NameScan(std::vector<NameQuery>* queries) : queries_(queries)
{
    char key[32];
    for (size_t i = 0; i < queries_->size(); ++i) {
        const NameQuery& q = (*queries_)[i];
        if (q.product >= 0 && q.product <= 0xffff) {
            static const char digits[] = "0123456789abcdef";
            key[0] = '\t';
            for (int d = 0; d < 4; ++d)
                key[1 + d] = digits[(q.product >> (12 - 4 * d)) & 0xf];
            key[5] = '\0';
        } else {
            std::snprintf(key, sizeof key, "\t%04lx", q.product);
        }
        product_keys_.emplace_back(key);
        by_vendor_.push_back(i);
        // Only ids of four hex digits have a key a line can match.
        if (q.vendor >= 0 && q.vendor <= 0xffff)
            ++open_;
    }
    std::stable_sort(by_vendor_.begin(), by_vendor_.end(),
                     [this](size_t a, size_t b) { return (*queries_)[a].vendor < (*queries_)[b].vendor; });
}

std::pair<const size_t*, const size_t*> NameScan::of_vendor(long vendor) const
{
    auto range = std::equal_range(by_vendor_.begin(), by_vendor_.end(), vendor, VendorLess{queries_});
    return {by_vendor_.data() + (range.first - by_vendor_.begin()),
            by_vendor_.data() + (range.second - by_vendor_.begin())};
}

bool NameScan::feed(std::string_view line)
{
    if (!line.empty() && line[0] == '\t') {
        if (current_ < 0)
            return true;
        // A key of four hex digits matches the line whose id it is; only a
        // longer key (an id past four digits) is compared as text.
        long id = line_id(line.substr(1));
        for (const size_t* i = by_vendor_.data() + current_from_; i != by_vendor_.data() + current_to_; ++i) {
            NameQuery& q = (*queries_)[*i];
            if (q.product_found)
                continue;
            const std::string& key = product_keys_[*i];
            bool match = key.size() == 5 ? id >= 0 && id == q.product
                                         : line.size() >= key.size() && equal_nocase(line.substr(0, key.size()), key);
            if (match) {
                q.product_name = trimmed(line.substr(key.size()));
                q.product_found = true;
            }
        }
        return true;
    }
    // A line without a tab ends the product lines of the vendor before it.
    if (current_ >= 0) {
        open_ -= static_cast<size_t>(current_to_ - current_from_);
        current_ = -1;
    }
    if (open_ == 0)
        return false;
    long id = line_id(line);
    if (id < 0)
        return true;
    auto [from, to] = of_vendor(id);
    for (const size_t* i = from; i != to; ++i) {
        NameQuery& q = (*queries_)[*i];
        if (!q.vendor_found) {
            q.vendor_name = trimmed(line.substr(4));
            q.vendor_found = true;
            current_ = id;
            current_from_ = static_cast<size_t>(from - by_vendor_.data());
            current_to_ = static_cast<size_t>(to - by_vendor_.data());
        }
    }
    return true;
}

void scan_names(std::string_view map, std::vector<NameQuery>* queries)
{
    NameScan scan(queries);
    for (size_t pos = 0; pos < map.size();) {
        size_t end = map.find('\n', pos);
        if (end == std::string_view::npos)
            end = map.size();
        if (!scan.feed(map.substr(pos, end - pos)))
            return;
        pos = end + 1;
    }
}

bool scan_name_stream(const std::function<long(char*, size_t)>& read, size_t block_size,
                      std::vector<NameQuery>* queries)
{
    NameScan scan(queries);
    // Read in large blocks and fed line by line where they lie; only a line
    // cut by a block's end is copied, to wait for its rest.
    char buf[65536];
    block_size = std::min(std::max<size_t>(block_size, 1), sizeof buf);
    std::string carry;
    for (;;) {
        long n = read(buf, block_size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            if (!carry.empty())
                scan.feed(carry);
            return true;
        }
        std::string_view block(buf, static_cast<size_t>(n));
        size_t pos = 0;
        if (!carry.empty()) {
            size_t nl = block.find('\n');
            if (nl == std::string_view::npos) {
                carry.append(block);
                continue;
            }
            carry.append(block.substr(0, nl));
            if (!scan.feed(carry))
                return true;
            carry.clear();
            pos = nl + 1;
        }
        for (size_t nl; (nl = block.find('\n', pos)) != std::string_view::npos; pos = nl + 1)
            if (!scan.feed(block.substr(pos, nl - pos)))
                return true;
        carry.assign(block.substr(pos));
    }
}

bool scan_name_map(const char* path, std::vector<NameQuery>* queries)
{
    Fd fd(sys_open(path, O_RDONLY));
    if (fd.get() < 0)
        return false;
    return scan_name_stream([&](char* buf, size_t size) { return static_cast<long>(::read(fd.get(), buf, size)); },
                            65536, queries);
}

bool NameMap::load(const char* path)
{
    File in(sys_fopen(path, "r"));
    if (!in)
        return false;
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in.get())) > 0)
        text.append(buf, n);
    if (std::ferror(in.get()))
        return false;
    assign(std::move(text));
    return true;
}

void NameMap::assign(std::string text)
{
    text_ = std::move(text);
}

void NameMap::lookup(long vendor, long product, std::string* vendor_name, std::string* product_name) const
{
    std::vector<NameQuery> queries(1);
    queries[0].vendor = vendor;
    queries[0].product = product;
    scan_names(text_, &queries);
    if (queries[0].vendor_found)
        *vendor_name = queries[0].vendor_name;
    if (queries[0].product_found)
        *product_name = queries[0].product_name;
}

std::string used_modify(std::string_view used, int num, bool remove)
{
    std::unique_ptr<KLIBSZHASH, HashFree> hash(PshKLIBSzHashAlloc(256));
    if (!hash)
        throw std::bad_alloc();
    auto set = [&](const std::string& key) {
        KLIBSZHASH* h = hash.release();
        int rc = KLIBSzHashSetValue(&h, key.c_str(), "1");
        hash.reset(h);
        if (rc < 0)
            throw std::bad_alloc();
    };
    for (auto item : tokens(used, ","))
        set(std::string(item));
    std::string n = std::to_string(num);
    if (remove)
        SzKLIBSzHashRemoveKey(hash.get(), n.c_str());
    else
        set(n);
    KLIBSZLIST* raw = PslKLIBSzListAlloc(256);
    if (!raw || KLIBSzHashEnumKey(hash.get(), &raw) < 0) {
        KLIBSzListFree(raw);
        throw std::bad_alloc();
    }
    std::unique_ptr<KLIBSZLIST, ListFree> keys(raw);
    std::string out;
    for (int i = 0; keys && i < keys->nItem; ++i) {
        if (!out.empty())
            out += ',';
        out += SzKLIBSzListGet(keys.get(), i);
    }
    return out;
}

void used_marks(std::string_view used, bool marks[16], std::vector<std::string>* bad)
{
    for (int i = 0; i < 16; ++i)
        marks[i] = false;
    for (auto item : tokens(used, ",")) {
        std::string t(item);
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(t.c_str(), &end, 10);
        // Only the number as the list writes it ("10", never " 10" or "010"):
        // an entry the writer would not remove must not hold a number.
        if (errno == 0 && end != t.c_str() && *end == '\0' && v >= 1 && v <= 15 && t == std::to_string(v))
            marks[v] = true;
        else if (bad)
            bad->push_back(t);
    }
}

bool usb_path_numbers(std::string_view path, int* bus, int* devnum)
{
    size_t last = path.rfind('/');
    if (last == std::string_view::npos || last == 0)
        return false;
    size_t before = path.rfind('/', last - 1);
    if (before == std::string_view::npos)
        return false;
    auto read = [](std::string_view s, int* out) {
        std::string t(s);
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(t.c_str(), &end, 10);
        if (t.empty() || end == t.c_str() || errno || v < 0 || v > 0x7fffffff)
            return false;
        *out = static_cast<int>(v);
        return true;
    };
    return read(path.substr(before + 1, last - before - 1), bus) && read(path.substr(last + 1), devnum);
}

namespace {

// Partition types that mark a real partition table for the whole-disk test.
constexpr unsigned char kFatTypes[] = {0x01, 0x04, 0x06, 0x07, 0x0b, 0x0c, 0x0e,
                                       0x0f, 0x11, 0x14, 0x16, 0x1b, 0x1c, 0x1e};

}  // namespace

bool sector_whole_fat(const unsigned char* s)
{
    if (s[510] != 0x55 || s[511] != 0xaa)
        return false;
    for (unsigned char t : kFatTypes)
        if (s[450] == t)
            return false;
    if (s[0] == 0xeb && s[1] == 0x3c && s[2] == 0x90 && std::memcmp(s + 54, "FAT16", 5) == 0)
        return true;
    return s[0] == 0xeb && s[1] == 0x58 && s[2] == 0x90 && std::memcmp(s + 82, "FAT32", 5) == 0;
}

bool sector_reiserfs(const unsigned char* s)
{
    return std::memcmp(s + 52, "KeDoRs2Fs", 9) == 0 || std::memcmp(s + 52, "ReIsEr2Fs", 9) == 0;
}

bool sector_extfs(const unsigned char* s)
{
    return s[56] == 0x53 && s[57] == 0xef;
}

bool sfdisk_entry(std::string_view line, PartitionEntry* out)
{
    auto t = tokens(line.substr(0, 63), " \t\n");
    if (t.size() < 5)
        return false;
    out->start = std::strtoll(std::string(t[1]).c_str(), nullptr, 10);
    out->size = std::strtoll(std::string(t[2]).c_str(), nullptr, 10);
    out->type = static_cast<int>(std::strtol(std::string(t[3]).c_str(), nullptr, 16));
    return true;
}

std::string disk_of(std::string_view dev)
{
    while (!dev.empty() && dev.back() >= '0' && dev.back() <= '9')
        dev.remove_suffix(1);
    return std::string(dev);
}

std::vector<std::string> mdstat_member_disks(std::string_view mdstat)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < mdstat.size()) {
        size_t end = mdstat.find('\n', pos);
        if (end == std::string_view::npos)
            end = mdstat.size();
        std::string_view line = mdstat.substr(pos, end - pos);
        pos = end + 1;
        if (line.find(" : ") == std::string_view::npos)
            continue;
        for (auto t : tokens(line, " \t")) {
            size_t b = t.find('[');
            if (b != std::string_view::npos && b > 0)
                out.push_back(disk_of(t.substr(0, b)));
        }
    }
    return out;
}

bool usbinfo_split(std::string_view value, std::string* path, std::string* guid)
{
    size_t comma = value.find(',');
    if (comma == std::string_view::npos)
        return false;
    *path = std::string(value.substr(0, comma));
    *guid = std::string(value.substr(comma + 1));
    return !path->empty() && !guid->empty();
}

}  // namespace kedo::usb
