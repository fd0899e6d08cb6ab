// Password hashes: the MD5-crypt string of /etc/shadow through the system's
// crypt library, and the LM (DES) and NT (MD4) hashes of the SMB password
// file through nettle.
#include "kedoaccount.h"

#include "kedoerr.h"
#include "kedoseam.h"
#include "kedounicase.h"
#include "kedounicode.h"
#include "kedoutil.h"

#include <crypt.h>
#include <nettle/des.h>
#include <nettle/md4.h>
#include <syslog.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using kedo::fail;
using kedo::kErrBufferSmall;
using kedo::kErrParam;

namespace {

constexpr int kErrHash = 0x8100;
constexpr size_t kHashLen = 16;
constexpr size_t kSettingMax = 31;
constexpr size_t kSaltMax = 8;  // crypt reads at most 8 salt characters
constexpr int kLMChars = 14;
const char kSaltAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz./";
const uint8_t kLMMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};

// The result of SDKIPwdCrypt, valid until the next call.
struct crypt_data g_crypt;

bool salt_char(char c) { return c && std::strchr(kSaltAlphabet, c) != nullptr; }

// The "$1$" setting for crypt: the salt of the given setting (after "$1$",
// up to the next '$'), or a new one drawn from the time when that salt is
// empty or holds a character outside the salt alphabet.
std::string md5_setting(const char* given)
{
    std::string setting = given ? given : "";
    if (!setting.empty() && setting.compare(0, 3, "$1$") != 0)
        setting = "$1$" + setting;
    if (setting.size() > kSettingMax)
        setting.resize(kSettingMax);
    std::string salt;
    if (!setting.empty()) {
        salt = setting.substr(3, setting.find('$', 3) == std::string::npos ? std::string::npos
                                                                          : setting.find('$', 3) - 3);
        if (salt.size() > kSaltMax)
            salt.resize(kSaltMax);
        for (char c : salt)
            if (!salt_char(c))
                salt.clear();
    }
    if (salt.empty()) {
        long long t = static_cast<long long>(kedo::now());
        salt += kSaltAlphabet[std::llabs(t) % 64];
        salt += kSaltAlphabet[std::llabs(t + 10) % 64];
    }
    return "$1$" + salt;
}

// Spreads 7 key bytes over 8 DES key bytes, 7 bits each from the top, the
// lowest (parity) bit 0.
void des_key_bytes(const uint8_t in[7], uint8_t out[8])
{
    out[0] = in[0] >> 1;
    out[1] = static_cast<uint8_t>(((in[0] & 0x01) << 6) | (in[1] >> 2));
    out[2] = static_cast<uint8_t>(((in[1] & 0x03) << 5) | (in[2] >> 3));
    out[3] = static_cast<uint8_t>(((in[2] & 0x07) << 4) | (in[3] >> 4));
    out[4] = static_cast<uint8_t>(((in[3] & 0x0f) << 3) | (in[4] >> 5));
    out[5] = static_cast<uint8_t>(((in[4] & 0x1f) << 2) | (in[5] >> 6));
    out[6] = static_cast<uint8_t>(((in[5] & 0x3f) << 1) | (in[6] >> 7));
    out[7] = in[6] & 0x7f;
    for (int i = 0; i < 8; ++i)
        out[i] = static_cast<uint8_t>(out[i] << 1);
}

// UTF-8 to UTF-16 code units written little-endian, whatever the host.
// False for invalid UTF-8.
bool utf16le(const char* text, std::string* out)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    out->clear();
    auto unit = [out](uint32_t u) {
        out->push_back(static_cast<char>(u & 0xff));
        out->push_back(static_cast<char>((u >> 8) & 0xff));
    };
    while (*p) {
        uint32_t cp;
        int extra;
        if (*p < 0x80) {
            cp = *p;
            extra = 0;
        } else if ((*p & 0xe0) == 0xc0) {
            cp = *p & 0x1f;
            extra = 1;
        } else if ((*p & 0xf0) == 0xe0) {
            cp = *p & 0x0f;
            extra = 2;
        } else if ((*p & 0xf8) == 0xf0) {
            cp = *p & 0x07;
            extra = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xc0) != 0x80)
                return false;
            cp = (cp << 6) | (*p & 0x3f);
        }
        static const uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            unit(0xd800 | (cp >> 10));
            unit(0xdc00 | (cp & 0x3ff));
        } else {
            unit(cp);
        }
    }
    return true;
}

void hex_upper(const unsigned char* bytes, char* out)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < kHashLen; ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0xf];
    }
    out[2 * kHashLen] = '\0';
}

}  // namespace

extern "C" char* SDKIPwdCrypt(const char* szPlain, const char* szSetting)
{
    if (!szPlain) {
        KLIBErrSet(kErrParam);
        return nullptr;
    }
    try {
        const std::string setting = md5_setting(szSetting);
        char* result = crypt_rn(szPlain, setting.c_str(), &g_crypt, sizeof g_crypt);
        if (!result || result[0] == '*') {
            KLIBErrSet(kErrHash);
            return nullptr;
        }
        return result;
    } catch (const std::bad_alloc&) {
        KLIBErrSet(kedo::kErrNoMemory);
        return nullptr;
    }
}

extern "C" int KLIBLMPwdHash(const char* szPlain, unsigned char* pbOut, int cbOut)
{
    return kedo::guarded([&]() -> int {
        if (!szPlain || !pbOut)
            return fail(kErrParam);
        if (cbOut < static_cast<int>(kHashLen))
            return fail(kErrBufferSmall);
        // Only the first 14 characters count: cut before upper-casing, so a
        // long password never overflows the steps below.
        const char* end = *szPlain ? SzKLIBUnicodeUTF8StrSkip(szPlain, kLMChars) : szPlain;
        if (!end)
            return -1;
        const std::string head(szPlain, end);
        std::string upper;
        int n = KLIBUnicodeUTF8StrUpper(head.c_str(), nullptr, 0);
        if (n > 0) {
            upper.assign(static_cast<size_t>(n) + 1, '\0');
            n = KLIBUnicodeUTF8StrUpper(head.c_str(), upper.data(), n + 1);
        }
        if (n < 0 || (n == 0 && !head.empty()))
            return n < 0 ? -1 : fail(kErrHash);
        upper.resize(static_cast<size_t>(n));
        KLIB_CODEPAGE cp;
        if (KLIBUnicodeGetCodepage(KLIB_CPKEY_SMB, &cp) < 0)
            return -1;
        std::string converted;
        int m = KLIBUnicodeStrUTF8ToCP(cp, upper.c_str(), nullptr, 0);
        if (m > 0) {
            converted.assign(static_cast<size_t>(m) + 1, '\0');
            m = KLIBUnicodeStrUTF8ToCP(cp, upper.c_str(), converted.data(), m + 1);
        }
        if (m < 0 || (m == 0 && n > 0))
            return m < 0 ? -1 : fail(kErrHash);
        uint8_t key[14] = {};
        std::memcpy(key, converted.data(), static_cast<size_t>(m) < sizeof key ? static_cast<size_t>(m) : sizeof key);
        for (int half = 0; half < 2; ++half) {
            uint8_t k[8];
            des_key_bytes(key + 7 * half, k);
            struct des_ctx ctx;
            // A weak key (the empty password's all-zero key) is still set:
            // it is what the hash is defined with, not an error.
            (void)nettle_des_set_key(&ctx, k);
            nettle_des_encrypt(&ctx, sizeof kLMMagic, pbOut + 8 * half, kLMMagic);
        }
        return 0;
    });
}

extern "C" int KLIBNTPwdHash(const char* szPlain, unsigned char* pbOut, int cbOut)
{
    return kedo::guarded([&]() -> int {
        if (!szPlain || !pbOut)
            return fail(kErrParam);
        if (cbOut < static_cast<int>(kHashLen))
            return fail(kErrBufferSmall);
        // The whole password: clients hash all of it.
        std::string units;
        if (!utf16le(szPlain, &units))
            return fail(0x8000);
        struct md4_ctx ctx;
        nettle_md4_init(&ctx);
        nettle_md4_update(&ctx, units.size(), reinterpret_cast<const uint8_t*>(units.data()));
        nettle_md4_digest(&ctx, MD4_DIGEST_SIZE, pbOut);
        return 0;
    });
}

namespace {

// Prints a hash as 32 upper-case hex digits into `out`, or `failed` when
// it could not be computed: 0, or -1 with the hash's error code.
int encrypt_hex(const char* plain, char* out, const char* outName, int (*hash)(const char*, unsigned char*, int),
                const char* failed)
{
    if (!plain || !out) {
        kedo::syslogf(LOG_ERR, "kedouser: SDKIAPPLEPwdEncrypt(): Bad arguments: [szPlain] == [%p], [%s] == [%p]\n",
                      static_cast<const void*>(plain), outName, static_cast<void*>(out));
        return fail(kErrParam);
    }
    unsigned char bytes[64];
    if (hash(plain, bytes, sizeof bytes) < 0) {
        std::strcpy(out, failed);
        return -1;
    }
    hex_upper(bytes, out);
    return 0;
}

}  // namespace

extern "C" int SDKILMPwdEncrypt(const char* szPlain, char* szLMPasswd)
{
    // The SMB password file's "no LM hash" marker keeps the line valid.
    return encrypt_hex(szPlain, szLMPasswd, "szLMPasswd", KLIBLMPwdHash, "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX");
}

extern "C" int SDKINTPwdEncrypt(const char* szPlain, char* szNTPasswd)
{
    return encrypt_hex(szPlain, szNTPasswd, "szNTPasswd", KLIBNTPwdHash, "");
}
