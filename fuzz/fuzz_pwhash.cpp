// LM and NT hashes against OpenSSL 3's legacy provider (MD4, DES-ECB).
//
// Input: a password (up to its first NUL).  Checks:
//   - the NT hash of valid UTF-8 equals OpenSSL's MD4 of the UTF-16LE units
//     (converted by ICU), and invalid UTF-8 is refused;
//   - the LM hash equals OpenSSL's DES of "KGS!@#$%" under the two halves of
//     the first 14 characters, upper-cased and converted to code page 1252;
//   - the hex writers print exactly those bytes, or their failure markers.
#include "kedoaccount.h"
#include "kedofuzzroot.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedounicode.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

EVP_MD* g_md4;
EVP_CIPHER* g_des;

void setup()
{
    if (!fuzz_root_once("fuzz_pwhash"))
        return;
    kedo::sys_mkdir("/etc", 0755);
    std::ofstream(kedo::host_path("/etc/kedoinfo.conf")) << "codepage=\"1252\"\n";
    OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER_load(nullptr, "default");
    g_md4 = EVP_MD_fetch(nullptr, "MD4", nullptr);
    g_des = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    FUZZ_CHECK(g_md4 && g_des);
}

std::string hex(const unsigned char* p)
{
    char out[33];
    for (int i = 0; i < 16; ++i)
        std::snprintf(out + 2 * i, 3, "%02X", p[i]);
    return out;
}

bool reference_nt(const std::string& plain, unsigned char out[16])
{
    UErrorCode st = U_ZERO_ERROR;
    int32_t n = 0;
    u_strFromUTF8(nullptr, 0, &n, plain.c_str(), static_cast<int32_t>(plain.size()), &st);
    if (st != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(st))
        return false;
    std::u16string units(static_cast<size_t>(n), u'\0');
    st = U_ZERO_ERROR;
    u_strFromUTF8(reinterpret_cast<UChar*>(units.data()), n, &n, plain.c_str(), static_cast<int32_t>(plain.size()),
                  &st);
    if (U_FAILURE(st))
        return false;
    std::string bytes;
    for (char16_t u : units) {
        bytes += static_cast<char>(u & 0xff);
        bytes += static_cast<char>(u >> 8);
    }
    unsigned int len = 0;
    return EVP_Digest(bytes.data(), bytes.size(), out, &len, g_md4, nullptr) == 1;
}

bool reference_lm(const std::string& plain, unsigned char out[16])
{
    int32_t i = 0, chars = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(plain.c_str());
    const int32_t len = static_cast<int32_t>(plain.size());
    while (i < len && chars < 14) {
        U8_FWD_1(s, i, len);
        ++chars;
    }
    std::string head = plain.substr(0, static_cast<size_t>(i));
    char upper[256], cp[512];
    int n = KLIBUnicodeUTF8StrUpper(head.c_str(), upper, sizeof upper);
    if (n < 0 || n >= static_cast<int>(sizeof upper) || (n == 0 && !head.empty()))
        return false;
    int m = KLIBUnicodeStrUTF8ToCP(KLIB_CP_WIN_1252, upper, cp, sizeof cp);
    if (m < 0 || m >= static_cast<int>(sizeof cp) || (m == 0 && n > 0))
        return false;
    unsigned char key14[14] = {};
    std::memcpy(key14, cp, m < 14 ? static_cast<size_t>(m) : 14);
    const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    for (int half = 0; half < 2; ++half) {
        unsigned char k[8] = {};
        for (int bit = 0; bit < 56; ++bit) {
            int v = (key14[7 * half + bit / 8] >> (7 - bit % 8)) & 1;
            k[bit / 7] |= static_cast<unsigned char>(v << (7 - bit % 7));
        }
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int outl = 0;
        EVP_EncryptInit_ex(ctx, g_des, nullptr, k, nullptr);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_EncryptUpdate(ctx, out + 8 * half, &outl, magic, 8);
        EVP_CIPHER_CTX_free(ctx);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    setup();
    std::string plain(reinterpret_cast<const char*>(data), size);
    plain = plain.substr(0, plain.find('\0'));

    unsigned char ours[16], ref[16];
    char text[33];
    const bool ntOk = reference_nt(plain, ref);
    FUZZ_CHECK((KLIBNTPwdHash(plain.c_str(), ours, sizeof ours) == 0) == ntOk);
    FUZZ_CHECK(SDKINTPwdEncrypt(plain.c_str(), text) == (ntOk ? 0 : -1));
    if (ntOk) {
        FUZZ_CHECK(std::memcmp(ours, ref, 16) == 0);
        FUZZ_CHECK(hex(ref) == text);
    } else {
        FUZZ_CHECK(text[0] == '\0');
    }

    const bool lmOk = ntOk && reference_lm(plain, ref);
    const int lm = KLIBLMPwdHash(plain.c_str(), ours, sizeof ours);
    FUZZ_CHECK(SDKILMPwdEncrypt(plain.c_str(), text) == lm);
    if (lm == 0) {
        FUZZ_CHECK(hex(ours) == text);
        if (lmOk)
            FUZZ_CHECK(std::memcmp(ours, ref, 16) == 0);
    } else {
        FUZZ_CHECK(std::string(text) == std::string(32, 'X'));
    }
    return 0;
}
