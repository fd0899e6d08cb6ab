// Validators of user-typed names and addresses, and IPv4 text helpers.
#include "kedovalid.h"

#include "kedohostname.h"

#include "kedoerr.h"
#include "kedounicode.h"
#include "kedoutil.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using kedo::kErrBufferSmall;
using kedo::kErrParam;

constexpr int kErrBadAddr = 0x1000;
constexpr size_t kMailMax = 512;  // an address of this many bytes or more is refused

bool is_alpha(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_digit(unsigned char c)
{
    return c >= '0' && c <= '9';
}

// User, group and share names share one rule and differ in length.
BOOL account_name_ok(const char* name, int max_chars)
{
    if (name == nullptr || *name == '\0')
        return FALSE;
    // Invalid UTF-8 cannot be counted and is never a valid name.
    const int chars = KLIBUnicodeUTF8StrCountChar(name);
    if (chars < 0 || chars > max_chars)
        return FALSE;
    const size_t len = std::strlen(name);
    if (name[0] == '-' || name[0] == ' ' || name[len - 1] == ' ')
        return FALSE;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (!(is_alpha(c) || is_digit(c) || c == '.' || c == '-' || c == '_' || c == ' ' || c >= 0x80))
            return FALSE;
    }
    return TRUE;
}

// One atom of a mail address: non-empty, no control bytes, blanks, DEL or
// RFC 822 specials.
bool mail_atom_ok(const char* begin, const char* end)
{
    if (begin == end)
        return false;
    for (const char* p = begin; p < end; ++p) {
        const auto c = static_cast<unsigned char>(*p);
        if (c <= 32 || c == 127 || std::strchr("()<>@,;:\\\".[]", c) != nullptr)
            return false;
    }
    return true;
}

// A dot-separated sequence of atoms.
bool mail_part_ok(const char* begin, const char* end)
{
    const char* atom = begin;
    for (const char* p = begin;; ++p) {
        if (p == end || *p == '.') {
            if (!mail_atom_ok(atom, p))
                return false;
            if (p == end)
                return true;
            atom = p + 1;
        }
    }
}

bool in_range(int v, int lo, int hi)
{
    return v >= lo && v <= hi;
}

// Writes the normal dotted form over `text`; it is never longer than any
// text that parsed to the same in-range parts.
void rewrite_dotted(char* text, const int parts[4])
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d", parts[0], parts[1], parts[2], parts[3]);
    if (std::strlen(buf) <= std::strlen(text))
        std::strcpy(text, buf);
}

BOOL refuse_addr()
{
    KLIBErrSet(kErrBadAddr);
    return FALSE;
}

uint32_t mask_bits(int len)
{
    return len == 0 ? 0 : ~uint32_t{0} << (32 - len);
}

// Puts a result into `out`, or over `text` when `out` is NULL and it fits
// the text's own length.
int put_result(char* text, char* out, const std::string& result)
{
    if (out == nullptr) {
        if (result.size() > std::strlen(text)) {
            KLIBErrSet(kErrBufferSmall);
            return -1;
        }
        out = text;
    }
    std::memcpy(out, result.c_str(), result.size() + 1);
    return 0;
}

// Splits "address/rest" at its slash (0xd00 for a NULL text or none) and
// reads the address: four parts, each 0..254 (0x1000).
bool split_prefix(const char* text, int addr[4], std::string* rest)
{
    const char* slash = text != nullptr ? std::strchr(text, '/') : nullptr;
    if (slash == nullptr) {
        KLIBErrSet(kErrParam);
        return false;
    }
    rest->assign(slash + 1);
    if (KLIBIPv4Parse(std::string(text, slash).c_str(), addr) != 4)
        return false;
    for (int i = 0; i < 4; ++i)
        if (!in_range(addr[i], 0, 254)) {
            KLIBErrSet(kErrBadAddr);
            return false;
        }
    return true;
}

}  // namespace

extern "C" BOOL BlKLIBIsUserName(const char* name)
{
    return account_name_ok(name, 64);
}

extern "C" BOOL BlKLIBIsGroupName(const char* name)
{
    return account_name_ok(name, 15);
}

extern "C" BOOL BlKLIBIsShareName(const char* name)
{
    return account_name_ok(name, 32);
}

extern "C" BOOL BlKLIBIsWinName(const char* name)
{
    if (name == nullptr || *name == '\0')
        return FALSE;
    const size_t len = std::strlen(name);
    if (name[0] == ' ' || name[len - 1] == ' ')
        return FALSE;
    for (size_t i = 0; i < len; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 32 || c == 127 || std::strchr("\"*+,/:;<=>?[\\]|", c) != nullptr)
            return FALSE;
    }
    return TRUE;
}

extern "C" BOOL BlKLIBIsIdentName(const char* name)
{
    if (name == nullptr || std::strlen(name) > 15)
        return FALSE;
    for (size_t i = 0; name[i] != '\0'; ++i) {
        const auto c = static_cast<unsigned char>(name[i]);
        const bool ok = i == 0 ? (is_alpha(c) || c == '_') : (is_alpha(c) || is_digit(c) || c == '-' || c == '_');
        if (!ok)
            return FALSE;
    }
    return TRUE;
}

extern "C" BOOL BlKLIBIsMailAddr(const char* address)
{
    if (address == nullptr)
        return FALSE;
    const size_t len = strnlen(address, kMailMax);
    if (len >= kMailMax)
        return FALSE;
    const char* at = std::strchr(address, '@');
    if (at == nullptr)
        return FALSE;
    return mail_part_ok(address, at) && mail_part_ok(at + 1, address + len) ? TRUE : FALSE;
}

extern "C" int KLIBIPv4Parse(const char* text, int parts[4])
{
    if (text == nullptr || parts == nullptr) {
        KLIBErrSet(kErrParam);
        return 0;
    }
    const char* p = text;
    for (int i = 0; i < 4; ++i) {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(p, &end, 0);
        const char want = i < 3 ? '.' : '\0';
        if (end == p || errno == ERANGE || v < INT_MIN || v > INT_MAX || *end != want) {
            KLIBErrSet(kErrBadAddr);
            return i;
        }
        parts[i] = static_cast<int>(v);
        p = end + 1;
    }
    return 4;
}

extern "C" int KLIBIPv4MaskLen(const int parts[4])
{
    if (parts == nullptr) {
        KLIBErrSet(kErrParam);
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (!in_range(parts[i], 0, 255)) {
            KLIBErrSet(kErrBadAddr);
            return 0;
        }
        value = value << 8 | static_cast<uint32_t>(parts[i]);
    }
    if (value == 0)
        return 0;
    int len = 0;
    while (len < 32 && (value & (uint32_t{1} << (31 - len))) != 0)
        ++len;
    if (value != mask_bits(len)) {
        KLIBErrSet(kErrBadAddr);
        return 0;
    }
    return len;
}

extern "C" BOOL BlKLIBIsIPv4Addr(char* text)
{
    int parts[4];
    if (text == nullptr || KLIBIPv4Parse(text, parts) != 4)
        return refuse_addr();
    if (!in_range(parts[0], 1, 223) || parts[0] == 127 || !in_range(parts[1], 0, 255) ||
        !in_range(parts[2], 0, 255) || !in_range(parts[3], 1, 254))
        return refuse_addr();
    rewrite_dotted(text, parts);
    return TRUE;
}

extern "C" BOOL BlKLIBIsNetmask(char* text)
{
    int parts[4];
    if (text == nullptr || KLIBIPv4Parse(text, parts) != 4)
        return refuse_addr();
    if (KLIBIPv4MaskLen(parts) == 0)
        return FALSE;  // 0.0.0.0 is refused without a code; a bad mask has set 0x1000
    rewrite_dotted(text, parts);
    return TRUE;
}

extern "C" BOOL BlKLIBIsNetworkAddr(char* network, const char* netmask)
{
    int net[4];
    int mask[4];
    if (network == nullptr || netmask == nullptr || KLIBIPv4Parse(network, net) != 4 ||
        KLIBIPv4Parse(netmask, mask) != 4)
        return refuse_addr();
    // The default route: every part of both is 0.
    bool all_zero = true;
    for (int i = 0; i < 4; ++i)
        all_zero = all_zero && net[i] == 0 && mask[i] == 0;
    if (all_zero)
        return TRUE;
    const int prefix = KLIBIPv4MaskLen(mask);
    if (prefix == 0)
        return refuse_addr();
    for (int i = 0; i < 4; ++i)
        if (!in_range(net[i], 0, 255))
            return refuse_addr();
    if (net[0] == 0)
        return refuse_addr();
    const int whole = prefix / 8;
    if (whole < 4) {
        if (net[whole] % (1 << (8 - prefix % 8)) != 0)
            return refuse_addr();
        for (int i = whole + 1; i < 4; ++i)
            if (net[i] != 0)
                return refuse_addr();
    }
    rewrite_dotted(network, net);
    return TRUE;
}

extern "C" int KLIBIPv4MaskToPrefix(char* text, char* out)
{
    std::string mask_text;
    int addr[4];
    int mask[4];
    if (!split_prefix(text, addr, &mask_text) || KLIBIPv4Parse(mask_text.c_str(), mask) != 4)
        return -1;
    const int prefix = KLIBIPv4MaskLen(mask);
    if (prefix == 0) {
        KLIBErrSet(kErrBadAddr);
        return -1;
    }
    char buf[64];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d/%d", addr[0] & mask[0], addr[1] & mask[1], addr[2] & mask[2],
                  addr[3] & mask[3], prefix);
    return put_result(text, out, buf);
}

extern "C" int KLIBIPv4PrefixToMask(char* text, char* out)
{
    std::string len_text;
    int addr[4];
    if (!split_prefix(text, addr, &len_text))
        return -1;
    if (len_text.empty() || len_text.size() > 9 || len_text.find_first_not_of("0123456789") != std::string::npos ||
        std::atoi(len_text.c_str()) > 31) {
        KLIBErrSet(kErrBadAddr);
        return -1;
    }
    const uint32_t mask = mask_bits(std::atoi(len_text.c_str()));
    char buf[80];
    std::snprintf(buf, sizeof buf, "%d.%d.%d.%d/%u.%u.%u.%u", addr[0], addr[1], addr[2], addr[3], mask >> 24,
                  (mask >> 16) & 0xff, (mask >> 8) & 0xff, mask & 0xff);
    return put_result(text, out, buf);
}

namespace kedo {

bool is_host_name(const char* name, size_t width, bool may_be_empty)
{
    if (!name)
        return false;
    size_t len = std::strlen(name);
    if (len == 0)
        return may_be_empty;
    if (len > width || name[0] == '-')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

}  // namespace kedo
