// Code-page and Shift-JIS vendor tables (data only).
#include "kedocodepage.h"

namespace kedo {

// The appliance's ICU data package (icudata/) provides the kedo_ converters
// that ICU has no exact table for: the Macintosh Japanese, Chinese and
// Korean pages, the DOS pages and the Windows Japanese page.  The others,
// and those too where the package is not installed, are taken from ICU's
// own tables: the Windows definitions (windows-NNN aliases) for the Windows
// pages, Apple's tables for the Macintosh ones, the EUC tables for EUC.
// ICU has no tables for the Macintosh Japanese, Chinese and Korean pages:
// without the package they do not open.
const CodePageInfo kCodePages[] = {
    {"8", "UTF-8", nullptr},
    {"437", "kedo_win_english", "windows-437"},
    {"737", "kedo_win_greek", "windows-737"},
    {"850", "kedo_win_westeuro", "windows-850"},
    {"852", "kedo_win_latin2", "windows-852"},
    {"861", "kedo_win_icelandic", "windows-861"},
    {"866", "kedo_win_cyrillic", "windows-866"},
    {"932", "kedo_win_japanese", "windows-932"},
    {"936", "kedo_win_chinsimp", "windows-936"},
    {"949", "kedo_win_korean", "windows-949"},
    {"950", "kedo_win_chintrad", "windows-950"},
    {"1250", "kedo_win_easteuro_1250", "windows-1250"},
    {"1251", "kedo_win_cyrillic_1251", "windows-1251"},
    {"1252", "kedo_win_westeuro_1252", "windows-1252"},
    {"1253", "kedo_win_greek_1253", "windows-1253"},
    {"1437", "kedo_mac_eng_euro", "macintosh"},
    {"1737", "kedo_mac_greek", "x-mac-greek"},
    {"1850", "kedo_mac_eng_euro", "macintosh"},
    {"1852", "kedo_mac_eng_euro", "macintosh"},
    {"1861", "kedo_mac_eng_euro", "macintosh"},
    {"1866", "kedo_mac_cyrillic", "x-mac-cyrillic"},
    {"1932", "kedo_mac_japanese", nullptr},
    {"1936", "kedo_mac_chinsimp", nullptr},
    {"1949", "kedo_mac_korean", nullptr},
    {"1950", "kedo_mac_chintrad", nullptr},
    {"11250", "kedo_mac_eng_euro", "macintosh"},
    {"11251", "kedo_mac_cyrillic", "x-mac-cyrillic"},
    {"11252", "kedo_mac_eng_euro", "macintosh"},
    {"11253", "kedo_mac_greek", "x-mac-greek"},
    {"2932", "kedo_euc_japanese", "EUC-JP"},
    {"2936", "kedo_euc_chinsimp", "EUC-CN"},
    {"2949", "kedo_euc_korean", "EUC-KR"},
    {"2950", "kedo_euc_chintrad", "EUC-TW"},
    {nullptr, "UTF-16", nullptr},
};
const size_t kCodePageCount = sizeof kCodePages / sizeof kCodePages[0];

// CP932 codes and the vendor's codes for them, in three ranges: the NEC
// special characters 0x8740-0x8799, the user-defined codes 0xF040-0xF174
// and the IBM small Roman numerals 0xFA40-0xFA49.  The vendor's codes are
// Macintosh Japanese: the rows are the output of
// `perl icudata/kedo_ucm.pl vendor-table`, which pairs each CP932 code with
// the Macintosh code of the same character.
//
// The NEC range holds 79 pairs where the vendor's list has 74: which five
// it leaves out the tables do not tell, and each pair kept converts to the
// same character.  Of the vendor's 232 user-defined pairs only the two ends
// are known (the tables give the Macintosh-only characters but not the
// order the vendor laid them on the CP932 codes); codes missing from the
// table are left unchanged by the remapping.
const SjisVendorPair KLIBCP932VendorTable[] = {
    {0x8740, 0x8540},  // U+2460
    {0x8741, 0x8541},  // U+2461
    {0x8742, 0x8542},  // U+2462
    {0x8743, 0x8543},  // U+2463
    {0x8744, 0x8544},  // U+2464
    {0x8745, 0x8545},  // U+2465
    {0x8746, 0x8546},  // U+2466
    {0x8747, 0x8547},  // U+2467
    {0x8748, 0x8548},  // U+2468
    {0x8749, 0x8549},  // U+2469
    {0x874A, 0x854A},  // U+246A
    {0x874B, 0x854B},  // U+246B
    {0x874C, 0x854C},  // U+246C
    {0x874D, 0x854D},  // U+246D
    {0x874E, 0x854E},  // U+246E
    {0x874F, 0x854F},  // U+246F
    {0x8750, 0x8550},  // U+2470
    {0x8751, 0x8551},  // U+2471
    {0x8752, 0x8552},  // U+2472
    {0x8753, 0x8553},  // U+2473
    {0x8754, 0x859F},  // U+2160
    {0x8755, 0x85A0},  // U+2161
    {0x8756, 0x85A1},  // U+2162
    {0x8757, 0x85A2},  // U+2163
    {0x8758, 0x85A3},  // U+2164
    {0x8759, 0x85A4},  // U+2165
    {0x875A, 0x85A5},  // U+2166
    {0x875B, 0x85A6},  // U+2167
    {0x875C, 0x85A7},  // U+2168
    {0x875D, 0x85A8},  // U+2169
    {0x875F, 0x879F},  // U+3349
    {0x8760, 0x87A2},  // U+3314
    {0x8761, 0x87A0},  // U+3322
    {0x8762, 0x87A1},  // U+334D
    {0x8763, 0x87A9},  // U+3318
    {0x8764, 0x87AB},  // U+3327
    {0x8765, 0x87A7},  // U+3303
    {0x8766, 0x87A8},  // U+3336
    {0x8767, 0x87AC},  // U+3351
    {0x8768, 0x87AF},  // U+3357
    {0x8769, 0x87B0},  // U+330D
    {0x876A, 0x87B3},  // U+3326
    {0x876B, 0x87B2},  // U+3323
    {0x876C, 0x87B5},  // U+332B
    {0x876D, 0x87AD},  // U+334A
    {0x876E, 0x87B4},  // U+333B
    {0x876F, 0x8640},  // U+339C
    {0x8770, 0x8642},  // U+339D
    {0x8771, 0x8648},  // U+339E
    {0x8772, 0x864A},  // U+338E
    {0x8773, 0x864C},  // U+338F
    {0x8774, 0x864D},  // U+33C4
    {0x8775, 0x8646},  // U+33A1
    {0x877E, 0x87E8},  // U+337B
    {0x8780, 0x8854},  // U+301D
    {0x8781, 0x8855},  // U+301F
    {0x8782, 0x869B},  // U+2116
    {0x8783, 0x869C},  // U+33CD
    {0x8784, 0x869D},  // U+2121
    {0x8785, 0x8793},  // U+32A4
    {0x8786, 0x8794},  // U+32A5
    {0x8787, 0x8795},  // U+32A6
    {0x8788, 0x8796},  // U+32A7
    {0x8789, 0x8797},  // U+32A8
    {0x878A, 0x874D},  // U+3231
    {0x878B, 0x8750},  // U+3232
    {0x878C, 0x874B},  // U+3239
    {0x878D, 0x87E5},  // U+337E
    {0x878E, 0x87E6},  // U+337D
    {0x878F, 0x87E7},  // U+337C
    {0x8790, 0x81E0},  // U+2252
    {0x8791, 0x81DF},  // U+2261
    {0x8792, 0x81E7},  // U+222B
    {0x8793, 0x8840},  // U+222E
    {0x8795, 0x81E3},  // U+221A
    {0x8796, 0x81DB},  // U+22A5
    {0x8797, 0x81DA},  // U+2220
    {0x8798, 0x8841},  // U+221F
    {0x8799, 0x8842},  // U+22BF
    {0xF040, 0x855E},  // user-defined
    {0xF174, 0xED96},  // user-defined
    {0xFA40, 0x85B3},  // U+2170
    {0xFA41, 0x85B4},  // U+2171
    {0xFA42, 0x85B5},  // U+2172
    {0xFA43, 0x85B6},  // U+2173
    {0xFA44, 0x85B7},  // U+2174
    {0xFA45, 0x85B8},  // U+2175
    {0xFA46, 0x85B9},  // U+2176
    {0xFA47, 0x85BA},  // U+2177
    {0xFA48, 0x85BB},  // U+2178
    {0xFA49, 0x85BC},  // U+2179
};
const size_t KLIBCP932VendorTableSize = sizeof KLIBCP932VendorTable / sizeof KLIBCP932VendorTable[0];

}  // namespace kedo
