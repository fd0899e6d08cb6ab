// The size-query packer of the getters.
#include "kedopack.h"

#include <cstring>

namespace kedo {

Packer::Packer(void* block, size_t size, size_t head)
{
    char* base = static_cast<char*>(block);
    std::memset(base, 0, size);
    lo_ = base + (head < size ? head : size);
    hi_ = base + size;
}

char* Packer::front(std::string_view s)
{
    if (s.size() + 1 > left())
        return nullptr;
    char* at = lo_;
    std::memcpy(at, s.data(), s.size());
    at[s.size()] = '\0';
    lo_ += s.size() + 1;
    return at;
}

char* Packer::back(std::string_view s)
{
    if (s.size() + 1 > left())
        return nullptr;
    hi_ -= s.size() + 1;
    std::memcpy(hi_, s.data(), s.size());
    hi_[s.size()] = '\0';
    return hi_;
}

}  // namespace kedo
