// The colon escape of stored free text: any text encodes and decodes back
// to itself, and the encoded form holds no ':'.
#include "kedoerr.h"
#include "kedostr.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    text = text.substr(0, text.find('\0'));
    std::string encoded(2 * text.size() + 1, '\0');
    int n = KLIBStrEncodeColon(text.c_str(), encoded.data(), static_cast<int>(encoded.size()));
    if (n < 0 || std::strchr(encoded.c_str(), ':')) {
        std::fprintf(stderr, "colon encode failed\n");
        std::abort();
    }
    std::string decoded(static_cast<size_t>(n) + 1, '\0');
    int m = KLIBStrDecodeColon(encoded.c_str(), decoded.data(), static_cast<int>(decoded.size()));
    if (m != static_cast<int>(text.size()) || std::strcmp(decoded.c_str(), text.c_str()) != 0) {
        std::fprintf(stderr, "colon round trip failed\n");
        std::abort();
    }
    return 0;
}
