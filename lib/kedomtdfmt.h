// Byte-exact codecs of the records kept on the flash: the 256-byte FIS
// directory entry and the 28-byte FIS update record of the kernel request,
// both big-endian whatever this machine's order; the walk of a FIS
// directory; the byte sums of the vendor block and the byte order of the
// burn-in record.  Shared by the MTD and manufacturing modules, the flash
// emulation and the fuzz target, which runs the same code on memory.
#ifndef KEDOMTDFMT_H
#define KEDOMTDFMT_H

#include "kedomanutil.h"
#include "kedomtd.h"

#include <sys/types.h>

#include <array>
#include <climits>
#include <cstddef>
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


// Puts the new base, size and data length into a stored directory entry;
// every other byte stays.
inline void patch_fis_desc(unsigned char* p, const KEDO_MTD_FIS_ENTRY& e)
{
    put_be32(p + kFisFlashBase, e.flash_base);
    put_be32(p + kFisSize, e.size);
    put_be32(p + kFisDataLength, e.data_length);
}

// How a walk of a FIS directory ended.
enum class FisWalk {
    kEnd,        // at the entry whose first byte is 0xFF (erased flash)
    kShortRead,  // a read returned less than a whole entry (or failed)
    kNoRoom,     // the next entry would pass the caller's buffer
    kTooLong,    // more entries than an int byte count can hold
};

// Walks a directory of 256-byte entries from its start: read(raw) fills one
// entry and returns the bytes it got (or -1).  Each entry before the end is
// decoded into out[] while cbOut bytes hold it; with out NULL the entries
// are only counted.  *count receives the entries walked.
template <class Read>
FisWalk walk_fis(Read&& read, KEDO_MTD_FIS_DESC* out, size_t cbOut, int* count)
{
    unsigned char raw[KEDO_MTD_FIS_DESC_SIZE];
    for (*count = 0;; ++*count) {
        if (read(raw) != static_cast<ssize_t>(sizeof raw))
            return FisWalk::kShortRead;
        if (raw[0] == 0xFF)
            return FisWalk::kEnd;
        if (*count >= INT_MAX / KEDO_MTD_FIS_DESC_SIZE)
            return FisWalk::kTooLong;
        if (out) {
            if ((static_cast<size_t>(*count) + 1) * KEDO_MTD_FIS_DESC_SIZE > cbOut)
                return FisWalk::kNoRoom;
            out[*count] = decode_fis_desc(raw);
        }
    }
}

// Offset of the entry named `name` (16 bytes, compared up to a NUL) in a
// directory held in memory, searched up to its end marker; SIZE_MAX when
// there is none.
inline size_t find_fis_desc(const unsigned char* dir, size_t len, const char* name)
{
    for (size_t off = 0; off + KEDO_MTD_FIS_DESC_SIZE <= len && dir[off] != 0xFF; off += KEDO_MTD_FIS_DESC_SIZE)
        if (std::strncmp(reinterpret_cast<const char*>(dir + off), name, KEDO_MTD_FIS_NAME_SIZE) == 0)
            return off;
    return SIZE_MAX;
}

// ------------------------------------------------------ manufacturing records

inline unsigned char byte_sum(const void* data, size_t len)
{
    unsigned sum = 0;
    for (size_t i = 0; i < len; ++i)
        sum += static_cast<const unsigned char*>(data)[i];
    return static_cast<unsigned char>(sum);
}

// Clears the address of each MAC whose checksum byte is not the byte sum of
// its six bytes (the checksum byte stays as read).
inline void clear_bad_macs(KEDO_MTD_VENDER* v)
{
    for (KEDO_MAC_ADDR* mac : {&v->macAddr1, &v->macAddr2})
        if (byte_sum(mac->rgAddr, sizeof mac->rgAddr) != mac->bChkSum)
            std::memset(mac->rgAddr, 0, sizeof mac->rgAddr);
}

// Clears the serial number when its checksum byte does not match.
inline void clear_bad_serial(KEDO_SN* sn)
{
    if (byte_sum(sn->rgSN, sizeof sn->rgSN) != sn->bChkSum)
        std::memset(sn->rgSN, 0, sizeof sn->rgSN);
}

// Converts the burn-in record's multi-byte fields between the flash's
// big-endian order and this machine's, in place (the same operation both
// ways).
inline void swap_pool(KEDOMANUTIL_DATA_POOL* p)
{
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
        return;
    auto swap32 = [](void* field) {
        uint32_t v;
        std::memcpy(&v, field, 4);
        v = __builtin_bswap32(v);
        std::memcpy(field, &v, 4);
    };
    swap32(&p->uint32Result);
    for (auto& d : p->rgDisk)
        swap32(&d.fThroughput);
    for (auto& d : p->rgUSB)
        swap32(&d.fThroughput);
    for (auto& n : p->rgNet)
        swap32(&n.uint32Speed);
    for (auto& n : p->rgWireless)
        swap32(&n.uint32Speed);
    for (auto& f : p->rgFan)
        f.uint16RPM = __builtin_bswap16(f.uint16RPM);
    for (auto& s : p->rgScanHD) {
        swap32(&s.uint32TotalSector);
        swap32(&s.uint32BadSector);
    }
}

}  // namespace kedo::mtd

#endif  // KEDOMTDFMT_H
