// The parsers of what the RAID modules read from the kernel and from
// programs: /proc/mdstat resync lines, the md level and member-count files of
// sysfs, the sfdisk one-line listing, done/total progress lines, percentages
// and the IDENTIFY DEVICE answer.  Each takes text and never fails hard.
#ifndef KEDORAIDPARSE_H
#define KEDORAIDPARSE_H

#include <cstdint>
#include <string>
#include <string_view>

namespace kedo::raid {

enum class Sync { None, Rebuild, Delayed };

struct SyncState {
    Sync sync = Sync::None;
    float percent = 0;
};

// The resync state of array md<index> in /proc/mdstat text: "recovery = x%"
// and "resync = x%" (blanks around '=' optional) give Rebuild with x;
// "resync=DELAYED" gives Delayed; anything else None.
SyncState mdstat_sync(std::string_view mdstat, int index);
// True when a line of the text holds "md" followed by the index character
// (what "grep md<c>" finds).
bool mdstat_mentions(std::string_view mdstat, int index);

// A leading decimal percentage such as "8.5%" or "100": false when no digit.
bool parse_percent(std::string_view text, float* percent);

// The level of an md array from sysfs "md/level": the number after its first
// four characters ("raid5" 5, "raid10" 10); "linear" 0; -1 for text that is
// shorter or names no number ("raid", "multipath", "").
int sysfs_level(std::string_view text);
// A count from sysfs (raid_disks): -1 when the text holds no number.
int sysfs_count(std::string_view text);

struct PartEntry {
    bool present = false;  // all four fields were found
    uint64_t start = 0;
    uint64_t size = 0;
    unsigned long type = 0;
};
// The first line of "sfdisk -l -uS -N<n>": device, start, size and type in
// hexadecimal, separated by blanks or tabs.
PartEntry sfdisk_entry(std::string_view listing);

// The last complete "done/total" line of a progress file (ended by a newline).
bool last_done_total(std::string_view text, long* done, long* total);
// The percentage of a done/total pair: 0 for a total of 0, 99 one short of
// the end, else done / total in single precision; kept within 0..100.
int done_total_percent(long done, long total);

// The model text of a 512-byte IDENTIFY DEVICE answer (16-bit words, low
// byte first; each word holds its first character in the high byte): words
// 27 to 46, leading words of two blanks skipped, a word of a blank and a
// character giving that character, then two characters a word up to a zero
// word or the 20th word.
std::string identify_model(const unsigned char* data, size_t size);

}  // namespace kedo::raid

#endif  // KEDORAIDPARSE_H
