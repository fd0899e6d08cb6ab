// Code-page and Shift-JIS vendor tables (data only).
#include "kedocodepage.h"

namespace kedo {

// The appliance's ICU data package provides the kedo_ converters.  Where it
// is not installed, the same code page is taken from ICU's own tables: the
// Windows definitions (windows-NNN aliases) for the Windows pages, Apple's
// tables for the Macintosh ones, the EUC tables for EUC.  ICU has no tables
// for the Macintosh Japanese, Chinese and Korean pages.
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

// CP932 codes and the vendor's codes for them.  Known pairs only: the first
// NEC special character, the first and last user-defined codes and the ten
// IBM small Roman numerals.  The remaining NEC special characters (73) and
// user-defined codes (230) of the vendor's table are not known here; codes
// missing from the table are left unchanged by the remapping.
const SjisVendorPair KLIBCP932VendorTable[] = {
    {0x8740, 0x8540},
    {0xF040, 0x855E},
    {0xF174, 0xED96},
    {0xFA40, 0x85B3},
    {0xFA41, 0x85B4},
    {0xFA42, 0x85B5},
    {0xFA43, 0x85B6},
    {0xFA44, 0x85B7},
    {0xFA45, 0x85B8},
    {0xFA46, 0x85B9},
    {0xFA47, 0x85BA},
    {0xFA48, 0x85BB},
    {0xFA49, 0x85BC},
};
const size_t KLIBCP932VendorTableSize = sizeof KLIBCP932VendorTable / sizeof KLIBCP932VendorTable[0];

}  // namespace kedo
