// String utilities: tokens and splitting into lists, the colon escape's
// decoder, backslash escaping, HTML Latin-1 entities and the Shift-JIS
// vendor code remapping.
#include "kedostr.h"

#include "kedocodepage.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoutil.h"

#include <cstring>
#include <new>
#include <string>

namespace {

using kedo::kErrBufferSmall;
using kedo::kErrNoMemory;
using kedo::kErrParam;
using kedo::fail;

// The HTML 4 Latin-1 entity names in code-point order from U+00A0.
const char* const kLatin1Entities[96] = {
    "nbsp",   "iexcl",  "cent",   "pound",  "curren", "yen",    "brvbar", "sect",
    "uml",    "copy",   "ordf",   "laquo",  "not",    "shy",    "reg",    "macr",
    "deg",    "plusmn", "sup2",   "sup3",   "acute",  "micro",  "para",   "middot",
    "cedil",  "sup1",   "ordm",   "raquo",  "frac14", "frac12", "frac34", "iquest",
    "Agrave", "Aacute", "Acirc",  "Atilde", "Auml",   "Aring",  "AElig",  "Ccedil",
    "Egrave", "Eacute", "Ecirc",  "Euml",   "Igrave", "Iacute", "Icirc",  "Iuml",
    "ETH",    "Ntilde", "Ograve", "Oacute", "Ocirc",  "Otilde", "Ouml",   "times",
    "Oslash", "Ugrave", "Uacute", "Ucirc",  "Uuml",   "Yacute", "THORN",  "szlig",
    "agrave", "aacute", "acirc",  "atilde", "auml",   "aring",  "aelig",  "ccedil",
    "egrave", "eacute", "ecirc",  "euml",   "igrave", "iacute", "icirc",  "iuml",
    "eth",    "ntilde", "ograve", "oacute", "ocirc",  "otilde", "ouml",   "divide",
    "oslash", "ugrave", "uacute", "ucirc",  "uuml",   "yacute", "thorn",  "yuml",
};

// The byte of an entity name, or -1.
int latin1_entity(const char* name, size_t len)
{
    for (int i = 0; i < 96; ++i)
        if (std::strlen(kLatin1Entities[i]) == len && std::memcmp(kLatin1Entities[i], name, len) == 0)
            return 0xA0 + i;
    return -1;
}

bool is_sjis_lead(unsigned char b)
{
    return (b >= 0x80 && b <= 0xA0) || b >= 0xE0;
}

// Walks Shift-JIS text and rewrites each double-byte code accepted by
// `wanted` through `map` (which returns the code itself when it has none).
template <typename Wanted, typename Map>
char* remap_sjis(char* s, char* out, Wanted wanted, Map map)
{
    if (s == nullptr) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    char* dst = out != nullptr ? out : s;
    size_t i = 0;
    while (s[i] != '\0') {
        const auto lead = static_cast<unsigned char>(s[i]);
        if (is_sjis_lead(lead) && s[i + 1] != '\0') {
            unsigned code = lead << 8 | static_cast<unsigned char>(s[i + 1]);
            if (wanted(code))
                code = map(code);
            dst[i] = static_cast<char>(code >> 8);
            dst[i + 1] = static_cast<char>(code & 0xff);
            i += 2;
        } else {
            dst[i] = s[i];
            ++i;
        }
    }
    dst[i] = '\0';
    return dst;
}

}  // namespace

extern "C" char* SzKLIBStrNextToken(char** cursor, const char* separators)
{
    if (cursor == nullptr || separators == nullptr)
        return nullptr;
    char* token;
    do {
        token = strsep(cursor, separators);
    } while (token != nullptr && *token == '\0');
    return token;
}

namespace {

// Cuts a copy of s at every separator character and pushes the tokens in
// order, empty ones too unless skip_empty.  Number pushed, or -1 (tokens
// pushed before a failure stay).
int push_tokens(const char* s, const char* separators, PKLIBSZLIST* ppList, bool skip_empty)
{
    if (s == nullptr || separators == nullptr)
        return fail(kErrParam);
    try {
        std::string copy = s;
        char* cur = copy.data();
        int n = 0;
        char* token;
        while ((token = skip_empty ? SzKLIBStrNextToken(&cur, separators) : strsep(&cur, separators)) != nullptr) {
            if (KLIBSzListPush(ppList, token) < 0)
                return -1;
            ++n;
        }
        return n;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

}  // namespace

extern "C" int KLIBStrSep(const char* s, const char* separators, PKLIBSZLIST* ppList)
{
    return push_tokens(s, separators, ppList, false);
}

extern "C" int KLIBStrSplit(const char* s, const char* separators, PKLIBSZLIST* ppList)
{
    return push_tokens(s, separators, ppList, true);
}

extern "C" int KLIBStrSplitKeyValue(const char* line, PKLIBSZLIST* ppList)
{
    if (line == nullptr || ppList == nullptr)
        return fail(kErrParam);
    try {
        std::string copy = line;
        const size_t eq = copy.find('=');
        if (eq == std::string::npos)
            return fail(kErrParam);
        copy[eq] = '\0';
        char* key = copy.data();
        char* value = copy.data() + eq + 1;
        if (KLIBStrTrimSpace(key, nullptr) <= 0)
            return fail(kErrParam);
        KLIBStrTrimSpace(value, nullptr);
        if (KLIBSzListPush(ppList, key) < 0 || KLIBSzListPush(ppList, value) < 0)
            return -1;
        return 0;
    } catch (const std::bad_alloc&) {
        return fail(kErrNoMemory);
    }
}

extern "C" int KLIBStrDecodeColon(const char* src, char* out, int size)
{
    if (src == nullptr || out == nullptr || src == out || size < 0)
        return fail(kErrParam);
    if (static_cast<long long>(std::strlen(src)) + 1 > size)
        return fail(kErrBufferSmall);
    int n = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        if (*p != ';') {
            out[n++] = *p;
            continue;
        }
        if (p[1] == ',')
            out[n++] = ':';
        else if (p[1] == ';')
            out[n++] = ';';
        else
            break;  // a broken escape ends the text
        ++p;
    }
    out[n] = '\0';
    return n;
}

extern "C" int KLIBStrBackslashEscape(const char* src, char* out, int size)
{
    if (src == nullptr || out == nullptr || size < 0)
        return fail(kErrParam);
    if (size == 0)
        return fail(kErrBufferSmall);
    int n = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        if (n + 2 > size - 1) {
            out[n] = '\0';
            return fail(kErrBufferSmall);
        }
        out[n++] = '\\';
        out[n++] = *p;
    }
    out[n] = '\0';
    return 0;
}

extern "C" int KLIBStrHtmlLatin1Decode(char* s)
{
    if (s == nullptr)
        return fail(kErrParam);
    char* p = s;
    while ((p = std::strchr(p, '&')) != nullptr) {
        // An entity name of at most six characters and its ';'.
        size_t len = 0;
        while (len < 7 && p[1 + len] != '\0' && p[1 + len] != ';')
            ++len;
        const int byte = (len <= 6 && p[1 + len] == ';') ? latin1_entity(p + 1, len) : -1;
        if (byte < 0) {
            ++p;
            continue;
        }
        *p = static_cast<char>(byte);
        char* rest = p + len + 2;
        std::memmove(p + 1, rest, std::strlen(rest) + 1);
        ++p;
    }
    return 0;
}

extern "C" char* KLIBStrCP932ToSJISVendor(char* s, char* out)
{
    return remap_sjis(
        s, out,
        [](unsigned code) {
            const unsigned lead = code >> 8;
            if (lead != 0x87 && lead != 0xF0 && lead != 0xF1 && lead != 0xFA)
                return false;
            return (code >= 0x8740 && code <= 0x8799) || (code >= 0xF040 && code <= 0xF174) ||
                   (code >= 0xFA40 && code <= 0xFA49);
        },
        [](unsigned code) -> unsigned {
            for (size_t i = 0; i < kedo::KLIBCP932VendorTableSize; ++i)
                if (kedo::KLIBCP932VendorTable[i].cp932 == code)
                    return kedo::KLIBCP932VendorTable[i].vendor;
            return code;
        });
}

extern "C" char* KLIBStrSJISVendorToCP932(char* s, char* out)
{
    return remap_sjis(
        s, out,
        [](unsigned code) {
            const unsigned lead = code >> 8;
            return (lead >= 0x85 && lead <= 0x88) || (lead >= 0xEB && lead <= 0xED) || lead == 0xF0;
        },
        [](unsigned code) -> unsigned {
            for (size_t i = 0; i < kedo::KLIBCP932VendorTableSize; ++i)
                if (kedo::KLIBCP932VendorTable[i].vendor == code)
                    return kedo::KLIBCP932VendorTable[i].cp932;
            return code;
        });
}
