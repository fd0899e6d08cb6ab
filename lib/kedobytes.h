// Sixteen bytes at a time: a GCC vector of bytes compared with one byte all
// at once (a comparison sets each matching byte to 0xff), with the tests
// that walk the matches in text order on either byte order.
#ifndef KEDOBYTES_H
#define KEDOBYTES_H

#include <cstdint>
#include <cstring>

namespace kedo {

using Bytes = unsigned char __attribute__((vector_size(16)));

// The sixteen bytes at `p` (no alignment needed).
inline Bytes load_bytes(const char* p)
{
    Bytes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The bytes of `v` equal to `c`, as a mask.
inline Bytes bytes_equal(Bytes v, char c) { return static_cast<Bytes>(v == static_cast<unsigned char>(c)); }

inline bool any_set(Bytes v)
{
    uint64_t half[2];
    static_assert(sizeof v == sizeof half);
    std::memcpy(half, &v, sizeof half);
    return (half[0] | half[1]) != 0;
}

// Calls test(i) for each byte i (0-15) set in `mask`, in order, until it
// returns true: that i, or -1.
template <class Test>
int first_set(Bytes mask, Test test)
{
    uint64_t half[2];
    std::memcpy(half, &mask, sizeof half);
    for (int h = 0; h < 2; ++h) {
        for (uint64_t w = half[h]; w != 0;) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            int i = __builtin_ctzll(w) / 8;
            w &= ~(uint64_t{0xff} << (8 * i));
#else
            int i = __builtin_clzll(w) / 8;
            w &= ~(uint64_t{0xff} << (56 - 8 * i));
#endif
            if (test(8 * h + i))
                return 8 * h + i;
        }
    }
    return -1;
}

}  // namespace kedo

#endif  // KEDOBYTES_H
