// Upper-casing and case-insensitive comparison of UTF-8 text.
#include "kedounicase.h"

#include "kedoerr.h"
#include "kedoicu.h"
#include "kedoutil.h"

#include <cstring>
#include <string>

namespace {

using kedo::kErrParam;

// Upper-cases UTF-8 text into UTF-16.
int upper16(const char* src, std::u16string* out)
{
    std::u16string wide;
    if (kedo::utf8_to_utf16(src, &wide) < 0)
        return -1;
    return kedo::utf16_upper(wide, out);
}

}  // namespace

extern "C" int KLIBUnicodeUTF8StrUpper(const char* szSrc, char* szOut, int cbOut)
{
    if (!szSrc || cbOut < 0 || (!szOut && cbOut > 0)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    std::string result;
    if (*szSrc) {
        std::u16string up;
        if (upper16(szSrc, &up) < 0 || kedo::utf16_to_utf8(up, &result) < 0)
            return -1;
    }
    int len = static_cast<int>(result.size());
    if (cbOut == 0)
        return len;
    if (len >= cbOut) {
        szOut[0] = '\0';
        return len;
    }
    std::memcpy(szOut, result.c_str(), result.size() + 1);
    return len;
}

extern "C" int KLIBUnicodeUTF8StrCaseCmp(const char* sz1, const char* sz2)
{
    if (!sz1 || !sz2) {
        KLIBErrSet(kErrParam);
        return -2;
    }
    UCollator* coll = kedo::collator();
    if (!coll)
        return -2;
    std::u16string a, b;
    if (upper16(sz1, &a) < 0 || upper16(sz2, &b) < 0)
        return -2;
    UCollationResult r = ucol_strcoll(coll, a.data(), static_cast<int32_t>(a.size()), b.data(),
                                      static_cast<int32_t>(b.size()));
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}
