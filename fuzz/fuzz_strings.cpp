// Fuzzes the string helpers, validators and UTF-8/code-page functions with
// arbitrary bytes: every call must stay inside the buffers it was given.
#include "kedostr.h"
#include "kedounicode.h"
#include "kedovalid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the input at 0x00 bytes into up to three strings.
std::vector<std::string> pieces(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(3);
    size_t k = 0;
    for (size_t i = 0; i < size && k < out.size(); ++i) {
        if (data[i] == 0)
            ++k;
        else
            out[k] += static_cast<char>(data[i]);
    }
    return out;
}

// A heap buffer of exactly `n` bytes (so the sanitizer sees any overrun),
// filled with the text when it fits.
std::vector<char> exact(const std::string& text, size_t n)
{
    std::vector<char> buf(n == 0 ? 1 : n, 'x');
    if (text.size() + 1 <= n)
        std::memcpy(buf.data(), text.c_str(), text.size() + 1);
    else if (n > 0)
        buf[n - 1] = '\0';
    return buf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const uint8_t ctl = data[0];
    const auto p = pieces(data + 1, size - 1);
    const std::string& a = p[0];
    const std::string& b = p[1];
    const std::string& c = p[2];
    const size_t room = a.size() + 1 + (ctl & 0x1f);  // sometimes too small, sometimes roomy
    const int isize = static_cast<int>(room);

    // First-occurrence edits, in place and into a buffer.
    {
        auto in = exact(a, room);
        KLIBStrReplace(in.data(), b.c_str(), c.c_str(), nullptr, isize);
        auto s = exact(a, a.size() + 1);
        auto out = exact("", room);
        KLIBStrReplace(s.data(), b.c_str(), c.c_str(), out.data(), isize);
        KLIBStrInsertBefore(s.data(), b.c_str(), c.c_str(), out.data(), isize);
        auto in2 = exact(a, room);
        KLIBStrInsertAfter(in2.data(), b.c_str(), c.c_str(), nullptr, isize);
        auto in3 = exact(a, room);
        const size_t pos = a.empty() ? 0 : ctl % (a.size() + 1);
        KLIBStrInsert(in3.data(), in3.data() + pos, c.c_str(), nullptr, isize);
        auto in4 = exact(a, room);
        KLIBStrRemove(in4.data(), b.c_str(), nullptr, isize);
        auto lower = exact(a, a.size() + 1);
        KLIBStrToLower(lower.data(), 0, nullptr, static_cast<int>(a.size() + 1));
    }
    // Encoders and decoders with tight buffers.
    {
        const size_t n = ctl % (2 * a.size() + 3);
        auto out = exact("", n);
        KLIBStrHexEncode(a.c_str(), out.data(), static_cast<int>(n));
        KLIBStrHexDecode(a.c_str(), out.data(), static_cast<int>(n));
        KLIBStrEncodeColon(a.c_str(), out.data(), static_cast<int>(n));
        KLIBStrDecodeColon(a.c_str(), out.data(), static_cast<int>(n));
        KLIBStrBackslashEscape(a.c_str(), out.data(), static_cast<int>(n));
        auto html = exact(a, a.size() + 1);
        KLIBStrHtmlLatin1Decode(html.data());
        auto sjis = exact(a, a.size() + 1);
        auto sjis_out = exact("", a.size() + 1);
        KLIBStrCP932ToSJISVendor(sjis.data(), sjis_out.data());
        KLIBStrSJISVendorToCP932(sjis.data(), nullptr);
        auto tok = exact(a, a.size() + 1);
        char* cur = tok.data();
        while (SzKLIBStrNextToken(&cur, b.empty() ? "," : b.c_str()) != nullptr) {
        }
    }
    // Splitting into lists.
    {
        PKLIBSZLIST list = PslKLIBSzListAlloc(64);
        if (list != nullptr) {
            const char* seps = b.empty() ? ",;" : b.c_str();
            KLIBStrSep(a.c_str(), seps, &list);
            KLIBStrSplit(a.c_str(), seps, &list);
            KLIBStrSplitKeyValue(a.c_str(), &list);
            KLIBSzListFree(list);
        }
    }
    // Validators and IPv4 helpers (the rewriting ones work on copies).
    {
        BlKLIBIsUserName(a.c_str());
        BlKLIBIsGroupName(a.c_str());
        BlKLIBIsShareName(a.c_str());
        BlKLIBIsWinName(a.c_str());
        BlKLIBIsIdentName(a.c_str());
        BlKLIBIsMailAddr(a.c_str());
        auto v = exact(a, a.size() + 1);
        BlKLIBIsIPv4Addr(v.data());
        v = exact(a, a.size() + 1);
        BlKLIBIsNetmask(v.data());
        v = exact(a, a.size() + 1);
        BlKLIBIsNetworkAddr(v.data(), b.c_str());
        v = exact(a, a.size() + 1);
        KLIBIPv4MaskToPrefix(v.data(), nullptr);
        v = exact(a, a.size() + 1);
        KLIBIPv4PrefixToMask(v.data(), nullptr);
        char out[64];
        v = exact(a, a.size() + 1);
        KLIBIPv4PrefixToMask(v.data(), out);
        v = exact(a, a.size() + 1);
        KLIBIPv4MaskToPrefix(v.data(), out);
    }
    // UTF-8 and code pages.
    {
        KLIBUnicodeUTF8StrCountChar(a.c_str());
        SzKLIBUnicodeUTF8StrSkip(a.c_str(), ctl % 8);
        std::vector<char> out(6 * 4 + 3);
        KLIBUnicodeUTF8StrShorten(a.c_str(), 4, "~1", out.data(), static_cast<int>(out.size()));
        const auto cp = static_cast<KLIB_CODEPAGE>(ctl % 35);
        const size_t n = ctl % 64;
        std::vector<char> conv(n == 0 ? 1 : n);
        KLIBUnicodeStrUTF8ToCP(cp, a.c_str(), conv.data(), static_cast<int>(n));
        KLIBUnicodeStrCPToUTF8(cp, a.c_str(), conv.data(), static_cast<int>(n));
        std::vector<unsigned short> u16((a.size() / 2) + 1, 0);
        std::memcpy(u16.data(), a.data(), (a.size() / 2) * 2);
        KLIBUnicodeStrUTF16ToUTF8(u16.data(), conv.data(), static_cast<int>(n));
    }
    return 0;
}
