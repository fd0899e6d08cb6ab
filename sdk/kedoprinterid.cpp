// Decoding a printer's device ID.
#include "kedoprinterid.h"

#include <algorithm>
#include <cstring>

namespace kedo::printer {

std::string device_id_text(const unsigned char* buf, size_t size)
{
    if (size < 2)
        return {};
    size_t length = static_cast<size_t>(buf[0]) << 8 | buf[1];
    if (length < 2)
        return {};
    size_t n = std::min(length - 2, size - 2);
    const char* text = reinterpret_cast<const char*>(buf + 2);
    const void* nul = std::memchr(text, '\0', n);
    if (nul)
        n = static_cast<size_t>(static_cast<const char*>(nul) - text);
    return std::string(text, n);
}

int cmd_postscript(const std::string& id, std::string* field)
{
    size_t at = id.find("CMD:");
    if (at == std::string::npos)
        return -1;
    at += 4;
    size_t end = id.find(';', at);
    *field = id.substr(at, end == std::string::npos ? std::string::npos : end - at);
    return field->find("POSTSCRIPT") != std::string::npos ? 1 : 0;
}

bool valid_printer_name(const char* name)
{
    return name && name[0] == 'l' && name[1] == 'p' && name[2] >= '0' && name[2] <= '9' && name[3] == '\0';
}

}  // namespace kedo::printer
