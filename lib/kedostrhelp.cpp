// String helpers: lower-casing, first-occurrence replace/remove/insert, hex
// encoding and the colon escape of the colon-separated account files.
// (KLIBStrSplit lives beside KLIBStrSep, with which it shares its loop.)
#include "kedostr.h"

#include "kedoerr.h"
#include "kedoutil.h"

#include <cctype>
#include <cstring>

namespace {

using kedo::kErrBufferSmall;
using kedo::kErrParam;
using kedo::fail;

// Writes s[0, at) + insert + s[at + cut, end) with its NUL into `out`, or in
// place when `out` is NULL or `s` itself.  The caller has checked that the
// result and its NUL fit `size`.
void splice(char* s, size_t len, size_t at, size_t cut, const char* insert, size_t ins_len, char* out)
{
    const size_t tail = len - at - cut + 1;  // with the NUL
    if (out == nullptr || out == s) {
        std::memmove(s + at + ins_len, s + at + cut, tail);
        std::memmove(s + at, insert, ins_len);
        return;
    }
    std::memcpy(out, s, at);
    std::memcpy(out + at, insert, ins_len);
    std::memcpy(out + at + ins_len, s + at + cut, tail);
}

// One road for every first-occurrence edit: replaces `cut` bytes at `at`
// by `insert`, after checking that the result fits.
int edit(char* s, size_t at, size_t cut, const char* insert, char* out, int size)
{
    const size_t len = std::strlen(s);
    const size_t ins_len = std::strlen(insert);
    if (static_cast<long long>(len - cut + ins_len) + 1 > size)
        return fail(kErrBufferSmall);
    splice(s, len, at, cut, insert, ins_len, out);
    return 1;
}

int hex_digit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

extern "C" char* KLIBStrToLower(char* src, int /*reserved*/, char* out, int size)
{
    if (src == nullptr || size < 0) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    const size_t len = std::strlen(src);
    if (static_cast<long long>(len) + 1 > size) {
        KLIBErrSet(kErrBufferSmall);
        return nullptr;
    }
    char* dst = out != nullptr ? out : src;
    for (size_t i = 0; i <= len; ++i)
        dst[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(src[i])));
    return dst;
}

extern "C" int KLIBStrReplace(char* s, const char* find, const char* replacement, char* out, int size)
{
    if (s == nullptr || find == nullptr || replacement == nullptr || size < 0)
        return fail(kErrParam);
    // The room is checked before searching, so a caller learns that its
    // buffer is too small whether or not the text occurs.
    const long long need = static_cast<long long>(std::strlen(s)) - static_cast<long long>(std::strlen(find)) +
                           static_cast<long long>(std::strlen(replacement)) + 1;
    if (need > size)
        return fail(kErrBufferSmall);
    const char* hit = std::strstr(s, find);
    if (hit == nullptr)
        return 0;
    return edit(s, static_cast<size_t>(hit - s), std::strlen(find), replacement, out, size);
}

extern "C" int KLIBStrRemove(char* s, const char* find, char* out, int size)
{
    return KLIBStrReplace(s, find, "", out, size);
}

extern "C" int KLIBStrInsert(char* s, char* pos, const char* text, char* out, int size)
{
    if (s == nullptr || pos == nullptr || text == nullptr || size < 0)
        return fail(kErrParam);
    // A position outside the string would copy from or write to memory
    // that is not the caller's string.
    const size_t len = std::strlen(s);
    if (pos < s || pos > s + len)
        return fail(kErrParam);
    return edit(s, static_cast<size_t>(pos - s), 0, text, out, size);
}

namespace {

int insert_at_match(char* s, const char* find, const char* text, char* out, int size, bool after)
{
    if (s == nullptr || find == nullptr)
        return fail(kErrParam);
    char* hit = std::strstr(s, find);
    if (hit == nullptr)
        return 0;
    return KLIBStrInsert(s, after ? hit + std::strlen(find) : hit, text, out, size);
}

}  // namespace

extern "C" int KLIBStrInsertBefore(char* s, const char* find, const char* text, char* out, int size)
{
    return insert_at_match(s, find, text, out, size, false);
}

extern "C" int KLIBStrInsertAfter(char* s, const char* find, const char* text, char* out, int size)
{
    return insert_at_match(s, find, text, out, size, true);
}

extern "C" int KLIBStrHexEncode(const char* src, char* out, int size)
{
    if (src == nullptr || out == nullptr || src == out || size < 0)
        return fail(kErrParam);
    const size_t len = std::strlen(src);
    if (2 * static_cast<long long>(len) + 1 > size)
        return fail(kErrBufferSmall);
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < len; ++i) {
        const auto b = static_cast<unsigned char>(src[i]);
        out[2 * i] = digits[b >> 4];
        out[2 * i + 1] = digits[b & 0xf];
    }
    out[2 * len] = '\0';
    return static_cast<int>(2 * len);
}

extern "C" int KLIBStrHexDecode(const char* src, char* out, int size)
{
    if (src == nullptr || out == nullptr || src == out || size < 0)
        return fail(kErrParam);
    if (size == 0 || static_cast<long long>(std::strlen(src)) > size)
        return fail(kErrBufferSmall);
    int n = 0;
    const char* p = src;
    while (*p != '\0') {
        if (*p == 'x') {
            ++p;
            continue;
        }
        const int hi = hex_digit(p[0]);
        if (hi < 0)
            break;
        const int lo = hex_digit(p[1]);  // p[1] is at worst the terminator
        if (lo < 0)
            break;
        out[n++] = static_cast<char>(hi * 16 + lo);
        p += 2;
    }
    out[n] = '\0';
    return n;
}

extern "C" int KLIBStrEncodeColon(const char* src, char* out, int size)
{
    if (src == nullptr || out == nullptr || src == out || size < 0)
        return fail(kErrParam);
    if (size == 0)
        return fail(kErrBufferSmall);
    const long long room = size - 1;  // bytes before the NUL
    long long n = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        const bool pair = *p == ':' || *p == ';';
        if (n + (pair ? 2 : 1) > room) {
            out[n] = '\0';
            return fail(kErrBufferSmall);
        }
        if (pair) {
            out[n++] = ';';
            out[n++] = *p == ':' ? ',' : ';';
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
    return static_cast<int>(n);
}
