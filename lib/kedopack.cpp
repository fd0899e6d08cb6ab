// The size-query packer of the getters.
#include "kedopack.h"

#include "kedoutil.h"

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

char* Packer::back_slot(std::string_view s, size_t slot)
{
    if (slot == 0 || slot > left())
        return nullptr;
    hi_ -= slot;
    size_t n = s.size() < slot - 1 ? s.size() : slot - 1;
    std::memcpy(hi_, s.data(), n);
    std::memset(hi_ + n, 0, slot - n);
    return hi_;
}

int pack_names(char* const* items, int count, char** block, int size, int* needed)
{
    PackSize need(sizeof(char*));
    for (int i = 0; i < count; ++i)
        need.item(items[i]);
    if (!need.to_int(needed))
        return fail(kErrNoMemory);
    if (!block)
        return 0;
    if (static_cast<size_t>(size) < need.bytes())
        return fail(kErrBufferSmall);
    const size_t head = (static_cast<size_t>(count) + 1) * sizeof(char*);
    Packer pack(block, static_cast<size_t>(size), head);
    for (int i = 0; i < count; ++i)
        block[i] = pack.back(items[i]);
    block[count] = nullptr;
    return count;
}

}  // namespace kedo
