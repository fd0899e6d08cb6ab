// Emulation of the M-Systems flash-disk driver under a test root.
//
// The board is described by the state file "/dev/.msysdisk" (one line
// "units <u0> ... <u7>", the unit counts of the eight partitions; all zero
// after a format that no partition request followed).  Partition i is the
// regular file "/dev/mtd<i>": its bytes are the partition's first bytes, the
// rest of the partition reads as erased (0xFF), and the file's length, up to
// the partition's size, is the data length the driver reports.  Programs
// such as dd that open the files directly therefore see and change the same
// partitions as the driver.  Writing at a partition's end fails with ENOSPC.
//
// Faults: each line "<request> <errno>" of "/.fixture/msysdisk" makes that
// request fail ("getparts", "format", "partition").
#ifndef MSYSEMU_H
#define MSYSEMU_H

#include <array>
#include <cstdint>
#include <string>

namespace msysemu {

inline constexpr const char* kStateFile = "/dev/.msysdisk";

// Registers the driver for "/dev/mtd0" to "/dev/mtd7" (harmless twice).
void install();
// Makes a formatted and partitioned flash disk under the current root with
// the given unit counts and contents (a content longer than its partition
// is cut).  Returns false when the counts exceed the disk.
bool make_board(const std::array<uint32_t, 8>& units, const std::array<std::string, 8>& contents);
// The unit counts of the board, all zero when there is none.
std::array<uint32_t, 8> units();
// The whole partition i as the driver reads it (data, then erased bytes).
std::string partition(int i);

}  // namespace msysemu

#endif  // MSYSEMU_H
