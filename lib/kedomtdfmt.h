// Byte-exact codecs of the MTD records: the 256-byte FIS directory entry as
// stored on the flash and the 28-byte FIS update record of the kernel
// request, both big-endian whatever this machine's order.  Shared by the MTD
// module, the updater's stored FIS table and the flash emulation.
#ifndef KEDOMTDFMT_H
#define KEDOMTDFMT_H

#include "kedomtd.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace kedo::mtd {

inline uint32_t get_be32(const unsigned char* p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline void put_be32(unsigned char* p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

using FisBytes = std::array<unsigned char, KEDO_MTD_FIS_DESC_SIZE>;
using FisEntryBytes = std::array<unsigned char, KEDO_MTD_FIS_ENTRY_SIZE>;

// Offsets of the words of a FIS directory entry on the flash.
constexpr size_t kFisFlashBase = 16, kFisMemBase = 20, kFisSize = 24, kFisEntryPoint = 28,
                 kFisDataLength = 32, kFisPadding = 36, kFisDescCksum = 248, kFisFileCksum = 252;

inline KEDO_MTD_FIS_DESC decode_fis_desc(const unsigned char* p)
{
    KEDO_MTD_FIS_DESC d;
    std::memcpy(d.name, p, sizeof d.name);
    d.flash_base = get_be32(p + kFisFlashBase);
    d.mem_base = get_be32(p + kFisMemBase);
    d.size = get_be32(p + kFisSize);
    d.entry_point = get_be32(p + kFisEntryPoint);
    d.data_length = get_be32(p + kFisDataLength);
    std::memcpy(d.padding, p + kFisPadding, sizeof d.padding);
    d.desc_cksum = get_be32(p + kFisDescCksum);
    d.file_cksum = get_be32(p + kFisFileCksum);
    return d;
}

inline FisBytes encode_fis_desc(const KEDO_MTD_FIS_DESC& d)
{
    FisBytes b{};
    std::memcpy(b.data(), d.name, sizeof d.name);
    put_be32(b.data() + kFisFlashBase, d.flash_base);
    put_be32(b.data() + kFisMemBase, d.mem_base);
    put_be32(b.data() + kFisSize, d.size);
    put_be32(b.data() + kFisEntryPoint, d.entry_point);
    put_be32(b.data() + kFisDataLength, d.data_length);
    std::memcpy(b.data() + kFisPadding, d.padding, sizeof d.padding);
    put_be32(b.data() + kFisDescCksum, d.desc_cksum);
    put_be32(b.data() + kFisFileCksum, d.file_cksum);
    return b;
}

inline FisEntryBytes encode_fis_entry(const KEDO_MTD_FIS_ENTRY& e)
{
    FisEntryBytes b{};
    std::memcpy(b.data(), e.name, sizeof e.name);
    put_be32(b.data() + 16, e.flash_base);
    put_be32(b.data() + 20, e.size);
    put_be32(b.data() + 24, e.data_length);
    return b;
}

inline KEDO_MTD_FIS_ENTRY decode_fis_entry(const unsigned char* p)
{
    KEDO_MTD_FIS_ENTRY e;
    std::memcpy(e.name, p, sizeof e.name);
    e.flash_base = get_be32(p + 16);
    e.size = get_be32(p + 20);
    e.data_length = get_be32(p + 24);
    return e;
}

}  // namespace kedo::mtd

#endif  // KEDOMTDFMT_H
