// Encodings of outgoing mail: Base64, RFC 2047 encoded subjects, and
// Shift_JIS to ISO-2022-JP.  Pure functions over memory.
#include "kedosmtpint.h"

#include <cstring>

namespace {

constexpr char kEscAscii[] = "\x1b(B";
constexpr char kEscKanji[] = "\x1b$B";
constexpr char kEscRoman[] = "\x1b(J";
constexpr size_t kPieceBytes = 40;

enum class Mode { Ascii, Kanji, Roman };

bool lead_byte(unsigned char c) { return (c >= 0x81 && c <= 0x9f) || (c >= 0xe0 && c <= 0xef); }

// Converts Shift_JIS text into JIS bytes, one character at a time, and
// tells after each character how long the output has grown.
class JisWriter {
public:
    explicit JisWriter(std::string* out) : out_(out) {}

    // Appends the character at text[i] and returns the index of the next.
    size_t put(std::string_view text, size_t i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if ((c >= 0x20 && c <= 0x7e) || c == '\t') {
            enter(Mode::Ascii);
            *out_ += static_cast<char>(c);
            return i + 1;
        }
        if (c == 0xa1 || c == 0xa4) {
            // Half-width "｡" and "､": their full-width forms 0x81 0x42 and 0x81 0x41.
            unsigned char lead = 0x81, trail = c == 0xa1 ? 0x42 : 0x41;
            KEDOISjisToJis(&lead, &trail);
            enter(Mode::Kanji);
            *out_ += static_cast<char>(lead);
            *out_ += static_cast<char>(trail);
            return i + 1;
        }
        if (c >= 0xa2 && c <= 0xdf) {
            enter(Mode::Roman);
            *out_ += static_cast<char>(c);
            return i + 1;
        }
        if (lead_byte(c) || c >= 0xf0) {
            if (i + 1 >= text.size())
                return i + 1;  // a lead byte without its trail byte
            unsigned char lead = c, trail = static_cast<unsigned char>(text[i + 1]);
            if (c < 0xf0 && KEDOISjisToJis(&lead, &trail)) {
                enter(Mode::Kanji);
                *out_ += static_cast<char>(lead);
                *out_ += static_cast<char>(trail);
            }
            return i + 2;
        }
        return i + 1;  // control bytes and bytes no character begins with
    }

    // Back to ASCII mode (a piece or a line ends).
    void close() { enter(Mode::Ascii); }
    void restart() { mode_ = Mode::Ascii; }

private:
    void enter(Mode m)
    {
        if (m == mode_)
            return;
        *out_ += m == Mode::Ascii ? kEscAscii : m == Mode::Kanji ? kEscKanji : kEscRoman;
        mode_ = m;
    }

    std::string* out_;
    Mode mode_ = Mode::Ascii;
};

}  // namespace

std::string KEDOIBase64Encode(const char* text, size_t n)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (!text)
        return {};
    const void* nul = std::memchr(text, '\0', n);
    if (nul)
        n = static_cast<size_t>(static_cast<const char*>(nul) - text);
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < n; i += 3) {
        unsigned v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < n) {
        unsigned v = p[i] << 16;
        if (i + 1 < n)
            v |= p[i + 1] << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += i + 1 < n ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool KEDOISjisToJis(unsigned char* lead, unsigned char* trail)
{
    unsigned c1 = *lead, c2 = *trail;
    if (!lead_byte(static_cast<unsigned char>(c1)) || c2 < 0x40 || c2 > 0xfc || c2 == 0x7f)
        return false;
    unsigned row = c1 >= 0xe0 ? c1 - 0xc1 : c1 - 0x81;  // 0 .. 46
    unsigned hi = row * 2 + 0x21;
    unsigned lo;
    if (c2 >= 0x9f) {
        hi += 1;
        lo = c2 - 0x9f + 0x21;
    } else {
        lo = c2 - 0x40 + 0x21 - (c2 > 0x7f ? 1 : 0);
    }
    *lead = static_cast<unsigned char>(hi);
    *trail = static_cast<unsigned char>(lo);
    return true;
}

bool KEDOIIsAscii(std::string_view text)
{
    for (unsigned char c : text)
        if (c & 0x80)
            return false;
    return true;
}

std::string KEDOISjisLineToJis(std::string_view line)
{
    std::string out;
    JisWriter jis(&out);
    for (size_t i = 0; i < line.size();)
        i = jis.put(line, i);
    jis.close();
    return out;
}

std::string KEDOISubjectEncode(std::string_view text, const char* charset)
{
    constexpr std::string_view kSubject = "Subject: ";
    if (text.substr(0, kSubject.size()) != kSubject)
        return {};
    std::string_view rest = text.substr(kSubject.size());
    rest = rest.substr(0, rest.find('\n'));
    if (!rest.empty() && rest.back() == '\r')
        rest.remove_suffix(1);
    std::string out(kSubject);
    bool jis = charset && strcasecmp(charset, "ISO-2022-JP") == 0;
    if (!jis) {
        out += "=?utf-8?B?" + KEDOIBase64Encode(rest.data(), rest.size()) + "?=\n";
        return out;
    }
    std::string piece;
    JisWriter writer(&piece);
    auto word = [&] { return "=?ISO-2022-JP?B?" + KEDOIBase64Encode(piece.data(), piece.size()); };
    for (size_t i = 0; i < rest.size();) {
        i = writer.put(rest, i);
        if (piece.size() >= kPieceBytes && i < rest.size()) {
            writer.close();
            out += word() + "?=\n\t";
            piece.clear();
            writer.restart();
        }
    }
    writer.close();
    out += word() + "?=\n";
    return out;
}
