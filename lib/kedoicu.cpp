// ICU set-up once per process, and the UTF-8 / UTF-16 / upper-case pieces
// shared by the Unicode functions.
#include "kedoicu.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedoutil.h"

#include <unicode/putil.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace kedo {

namespace {

constexpr int kErrConvert = 0x8000;

// The locale names the collator and the upper-casing accept.
const char* const kLocales[] = {"",      "de_DE", "en_US", "es_ES",      "fr_FR",        "it_IT",
                                "ja_JP", "ko_KR", "pt_BR", "zh__PINYIN", "zh_TW_STROKE"};

// The system collates in ICU's root locale.
const char kLocale[] = "";

bool g_locale_ok = false;
UCollator* g_collator = nullptr;

}  // namespace

bool g_icu_ready = false;

namespace {

// ICU reads its data package from ICU_DATA, else from /usr/lib (under the
// test root when one is set).
void point_data_directory()
{
    const char* env = std::getenv("ICU_DATA");
    if (env && *env)
        return;
    static std::string dir;
    dir = host_path("/usr/lib");
    u_setDataDirectory(dir.c_str());
}

// A new test root brings its own data directory; data already loaded stays.
void on_reload()
{
    if (g_icu_ready)
        point_data_directory();
}

}  // namespace

bool icu_setup()
{
    if (g_icu_ready)
        return true;
    // Settled before the first call that loads data.
    point_data_directory();
    on_root_reload(on_reload);
    g_icu_ready = true;
    return true;
}

const char* collation_locale() { return kLocale; }

int check_locale(bool force)
{
    if (g_locale_ok && !force)
        return 0;
    g_locale_ok = false;
    for (const char* name : kLocales) {
        if (std::strcmp(name, kLocale) == 0) {
            g_locale_ok = true;
            return 0;
        }
    }
    return fail(kErrNotFound);
}

int utf8_to_utf16(const char* src, std::u16string* out)
{
    icu_ready();
    size_t len = std::strlen(src);
    if (len > static_cast<size_t>(INT32_MAX / 2 - 1))
        return fail(kErrNoMemory);
    try {
        out->assign(2 * len + 1, u'\0');
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(out->data(), static_cast<int32_t>(out->size()), &n, src, static_cast<int32_t>(len), &status);
    if (U_FAILURE(status))
        return fail(kErrConvert);
    out->resize(static_cast<size_t>(n));
    return 0;
}

int utf8_to_utf16(const char* src, size_t len, Utf16Buffer* out)
{
    icu_ready();
    if (len > static_cast<size_t>(INT32_MAX / 2 - 1))
        return fail(kErrNoMemory);
    // A UTF-8 byte never makes more than one UTF-16 unit.
    if (!out->reserve(static_cast<int32_t>(len) + 1))
        return fail(kErrNoMemory);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(out->data(), out->capacity(), &n, src, static_cast<int32_t>(len), &status);
    if (U_FAILURE(status))
        return fail(kErrConvert);
    out->set_size(n);
    return 0;
}

int utf16_to_utf8(const UChar* src, int32_t len, Utf8Buffer* out)
{
    icu_ready();
    if (len > INT32_MAX / 6 - 1)
        return fail(kErrNoMemory);
    // A UTF-16 unit never makes more than three UTF-8 bytes.
    if (!out->reserve(3 * len + 1))
        return fail(kErrNoMemory);
    UErrorCode status = U_ZERO_ERROR;
    int32_t n = 0;
    u_strToUTF8(out->data(), out->capacity(), &n, src, len, &status);
    if (U_FAILURE(status))
        return fail(kErrConvert);
    out->set_size(n);
    return 0;
}

int utf8_upper(const char* src, Utf16Buffer* out)
{
    icu_ready();
    Utf16Buffer wide;
    // A name fits on the stack, and its length need not be counted first;
    // text that does not fit (or is not valid) takes the measured way.
    UErrorCode status = U_ZERO_ERROR;
    int32_t units = 0;
    u_strFromUTF8(wide.data(), wide.capacity(), &units, src, -1, &status);
    if (U_SUCCESS(status) && units < wide.capacity())
        wide.set_size(units);
    else if (utf8_to_utf16(src, std::strlen(src), &wide) < 0)
        return -1;
    if (check_locale() < 0)
        return -1;
    // Upper case can be longer (U+00DF is "SS"): the first try reports the
    // length needed when the room runs out.
    status = U_ZERO_ERROR;
    int32_t n = u_strToUpper(out->data(), out->capacity(), wide.data(), wide.size(), kLocale, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        if (!out->reserve(n + 1))
            return fail(kErrNoMemory);
        status = U_ZERO_ERROR;
        n = u_strToUpper(out->data(), out->capacity(), wide.data(), wide.size(), kLocale, &status);
    }
    if (U_FAILURE(status))
        return fail(kErrConvert);
    out->set_size(n);
    return 0;
}

UCollator* collator()
{
    if (g_collator)
        return g_collator;
    icu_ready();
    if (check_locale() < 0)
        return nullptr;
    UErrorCode status = U_ZERO_ERROR;
    UCollator* c = ucol_open(kLocale, &status);
    if (!c || U_FAILURE(status)) {
        if (c)
            ucol_close(c);
        KLIBErrSet(kErrOpen);
        return nullptr;
    }
    g_collator = c;
    return g_collator;
}

void collator_free()
{
    if (g_collator)
        ucol_close(g_collator);
    g_collator = nullptr;
    g_locale_ok = false;
}

}  // namespace kedo
