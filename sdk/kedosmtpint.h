// Internals of the SMTP client, shared with its tests and fuzz targets.
#ifndef KEDOSMTPINT_H
#define KEDOSMTPINT_H

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kedo::smtp {

// Port and limits of a session.  Fixed on the appliance; under a test root
// a test may set others (set_test_limits has no effect elsewhere).
struct Limits {
    unsigned short port = 25;
    int connect_ms = 30000;       // the connect
    int reply_ms = 30000;         // one whole reply, continuation lines included
    int write_ms = 30000;         // one write
    int send_ms = 120000;         // one delivery in all, from the connect to the end of the text
    unsigned child_s = 300;       // the sending child in all
    size_t line_max = 4096;       // bytes of one reply line
    int continuations_max = 100;  // continuation lines of one reply
};
const Limits& limits();
void set_test_limits(const Limits& limits);

// Reply results besides the code: time-out or end of the connection, and a
// reply that breaks the protocol (no leading number, too long, too many
// lines).
constexpr int kReplyTimeout = -4;
constexpr int kReplyMalformed = -5;
// The expected code of a reply that any 2xx code satisfies.
constexpr int kReplyAny2xx = 2;

// Bytes of a line of mail on the wire, its CRLF not counted.
constexpr size_t kMailLineMax = 998;

// The mail charset used for a language: "ISO-2022-JP" for "jpn", else the
// charset key of the language's kedoman strings file or "iso-8859-1".
std::string mail_charset(const char* lang);
// A language code that may stand in a path: 1 to 15 letters, digits, '_'
// and '-'.
bool language_ok(std::string_view lang);

// The host name up to its first '.', blank or control byte; empty when it
// cannot be read.
std::string host_name();

// A value that goes into a header line (a template's placeholder value, a
// subject, a name): every control byte (CR, LF, tab, ...) becomes a blank,
// so that no value can end the line or the header block.
std::string header_safe(std::string_view value);

// What one mail is made of.  The addresses are plain addresses the caller
// has checked; the names and the text are taken as they are.
struct MailParts {
    std::string_view display_name;  // the sender's display name
    std::string_view from;           // sender address
    std::string_view to;             // recipient address
    std::string_view text;           // a "Subject:" line (optional), then the text
    bool jis = false;                // ISO-2022-JP instead of UTF-8
    std::string_view date;           // the Date value (mail_date)
    std::string_view message_id;     // the Message-ID value, "<...>"
};
// The message as it goes out after DATA, before the dot-stuffing: From,
// To, Subject (when the text has one), Date, Message-ID, MIME-Version,
// Content-Type and Content-Transfer-Encoding, the blank line and the text.
// Every line ends with CRLF, none is longer than kMailLineMax bytes, and the
// header lines are 7-bit: non-ASCII header text goes as RFC 2047 encoded
// words of at most 75 characters on folded lines of at most 76.  The text
// keeps its lines (a bare CR ends a line as LF does); it goes as UTF-8
// (invalid bytes replaced by U+FFFD) or ISO-2022-JP (half-width katakana
// as full-width), quoted-printable when a line would be too long.  A
// Japanese text goes as UTF-8 when it holds a character ISO-2022-JP lacks
// or the converter cannot be opened.
std::string build_message(const MailParts& parts);
// The RFC 5322 date of a broken-down local time with its offset from UTC in
// seconds: "Mon, 14 Dec 2026 13:33:44 +0900".
std::string mail_date(const struct tm& tm, long utc_offset);
// Quoted-printable (RFC 2045) of one line of text without its line end:
// encoded lines of at most 76 characters joined by soft line breaks, each
// ending with CRLF.
std::string quoted_printable_line(std::string_view line);

}  // namespace kedo::smtp

// Reads one reply: 0 when its code is `expected` (0: an answer to HELO or
// EHLO; kReplyAny2xx: any 2xx code), the code of an unexpected reply,
// kReplyTimeout or kReplyMalformed.  The last line read is kept for the
// failure messages (KEDOISmtpReplyLine()).
int KEDOISmtpReply(int expected, int sock);
const char* KEDOISmtpReplyLine();
// Writes text that starts at a line start: every line end (CRLF, a bare LF
// or a bare CR) goes out as CRLF and a line beginning with '.' gets a
// second one.  The number of source bytes, or -1.
int KEDOISmtpWrite(int sock, const char* text, size_t length);
// The bytes KEDOISmtpWrite sends for a text.
std::string KEDOISmtpWireText(std::string_view text);
// Base64 (RFC 4648, '=' padding) of the first n bytes, stopping at a NUL.
std::string KEDOIBase64Encode(const char* text, size_t n);
bool KEDOIIsAscii(std::string_view text);

#endif  // KEDOSMTPINT_H
