// The readers of the domain and AppleTalk tools' output on arbitrary text.
//
// Input: the whole text is given to every reader.  Checks: every address
// found is a dotted IPv4 address without ':' or a line end; a workgroup
// found is at most 15 bytes and holds no blank, line end or shell quote; a
// join message holds no line end; zones hold no newline, and an atalkd.conf
// zone has no '"'; the AFP words hold no blank.
#include "kedoafpline.h"
#include "kedoappleparse.h"
#include "kedowinint.h"
#include "kedowinparse.h"

#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// Lines are split at "\n" (a "\r" before it goes with it); a lone "\r"
// inside a line stays, and the state writer blanks it.
bool no_line_end(const std::string& s) { return s.find('\n') == std::string::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (const auto& a : kedo::win::lookup_addresses(text))
        check(kedo::win::ipv4_ok(a) && a.find(':') == std::string::npos && no_line_end(a));
    std::string wg = kedo::win::group_workgroup(text);
    check(wg.size() <= 15 && wg.find_first_of(" \t\r\n\";\\") == std::string::npos);
    std::string value;
    if (kedo::win::ads_info_value(text, "Realm", &value))
        check(no_line_end(value));
    time_t t = 0;
    if (kedo::win::ads_info_value(text, "Server_time", &value) && kedo::win::parse_server_time(value, &t))
        check(t > 0);
    std::string message;
    if (kedo::win::ads_join_answer(text, "Joined 'NAS' to realm 'R'", &message) < 0)
        check(no_line_end(message));
    if (!kedo::win::rpc_join_answer(text, "CORP", &message))
        check(no_line_end(message) && message.size() <= 1023);
    for (const auto& z : kedo::apple::seen_zones(text))
        check(!z.empty() && no_line_end(z));
    for (const auto& z : kedo::apple::line_zones(text))
        check(z.find('"') == std::string::npos);
    kedo::apple::line_is_interface(text, "eth0");
    for (const auto& w : kedo::afp_words(text))
        check(!w.text.empty() && w.text.find_first_of(" \t\r\n") == std::string::npos &&
              text.compare(w.start, w.end - w.start, w.text) == 0);
    return 0;
}
