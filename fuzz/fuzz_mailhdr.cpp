// Feeds arbitrary display names and mail texts to the message builder and
// checks what every mail must keep whatever its caller's text: one header
// block with exactly the intended header fields in their order (none added,
// none repeated), 7-bit header lines, CRLF as the only line end, no line
// over 998 bytes, encoded words of at most 75 characters on lines of at
// most 76, each word and each Japanese text line valid in its charset.
// Input: a flag byte (bit 0: Japanese), the display name, a NUL, the text.
#include "kedosmtpint.h"

#include <strings.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

std::string base64_decode(std::string_view in)
{
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned v = 0;
    int bits = 0;
    for (char c : in) {
        if (c == '=')
            break;
        size_t d = kAlphabet.find(c);
        check(d != std::string::npos);
        v = (v << 6) | static_cast<unsigned>(d);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((v >> bits) & 0xff);
        }
    }
    return out;
}

// ISO-2022-JP: 7-bit, only the three designations, pairs of 0x21..0x7e in
// the two-byte set, back in ASCII at the end.
void check_jis(std::string_view jis)
{
    enum { Ascii, Kanji, Roman } mode = Ascii;
    for (size_t i = 0; i < jis.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(jis[i]);
        check(c < 0x80 && c != 0x0e && c != 0x0f && c != 0);
        if (c == 0x1b) {
            std::string_view esc = jis.substr(i, 3);
            check(esc == "\x1b(B" || esc == "\x1b$B" || esc == "\x1b(J");
            mode = esc == "\x1b(B" ? Ascii : esc == "\x1b$B" ? Kanji : Roman;
            i += 2;
        } else if (mode == Kanji) {
            check(i + 1 < jis.size());
            unsigned char d = static_cast<unsigned char>(jis[++i]);
            check(c >= 0x21 && c <= 0x7e && d >= 0x21 && d <= 0x7e);
        }
    }
    check(mode == Ascii);
}

bool valid_utf8(std::string_view s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >= 0xc2 && c <= 0xdf) ? 2 : (c >= 0xe0 && c <= 0xef) ? 3 : (c >= 0xf0 && c <= 0xf4) ? 4 : 0;
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// The encoded words of one header line.
void check_words(std::string_view line)
{
    if (line.find("=?") == std::string_view::npos)
        return;
    check(line.size() <= 76);
    for (size_t at = line.find("=?"); at != std::string_view::npos; at = line.find("=?", at)) {
        size_t q = line.find("?B?", at + 2);
        check(q != std::string_view::npos);
        size_t end = line.find("?=", q + 3);
        check(end != std::string_view::npos && end + 2 - at <= 75);
        std::string_view charset = line.substr(at + 2, q - at - 2);
        std::string bytes = base64_decode(line.substr(q + 3, end - q - 3));
        if (charset == "ISO-2022-JP")
            check_jis(bytes);
        else
            check(charset == "utf-8" && valid_utf8(bytes));
        at = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 20000)
        return 0;
    std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t nul = input.find('\0');
    std::string_view name = input.substr(0, nul);
    std::string text(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
    text = text.c_str();  // the text of a C caller ends at its first NUL
    kedo::smtp::MailParts parts;
    parts.display_name = name;
    parts.from = "a@x.test";
    parts.to = "b@y.test";
    parts.text = text;
    parts.jis = (data[0] & 1) != 0;
    parts.date = "Sat, 13 Dec 2025 09:00:00 +0900";
    parts.message_id = "<1.2.3@nas1>";
    const std::string m = kedo::smtp::build_message(parts);

    // CRLF only, and the message ends with one.
    check(m.size() >= 2 && m.compare(m.size() - 2, 2, "\r\n") == 0);
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\r')
            check(i + 1 < m.size() && m[i + 1] == '\n');
        if (m[i] == '\n')
            check(i > 0 && m[i - 1] == '\r');
    }
    size_t blank = m.find("\r\n\r\n");
    check(blank != std::string::npos);
    std::string_view head(m.data(), blank + 2), body(m.data() + blank + 4, m.size() - blank - 4);

    // The header fields: exactly these, in this order, each once.
    static const char* const kFields[] = {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version",
                                          "Content-Type", "Content-Transfer-Encoding"};
    const bool subject = text.size() >= 8 && strncasecmp(text.data(), "Subject:", 8) == 0;
    std::vector<std::string> fields;
    std::string from_field;
    for (size_t start = 0; start < head.size();) {
        size_t end = head.find("\r\n", start);
        std::string_view line = head.substr(start, end - start);
        start = end + 2;
        check(!line.empty() && line.size() <= kedo::smtp::kMailLineMax);
        for (unsigned char c : line)
            check(c >= 0x20 && c < 0x7f);
        check_words(line);
        if (line[0] == ' ') {
            check(!fields.empty());
            if (fields.back() == "From")
                from_field += line;
            continue;
        }
        size_t colon = line.find(':');
        check(colon != std::string_view::npos);
        fields.emplace_back(line.substr(0, colon));
        if (fields.back() == "From")
            from_field = line;
    }
    std::vector<std::string> want;
    for (const char* f : kFields)
        if (subject || std::strcmp(f, "Subject") != 0)
            want.emplace_back(f);
    check(fields == want);
    // One sender: a quoted string or encoded words, then the address.
    check(from_field.size() > 17 && from_field.compare(from_field.size() - 11, 11, " <a@x.test>") == 0);
    std::string_view phrase = std::string_view(from_field).substr(6, from_field.size() - 17);
    if (phrase[0] == '"') {
        check(phrase.size() >= 2 && phrase.back() == '"');
        for (size_t i = 1; i + 1 < phrase.size(); ++i) {
            if (phrase[i] == '\\')
                check(++i + 1 < phrase.size());
            else
                check(phrase[i] != '"');
        }
    } else {
        for (size_t start = 0; start <= phrase.size();) {
            size_t end = std::min(phrase.find(' ', start), phrase.size());
            std::string_view word = phrase.substr(start, end - start);
            check(word.size() >= 4 && word.substr(0, 2) == "=?" && word.substr(word.size() - 2) == "?=");
            start = end + 1;
        }
    }

    // The text: lines within the limit (dot-stuffing counted); 7-bit and
    // valid ISO-2022-JP lines for Japanese.
    const bool jis = head.find("charset=ISO-2022-JP") != std::string_view::npos;
    const bool qp = head.find("quoted-printable") != std::string_view::npos;
    for (size_t start = 0; start < body.size();) {
        size_t end = body.find("\r\n", start);
        std::string_view line = body.substr(start, end - start);
        start = end + 2;
        check(line.size() + (line.substr(0, 1) == "." ? 1 : 0) <= kedo::smtp::kMailLineMax);
        if (jis && !qp)
            check_jis(line);
        if (qp)
            check(line.size() <= 76);
    }
    return 0;
}
