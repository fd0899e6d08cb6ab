// Code pages and Unicode: conversions through ICU, counting, shortening and
// the configured code pages of the settings file.
#include "kedocodepage.h"
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoicu.h"
#include "kedoseam.h"
#include "kedotest.h"
#include "kedounicode.h"

#include <unicode/putil.h>
#include <unicode/uchar.h>
#include <unicode/utypes.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

// Converts with a buffer big enough; "<-1>" and the code on failure.
std::string to_utf8(int cp, const std::string& src)
{
    char out[512];
    const int rc = KLIBUnicodeStrCPToUTF8(static_cast<KLIB_CODEPAGE>(cp), src.c_str(), out, sizeof out);
    if (rc < 0)
        return "<" + std::to_string(rc) + ":" + std::to_string(KLIBErrGet()) + ">";
    return std::string(out, static_cast<size_t>(rc));
}

std::string from_utf8(int cp, const std::string& src)
{
    char out[512];
    const int rc = KLIBUnicodeStrUTF8ToCP(static_cast<KLIB_CODEPAGE>(cp), src.c_str(), out, sizeof out);
    if (rc < 0)
        return "<" + std::to_string(rc) + ":" + std::to_string(KLIBErrGet()) + ">";
    return std::string(out, static_cast<size_t>(rc));
}

// What from_utf8 answers for a text holding a character the page lacks.
const std::string kLacking = "<-1:" + std::to_string(0x8000) + ">";

const char* const kStored[] = {"8",    "437",  "737",  "850",  "852",  "861",  "866",   "932",   "936",
                               "949",  "950",  "1250", "1251", "1252", "1253", "1437",  "1737",  "1850",
                               "1852", "1861", "1866", "1932", "1936", "1949", "1950",  "11250", "11251",
                               "11252", "11253", "2932", "2936", "2949", "2950"};

}  // namespace

TEST(UnicodeConvert, KnownCharactersOfEachFamily)
{
    struct Case {
        int cp;
        std::string utf8;
        std::string bytes;
    } cases[] = {
        {KLIB_CP_WIN_1252, "caf\xC3\xA9 \xE2\x82\xAC", "caf\xE9 \x80"},
        {KLIB_CP_WIN_437, "\xC3\xA9", "\x82"},
        {KLIB_CP_WIN_866, "\xD0\x96", "\x86"},
        {KLIB_CP_WIN_1251, "\xD0\x96", "\xC6"},
        {KLIB_CP_WIN_932, "\xE3\x81\x82", "\x82\xA0"},
        {KLIB_CP_WIN_932, "\xE2\x91\xA0", "\x87\x40"},  // NEC circled digit one
        {KLIB_CP_WIN_936, "\xE4\xB8\xAD", "\xD6\xD0"},
        {KLIB_CP_WIN_949, "\xED\x95\x9C", "\xC7\xD1"},
        {KLIB_CP_WIN_950, "\xE4\xB8\xAD", "\xA4\xA4"},
        {KLIB_CP_MAC_1252, "\xC3\xA9", "\x8E"},
        {KLIB_CP_MAC_866, "\xD0\x96", "\x86"},
        {KLIB_CP_EUC_932, "\xE3\x81\x82", "\xA4\xA2"},
        {KLIB_CP_EUC_949, "\xED\x95\x9C", "\xC7\xD1"},
        {KLIB_CP_UTF8, "\xC3\xA9", "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8(c.cp, c.utf8), c.bytes) << "cp " << c.cp;
        EXPECT_EQ(to_utf8(c.cp, c.bytes), c.utf8) << "cp " << c.cp;
    }
}

// A character the page lacks fails the conversion of a name (0x8000, out
// left empty); the substituting form for text a person reads writes the
// page's substitute instead.  Each call sets its own mode on the shared
// converter: neither mode stays behind for the next call.
TEST(UnicodeConvert, LackingCharacterFailsTheConversion)
{
    const std::string text = "caf\xC3\xA9 \xE4\xB8\xAD!";  // "café 中!": 中 is not in 437
    char out[64] = "unchanged";
    KLIBErrSet(0);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_437, text.c_str(), out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_437, text.c_str(), nullptr, 0), -1);
    // What the page holds converts.
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_437, "caf\xC3\xA9"), "caf\x82");
}

TEST(UnicodeConvert, Utf16PageHasRoomForItsByteOrderMark)
{
    // ICU writes a byte-order mark first, then the text in this machine's
    // order: the result is the byte length.
    char out[16];
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_UTF16, "A\xC3\xA9", nullptr, 0), 6);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_UTF16, "A\xC3\xA9", out, sizeof out), 6);
    const char16_t native[] = u"\uFEFFA\u00E9";
    EXPECT_EQ(std::memcmp(out, native, 6), 0);
}

TEST(UnicodeConvert, RoundTripThroughEveryPageIcuProvides)
{
    int pages = 0;
    for (int cp = 1; cp < KLIB_CP_UTF16; ++cp) {
        if (KLIBUnicodeStrUTF8ToCP(static_cast<KLIB_CODEPAGE>(cp), "A", nullptr, 0) < 0) {
            // Only the Macintosh CJK pages have no ICU table.
            EXPECT_GE(cp, KLIB_CP_MAC_932);
            EXPECT_LE(cp, KLIB_CP_MAC_950);
            EXPECT_EQ(KLIBErrGet(), 0x900);
            continue;
        }
        ++pages;
        const std::string ascii = "Share_01 (x-y).~$";
        EXPECT_EQ(from_utf8(cp, ascii), ascii) << cp;
        EXPECT_EQ(to_utf8(cp, ascii), ascii) << cp;
        // Every high byte (single-byte pages) or every lead byte followed by
        // a common trail byte (double-byte pages) that decodes to a real
        // character keeps its text through the page and back.  (Bytes may
        // differ: CP932 has duplicate codes that encode to one of them.)
        for (int b = 0x80; b <= 0xFF; ++b) {
            std::string bytes(1, static_cast<char>(b));
            std::string utf8 = to_utf8(cp, bytes);
            if (utf8 == "\xEF\xBF\xBD" || utf8 == "\x1A" || utf8.empty() || utf8[0] == '<') {
                bytes += static_cast<char>(0xA1);
                utf8 = to_utf8(cp, bytes);
                if (utf8 == "\xEF\xBF\xBD" || utf8.find('\x1A') != std::string::npos || utf8.empty() ||
                    utf8[0] == '<' || utf8.find("\xEF\xBF\xBD") != std::string::npos)
                    continue;
            }
            EXPECT_EQ(to_utf8(cp, from_utf8(cp, utf8)), utf8) << "cp " << cp << " byte " << b;
        }
    }
    EXPECT_EQ(pages, 28);
}

TEST(UnicodeConvert, OutputConventionAndArguments)
{
    // "é" in code page 1252 is one byte; in UTF-8 two.
    char out[8] = "xxxxxxx";
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, "\xC3\xA9t\xC3\xA9", nullptr, 0), 3);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, "\xC3\xA9t\xC3\xA9", out, 3), 3);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, "\xC3\xA9t\xC3\xA9", out, 4), 3);
    EXPECT_STREQ(out, "\xE9t\xE9");
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_1252, "\xE9t\xE9", out, 5), 5);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_1252, "\xE9t\xE9", out, 6), 5);
    EXPECT_STREQ(out, "\xC3\xA9t\xC3\xA9");
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_UTF8, "abc", nullptr, 0), 3);
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_1252, "", out, sizeof out), 0);
    EXPECT_STREQ(out, "");

    // Long texts: the length is counted past a buffer that is too small and
    // past the converter's internal buffers.
    std::string kana;
    for (int i = 0; i < 3000; ++i)
        kana += "\xE3\x81\x82";
    std::vector<char> big(10000);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_932, kana.c_str(), nullptr, 0), 6000);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_932, kana.c_str(), big.data(), 100), 6000);
    EXPECT_STREQ(big.data(), "");
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_932, kana.c_str(), big.data(), 6001), 6000);
    const std::string sjis(big.data());
    EXPECT_EQ(sjis.size(), 6000u);
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_932, sjis.c_str(), big.data(), 9000), 9000);
    EXPECT_STREQ(big.data(), "");
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_932, sjis.c_str(), big.data(), 9001), 9000);
    EXPECT_EQ(std::string(big.data()), kana);

    struct Bad {
        int cp;
        const char* src;
        char* out;
        int size;
        int code;
    } bad[] = {
        {KLIB_CP_WIN_1252, nullptr, out, 8, 0xd00}, {KLIB_CP_WIN_1252, "a", nullptr, 8, 0xd00},
        {KLIB_CP_WIN_1252, "a", out, -1, 0xd00},     {-1, "a", out, 8, 0xd00},
        {34, "a", out, 8, 0xd00},                    {KLIB_CP_MAC_932, "a", out, 8, 0x900},
    };
    for (const auto& c : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(static_cast<KLIB_CODEPAGE>(c.cp), c.src, c.out, c.size), -1) << c.cp;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.cp;
        KLIBErrSet(0);
        EXPECT_EQ(KLIBUnicodeStrCPToUTF8(static_cast<KLIB_CODEPAGE>(c.cp), c.src, c.out, c.size), -1) << c.cp;
        EXPECT_EQ(KLIBErrGet(), c.code) << c.cp;
    }
    // Text that is not UTF-8 cannot be converted.
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, "a\xC3", out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
}

TEST(UnicodeConvert, ConvertsInTheSourcesOwnBuffer)
{
    // Short and long texts (past ICU's internal buffers), growing and
    // shrinking, converted in the buffer that holds them.
    for (int n : {3, 2000}) {
        std::string cp1252(static_cast<size_t>(n), '\xE9');
        std::string utf8;
        for (int i = 0; i < n; ++i)
            utf8 += "\xC3\xA9";
        std::vector<char> buf(utf8.size() + 1);
        std::memcpy(buf.data(), cp1252.c_str(), cp1252.size() + 1);
        EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_WIN_1252, buf.data(), buf.data(), static_cast<int>(buf.size())),
                  2 * n);
        EXPECT_TRUE(std::string(buf.data()) == utf8) << n;
        EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, buf.data(), buf.data(), static_cast<int>(buf.size())), n);
        EXPECT_TRUE(std::string(buf.data()) == cp1252) << n;
        EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_UTF8, buf.data(), buf.data(), static_cast<int>(buf.size())), n);
        EXPECT_TRUE(std::string(buf.data()) == cp1252) << n;
    }
}

TEST(UnicodeConvert, Utf16SourceInNativeOrder)
{
    const char16_t text[] = u"\uFEFFA\u00E9\u4E2D\U0001F600";
    char out[32];
    const auto* src = reinterpret_cast<const unsigned short*>(text);
    EXPECT_EQ(KLIBUnicodeStrUTF16ToUTF8(src, out, sizeof out), 10);
    EXPECT_STREQ(out, "A\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
    EXPECT_EQ(KLIBUnicodeStrUTF16ToUTF8(src, nullptr, 0), 10);
    // Converted in the source's own buffer.
    union {
        char16_t u16[32];
        char u8[64];
    } shared = {u"\u4E2D\u6587\u5B57\u4E2D\u6587\u5B57"};
    EXPECT_EQ(KLIBUnicodeStrUTF16ToUTF8(reinterpret_cast<const unsigned short*>(shared.u16), shared.u8,
                                        sizeof shared.u8),
              18);
    EXPECT_STREQ(shared.u8, "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97");
    const char16_t lone[] = u"a\xD800";
    EXPECT_EQ(KLIBUnicodeStrUTF16ToUTF8(reinterpret_cast<const unsigned short*>(lone), out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
    EXPECT_EQ(KLIBUnicodeStrUTF16ToUTF8(nullptr, out, sizeof out), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(UnicodeText, CountSkipAndShorten)
{
    EXPECT_EQ(KLIBUnicodeUTF8StrCountChar("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), 4);
    EXPECT_EQ(KLIBUnicodeUTF8StrCountChar(""), 0);
    EXPECT_EQ(KLIBUnicodeUTF8StrCountChar("a\xE4\xB8"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x8000);
    EXPECT_EQ(KLIBUnicodeUTF8StrCountChar(nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    const char three[] = "\xE4\xB8\xAD\xE6\x96\x87\xE5\xAD\x97";
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(three, 2), three + 6);
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(three, 9), three + 9);
    const char broken[] = "\xE4\xB8x\xC3";  // a cut sequence, then a lone lead at the end
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(broken, 1), broken + 2);
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(broken, 3), broken + 4);
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(three, 0), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(SzKLIBUnicodeUTF8StrSkip(nullptr, 1), nullptr);

    char out[64] = "untouched";
    const std::string ten = "\xE4\xB8\xAD" "bcdefghij";
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten(ten.c_str(), 4, "~1", out, sizeof out), 1);
    EXPECT_STREQ(out, "\xE4\xB8\xAD" "bcd~1");
    std::string outb = "untouched";
    char keep[64] = "untouched";
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten("\xE4\xB8\xAD" "bcd", 4, "~1", keep, sizeof keep), 0);
    EXPECT_STREQ(keep, "untouched");
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten(ten.c_str(), 4, "~1", keep, 26), -1);
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten(ten.c_str(), 4, "~1", keep, 27), 1);
    const auto log = trace("syslog");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find("lib/kedounicode("), std::string::npos) << log[0];
    EXPECT_NE(log[0].find("): buffer size 26 is smaller than max_utf8_size 27"), std::string::npos) << log[0];
    // Shortened in the name's own buffer.
    char own[64] = "\xE4\xB8\xAD" "bcdefghij";
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten(own, 4, "~1", own, sizeof own), 1);
    EXPECT_STREQ(own, "\xE4\xB8\xAD" "bcd~1");
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten("ab\xC3", 1, "~", keep, sizeof keep), -1);
    EXPECT_EQ(KLIBUnicodeUTF8StrShorten(nullptr, 1, "~", keep, sizeof keep), -1);
}

TEST(UnicodeCodepage, ReadsConfiguredValues)
{
    struct Case {
        const char* value;
        int rc;
        int klib;
        int kedo;
    } cases[] = {
        {"1437", 1, KLIB_CP_MAC_437, KEDO_CP_437},
        {"2936", 1, KLIB_CP_EUC_936, KEDO_CP_EUC_936},
        {"8", 1, KLIB_CP_UTF8, KEDO_CP_UTF8},
        {"1253", 1, KLIB_CP_WIN_1253, KEDO_CP_1253},
        {"11253", 1, KLIB_CP_MAC_1253, KEDO_CP_1253},
        {"2950", 1, KLIB_CP_EUC_950, KEDO_CP_EUC_950},
        {"UTF-8", -1, 0, 0},
        {"123", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (const auto& c : cases) {
        write_file("/etc/kedoinfo.conf", std::string("hostname=\"nas\"\ncodepage=\"") + c.value +
                                             "\"\ncodepage_mediaservice=\"" + c.value + "\"\n");
        KLIB_CODEPAGE klib = KLIB_CP_UTF16;
        KEDOCODEPAGE kedo = KEDO_CP_EUC_950;
        KLIBErrSet(0);
        EXPECT_EQ(KLIBUnicodeGetCodepage(KLIB_CPKEY_SMB, &klib), c.rc) << c.value;
        EXPECT_EQ(KEDOCodePageGet(KEDO_CPTYPE_FILE, &kedo), c.rc) << c.value;
        if (c.rc == 1) {
            EXPECT_EQ(klib, c.klib) << c.value;
            EXPECT_EQ(kedo, c.kedo) << c.value;
            EXPECT_EQ(KEDOCodePageGet(KEDO_CPTYPE_MEDIA, &kedo), 1);
            EXPECT_EQ(kedo, c.kedo) << c.value;
        } else {
            EXPECT_EQ(KLIBErrGet(), 0x2000) << c.value;
        }
    }
    // Every stored value reads back as its own index.
    for (int i = 0; i <= KLIB_CP_EUC_950; ++i) {
        write_file("/etc/kedoinfo.conf", std::string("codepage_apple=\"") + kStored[i] + "\"\n");
        KLIB_CODEPAGE klib = KLIB_CP_UTF16;
        EXPECT_EQ(KLIBUnicodeGetCodepage(KLIB_CPKEY_APPLE, &klib), 1);
        EXPECT_EQ(klib, i);
    }
}

TEST(UnicodeCodepage, MissingKeysAndBadArguments)
{
    write_file("/etc/kedoinfo.conf", "hostname=\"nas\"\n");
    KLIB_CODEPAGE klib = KLIB_CP_UTF16;
    KEDOCODEPAGE kedo = KEDO_CP_EUC_950;
    KLIBErrSet(0);
    EXPECT_EQ(KLIBUnicodeGetCodepage(KLIB_CPKEY_SMB, &klib), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
    EXPECT_EQ(klib, KLIB_CP_UTF16);
    EXPECT_EQ(KEDOCodePageGet(KEDO_CPTYPE_FILE, &kedo), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
    EXPECT_EQ(kedo, KEDO_CP_EUC_950);

    for (int kind : {0, 2, 8, 33})
        EXPECT_EQ(KLIBUnicodeGetCodepage(kind, &klib), -1) << kind;
    EXPECT_EQ(KLIBUnicodeGetCodepage(KLIB_CPKEY_SMB, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    for (int type : {2, 4, 0}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOCodePageGet(type, &kedo), -1) << type;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << type;
    }
    EXPECT_EQ(KEDOCodePageGet(KEDO_CPTYPE_FILE, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(UnicodeCodepage, SettersWriteStoredValuesUnderTheLocks)
{
    write_file("/etc/kedoinfo.conf", "hostname=\"nas\"\ncodepage=\"437\"\ncodepage_apple=\"1437\"\n");
    EXPECT_EQ(KEDOCodePageSet(KEDO_CPTYPE_FILE, KEDO_CP_1250), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"),
              "hostname=\"nas\"\ncodepage=\"1250\"\ncodepage_apple=\"11250\"\n");
    EXPECT_EQ(KEDOCodePageSet(KEDO_CPTYPE_FILE, KEDO_CP_UTF8), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"nas\"\ncodepage=\"8\"\ncodepage_apple=\"8\"\n");
    EXPECT_EQ(KLIBUnicodeSetCodepage(KLIB_CPKEY_APPLE, KLIB_CP_MAC_932), 1);
    EXPECT_EQ(KLIBUnicodeSetCodepage(KLIB_CPKEY_SMB, KLIB_CP_EUC_950), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"nas\"\ncodepage=\"2950\"\ncodepage_apple=\"1932\"\n");

    struct Bad {
        int type;
        int cp;
    } bad[] = {{1, 15}, {1, 19}, {1, -1}, {2, 1}, {8, 1}};
    for (const auto& c : bad) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOCodePageSet(c.type, static_cast<KEDOCODEPAGE>(c.cp)), -1) << c.type << "/" << c.cp;
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    Bad bad_klib[] = {{1, 33}, {1, -1}, {32, 1}, {2, 1}};
    for (const auto& c : bad_klib) {
        KLIBErrSet(0);
        EXPECT_EQ(KLIBUnicodeSetCodepage(c.type, static_cast<KLIB_CODEPAGE>(c.cp)), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"nas\"\ncodepage=\"2950\"\ncodepage_apple=\"1932\"\n");

    // A missing settings file is created with both keys.
    ASSERT_EQ(unlink(at("/etc/kedoinfo.conf").c_str()), 0);
    EXPECT_EQ(KEDOCodePageSet(KEDO_CPTYPE_FILE, KEDO_CP_932), 1);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "codepage=\"932\"\ncodepage_apple=\"1932\"\n");
    write_file("/etc/kedoinfo.conf", "hostname=\"nas\"\ncodepage=\"2950\"\ncodepage_apple=\"1932\"\n");

    // The setters ask for the settings lock (and the SMB lock) exclusively:
    // while this process holds them shared, they fail at once with 0x400 and
    // change nothing.
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | 5, 5), 0);
    EXPECT_EQ(KLIBUnicodeSetCodepage(KLIB_CPKEY_SMB, KLIB_CP_UTF8), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_EQ(KEDOCodePageSet(KEDO_CPTYPE_FILE, KEDO_CP_UTF8), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO), 0);
    ASSERT_EQ(ErrKLIBFileLock(KLIB_LOCK_SMB | 5, 5), 0);
    EXPECT_EQ(KEDOCodePageSet(KEDO_CPTYPE_FILE, KEDO_CP_UTF8), -1);
    EXPECT_EQ(KLIBErrGet(), 0x400);
    KEDOCODEPAGE kedo;
    EXPECT_EQ(KEDOCodePageGet(KEDO_CPTYPE_FILE, &kedo), 1);  // a reader shares it
    EXPECT_EQ(kedo, KEDO_CP_EUC_950);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_SMB), 0);
    EXPECT_EQ(read_file("/etc/kedoinfo.conf"), "hostname=\"nas\"\ncodepage=\"2950\"\ncodepage_apple=\"1932\"\n");
    // Every lock was given back: an exclusive request succeeds at once.
    EXPECT_EQ(ErrKLIBFileLock(KLIB_LOCK_KEDOINFO | KLIB_LOCK_SMB | 6, 0), 0);
    EXPECT_EQ(KLIBErrKLIBFileUnlock(KLIB_LOCK_KEDOINFO | KLIB_LOCK_SMB), 0);
}

TEST(UnicodeConvert, InstalledConverterFilesComeBeforeTheStandardTables)
{
    if (access("/usr/bin/makeconv", X_OK) != 0)
        GTEST_SKIP() << "makeconv (icu-devtools) is not installed";
    // A two-character table under the installation's name for code page 437.
    write_file("/tmp/kedo_win_english.ucm",
               "<code_set_name> \"kedo_win_english\"\n<mb_cur_max> 1\n<mb_cur_min> 1\n"
               "<uconv_class> \"SBCS\"\n<subchar> \\x3F\nCHARMAP\n<U0041> \\x41 |0\n<U00E9> \\x42 |0\n"
               "END CHARMAP\n");
    const std::string datadir = "/usr/lib/" U_ICUDATA_NAME;
    make_dir(datadir);
    link_program("/usr/bin/makeconv", "/usr/bin/makeconv");
    ASSERT_EQ(kedo::run({"/usr/bin/makeconv", "-d", at(datadir), at("/tmp/kedo_win_english.ucm")}), 0);
    ASSERT_TRUE(exists(datadir + "/kedo_win_english.cnv"));

    // The data directory follows the root: a reload drops the converters
    // opened so far and the next open finds the installed table.
    kedo::reload_root();
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_437, "A\xC3\xA9"), "AB");
    EXPECT_EQ(to_utf8(KLIB_CP_WIN_437, "BA"), "\xC3\xA9" "A");
    // Other pages still come from ICU's own tables.
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_850, "\xC3\xA9"), "\x82");

    // Without the installed table the page falls back to the standard one.
    std::remove(at(datadir + "/kedo_win_english.cnv").c_str());
    kedo::reload_root();
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_437, "\xC3\xA9"), "\x82");
}

TEST(UnicodeText, BracketingEntriesCostNothingAndFreeReopensTheCollator)
{
    EXPECT_EQ(KLIBUnicodeOpenCollator(), 1);
    EXPECT_EQ(KLIBUnicodeOpenConverter(), 1);
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp("abc", "ABC"), 0);
    EXPECT_EQ(KLIBUnicodeCloseConverter(), 1);
    EXPECT_EQ(KLIBUnicodeCloseCollator(), 1);
    EXPECT_EQ(KLIBUnicodeFreeCollator(), 1);
    EXPECT_EQ(KLIBUnicodeUTF8StrCaseCmp("a", "B"), -1);
    EXPECT_EQ(KLIBUnicodeFreeCollator(), 1);
    EXPECT_EQ(KLIBUnicodeFreeCollator(), 1);
}

// ------------------------------------------ the appliance's own converters

namespace {

const char kSubstitute[] = "\xEF\xBF\xBD";  // U+FFFD

// "XXXX+YYYY" (hexadecimal code points) as UTF-8.
std::string utf8_of_points(const std::string& points)
{
    std::string out;
    std::istringstream in(points);
    std::string one;
    while (std::getline(in, one, '+')) {
        const unsigned long c = std::stoul(one, nullptr, 16);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string bytes_of_hex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The code page whose converter carries the name.
int page_of(const std::string& converter)
{
    for (size_t i = 0; i < kedo::kCodePageCount; ++i)
        if (converter == kedo::kCodePages[i].converter)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(UnicodePackage, MacintoshCjkNamesGoBothWays)
{
    ASSERT_TRUE(install_icu_package());
    struct Case {
        int cp;
        const char* utf8;
        const char* bytes;
    } cases[] = {
        {KLIB_CP_MAC_932, "日本①.txt", "\x93\xFA\x96\x7B\x85\x40.txt"},
        {KLIB_CP_MAC_932, "ｶﾅ", "\xB6\xC5"},  // half-width kana are single bytes
        {KLIB_CP_MAC_936, "中文名.doc", "\xD6\xD0\xCE\xC4\xC3\xFB.doc"},
        {KLIB_CP_MAC_949, "한국어 파일", "\xC7\xD1\xB1\xB9\xBE\xEE \xC6\xC4\xC0\xCF"},
        {KLIB_CP_MAC_950, "中文名.doc", "\xA4\xA4\xA4\xE5\xA6\x57.doc"},
        // Codes that stand for several code points (Apple's variant tag, a
        // combining mark) are written back to the same code.
        {KLIB_CP_MAC_932, "a\uF860" "0.b", "a\x85\x91" "b"},
        {KLIB_CP_MAC_949, "0\u20DE", "\xA5\x41"},
        {KLIB_CP_MAC_950, "\uFF5B\uF87F", "\xA1\xA1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(from_utf8(c.cp, c.utf8), c.bytes) << "cp " << c.cp << " " << c.utf8;
        EXPECT_EQ(to_utf8(c.cp, c.bytes), c.utf8) << "cp " << c.cp << " " << c.utf8;
    }
    // A name holding a character the page lacks does not convert (-1 with
    // 0x8000: a substitute would name another file), and a code the page
    // does not assign reads as U+FFFD.
    for (int cp : {KLIB_CP_MAC_932, KLIB_CP_MAC_936, KLIB_CP_MAC_949, KLIB_CP_MAC_950}) {
        EXPECT_EQ(from_utf8(cp, "a\u0E01\u0E02.txt"), kLacking) << cp;  // Thai
        EXPECT_EQ(to_utf8(cp, "a\xFC"), std::string("a") + kSubstitute) << cp;
    }
    EXPECT_EQ(from_utf8(KLIB_CP_MAC_932, "\uF860"), kLacking);  // a tag alone
    // The length query and the output convention hold for these pages too.
    char out[8];
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_MAC_932, "日本①", nullptr, 0), 6);
    EXPECT_EQ(KLIBUnicodeStrUTF8ToCP(KLIB_CP_MAC_932, "日本①", out, 6), 6);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(KLIBUnicodeStrCPToUTF8(KLIB_CP_MAC_949, "\xA5\x41", out, sizeof out), 4);
    EXPECT_STREQ(out, "0\u20DE");
}

TEST(UnicodePackage, AnInstallationPutsThePackageWhereTheSdkReadsIt)
{
    const std::string data = icu_build_data();
    ASSERT_FALSE(data.empty()) << "KEDO_TEST_BUILD is not set: run the test through ctest";
    EXPECT_EQ(from_utf8(KLIB_CP_MAC_932, "日本①"), "<-1:2304>");
    // The package's install rules run with prefix /usr into the root, as
    // onto the appliance: the SDK finds the converters by name in /usr/lib.
    link_program("/usr/bin/cmake", "/usr/bin/cmake");
    kedo::RunOptions opt;
    opt.env = {"DESTDIR=" + root()};
    ASSERT_EQ(kedo::run({"/usr/bin/cmake", "-DCMAKE_INSTALL_PREFIX=/usr", "-P", data + "/cmake_install.cmake"}, opt), 0);
    EXPECT_TRUE(exists("/usr/lib/" U_ICUDATA_NAME "/kedo_mac_japanese.cnv"));
    kedo::reload_root();
    EXPECT_EQ(from_utf8(KLIB_CP_MAC_932, "日本①"), "\x93\xFA\x96\x7B\x85\x40");
    EXPECT_EQ(to_utf8(KLIB_CP_MAC_949, "\xC7\xD1"), "한");
}

TEST(UnicodePackage, DosAndJapaneseWindowsPagesReadAsWindowsDoes)
{
    // ICU's own tables for these pages are IBM's: 0x1A, 0x1C and 0x7F trade
    // places, and code page 437 reads 0xE6 as Greek mu.
    EXPECT_EQ(to_utf8(KLIB_CP_WIN_437, "\x1A\x7F"), "\x1C\x1A");
    ASSERT_TRUE(install_icu_package());
    for (int cp : {KLIB_CP_WIN_437, KLIB_CP_WIN_737, KLIB_CP_WIN_850, KLIB_CP_WIN_852, KLIB_CP_WIN_861,
                   KLIB_CP_WIN_866, KLIB_CP_WIN_932}) {
        EXPECT_EQ(to_utf8(cp, "\x1A\x1C\x7F"), "\x1A\x1C\x7F") << cp;
        EXPECT_EQ(from_utf8(cp, "\x1A\x1C\x7F"), "\x1A\x1C\x7F") << cp;
    }
    EXPECT_EQ(to_utf8(KLIB_CP_WIN_437, "\xE6"), "\xC2\xB5");
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_437, "\xC2\xB5"), "\xE6");
    // Windows writes a character its page lacks as a look-alike ("best
    // fit"); a name never gets one (the yen sign would become a path
    // separator, the broken bar a pipe): it does not convert.
    for (const char* lacking : {"a\xC2\xA5", "b\xC2\xA6", "c\xC3\xA9"})
        EXPECT_EQ(from_utf8(KLIB_CP_WIN_932, lacking), kLacking) << lacking;
    // The NEC and IBM codes of the same character read alike; CP932 writes
    // its NEC-selected IBM codes as IBM's.
    EXPECT_EQ(to_utf8(KLIB_CP_WIN_932, "\x87\x90\x81\xE0"), "\xE2\x89\x92\xE2\x89\x92");
    EXPECT_EQ(from_utf8(KLIB_CP_WIN_932, "\xE2\x85\xB0\xE2\x89\x92"), "\xFA\x40\x81\xE0");
}

TEST(UnicodePackage, AnUnassignedDoubleByteCodeNeverLeavesItsTrailByteBehind)
{
    // On these pages a byte the page does not read alone leads a
    // double-byte code, as Windows and the Macintosh read it: an unassigned
    // code reads as one U+FFFD.  Its second byte may be '\' or '|', which
    // must not surface as a character of a name of its own.
    ASSERT_TRUE(install_icu_package());
    const std::string bad = std::string("a") + kSubstitute + "b";
    struct Case {
        int cp;
        const char* bytes;
    } cases[] = {
        {KLIB_CP_WIN_932, "a\x85\x5C" "b"}, {KLIB_CP_WIN_932, "a\xEB\x7C" "b"}, {KLIB_CP_WIN_932, "a\xEF\x5C" "b"},
        {KLIB_CP_MAC_932, "a\xF0\x5C" "b"}, {KLIB_CP_MAC_932, "a\xFC\x7C" "b"}, {KLIB_CP_MAC_950, "a\xC8\x5C" "b"},
        {KLIB_CP_MAC_950, "a\x83\x7C" "b"}, {KLIB_CP_MAC_949, "a\xC9\x5C" "b"}, {KLIB_CP_MAC_949, "a\x85\x7C" "b"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_utf8(c.cp, c.bytes), bad) << "cp " << c.cp << " " << testing::PrintToString(c.bytes);
    // A byte the page reads alone stays a character of its own.
    EXPECT_EQ(to_utf8(KLIB_CP_WIN_932, "\xB6\x5C"), "\xEF\xBD\xB6\\");
}

TEST(UnicodePackage, EveryConverterAgreesWithEncodeOverItsWholeTable)
{
    ASSERT_TRUE(install_icu_package());
    const std::string data = icu_build_data();
    std::ifstream list(data + "/converters");
    ASSERT_TRUE(list.is_open()) << data;
    link_program("/usr/bin/perl", "/usr/bin/perl");
    std::string converter, table;
    int converters = 0;
    bool mac_cjk[4] = {};
    while (list >> converter >> table) {
        SCOPED_TRACE(converter + " from Encode's " + table);
        const int cp = page_of(converter);
        ASSERT_GT(cp, 0);
        ++converters;
        if (cp >= KLIB_CP_MAC_932 && cp <= KLIB_CP_MAC_950)
            mac_cjk[cp - KLIB_CP_MAC_932] = true;
        std::string dump;
        kedo::RunOptions opt;
        opt.capture = &dump;
        ASSERT_EQ(kedo::run({"/usr/bin/perl", data + "/kedo_ucm.pl", "dump", table}, opt), 0);

        std::vector<std::string> wrong;
        auto check = [&wrong](const std::string& what, const std::string& got, const std::string& want) {
            if (got != want)
                wrong.push_back(what);
        };
        std::map<std::string, std::string> reads;  // code -> its text
        std::map<unsigned long, std::string> writes;  // character -> Encode's code
        std::set<int> leads;
        std::istringstream lines(dump);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string kind, a, b, c;
            words >> kind >> a >> b >> c;
            if (kind == "E") {
                writes[std::stoul(a, nullptr, 16)] = bytes_of_hex(b);
                continue;
            }
            const std::string code = bytes_of_hex(a);
            const std::string text = utf8_of_points(b);
            reads[code] = text;
            if (code.size() == 2)
                leads.insert(static_cast<unsigned char>(code[0]));
            if (code == std::string(1, '\0'))
                continue;  // the terminator
            check("read " + a, to_utf8(cp, code), text);
            // Written back: as Encode writes it; the codes of several code
            // points, which Encode only reads, to themselves.
            const std::string back = c != "-" ? bytes_of_hex(c) : b.find('+') != std::string::npos ? code : kLacking;
            check("write " + b, from_utf8(cp, text), back);
        }
        // Every BMP character: Encode's code where that code reads back as
        // the character; a failed conversion where the page lacks it or
        // Encode has only a look-alike (ICU drops a default-ignorable
        // character, such as the soft hyphen, that the page lacks).
        int written = 0;
        for (unsigned long ch = 1; ch <= 0xFFFF; ++ch) {
            if (ch >= 0xD800 && ch <= 0xDFFF)
                continue;
            char hex[8];
            std::snprintf(hex, sizeof hex, "%04lX", ch);
            const auto w = writes.find(ch);
            const bool round_trip = w != writes.end() && reads[w->second] == utf8_of_points(hex);
            written += round_trip;
            const std::string lacking =
                u_hasBinaryProperty(static_cast<UChar32>(ch), UCHAR_DEFAULT_IGNORABLE_CODE_POINT) ? "" : kLacking;
            check(std::string("write U+") + hex, from_utf8(cp, utf8_of_points(hex)), round_trip ? w->second : lacking);
        }
        // Every code the page does not assign reads as the substitution
        // character: single bytes, and each lead byte with each trail byte.
        for (int b = 1; b <= 0xFF; ++b) {
            if (leads.count(b) != 0) {
                for (int t = 0x40; t <= 0xFE; ++t) {
                    const std::string code{static_cast<char>(b), static_cast<char>(t)};
                    if (reads.count(code) == 0 && to_utf8(cp, code).find(kSubstitute) == std::string::npos)
                        wrong.push_back("unassigned " + std::to_string(b) + "," + std::to_string(t));
                }
            } else if (reads.count(std::string(1, static_cast<char>(b))) == 0) {
                check("unassigned " + std::to_string(b), to_utf8(cp, std::string(1, static_cast<char>(b))), kSubstitute);
            }
        }
        EXPECT_GT(reads.size(), 200u);
        EXPECT_GT(written, 200);
        EXPECT_TRUE(wrong.empty()) << wrong.size() << " differences, the first: " << wrong.front();
    }
    EXPECT_GE(converters, 4);
    for (bool found : mac_cjk)
        EXPECT_TRUE(found);
}
