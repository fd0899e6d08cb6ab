// Feeds arbitrary bytes to the mail encoders: Base64, one line as
// quoted-printable (decoded back to the same bytes, encoded lines of at most
// 76 characters) and the wire form of a text (CRLF line ends only, every
// line that begins with '.' stuffed, the lines kept).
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

int hex(char c)
{
    const char* digits = "0123456789ABCDEF";
    const char* p = c ? std::strchr(digits, c) : nullptr;
    check(p != nullptr);
    return static_cast<int>(p - digits);
}

// Decodes quoted-printable lines, checking their form.
std::string qp_decode(const std::string& encoded)
{
    std::string out;
    size_t start = 0;
    while (start < encoded.size()) {
        size_t end = encoded.find("\r\n", start);
        check(end != std::string::npos);
        std::string line = encoded.substr(start, end - start);
        start = end + 2;
        check(line.size() <= 76);
        bool soft = !line.empty() && line.back() == '=' && start < encoded.size();
        if (soft)
            line.pop_back();
        else
            check(start == encoded.size());  // only the last line ends hard
        if (!soft && !line.empty())
            check(line.back() != ' ' && line.back() != '\t');
        for (size_t i = 0; i < line.size(); ++i) {
            unsigned char c = static_cast<unsigned char>(line[i]);
            check(c == ' ' || c == '\t' || (c >= 33 && c <= 126));
            if (c == '=') {
                check(i + 2 < line.size());
                out += static_cast<char>(hex(line[i + 1]) * 16 + hex(line[i + 2]));
                i += 2;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const char* text = reinterpret_cast<const char*>(data);
    std::string b64 = KEDOIBase64Encode(text, size);
    const void* nul = std::memchr(text, 0, size);
    size_t n = nul ? static_cast<size_t>(static_cast<const char*>(nul) - text) : size;
    check(b64.size() == (n + 2) / 3 * 4);

    std::string input(text, size);
    std::string line = input.substr(0, input.find_first_of("\r\n"));
    check(qp_decode(kedo::smtp::quoted_printable_line(line)) == line);

    // The wire form: CRLF only; un-stuffed, the lines of the input with
    // every line end (CRLF, LF, CR) as CRLF.
    std::string wire = KEDOISmtpWireText(input);
    std::string lines, unstuffed;
    for (size_t i = 0; i < input.size(); ++i) {
        if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n')
            continue;
        lines += input[i] == '\r' || input[i] == '\n' ? std::string("\r\n") : std::string(1, input[i]);
    }
    bool line_start = true;
    for (size_t i = 0; i < wire.size(); ++i) {
        if (wire[i] == '\r')
            check(i + 1 < wire.size() && wire[i + 1] == '\n');
        if (wire[i] == '\n')
            check(i > 0 && wire[i - 1] == '\r');
        if (line_start && wire[i] == '.') {
            check(i + 1 < wire.size() && wire[i + 1] == '.');
            ++i;
        }
        unstuffed += wire[i];
        line_start = wire[i] == '\n';
    }
    check(unstuffed == lines);
    return 0;
}
