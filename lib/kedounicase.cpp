// Upper-casing and case-insensitive comparison of UTF-8 text.  The text
// passes through buffers on the stack (the heap only for long text), and
// each string is converted once each way.
#include "kedounicase.h"

#include "kedoerr.h"
#include "kedoicu.h"
#include "kedoutil.h"

#include <unicode/ustring.h>

#include <cstring>

namespace {

using kedo::kErrParam;

}  // namespace

extern "C" int KLIBUnicodeUTF8StrUpper(const char* szSrc, char* szOut, int cbOut)
{
    if (!szSrc || cbOut < 0 || (!szOut && cbOut > 0)) {
        KLIBErrSet(kErrParam);
        return -1;
    }
    if (!*szSrc) {
        if (cbOut > 0)
            szOut[0] = '\0';
        return 0;
    }
    kedo::Utf16Buffer up;
    if (kedo::utf8_upper(szSrc, &up) < 0)
        return -1;
    // A UTF-16 unit makes at most three bytes: when out surely has room,
    // the result is written there directly.  (Upper-cased valid text is
    // well-formed UTF-16, so this conversion does not fail.)
    if (cbOut / 3 > up.size()) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t n = 0;
        u_strToUTF8(szOut, cbOut, &n, up.data(), up.size(), &status);
        if (U_SUCCESS(status) && n < cbOut)
            return n;
    }
    kedo::Utf8Buffer result;
    if (kedo::utf16_to_utf8(up.data(), up.size(), &result) < 0)
        return -1;
    int len = result.size();
    if (cbOut == 0)
        return len;
    if (len >= cbOut) {
        szOut[0] = '\0';
        return len;
    }
    std::memcpy(szOut, result.data(), static_cast<size_t>(len));
    szOut[len] = '\0';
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
    kedo::Utf16Buffer a, b;
    if (kedo::utf8_upper(sz1, &a) < 0 || kedo::utf8_upper(sz2, &b) < 0)
        return -2;
    UCollationResult r = ucol_strcoll(coll, a.data(), a.size(), b.data(), b.size());
    return r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
}
