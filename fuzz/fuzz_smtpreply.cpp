// Feeds arbitrary bytes as a mail server's answer to the SMTP reply reader,
// over a socket pair whose far end is closed after the bytes: the reader
// must end with a defined result.  The first byte picks the expected code.
#include "kedoseam.h"
#include "kedosmtpint.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0 || size > 60000)
        return 0;
    static const bool limited = [] {
        kedo::smtp::Limits l;
        l.reply_ms = 200;
        kedo::smtp::set_test_limits(l);
        return true;
    }();
    (void)limited;
    static const int expected_codes[] = {0, 220, 250, 334, 354};
    int expected = expected_codes[data[0] % 5];
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        return 0;
    int buf = 1 << 17;
    ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    ::setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    if (::write(sv[1], data + 1, size - 1) != static_cast<ssize_t>(size - 1)) {
        ::close(sv[0]);
        ::close(sv[1]);
        return 0;
    }
    ::close(sv[1]);
    for (int i = 0; i < 3; ++i) {
        int r = KEDOISmtpReply(expected, sv[0]);
        bool defined = r == 0 || r == kedo::smtp::kReplyTimeout || r == kedo::smtp::kReplyMalformed || r > 0;
        if (!defined || (r > 0 && r == expected))
            std::abort();
        if (r == kedo::smtp::kReplyTimeout)
            break;
    }
    ::close(sv[0]);
    return 0;
}
