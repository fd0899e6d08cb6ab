// TEMPORARY until the IP-settings work lands: the shared host-name check.
#include "kedohostname.h"

#include <cstring>

namespace kedo {

bool is_host_name(const char* name, size_t width, bool may_be_empty)
{
    if (!name)
        return false;
    size_t len = std::strlen(name);
    if (len == 0)
        return may_be_empty;
    if (len > width || name[0] == '-')
        return false;
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alnum && c != '-' && c != '_' && c != '.')
            return false;
    }
    return true;
}

}  // namespace kedo
