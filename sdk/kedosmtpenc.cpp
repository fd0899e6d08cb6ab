// Outgoing mail as bytes: the header lines (header-safe values, quoted
// display names, RFC 2047 encoded words folded to their line limits), the
// text in UTF-8 or ISO-2022-JP (over ICU's converter, half-width katakana
// made full-width first), quoted-printable where a line would be too long,
// Base64, and the wire form of a text (CRLF line ends, dot-stuffing).
// Functions over memory; no session state.
#include "kedosmtpint.h"

#include "kedoicu.h"
#include "kedoseam.h"

#include <unicode/ucnv.h>
#include <unicode/utf16.h>
#include <unicode/utrans.h>

#include <strings.h>
#include <syslog.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace kedo::smtp {

namespace {

const char kSrc[] = KEDO_SRC;

constexpr size_t kWordMax = 75;      // one encoded word (RFC 2047)
constexpr size_t kWordLineMax = 76;  // a header line that holds encoded words
constexpr size_t kQpLineMax = 76;    // an encoded line of quoted-printable

// The designations of ISO-2022-JP.
constexpr std::string_view kEscAscii = "\x1b(B";
constexpr std::string_view kEscKanji = "\x1b$B";
constexpr std::string_view kEscRoman = "\x1b(J";

// Half-width katakana to their full-width forms (a voiced mark joins its
// letter), nothing else: ASCII stays half-width.
const UChar kHalfwidthKana[] = u"[\\uFF61-\\uFF9F] Halfwidth-Fullwidth";

bool ascii(std::string_view text)
{
    for (unsigned char c : text)
        if (c & 0x80)
            return false;
    return true;
}

// The next code point of UTF-8 text at *i; a byte that begins no valid
// sequence gives U+FFFD and is passed over alone.
char32_t next_code_point(std::string_view s, size_t* i)
{
    unsigned char c = static_cast<unsigned char>(s[*i]);
    size_t more;
    char32_t cp, least;
    if (c < 0x80) {
        ++*i;
        return c;
    }
    if (c >= 0xc2 && c <= 0xdf) {
        more = 1, cp = c & 0x1f, least = 0x80;
    } else if (c >= 0xe0 && c <= 0xef) {
        more = 2, cp = c & 0x0f, least = 0x800;
    } else if (c >= 0xf0 && c <= 0xf4) {
        more = 3, cp = c & 0x07, least = 0x10000;
    } else {
        ++*i;
        return 0xfffd;
    }
    for (size_t k = 1; k <= more; ++k) {
        if (*i + k >= s.size() || (static_cast<unsigned char>(s[*i + k]) & 0xc0) != 0x80) {
            ++*i;
            return 0xfffd;
        }
        cp = (cp << 6) | (static_cast<unsigned char>(s[*i + k]) & 0x3f);
    }
    if (cp < least || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        ++*i;
        return 0xfffd;
    }
    *i += more + 1;
    return cp;
}

void put_utf8(std::string* out, char32_t cp)
{
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// One character in the mail's charset: its designation (ISO-2022-JP; empty
// for UTF-8) and its bytes.
struct Unit {
    std::string_view esc;
    std::string bytes;
};

// The characters of UTF-8 text as UTF-8 units; invalid bytes as U+FFFD.
std::vector<Unit> utf8_units(std::string_view text)
{
    std::vector<Unit> units;
    for (size_t i = 0; i < text.size();) {
        Unit u;
        put_utf8(&u.bytes, next_code_point(text, &i));
        units.push_back(std::move(u));
    }
    return units;
}

std::string valid_utf8(std::string_view text)
{
    if (ascii(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();)
        put_utf8(&out, next_code_point(text, &i));
    return out;
}

// Appends units to ISO-2022-JP bytes, designating each one's set when it
// changes; close() goes back to ASCII, as every line and encoded word ends.
class JisBytes {
public:
    explicit JisBytes(std::string* out) : out_(out) {}
    // Bytes the unit adds, with the return to ASCII it would need at the end.
    size_t cost(const Unit& u) const
    {
        return (u.esc != mode_ ? u.esc.size() : 0) + u.bytes.size() + (u.esc != kEscAscii ? kEscAscii.size() : 0);
    }
    void put(const Unit& u)
    {
        if (u.esc != mode_)
            *out_ += u.esc;
        mode_ = u.esc;
        *out_ += u.bytes;
    }
    void close()
    {
        if (mode_ != kEscAscii)
            *out_ += kEscAscii;
        mode_ = kEscAscii;
    }

private:
    std::string* out_;
    std::string_view mode_ = kEscAscii;
};

bool kanji_row_ok(unsigned char row) { return (row >= 0x21 && row <= 0x28) || (row >= 0x30 && row <= 0x74); }

// ISO-2022-JP units over ICU's converter, one character at a time, so that
// lines and encoded words can be cut between characters.  Only what
// ISO-2022-JP defines comes out: ASCII, JIS X 0201 Roman and the JIS X 0208
// rows; anything else is '?'.
class Jis {
public:
    Jis()
    {
        kedo::icu_ready();
        UErrorCode st = U_ZERO_ERROR;
        cnv_ = ucnv_open("ISO-2022-JP", &st);
        if (U_FAILURE(st)) {
            close();
            return;
        }
        ucnv_setSubstChars(cnv_, "?", 1, &st);
        ucnv_setFallback(cnv_, 1);
        st = U_ZERO_ERROR;
        kana_ = utrans_openU(kHalfwidthKana, -1, UTRANS_FORWARD, nullptr, 0, nullptr, &st);
        if (U_FAILURE(st))
            kana_ = nullptr;  // the converter's own fallback still maps each half-width letter
    }
    ~Jis() { close(); }
    Jis(const Jis&) = delete;
    Jis& operator=(const Jis&) = delete;

    bool ok() const { return cnv_ != nullptr; }

    // The units of UTF-8 text: true when every character has an
    // ISO-2022-JP form, false when some went as '?'.
    bool units(std::string_view text, std::vector<Unit>* out)
    {
        out->clear();
        std::u16string u;
        for (size_t i = 0; i < text.size();) {
            char32_t cp = next_code_point(text, &i);
            if (cp >= 0x10000) {
                u += static_cast<char16_t>(U16_LEAD(cp));
                u += static_cast<char16_t>(U16_TRAIL(cp));
            } else {
                u += static_cast<char16_t>(cp);
            }
        }
        if (kana_ && !u.empty() && u.size() < 0x3fffffff) {
            int32_t len = static_cast<int32_t>(u.size()), limit = len;
            UErrorCode st = U_ZERO_ERROR;
            u.resize(u.size() + 16);  // half-width to full-width never grows the text
            utrans_transUChars(kana_, reinterpret_cast<UChar*>(u.data()), &len, static_cast<int32_t>(u.size()), 0,
                               &limit, &st);
            u.resize(U_SUCCESS(st) ? static_cast<size_t>(len) : u.size() - 16);
        }
        bool lossless = true;
        for (size_t i = 0; i < u.size();) {
            size_t start = i;
            char32_t cp;
            U16_NEXT(u.data(), i, u.size(), cp);
            lossless &= unit(reinterpret_cast<const UChar*>(u.data() + start), static_cast<int32_t>(i - start), cp, out);
        }
        return lossless;
    }

private:
    bool unit(const UChar* text, int32_t n, char32_t cp, std::vector<Unit>* out)
    {
        char buf[32];
        UErrorCode st = U_ZERO_ERROR;
        ucnv_resetFromUnicode(cnv_);
        int32_t m = ucnv_fromUChars(cnv_, buf, sizeof buf, text, n, &st);
        std::string_view b(buf, U_SUCCESS(st) && m > 0 ? static_cast<size_t>(m) : 0);
        Unit u{kEscAscii, {}};
        if (b.size() >= 3 && b[0] == '\x1b') {
            std::string_view esc = b.substr(0, 3);
            u.esc = esc == kEscKanji ? kEscKanji : esc == kEscRoman ? kEscRoman : esc == kEscAscii ? kEscAscii : "";
            b.remove_prefix(3);
            if (b.size() >= 3 && b.substr(b.size() - 3) == kEscAscii)
                b.remove_suffix(3);
        }
        u.bytes = b;
        bool ok = !b.empty() && !u.esc.empty() && !(u.esc == kEscAscii && b == "?" && cp != '?');
        for (size_t k = 0; ok && k < b.size(); ++k) {
            unsigned char c = static_cast<unsigned char>(b[k]);
            if (u.esc == kEscAscii)
                ok = c < 0x80 && c != 0x1b && c != 0x0e && c != 0x0f;
            else if (u.esc == kEscRoman)
                ok = c >= 0x20 && c <= 0x7e;
            else
                ok = b.size() % 2 == 0 && c >= 0x21 && c <= 0x7e && (k % 2 == 1 || kanji_row_ok(c));
        }
        if (!ok)
            u = Unit{kEscAscii, "?"};
        out->push_back(std::move(u));
        return ok;
    }

    void close()
    {
        if (kana_)
            utrans_close(kana_);
        if (cnv_)
            ucnv_close(cnv_);
        kana_ = nullptr;
        cnv_ = nullptr;
    }

    UConverter* cnv_ = nullptr;
    UTransliterator* kana_ = nullptr;
};

// The encoded words of a header value (RFC 2047, "B" encoding), each whole
// characters and, in ISO-2022-JP, back in ASCII at its end.  The first
// word is at most first_max characters long, the others kWordMax.
std::vector<std::string> encoded_words(const std::vector<Unit>& units, bool jis, size_t first_max)
{
    const std::string prefix = jis ? "=?ISO-2022-JP?B?" : "=?utf-8?B?";
    const size_t overhead = prefix.size() + 2;
    std::vector<std::string> words;
    std::string piece;
    JisBytes piece_jis(&piece);
    auto flush = [&] {
        if (jis)
            piece_jis.close();
        words.push_back(prefix + KEDOIBase64Encode(piece.data(), piece.size()) + "?=");
        piece.clear();
    };
    for (const Unit& u : units) {
        size_t max = ((words.empty() ? first_max : kWordMax) - overhead) / 4 * 3;
        size_t need = jis ? piece.size() + piece_jis.cost(u) : piece.size() + u.bytes.size();
        if (!piece.empty() && need > max)
            flush();
        if (jis)
            piece_jis.put(u);
        else
            piece += u.bytes;
    }
    if (!piece.empty() || words.empty())
        flush();
    return words;
}

// The lines of a header field of encoded words: "Name:" and the words, one
// line each as far as the line limit asks, then the tail (an address).
std::string folded(std::string_view name, const std::vector<std::string>& words, std::string_view tail)
{
    std::string out;
    std::string line = std::string(name) + ":";
    for (const std::string& w : words) {
        if (line.size() > name.size() + 1 && line.size() + 1 + w.size() > kWordLineMax) {
            out += line + "\r\n";
            line.clear();
        }
        line += " " + w;
    }
    if (!tail.empty()) {
        if (line.size() + 1 + tail.size() > kWordLineMax) {
            out += line + "\r\n";
            line.clear();
        }
        line += " ";
        line += tail;
    }
    return out + line + "\r\n";
}

// A header value: its words in ISO-2022-JP when the mail's charset is that
// and every character has a form there, else in UTF-8.
std::vector<std::string> header_words(std::string_view value, Jis* jis, size_t first_max)
{
    std::vector<Unit> units;
    if (jis && jis->units(value, &units))
        return encoded_words(units, true, first_max);
    return encoded_words(utf8_units(value), false, first_max);
}

// Text that may stand in a header as it is: ASCII, no "=?" a reader would
// take for an encoded word, and a line short enough with what goes around.
bool plain(std::string_view value, size_t around)
{
    return ascii(value) && value.find("=?") == std::string_view::npos && value.size() + around <= kMailLineMax;
}

std::string unstructured(std::string_view name, std::string_view value, Jis* jis)
{
    const size_t lead = name.size() + 2;  // "Name: "
    if (plain(value, lead))
        return std::string(name) + ":" + (value.empty() ? "" : " ") + std::string(value) + "\r\n";
    return folded(name, header_words(value, jis, kWordLineMax - lead), "");
}

std::string from_line(std::string_view display_name, std::string_view address, Jis* jis)
{
    std::string name = header_safe(display_name);
    std::string angle = "<" + std::string(address) + ">";
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    if (plain(quoted, 7 + angle.size()))  // "From: " + quoted + " " + angle
        return "From: " + quoted + " " + angle + "\r\n";
    return folded("From", header_words(name, jis, kWordLineMax - 6), angle);
}

// The lines of a text: a line ends at CRLF, at a bare LF and at a bare CR;
// a line end at the very end opens no further line.
std::vector<std::string_view> text_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

// Takes the "Subject:" line (up to its LF) off the front of a mail text:
// true with the subject (leading blanks and the CR of a CRLF dropped) and
// the rest of the text after the one empty line that ends the template's
// header; false when the text has no such line (it is all text then).
bool split_subject(std::string_view text, std::string_view* subject, std::string_view* body)
{
    constexpr std::string_view kSubject = "Subject:";
    *body = text;
    if (text.size() < kSubject.size() || strncasecmp(text.data(), kSubject.data(), kSubject.size()) != 0)
        return false;
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    std::string_view rest = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    if (rest.substr(0, 2) == "\r\n")
        rest.remove_prefix(2);
    else if (!rest.empty() && (rest[0] == '\n' || rest[0] == '\r'))
        rest.remove_prefix(1);
    line.remove_prefix(kSubject.size());
    while (!line.empty() && (line[0] == ' ' || line[0] == '\t'))
        line.remove_prefix(1);
    *subject = line;
    *body = rest;
    return true;
}

}  // namespace

std::string header_safe(std::string_view value)
{
    std::string out(value);
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = ' ';
    return out;
}

std::string mail_date(const struct tm& tm, long utc_offset)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    long off = utc_offset < 0 ? -utc_offset : utc_offset;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", kDays[(tm.tm_wday % 7 + 7) % 7],
                  tm.tm_mday, kMonths[(tm.tm_mon % 12 + 12) % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                  utc_offset < 0 ? '-' : '+', off / 3600 % 100, off % 3600 / 60);
    return buf;
}

std::string quoted_printable_line(std::string_view line)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out, cur;
    for (size_t i = 0; i < line.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        bool blank = c == ' ' || c == '\t';
        char tok[4] = {static_cast<char>(c), 0, 0, 0};
        if (!((c >= 33 && c <= 126 && c != '=') || (blank && i + 1 < line.size()))) {
            tok[0] = '=';
            tok[1] = kHex[c >> 4];
            tok[2] = kHex[c & 15];
        }
        size_t n = std::strlen(tok);
        if (cur.size() + n > kQpLineMax - 1) {  // room for the soft break's '='
            out += cur + "=\r\n";
            cur.clear();
        }
        cur.append(tok, n);
    }
    return out + cur + "\r\n";
}

std::string build_message(const MailParts& p)
{
    std::unique_ptr<Jis> jis;
    if (p.jis) {
        jis = std::make_unique<Jis>();
        if (!jis->ok()) {
            kedo::syslogf(LOG_ERR, "%s(%d): no ISO-2022-JP converter: the mail goes as UTF-8", kSrc, __LINE__);
            jis.reset();
        }
    }
    std::string_view subject, body;
    bool has_subject = split_subject(p.text, &subject, &body);

    // The text in ISO-2022-JP when every character has a form there, else
    // in UTF-8: no character of the text is lost to a '?'.
    const std::vector<std::string_view> sources = text_lines(body);
    std::vector<std::string> lines;
    bool jis_text = jis != nullptr;
    std::vector<Unit> units;
    for (size_t i = 0; jis_text && i < sources.size(); ++i) {
        std::string line;
        jis_text = jis->units(sources[i], &units);
        JisBytes out(&line);
        for (const Unit& u : units)
            out.put(u);
        out.close();
        lines.push_back(std::move(line));
    }
    bool eight_bit = false, too_long = false;
    if (!jis_text) {
        lines.clear();
        for (std::string_view source : sources) {
            lines.push_back(valid_utf8(source));
            eight_bit |= !ascii(lines.back());
        }
    }
    for (const std::string& line : lines)
        too_long |= line.size() + (line.compare(0, 1, ".") == 0 ? 1 : 0) > kMailLineMax;

    std::string m = from_line(p.display_name, p.from, jis.get());
    m += "To: " + std::string(p.to) + "\r\n";
    if (has_subject)
        m += unstructured("Subject", header_safe(subject), jis.get());
    m += "Date: " + std::string(p.date) + "\r\n";
    m += "Message-ID: " + std::string(p.message_id) + "\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += jis_text ? "Content-Type: text/plain; charset=ISO-2022-JP\r\n" : "Content-Type: text/plain; charset=utf-8\r\n";
    m += "Content-Transfer-Encoding: ";
    m += too_long ? "quoted-printable" : eight_bit ? "8bit" : "7bit";
    m += "\r\n\r\n";
    for (const std::string& line : lines)
        m += too_long ? quoted_printable_line(line) : line + "\r\n";
    return m;
}

}  // namespace kedo::smtp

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

bool KEDOIIsAscii(std::string_view text) { return kedo::smtp::ascii(text); }

std::string KEDOISmtpWireText(std::string_view text)
{
    std::string out;
    out.reserve(text.size() + text.size() / 32 + 8);
    bool line_start = true;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
            line_start = true;
            continue;
        }
        if (line_start && c == '.')
            out += '.';
        out += c;
        line_start = false;
    }
    return out;
}
