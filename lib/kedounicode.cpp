// Code pages and Unicode: ICU converters opened by name and kept per
// process, UTF-8 counting and shortening, and the configured code pages of
// the system settings file.
#include "kedosetcheck.h"
#include "kedounicode.h"

#include "kedocodepage.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoicu.h"
#include "kedokeyline.h"
#include "kedolockhold.h"
#include "kedorewrite.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <syslog.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace {

using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrOpen;
using kedo::kErrParam;
using kedo::kErrNotFound;
using kedo::fail;

constexpr int kErrConvert = 0x8000;

constexpr const char* kSettingsFile = "/etc/kedoinfo.conf";
constexpr const char* kSettingsFormat = "%s=\"%s\"\n";
using kedo::kLockExclusive;
using kedo::kLockShared;
using kedo::LockHold;
constexpr int kLastStoredPage = KLIB_CP_EUC_950;  // UTF-16 has no stored value
constexpr int kLastWindowsPage = KLIB_CP_WIN_1253;

// ------------------------------------------------------------- converters

UConverter* g_converters[KLIB_CP_UTF16 + 1];

// Converters may come from files of the data directory, which lies under
// the root in tests: a new root closes them and lets ICU drop the tables.
void drop_converters()
{
    for (auto& c : g_converters) {
        if (c != nullptr)
            ucnv_close(c);
        c = nullptr;
    }
    ucnv_flushCache();
}

// The converter of a code page, opened on first use.  The installation's
// own converter comes first; when its data is missing the standard ICU
// table for the same page stands in.  A page that cannot be opened is tried
// again on the next call.
UConverter* KLIBIUnicodeGetConverter(int cp)
{
    if (cp < 0 || cp > KLIB_CP_UTF16) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    if (g_converters[cp] != nullptr)
        return g_converters[cp];
    kedo::icu_ready();
    kedo::on_root_reload(drop_converters);
    const kedo::CodePageInfo& info = kedo::kCodePages[cp];
    UErrorCode st = U_ZERO_ERROR;
    UConverter* c = ucnv_open(info.converter, &st);
    if ((c == nullptr || U_FAILURE(st)) && info.fallback != nullptr) {
        st = U_ZERO_ERROR;
        c = ucnv_open(info.fallback, &st);
    }
    if (c == nullptr || U_FAILURE(st)) {
        if (c != nullptr)
            ucnv_close(c);
        KLIBErrSet(kErrOpen);
        return nullptr;
    }
    if (cp == KLIB_CP_UTF8) {
        // Read as a source, UTF-8 that is not valid is an error, never
        // silently replaced.
        st = U_ZERO_ERROR;
        ucnv_setToUCallBack(c, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &st);
    }
    g_converters[cp] = c;
    return c;
}

// The output convention of the converting functions, for a result that is
// already at hand.
int put_result(const char* data, size_t len, char* out, int size)
{
    if (size == 0)
        return static_cast<int>(len);
    if (len >= static_cast<size_t>(size)) {
        out[0] = '\0';
        return static_cast<int>(len);
    }
    std::memmove(out, data, len);  // out may be the source's own buffer
    out[len] = '\0';
    return static_cast<int>(len);
}

// UTF-16 to UTF-8 straight into the caller's buffer, under the output
// convention: ICU reports the full length whether or not it fitted (with
// size 0 that is ICU's own preflight).
int put_utf8(const UChar* text, int32_t n, char* out, int size)
{
    UErrorCode st = U_ZERO_ERROR;
    int32_t len = 0;
    u_strToUTF8(size > 0 ? out : nullptr, static_cast<int32_t>(size), &len, text, n, &st);
    if (st == U_BUFFER_OVERFLOW_ERROR || st == U_STRING_NOT_TERMINATED_WARNING) {
        if (size > 0)
            out[0] = '\0';
        return len;
    }
    if (U_FAILURE(st) || len < 0) {
        if (size > 0)
            out[0] = '\0';  // never leave a half-converted text behind
        return fail(kErrConvert);
    }
    return len;
}

// True when the caller's output buffer shares bytes with the source.
bool overlaps(const void* src, size_t src_bytes, const char* out, int size)
{
    const auto s_at = reinterpret_cast<uintptr_t>(src);
    const auto o_at = reinterpret_cast<uintptr_t>(out);
    return size > 0 && o_at < s_at + src_bytes && s_at < o_at + static_cast<size_t>(size);
}

bool bad_output(const void* src, const char* out, int size)
{
    return src == nullptr || size < 0 || (out == nullptr && size > 0);
}

// Converts text from one converter's encoding to another's through a
// UTF-16 pivot, under the output convention.  The result is sized by ICU
// itself: what does not fit the caller's buffer is converted on into a
// scratch buffer only to be counted, so byte-order marks and shift bytes are
// always accounted for.  A character the target has no code for is an
// error: a substitute would stand for another text (a name, the LM hash's
// password).
int convert(UConverter* to, UConverter* from, const char* src, char* out, int size)
{
    UErrorCode cb = U_ZERO_ERROR;
    ucnv_setFromUCallBack(to, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &cb);
    if (U_FAILURE(cb))
        return fail(kErrConvert);
    const size_t len = std::strlen(src);
    if (len > INT32_MAX / 8)
        return fail(kErrBufferSmall);
    if (len == 0)
        return put_result("", 0, out, size);
    // Converted in its own buffer, the text would be overwritten before it
    // is read once it outgrows ICU's pivot: convert from a copy.
    std::string copy;
    if (overlaps(src, len + 1, out, size)) {
        copy.assign(src, len);
        src = copy.c_str();
    }
    UChar pivot[1024];
    UChar* pivot_source = pivot;
    UChar* pivot_target = pivot;
    char scratch[1024];
    const char* s = src;
    char* t = size > 0 ? out : scratch;
    char* limit = size > 0 ? out + size : scratch + sizeof scratch;
    size_t total = 0;
    for (bool reset = true;; reset = false) {
        char* begin = t;
        UErrorCode st = U_ZERO_ERROR;
        ucnv_convertEx(to, from, &t, limit, &s, src + len, pivot, &pivot_source, &pivot_target,
                       pivot + sizeof pivot / sizeof pivot[0], reset, true, &st);
        total += static_cast<size_t>(t - begin);
        if (st == U_BUFFER_OVERFLOW_ERROR) {
            t = scratch;
            limit = scratch + sizeof scratch;
            continue;
        }
        if (U_FAILURE(st)) {
            if (size > 0)
                out[0] = '\0';  // never leave a half-converted text behind
            return fail(kErrConvert);
        }
        break;
    }
    if (total > INT32_MAX)
        return fail(kErrBufferSmall);
    if (size > 0)
        out[total < static_cast<size_t>(size) ? total : 0] = '\0';
    return static_cast<int>(total);
}

const char* codepage_key(int kind)
{
    switch (kind) {
    case KLIB_CPKEY_SMB:
        return "codepage";
    case KLIB_CPKEY_APPLE:
        return "codepage_apple";
    case KLIB_CPKEY_MEDIA:
        return "codepage_mediaservice";
    default:
        return nullptr;
    }
}

// Reads a key kind's configured code page; the caller holds the lock it needs.
int read_codepage(int kind, KLIB_CODEPAGE* cp)
{
    char value[32];
    const int rc = KLIBFileGetKeyValue(kSettingsFile, codepage_key(kind), value, sizeof value, 0);
    if (rc < 0)
        return -1;
    if (rc == 0)  // no such key: the buffer holds nothing
        return fail(kErrNotFound);
    for (int i = 0; i <= kLastStoredPage; ++i) {
        if (std::strcmp(value, kedo::kCodePages[i].stored) == 0) {
            *cp = static_cast<KLIB_CODEPAGE>(i);
            return 1;
        }
    }
    return fail(kErrNotFound);
}

// Sets several keys of the settings file in one rewrite, so that a reader
// never sees one changed without the others.  Same rules as setting one
// key: the first line of a key is replaced in place, later ones dropped,
// missing keys appended.  The caller holds the settings lock.
int set_settings_keys(const char* const keys[], const char* const values[], size_t n)
{
    std::vector<std::string> lines(n);
    for (size_t i = 0; i < n; ++i)
        if (!kedo::key_value_writable(keys[i], values[i]) ||
            !kedo::format_key_line(kSettingsFormat, keys[i], values[i], &lines[i]))
            return fail(kErrParam);
    FILE* raw = nullptr;
    const int opened = kedo::open_original(kSettingsFile, &raw);
    if (opened < 0)
        return -1;
    kedo::File in(raw);
    kedo::Rewrite rw;
    if (opened == 0 ? rw.begin(kSettingsFile, static_cast<const struct stat*>(nullptr)) < 0
                    : rw.begin(kSettingsFile, in.get()) < 0)
        return -1;
    std::vector<bool> written(n, false);
    bool last_has_newline = true;
    size_t len = 0;
    char* p;
    while (in && (p = fgetln(in.get(), &len)) != nullptr) {
        std::string_view line(p, len);
        last_has_newline = line.back() == '\n';
        bool is_key = false;
        for (size_t i = 0; i < n && !is_key; ++i) {
            if (!kedo::line_has_key(line, keys[i]))
                continue;
            is_key = true;
            if (!written[i])
                rw.write(lines[i]);
            written[i] = true;
        }
        if (!is_key)
            rw.write(line);
    }
    for (size_t i = 0; i < n; ++i) {
        if (written[i])
            continue;
        if (!last_has_newline)
            rw.write("\n");
        last_has_newline = true;
        rw.write(lines[i]);
    }
    return rw.commit(in.get());
}

}  // namespace

// ------------------------------------------------------------- conversion

namespace {

// Converts between a code page and UTF-8 in either direction, under the
// output convention.
int convert_page(int cp, const char* src, char* out, int size, bool to_utf8)
{
    const int page = static_cast<int>(cp);
    if (bad_output(src, out, size) || page < 0 || page > KLIB_CP_UTF16)
        return fail(kErrParam);
    try {
        if (page == KLIB_CP_UTF8)
            return put_result(src, std::strlen(src), out, size);
        UConverter* conv = KLIBIUnicodeGetConverter(page);
        UConverter* utf8 = conv != nullptr ? KLIBIUnicodeGetConverter(KLIB_CP_UTF8) : nullptr;
        if (utf8 == nullptr)
            return -1;
        return to_utf8 ? convert(utf8, conv, src, out, size) : convert(conv, utf8, src, out, size);
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

}  // namespace

extern "C" int KLIBUnicodeStrCPToUTF8(KLIB_CODEPAGE cp, const char* src, char* out, int size)
{
    return convert_page(cp, src, out, size, true);
}

extern "C" int KLIBUnicodeStrUTF8ToCP(KLIB_CODEPAGE cp, const char* src, char* out, int size)
{
    return convert_page(cp, src, out, size, false);
}

extern "C" int KLIBUnicodeStrUTF16ToUTF8(const unsigned short* src, char* out, int size)
{
    if (bad_output(src, out, size))
        return fail(kErrParam);
    try {
        static_assert(sizeof(unsigned short) == sizeof(UChar));
        const auto* text = reinterpret_cast<const UChar*>(src);
        if (*text == 0xFEFF)  // a byte-order mark in this machine's order
            ++text;
        const int32_t n = u_strlen(text);
        std::u16string copy;  // out may share the source's buffer
        if (overlaps(text, (static_cast<size_t>(n) + 1) * sizeof(UChar), out, size)) {
            copy.assign(reinterpret_cast<const char16_t*>(text), static_cast<size_t>(n));
            text = reinterpret_cast<const UChar*>(copy.c_str());
        }
        kedo::icu_ready();
        return put_utf8(text, n, out, size);
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBUnicodeUTF8StrCountChar(const char* src)
{
    if (src == nullptr)
        return fail(kErrParam);
    try {
        std::u16string u16;
        if (kedo::utf8_to_utf16(src, &u16) < 0)
            return -1;
        return u_countChar32(reinterpret_cast<const UChar*>(u16.data()), static_cast<int32_t>(u16.size()));
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

// ------------------------------------------------------ open/close entries

extern "C" int KLIBUnicodeOpenCollator(void)
{
    return 1;
}

extern "C" int KLIBUnicodeCloseCollator(void)
{
    return 1;
}

extern "C" int KLIBUnicodeOpenConverter(void)
{
    return 1;
}

extern "C" int KLIBUnicodeCloseConverter(void)
{
    return 1;
}

extern "C" int KLIBUnicodeFreeCollator(void)
{
    kedo::collator_free();
    return 1;
}

// ------------------------------------------------------------ UTF-8 names

extern "C" char* SzKLIBUnicodeUTF8StrSkip(const char* src, int n)
{
    if (src == nullptr || n <= 0) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(src);
    for (int i = 0; i < n && *p != 0; ++i) {
        const unsigned char lead = *p++;
        int trail = 0;
        if (lead >= 0xC0 && lead <= 0xDF)
            trail = 1;
        else if (lead >= 0xE0 && lead <= 0xEF)
            trail = 2;
        else if (lead >= 0xF0 && lead <= 0xF7)
            trail = 3;
        else if (lead >= 0xF8 && lead <= 0xFB)
            trail = 4;
        else if (lead >= 0xFC && lead <= 0xFD)
            trail = 5;
        while (trail-- > 0 && *p >= 0x80 && *p <= 0xBF)
            ++p;
    }
    return const_cast<char*>(reinterpret_cast<const char*>(p));
}

extern "C" int KLIBUnicodeUTF8StrShorten(const char* name, int max, const char* suffix, char* out, int size)
{
    if (name == nullptr || suffix == nullptr || out == nullptr || max < 0 || size < 0)
        return fail(kErrParam);
    const long long need = static_cast<long long>(max) * 6 + static_cast<long long>(std::strlen(suffix)) + 1;
    if (size < need) {
        kedo::syslogf(LOG_ERR, "%s(%d): buffer size %d is smaller than max_utf8_size %lld", KEDO_SRC, __LINE__, size,
                      need);
        return fail(kErrBufferSmall);
    }
    const int chars = KLIBUnicodeUTF8StrCountChar(name);
    if (chars < 0)
        return -1;  // not valid UTF-8: it cannot be cut on a character boundary
    if (chars <= max)
        return 0;
    const char* cut = SzKLIBUnicodeUTF8StrSkip(name, max);
    if (cut == nullptr) {
        kedo::syslogf(LOG_ERR, "%s(%d): failed to shorten name = %s, errno=[%X]", KEDO_SRC, __LINE__, name,
                      KLIBErrGet());
        return -1;
    }
    const size_t keep = static_cast<size_t>(cut - name);  // at most max * 6 bytes
    std::memmove(out, name, keep);  // out may be the name's own buffer
    std::strcpy(out + keep, suffix);
    return 1;
}

// ------------------------------------------------- configured code pages

extern "C" int KLIBUnicodeGetCodepage(int kind, KLIB_CODEPAGE* cp)
{
    if (cp == nullptr || codepage_key(kind) == nullptr)
        return fail(kErrParam);
    return read_codepage(kind, cp);
}

extern "C" int KLIBUnicodeSetCodepage(int kind, KLIB_CODEPAGE cp)
{
    const int page = static_cast<int>(cp);
    if (page < 0 || page > kLastStoredPage || (kind != KLIB_CPKEY_SMB && kind != KLIB_CPKEY_APPLE))
        return fail(kErrParam);
    // The settings file is shared by every process: write it under its lock.
    LockHold lock(KLIB_LOCK_KEDOINFO, kLockExclusive);
    if (!lock.held())
        return -1;
    const int rc = KLIBFileSetKeyValue(kSettingsFile, codepage_key(kind), kedo::kCodePages[page].stored,
                                       kSettingsFormat);
    return rc > 0 ? 1 : -1;
}

extern "C" int KEDOCodePageGet(int type, KEDOCODEPAGE* cp)
{
    if (cp == nullptr)
        return fail(kErrParam);
    LockHold lock(KLIB_LOCK_SMB, kLockShared);
    if (!lock.held())
        return -1;
    int kind;
    if (type == KEDO_CPTYPE_FILE)
        kind = KLIB_CPKEY_SMB;
    else if (type == KEDO_CPTYPE_MEDIA)
        kind = KLIB_CPKEY_MEDIA;
    else
        return fail(kErrParam);
    KLIB_CODEPAGE page;
    if (read_codepage(kind, &page) < 0)
        return -1;
    int value = static_cast<int>(page);
    if (value > kLastWindowsPage)
        value -= kLastWindowsPage;
    *cp = static_cast<KEDOCODEPAGE>(value);
    return 1;
}

namespace kedo {

bool file_codepage_ok(int page) { return page >= 0 && page <= KEDO_CP_EUC_950 && page <= kLastWindowsPage; }

}  // namespace kedo

extern "C" int KEDOCodePageSet(int type, KEDOCODEPAGE cp)
{
    const int page = static_cast<int>(cp);
    if (page < 0 || page > KEDO_CP_EUC_950)
        return fail(kErrParam);
    // The settings file and the SMB configuration change together.
    LockHold lock(KLIB_LOCK_KEDOINFO | KLIB_LOCK_SMB, kLockExclusive);
    if (!lock.held())
        return -1;
    if (type != KEDO_CPTYPE_FILE || page > kLastWindowsPage)
        return fail(kErrParam);
    const char* const keys[] = {"codepage", "codepage_apple"};
    const char* const values[] = {kedo::kCodePages[page].stored,
                                  page == KEDO_CP_UTF8 ? "8" : kedo::kCodePages[page + kLastWindowsPage].stored};
    return set_settings_keys(keys, values, 2) == 0 ? 1 : -1;
}
