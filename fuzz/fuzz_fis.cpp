// Fuzzes the readers of flash contents on memory, with the code the MTD and
// manufacturing modules and the flash emulation run: the FIS directory walk
// (counting, copying into a buffer of exactly the size it asked for, and
// refusing one byte less), the entry codec, the FIS entry rewrite, the
// vendor block's byte sums and the burn-in record's byte order.  The input
// is the directory (as it is, and spread over entries so that short inputs
// reach several), and its start the vendor block and the burn-in record.
#include "kedomtdfmt.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

namespace mtd = kedo::mtd;

// Reads 256-byte entries off a buffer as the device would: a short read at its end.
struct MemoryReader {
    const unsigned char* data;
    size_t size;
    size_t pos = 0;
    ssize_t operator()(unsigned char* raw)
    {
        size_t n = std::min<size_t>(KEDO_MTD_FIS_DESC_SIZE, size - pos);
        if (n)
            std::memcpy(raw, data + pos, n);
        pos += n;
        return static_cast<ssize_t>(n);
    }
};

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void fuzz_directory(const unsigned char* data, size_t size)
{
    int count = -1;
    mtd::FisWalk end = mtd::walk_fis(MemoryReader{data, size}, nullptr, 0, &count);
    check(count >= 0 && static_cast<size_t>(count) * KEDO_MTD_FIS_DESC_SIZE <= size);
    if (end != mtd::FisWalk::kEnd) {
        check(end == mtd::FisWalk::kShortRead);
        return;
    }
    // Exactly the size the count asked for: every entry, decoded and
    // encoded again byte for byte.
    std::vector<KEDO_MTD_FIS_DESC> desc(static_cast<size_t>(count));
    int copied = -1;
    size_t cb = desc.size() * KEDO_MTD_FIS_DESC_SIZE;
    check(mtd::walk_fis(MemoryReader{data, size}, desc.data(), cb, &copied) == mtd::FisWalk::kEnd);
    check(copied == count);
    for (size_t i = 0; i < desc.size(); ++i) {
        mtd::FisBytes again = mtd::encode_fis_desc(desc[i]);
        check(std::memcmp(again.data(), data + i * KEDO_MTD_FIS_DESC_SIZE, again.size()) == 0);
    }
    if (count == 0)
        return;
    check(mtd::walk_fis(MemoryReader{data, size}, desc.data(), cb - 1, &copied) == mtd::FisWalk::kNoRoom);

    // Rewrite the last entry by its own (possibly unterminated) name: the
    // first entry of that name takes the new words, nothing else changes.
    std::vector<unsigned char> dir(data, data + size);
    KEDO_MTD_FIS_ENTRY e;
    std::memcpy(e.name, desc.back().name, sizeof e.name);
    e.flash_base = ~desc.back().flash_base;
    e.size = desc.back().size ^ 0x00010000u;
    e.data_length = desc.back().data_length + 1;
    mtd::FisEntryBytes record = mtd::encode_fis_entry(e);
    KEDO_MTD_FIS_ENTRY back = mtd::decode_fis_entry(record.data());
    check(std::memcmp(&back, &e, sizeof e) == 0);
    size_t at = mtd::find_fis_desc(dir.data(), dir.size(), back.name);
    check(at != SIZE_MAX && at <= cb - KEDO_MTD_FIS_DESC_SIZE && at % KEDO_MTD_FIS_DESC_SIZE == 0);
    mtd::patch_fis_desc(dir.data() + at, back);
    KEDO_MTD_FIS_DESC d = mtd::decode_fis_desc(dir.data() + at);
    check(d.flash_base == e.flash_base && d.size == e.size && d.data_length == e.data_length);
    check(d.mem_base == desc[at / KEDO_MTD_FIS_DESC_SIZE].mem_base);
    for (size_t i = 0; i < size; ++i)
        check(dir[i] == data[i] || (i >= at + mtd::kFisFlashBase && i < at + mtd::kFisDataLength + 4));
}

void fuzz_manufacturing(const unsigned char* data, size_t size)
{
    KEDO_MTD_VENDER_ALL block{};
    std::memcpy(&block, data, std::min(size, sizeof block));
    KEDO_MTD_VENDER v = block.stMac;
    mtd::clear_bad_macs(&v);
    for (const KEDO_MAC_ADDR* mac : {&v.macAddr1, &v.macAddr2})
        check(mtd::byte_sum(mac->rgAddr, sizeof mac->rgAddr) == mac->bChkSum ||
              std::all_of(mac->rgAddr, mac->rgAddr + 6, [](unsigned char c) { return c == 0; }));
    KEDO_SN sn = block.stSerial.serialNumber;
    mtd::clear_bad_serial(&sn);
    check(sn.bChkSum == block.stSerial.serialNumber.bChkSum);

    KEDOMANUTIL_DATA_POOL pool{};
    std::memcpy(&pool, data, std::min(size, sizeof pool));
    KEDOMANUTIL_DATA_POOL swapped = pool;
    mtd::swap_pool(&swapped);
    // The texts before the first word keep their order.
    check(std::memcmp(&swapped, &pool, offsetof(KEDOMANUTIL_DATA_POOL, uint32Result)) == 0);
    mtd::swap_pool(&swapped);
    check(std::memcmp(&swapped, &pool, sizeof pool) == 0);
}

// Short inputs reach several entries when every 44 bytes of the input
// become the name and words (36 bytes) and the checksums (8 bytes) of one
// entry with zero padding; a shorter rest becomes a cut entry.
std::vector<unsigned char> expand(const uint8_t* data, size_t size)
{
    constexpr size_t kChunk = mtd::kFisPadding + 8;
    std::vector<unsigned char> dir;
    for (size_t pos = 0; pos < size; pos += kChunk) {
        size_t n = std::min(kChunk, size - pos);
        if (n < kChunk) {
            dir.insert(dir.end(), data + pos, data + pos + n);
            break;
        }
        size_t at = dir.size();
        dir.resize(at + KEDO_MTD_FIS_DESC_SIZE, 0);
        std::memcpy(dir.data() + at, data + pos, mtd::kFisPadding);
        std::memcpy(dir.data() + at + mtd::kFisDescCksum, data + pos + mtd::kFisPadding, 8);
    }
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size = std::min<size_t>(size, 0x2000);
    fuzz_directory(data, size);
    std::vector<unsigned char> dir = expand(data, size);
    fuzz_directory(dir.data(), dir.size());
    fuzz_manufacturing(data, size);
    return 0;
}
