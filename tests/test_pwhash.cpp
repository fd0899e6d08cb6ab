// Password hashes against published vectors and independent tools: MD4 of
// RFC 1320, DES known answers, MD5-crypt against `openssl passwd -1`, LM
// and NT against OpenSSL's own MD4 and DES-ECB (legacy provider).
#include "kedoaccount.h"
#include "kedoerr.h"
#include "kedoseam.h"
#include "kedotest.h"

#include <nettle/des.h>
#include <nettle/md4.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

using namespace kedotest;

namespace {

std::string Hex(const unsigned char* p, size_t n)
{
    static const char d[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

std::vector<unsigned char> Bytes(const std::string& hex)
{
    std::vector<unsigned char> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// OpenSSL 3's legacy provider holds MD4 and single DES.
struct Legacy {
    Legacy()
    {
        legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        base = OSSL_PROVIDER_load(nullptr, "default");
    }
    ~Legacy()
    {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (base)
            OSSL_PROVIDER_unload(base);
    }
    OSSL_PROVIDER* legacy;
    OSSL_PROVIDER* base;
};

std::string OpensslMd4(const std::string& data)
{
    Legacy l;
    EVP_MD* md = EVP_MD_fetch(nullptr, "MD4", nullptr);
    EXPECT_NE(md, nullptr);
    unsigned char out[16];
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
    EVP_MD_free(md);
    return Hex(out, 16);
}

std::string OpensslDes(const unsigned char key[8], const unsigned char block[8])
{
    Legacy l;
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "DES-ECB", nullptr);
    EXPECT_NE(c, nullptr);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char out[16];
    int n = 0;
    EVP_EncryptInit_ex(ctx, c, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out, &n, block, 8);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(c);
    return Hex(out, 8);
}

// The LM hash as published: the 14 code-page bytes, each 7-byte half
// spread to a DES key bit by bit, "KGS!@#$%" encrypted under each.
std::string ReferenceLm(const std::string& cpBytes)
{
    unsigned char key14[14] = {};
    std::memcpy(key14, cpBytes.data(), cpBytes.size() < 14 ? cpBytes.size() : 14);
    std::string out;
    const unsigned char magic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
    for (int half = 0; half < 2; ++half) {
        unsigned char k[8] = {};
        for (int bit = 0; bit < 56; ++bit) {
            int v = (key14[7 * half + bit / 8] >> (7 - bit % 8)) & 1;
            k[bit / 7] |= static_cast<unsigned char>(v << (7 - bit % 7));
        }
        out += OpensslDes(k, magic);
    }
    return out;
}

std::string Utf16le(const std::u16string& s)
{
    std::string out;
    for (char16_t u : s) {
        out += static_cast<char>(u & 0xff);
        out += static_cast<char>(u >> 8);
    }
    return out;
}

std::string Lm(const char* plain)
{
    char out[33];
    EXPECT_EQ(SDKILMPwdEncrypt(plain, out), 0) << plain;
    return out;
}

std::string Nt(const char* plain)
{
    char out[33];
    EXPECT_EQ(SDKINTPwdEncrypt(plain, out), 0) << plain;
    return out;
}

class PwHash : public ::testing::Test {
protected:
    void SetUp() override { write_file("/etc/kedoinfo.conf", "codepage=\"1252\"\n"); }
};

}  // namespace

TEST_F(PwHash, Md4SuiteOfRfc1320)
{
    const char* cases[][2] = {
        {"", "31D6CFE0D16AE931B73C59D7E0C089C0"},
        {"a", "BDE52CB31DE33E46245E05FBDBD6FB24"},
        {"abc", "A448017AAF21D8525FC10AE87AA6729D"},
        {"message digest", "D9130A8164549FE818874806E1C7014B"},
        {"abcdefghijklmnopqrstuvwxyz", "D79E1C308AA5BBCDEEA8ED63DF412DA9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043F8582F241DB351CE627E153E7F0E4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "E33B4DDC9C38F2199C3E7B164FCC0536"},
    };
    for (auto& c : cases) {
        struct md4_ctx ctx;
        unsigned char d[16];
        nettle_md4_init(&ctx);
        nettle_md4_update(&ctx, std::strlen(c[0]), reinterpret_cast<const uint8_t*>(c[0]));
        nettle_md4_digest(&ctx, 16, d);
        EXPECT_EQ(Hex(d, 16), c[1]) << c[0];
    }
}

TEST_F(PwHash, DesKnownAnswers)
{
    // NBS validation values: key, plain text, cipher text.
    const char* cases[][3] = {
        {"0123456789ABCDEF", "4E6F772069732074", "3FA40E8A984D4815"},
        {"133457799BBCDFF1", "0123456789ABCDEF", "85E813540F0AB405"},
        {"0101010101010101", "95F8A5E5DD31D900", "8000000000000000"},
        {"8001010101010101", "0000000000000000", "95A8D72813DAA94D"},
    };
    for (auto& c : cases) {
        std::vector<unsigned char> key = Bytes(c[0]), in = Bytes(c[1]);
        struct des_ctx ctx;
        nettle_des_set_key(&ctx, key.data());
        unsigned char out[8];
        nettle_des_encrypt(&ctx, 8, out, in.data());
        EXPECT_EQ(Hex(out, 8), c[2]) << c[0];
    }
}

TEST_F(PwHash, LmAndNtAgainstOpenssl)
{
    // Published values first.
    EXPECT_EQ(Lm("password"), "E52CAC67419A9A224A3B108F3FA6CB6D");
    EXPECT_EQ(Nt("password"), "8846F7EAEE8FB117AD06BDD830B7586C");
    // The empty password: DES under an all-zero (weak) key, twice.
    EXPECT_EQ(Lm(""), "AAD3B435B51404EEAAD3B435B51404EE");
    EXPECT_EQ(Lm(""), ReferenceLm(""));
    EXPECT_EQ(Nt(""), OpensslMd4(""));

    struct Case {
        const char* plain;
        std::string cp1252Upper;
        std::u16string units;
    } cases[] = {
        {"abc", "ABC", u"abc"},
        {"Secret#1", "SECRET#1", u"Secret#1"},
        {"caf\xc3\xa9", "CAF\xc9", u"caf\u00e9"},
        {"abcdefghijklmnopqrst", "ABCDEFGHIJKLMN", u"abcdefghijklmnopqrst"},
        {"\xf0\x9f\x94\x91key", "", u"\U0001F511key"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Nt(c.plain), OpensslMd4(Utf16le(c.units))) << c.plain;
        if (!c.cp1252Upper.empty()) {
            EXPECT_EQ(Lm(c.plain), ReferenceLm(c.cp1252Upper)) << c.plain;
        }
    }
    // abc hashes the six bytes a 0 b 0 c 0; a non-ASCII letter its unit.
    EXPECT_EQ(Nt("abc"), OpensslMd4(std::string("a\0b\0c\0", 6)));
    EXPECT_NE(Nt("caf\xc3\xa9"), OpensslMd4(Utf16le(u"caf\u00c3\u00a9")));
    // A long password is cut to 14 characters, never refused; the NT hash
    // covers all of it.
    const std::string longer(200, 'x');
    EXPECT_EQ(Lm(longer.c_str()), Lm(std::string(14, 'x').c_str()));
    EXPECT_EQ(Nt(longer.c_str()), OpensslMd4(Utf16le(std::u16string(200, u'x'))));
}

TEST_F(PwHash, FailuresNeverPrintAHashThatWasNotComputed)
{
    char out[33];
    std::memset(out, '?', sizeof out);
    // No configured code page: the LM hash cannot be formed.
    write_file("/etc/kedoinfo.conf", "");
    EXPECT_EQ(SDKILMPwdEncrypt("password", out), -1);
    EXPECT_EQ(std::string(out), std::string(32, 'X'));
    // Not UTF-8: no NT hash.
    EXPECT_EQ(SDKINTPwdEncrypt("bad\xff", out), -1);
    EXPECT_EQ(std::string(out), "");
    EXPECT_EQ(SDKINTPwdEncrypt(nullptr, out), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(SDKILMPwdEncrypt("x", nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    unsigned char raw[16];
    EXPECT_EQ(KLIBNTPwdHash("x", raw, 15), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
    EXPECT_EQ(KLIBLMPwdHash("x", raw, 15), -1);
    EXPECT_EQ(KLIBErrGet(), 0x100);
}

// A password the configured code page cannot hold has no LM hash: the
// conversion's failure, never a hash over a substitute byte.  Its NT hash
// does not depend on the code page.
TEST_F(PwHash, LmFailsForCharactersTheCodePageLacks)
{
    const char* lacking[] = {"\xe2\x82\xacuro", "ab\xe4\xb8\xad", "\xf0\x9f\x94\x91key", "x\xc5\x93"};
    std::vector<std::string> nt;
    for (const char* plain : lacking)
        nt.push_back(Nt(plain));
    write_file("/etc/kedoinfo.conf", "codepage=\"437\"\n");
    for (size_t i = 0; i < std::size(lacking); ++i) {
        const char* plain = lacking[i];
        unsigned char raw[16];
        KLIBErrSet(0);
        EXPECT_EQ(KLIBLMPwdHash(plain, raw, sizeof raw), -1) << plain;
        EXPECT_EQ(KLIBErrGet(), 0x8000) << plain;
        char out[33];
        std::memset(out, '?', sizeof out);
        EXPECT_EQ(SDKILMPwdEncrypt(plain, out), -1);
        EXPECT_EQ(std::string(out), std::string(32, 'X'));
        EXPECT_EQ(Nt(plain), nt[i]) << plain;
    }
    // What the page holds still hashes: upper-case e acute is 0x90 in 437.
    EXPECT_EQ(Lm("caf\xc3\xa9"), ReferenceLm("CAF\x90"));
    // Past the first 14 characters nothing counts, a lacking one neither.
    EXPECT_EQ(Lm("abcdefghijklmn\xe4\xb8\xad"), Lm("abcdefghijklmn"));
}

TEST_F(PwHash, Md5CryptAgainstOpensslPasswd)
{
    link_program("/usr/bin/openssl", "/usr/bin/openssl");
    auto openssl = [](const std::string& salt, const std::string& plain) {
        std::string out;
        kedo::RunOptions opt;
        opt.capture = &out;
        EXPECT_EQ(kedo::run({"/usr/bin/openssl", "passwd", "-1", "-salt", salt, plain}, opt), 0);
        return out.substr(0, out.find('\n'));
    };
    const std::string ab = openssl("ab", "password");
    ASSERT_EQ(ab.rfind("$1$ab$", 0), 0u) << ab;
    struct Case {
        const char* setting;
        const char* plain;
        std::string expect;
    } cases[] = {
        {"ab", "password", ab},
        {"$1$ab$whatever", "password", ab},
        {"$1$saltsalt$", "secret", openssl("saltsalt", "secret")},
        {"$1$saltsaltXYZ$", "secret", openssl("saltsalt", "secret")},
        {"ab", "p\xc3\xa4ss", openssl("ab", "p\xc3\xa4ss")},
    };
    for (const Case& c : cases) {
        const char* r = SDKIPwdCrypt(c.plain, c.setting);
        ASSERT_NE(r, nullptr) << c.setting;
        EXPECT_EQ(std::string(r), c.expect) << c.setting;
    }
}

TEST_F(PwHash, NewSaltsComeFromTheTimeAndOldHashesNeverBecomeSalts)
{
    struct Case {
        long long t;
        const char* setting;
        const char* prefix;
    } cases[] = {
        {0, "", "$1$0A$"},      {53, "", "$1$r/$"},     {53, nullptr, "$1$r/$"}, {-5, "", "$1$55$"},
        {0, "!", "$1$0A$"},     {0, "*", "$1$0A$"},     {0, "$6$abc$def", "$1$0A$"},
        {0, "$1$$x", "$1$0A$"}, {0, "a!b", "$1$0A$"},
    };
    for (const Case& c : cases) {
        write_file("/.fixture/time", std::to_string(c.t) + "\n");
        const char* r = SDKIPwdCrypt("pw", c.setting);
        ASSERT_NE(r, nullptr) << (c.setting ? c.setting : "(null)");
        EXPECT_EQ(std::string(r).rfind(c.prefix, 0), 0u) << r;
    }
    EXPECT_EQ(SDKIPwdCrypt(nullptr, "ab"), nullptr);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}
