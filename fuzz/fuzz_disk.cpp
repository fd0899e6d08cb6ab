// Feeds arbitrary bytes to the decoders of the internal disk and the
// printer: /proc/partitions lines and the whole-disk rule, 512-byte SMART
// values and IDENTIFY blocks, and printer device ID buffers with the
// PostScript test.  The first byte picks the decoder, the rest is its input.
#include "../sdk/kedodiskparse.h"
#include "../sdk/kedoprinterid.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const unsigned char* in = data + 1;
    size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: {
        kedo::disk::PartitionLine p;
        std::string text(reinterpret_cast<const char*>(in), n);
        if (kedo::disk::parse_partition_line(text, &p)) {
            kedo::disk::is_ide_whole_disk(p.major, p.minor);
            kedo::disk::is_scsi_whole_disk(p.major, p.minor);
            kedo::disk::device_number(p.major, p.minor);
        }
        break;
    }
    case 1: {
        // The blocks are always 512 bytes: the input fills the start.
        std::vector<unsigned char> block(512, 0);
        std::memcpy(block.data(), in, n < block.size() ? n : block.size());
        int t = kedo::disk::smart_temperature(block.data());
        if (t < -1 || t > 0xffff)
            __builtin_trap();
        kedo::disk::identify_write_cache(block.data());
        break;
    }
    case 2: {
        // An ID buffer of the input's size, as the driver leaves it.
        std::vector<unsigned char> buf(in, in + n);
        std::string id = kedo::printer::device_id_text(buf.data(), buf.size());
        if (id.size() + 2 > buf.size() && !id.empty())
            __builtin_trap();
        std::string field;
        kedo::printer::cmd_postscript(id, &field);
        break;
    }
    }
    return 0;
}
