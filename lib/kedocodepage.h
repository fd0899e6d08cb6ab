// Data of the code pages the system knows: the stored configuration value
// and converter name of every code-page index, the standard ICU converter
// used when the installation's own converter is missing, and the Shift-JIS
// vendor remapping table.
#ifndef KEDOCODEPAGE_H
#define KEDOCODEPAGE_H

#include <cstddef>
#include <cstdint>

namespace kedo {

struct CodePageInfo {
    const char* stored;     // value in /etc/kedoinfo.conf, nullptr for none
    const char* converter;  // converter name of the installation's ICU data
    const char* fallback;   // standard ICU converter for the same page, nullptr when ICU has none
};

// Indexed by code-page index 0..33.
extern const CodePageInfo kCodePages[];
extern const size_t kCodePageCount;

// One CP932 code and the vendor code that stands for it.
struct SjisVendorPair {
    uint16_t cp932;
    uint16_t vendor;
};
extern const SjisVendorPair KLIBCP932VendorTable[];
extern const size_t KLIBCP932VendorTableSize;

}  // namespace kedo

#endif  // KEDOCODEPAGE_H
