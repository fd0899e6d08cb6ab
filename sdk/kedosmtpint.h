// Internals of the SMTP client, shared with its tests and fuzz targets.
#ifndef KEDOSMTPINT_H
#define KEDOSMTPINT_H

#include <cstddef>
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

// The mail charset used for a language: "ISO-2022-JP" for "jpn", else the
// charset key of the language's kedoman strings file or "iso-8859-1".
std::string mail_charset(const char* lang);
// A language code that may stand in a path: 1 to 15 letters, digits, '_'
// and '-'.
bool language_ok(std::string_view lang);

}  // namespace kedo::smtp

// Reads one reply: 0 when its code is `expected` (0: an answer to HELO or
// EHLO), the code of an unexpected reply, kReplyTimeout or kReplyMalformed.
// The last line read is kept for the failure messages (reply_line()).
int KEDOISmtpReply(int expected, int sock);
const char* KEDOISmtpReplyLine();
// Writes text that starts at a line start: a bare LF goes out as CRLF and a
// line beginning with '.' gets a second one.  The number of source bytes,
// or -1.
int KEDOISmtpWrite(int sock, const char* text, size_t length);
// Base64 (RFC 4648, '=' padding) of the first n bytes, stopping at a NUL.
std::string KEDOIBase64Encode(const char* text, size_t n);
// "Subject: " and the encoded words of the rest of the first line; empty
// when the text does not begin with "Subject: ".
std::string KEDOISubjectEncode(std::string_view text, const char* charset);
// One line of Shift_JIS text as ISO-2022-JP bytes, back in ASCII mode at
// its end (no line end added).
std::string KEDOISjisLineToJis(std::string_view line);
// The JIS X 0208 bytes of a Shift_JIS pair, in place; false (unchanged) for
// a pair that is not Shift_JIS.
bool KEDOISjisToJis(unsigned char* lead, unsigned char* trail);
bool KEDOIIsAscii(std::string_view text);

#endif  // KEDOSMTPINT_H
