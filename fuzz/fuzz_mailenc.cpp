// Feeds arbitrary bytes to the mail encoders: Base64, the encoded subject
// in both charsets, Shift_JIS to ISO-2022-JP and the pair conversion.
#include "kedosmtpint.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// JIS text: escapes only the three designations, Kanji mode pairs in
// 0x21..0x7e, and back in ASCII mode at the end.
void check_jis(const std::string& jis)
{
    enum { Ascii, Kanji, Roman } mode = Ascii;
    for (size_t i = 0; i < jis.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(jis[i]);
        if (c == 0x1b) {
            std::string esc = jis.substr(i, 3);
            check(esc == "\x1b(B" || esc == "\x1b$B" || esc == "\x1b(J");
            mode = esc == "\x1b(B" ? Ascii : esc == "\x1b$B" ? Kanji : Roman;
            i += 2;
            continue;
        }
        check(c != 0);
        if (mode == Kanji) {
            check(i + 1 < jis.size());
            unsigned char d = static_cast<unsigned char>(jis[++i]);
            check(c >= 0x21 && c <= 0x7e && d >= 0x21 && d <= 0x7e);
        }
    }
    check(mode == Ascii);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::string b64 = KEDOIBase64Encode(text, size);
    const void* nul = std::memchr(text, 0, size);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    check(b64.size() == (n + 2) / 3 * 4);

    std::string_view input(text, size);
    check_jis(KEDOISjisLineToJis(input));
    std::string subject = "Subject: " + std::string(input);
    for (const char* charset : {"utf-8", "ISO-2022-JP"}) {
        std::string out = KEDOISubjectEncode(subject, charset);
        check(out.compare(0, 9, "Subject: ") == 0);
        check(out.size() >= 12 && out.compare(out.size() - 3, 3, "?=\n") == 0);
    }
    check(KEDOISubjectEncode(input, "utf-8").empty() == (input.substr(0, 9) != "Subject: "));
    if (size >= 2) {
        unsigned char a = data[0], b = data[1];
        if (KEDOISjisToJis(&a, &b))
            check(a >= 0x21 && a <= 0x7e && b >= 0x21 && b <= 0x7e);
    }
    return 0;
}
