// Feeds arbitrary text to the readers of the network settings: the
// resolver file, the kernel's routing table, pap-secrets and the smbstatus
// session table.  The first byte picks the reader (and the smbstatus mode),
// the rest is the text.
#include "kedonetparse.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

template <size_t N>
void check_terminated(const char (&field)[N])
{
    if (!std::memchr(field, '\0', N))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] & 3) {
    case 0: {
        NETINFO info;
        std::memset(&info, 0x55, sizeof info);
        kedo::parse_resolv(text, &info);
        for (const auto& d : info.szDomain)
            check_terminated(d);
        for (const auto& d : info.szDns)
            check_terminated(d);
        break;
    }
    case 1: {
        uint32_t gw = 0;
        kedo::parse_route_gateway(text, &gw);
        break;
    }
    case 2: {
        PPPOECONFIG conf;
        kedo::parse_pap_secrets(text, &conf);
        check_terminated(conf.szUser);
        check_terminated(conf.szPassword);
        break;
    }
    default: {
        // The name is the text up to the first NUL, the table what follows.
        size_t cut = text.find('\0');
        std::string_view name = text.substr(0, cut);
        std::string_view table = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
        kedo::parse_smbstatus(table, name, (data[0] >> 2) & 1);
        break;
    }
    }
    return 0;
}
