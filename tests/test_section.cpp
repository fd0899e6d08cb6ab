// Section files: header rules, reading, exact bytes of rewritten files in
// slot order, failures that must leave the file as it was, and the one-pass
// key setters.
#include "kedotest.h"

#include "kedoerr.h"
#include "kedofile.h"
#include "kedohash.h"
#include "kedolist.h"
#include "kedosection.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace {

using kedotest::read_file;
using kedotest::write_file;

// Slots among 31 of the keys used below: comment 2, path 11, browseable 19,
// k 7, m 8, k1 12, k2 14, abc 29, abcd 5.

struct Hash {
    PKLIBSZHASH h = PshKLIBSzHashAlloc(0);
    Hash() = default;
    Hash(std::initializer_list<std::pair<const char*, const char*>> pairs)
    {
        for (const auto& p : pairs)
            KLIBSzHashSetValue(&h, p.first, p.second);
    }
    ~Hash() { KLIBSzHashFree(h); }
    std::map<std::string, std::string> pairs() const
    {
        std::map<std::string, std::string> m;
        for (int i = 0; i < h->nHash; ++i)
            if (h->pPairs[i].szKey)
                m[h->pPairs[i].szKey] = h->pPairs[i].szVal;
        return m;
    }
};

using Pairs = std::map<std::string, std::string>;

TEST(Section, HeaderRulesAndReading)
{
    write_file("/etc/s.conf",
               "top=0\n"
               "[a] x\n"
               "\tk=wrong1\n"
               "[ab]\n"
               "\tk=wrong2\n"
               "[ a ]\n"
               "\tk=wrong3\n"
               "[a]  \t\n"
               "\tk = 1\n"
               "\tm = \"3\"\n"
               "#c=comment\n"
               "noequals\n"
               " = novalue\n"
               "\tk=2\n"
               "[b]\n"
               "\tk=b\n"
               "[a]\n"
               "\tk=second\n");
    Hash h{{"old", "kept"}};
    EXPECT_EQ(KLIBFileGetSection("/etc/s.conf", "a", &h.h), 4);
    // Later keys overwrite earlier ones; comment lines are read as keys.
    EXPECT_EQ(h.pairs(), (Pairs{{"old", "kept"}, {"k", "2"}, {"m", "3"}, {"#c", "comment"}}));
    Hash none;
    EXPECT_EQ(KLIBFileGetSection("/etc/s.conf", "missing", &none.h), 0);
    EXPECT_EQ(KLIBFileGetSection("/etc/none", "a", &none.h), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    EXPECT_EQ(KLIBFileGetSection("/etc/s.conf", nullptr, &none.h), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);

    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    KLIBSzListPush(&l, "before");
    // "[a] x" is no header; names are taken as written, duplicates included.
    EXPECT_EQ(KLIBFileEnumSection("/etc/s.conf", &l), 6);
    std::vector<std::string> names(l->pszItem, l->pszItem + l->nItem);
    EXPECT_EQ(names, (std::vector<std::string>{"before", "ab", " a ", "a", "b", "a"}));
    KLIBSzListFree(l);

    Hash all;
    EXPECT_EQ(KLIBFileGetKeys("/etc/s.conf", &all.h), 4);
    EXPECT_EQ(all.pairs(), (Pairs{{"top", "0"}, {"k", "second"}, {"m", "3"}, {"#c", "comment"}}));
}

TEST(Section, ReadingGrowsTheCallersHashAndList)
{
    std::string file;
    for (int s = 0; s < 40; ++s) {
        file += "[share" + std::to_string(s) + "]\n";
        if (s == 7)
            for (int k = 0; k < 40; ++k)
                file += "\tkey" + std::to_string(k) + " = value" + std::to_string(k) + "\n";
    }
    write_file("/etc/s.conf", file);
    Hash h;
    PKLIBSZHASH before = h.h;
    EXPECT_EQ(KLIBFileGetSection("/etc/s.conf", "share7", &h.h), 40);
    EXPECT_NE(h.h, before);
    EXPECT_EQ(h.h->nHash, 119);
    EXPECT_STREQ(SzKLIBSzHashGetValue(h.h, "key39"), "value39");
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    PKLIBSZLIST first = l;
    EXPECT_EQ(KLIBFileEnumSection("/etc/s.conf", &l), 40);
    EXPECT_NE(l, first);
    EXPECT_STREQ(l->pszItem[39], "share39");
    KLIBSzListFree(l);
}

TEST(Section, EnumRefusesOverlongHeader)
{
    write_file("/etc/s.conf", "[ok]\n[" + std::string(1030, 'n') + "]\n");
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    EXPECT_EQ(KLIBFileEnumSection("/etc/s.conf", &l), -1);
    KLIBSzListFree(l);
}

TEST(Section, EnumReportsAFailedPushAsItsOwnError)
{
    // A list with no free room that cannot double any more: its first push
    // fails for want of memory, and the later overlong header does not
    // change what the caller is told.
    write_file("/etc/s.conf", "[a]\n[" + std::string(1030, 'n') + "]\n");
    PKLIBSZLIST l = PslKLIBSzListAlloc(0);
    l->nFree = 0;
    l->nSize = 0x40000000;
    EXPECT_EQ(KLIBFileEnumSection("/etc/s.conf", &l), -1);
    EXPECT_EQ(KLIBErrGet(), 0x200);
    EXPECT_EQ(l->nItem, 0);
    KLIBSzListFree(l);
}

TEST(Section, AddWritesPairsInSlotOrder)
{
    write_file("/etc/smb.conf", "[global]\n\tworkgroup=W");
    Hash h{{"path", "/volume1/pub"}, {"comment", "Public"}, {"browseable", "yes"}};
    EXPECT_EQ(ErrKLIBFileAddSection("/etc/smb.conf", "pub", h.h, "\t%s=%s\n"), 1);
    EXPECT_EQ(read_file("/etc/smb.conf"),
              "[global]\n\tworkgroup=W\n"
              "[pub]\n\tcomment=Public\n\tpath=/volume1/pub\n\tbrowseable=yes\n");
    std::string before = read_file("/etc/smb.conf");
    EXPECT_EQ(ErrKLIBFileAddSection("/etc/smb.conf", "pub", h.h, nullptr), 0);
    EXPECT_EQ(read_file("/etc/smb.conf"), before);

    write_file("/etc/empty.conf", "");
    Hash ab{{"abc", "1"}, {"abcd", "2"}};
    EXPECT_EQ(ErrKLIBFileAddSection("/etc/empty.conf", "s", ab.h, nullptr), 1);
    EXPECT_EQ(read_file("/etc/empty.conf"), "\n[s]\nabcd=2\nabc=1\n");
    EXPECT_EQ(ErrKLIBFileAddSection("/etc/missing.conf", "s", ab.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST(Section, ReplaceKeepsCommentsAfterNewPairsAndRenames)
{
    const std::string file =
        "[global]\n"
        "\tx=1\n"
        "[pub]\n"
        "\tpath=/old\n"
        "# keep me\n"
        "\tguest ok=no\n"
        "; and me\n"
        "[other]\n"
        "\ty=2\n"
        "[pub]\n"
        "\tpath=/dup\n";
    write_file("/etc/smb.conf", file);
    Hash h{{"path", "/volume1/pub"}, {"comment", "Pub"}};
    EXPECT_EQ(ErrKLIBFileSetSection("/etc/smb.conf", "pub", "public", h.h, "\t%s = %s\n"), 1);
    EXPECT_EQ(read_file("/etc/smb.conf"),
              "[global]\n"
              "\tx=1\n"
              "[public]\n"
              "\tcomment = Pub\n"
              "\tpath = /volume1/pub\n"
              "# keep me\n"
              "; and me\n"
              "[other]\n"
              "\ty=2\n"
              "[public]\n"
              "\tcomment = Pub\n"
              "\tpath = /volume1/pub\n");
    // No such section: 0, the file unchanged; a set never adds a section.
    std::string before = read_file("/etc/smb.conf");
    EXPECT_EQ(ErrKLIBFileSetSection("/etc/smb.conf", "pub", nullptr, h.h, nullptr), 0);
    EXPECT_EQ(read_file("/etc/smb.conf"), before);
    EXPECT_FALSE(kedotest::exists("/etc/smb.conf.tmp"));
}

TEST(Section, RemoveLeavesCommentsAndNamedHeadersOnly)
{
    write_file("/etc/s.conf",
               "[a]\n\tk=1\n# note\n"
               "[ab]\n\tk=2\n"
               "[a] x\n\tk=3\n"
               "[a]  \n\tk=4\n");
    EXPECT_EQ(ErrKLIBFileRemoveSection("/etc/s.conf", "a"), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "# note\n[ab]\n\tk=2\n[a] x\n\tk=3\n");
    EXPECT_EQ(ErrKLIBFileRemoveSection("/etc/s.conf", "a"), 0);
    EXPECT_EQ(ErrKLIBFileRemoveSection("/etc/none", "a"), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST(Section, SetSectionValueAddsSectionOrKey)
{
    write_file("/etc/s.conf", "[a]\n\tm=1\n");
    EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "b", "k", "v", "\t%s=%s\n"), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "[a]\n\tm=1\n[b]\n\tk=v\n");
    EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "a", "k", "2", "\t%s=%s\n"), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "[a]\n\tk=2\n\tm=1\n[b]\n\tk=v\n");
}

TEST(Section, CommentKeysAreNotWrittenBackAsPairs)
{
    write_file("/etc/s.conf", "[a]\n#c=old comment\n\tk=1\n");
    // Every set rewrites the section from what it read, comment keys included:
    // the file must not grow.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "a", "m", std::to_string(i).c_str(), nullptr), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "[a]\nk=1\nm=2\n#c=old comment\n");
    // Writing a hash that holds such keys skips them as well.
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    Hash h{{"#c", "x"}, {";d", "y"}, {"k", "1"}};
    EXPECT_EQ(KLIBIHashWriteSection(out, "a", h.h, nullptr), 0);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, size), "[a]\nk=1\n");
    std::free(buf);
}

TEST(Section, PairsNeverEndTheirSection)
{
    // The key "[x" comes from an indented line; written at the start of a
    // line it would end the section and leave k and m outside it.
    write_file("/etc/s.conf", "[a]\n [x=1\n\tk=2\n[b]\n\tz=0\n");
    EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "a", "m", "3", nullptr), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "[a]\nk=2\nm=3\n\t[x=1\n[b]\n\tz=0\n");
    Hash h;
    EXPECT_EQ(KLIBFileGetSection("/etc/s.conf", "a", &h.h), 3);
    EXPECT_EQ(h.pairs(), (Pairs{{"[x", "1"}, {"k", "2"}, {"m", "3"}}));
}

TEST(Section, BadFormatsAndLineBreakingTextChangeNothing)
{
    const std::string file = "[a]\n\tk=1\n";
    write_file("/etc/s.conf", file);
    Hash h{{"k", "2"}};
    for (const char* format : {"%s=%s", "%s%s=\n", "%s\n=%s", "%d=%s\n", "%s=%s%n\n", "=%s%s\n", "%s=%s\n%s"}) {
        KLIBErrSet(0);
        EXPECT_EQ(ErrKLIBFileSetSection("/etc/s.conf", "a", nullptr, h.h, format), -1) << format;
        EXPECT_EQ(KLIBErrGet(), 0xd00) << format;
        EXPECT_EQ(ErrKLIBFileAddSection("/etc/s.conf", "b", h.h, format), -1) << format;
        EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "c", "k", "v", format), -1) << format;
    }
    Hash bad{{"k", "1\n[global]\nguest ok=yes"}};
    EXPECT_EQ(ErrKLIBFileSetSection("/etc/s.conf", "a", nullptr, bad.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(ErrKLIBFileAddSection("/etc/s.conf", "x]\n[global", h.h, nullptr), -1);
    EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "a", "k", "v\nx=y", nullptr), -1);
    EXPECT_EQ(KLIBFileSetSectionValue("/etc/s.conf", "a", "k=j", "v", nullptr), -1);
    EXPECT_EQ(read_file("/etc/s.conf"), file);
    // Formats with blanks and quotes around the value are fine.
    EXPECT_EQ(ErrKLIBFileSetSection("/etc/s.conf", "a", nullptr, h.h, "\t%s = \"%s\"\n"), 1);
    EXPECT_EQ(read_file("/etc/s.conf"), "[a]\n\tk = \"2\"\n");
}

TEST(Section, AddSectionFailureCutsTheFileBack)
{
    const std::string file = "[a]\n\tk=1\n";
    write_file("/etc/s.conf", file);
    std::string big(4096, 'v');
    Hash h{{"k", big.c_str()}};
    // Writing past a file size limit fails part way (EFBIG).
    struct rlimit saved;
    getrlimit(RLIMIT_FSIZE, &saved);
    struct sigaction ignore {}, old_action;
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old_action);
    struct rlimit small = saved;
    small.rlim_cur = file.size() + 100;
    setrlimit(RLIMIT_FSIZE, &small);
    int rc = ErrKLIBFileAddSection("/etc/s.conf", "b", h.h, nullptr);
    int code = KLIBErrGet();
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old_action, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(code, 0xb00);
    EXPECT_EQ(read_file("/etc/s.conf"), file);
}

TEST(Section, ReadErrorOrOverlongNameLeavesOriginal)
{
    // Reading this process's memory from offset 0 fails with EIO.
    kedotest::make_dir("/etc");
    ASSERT_EQ(symlink("/proc/self/mem", kedotest::at("/etc/mem").c_str()), 0);
    Hash h{{"k", "1"}};
    KLIBErrSet(0);
    EXPECT_EQ(ErrKLIBFileSetSection("/etc/mem", "a", nullptr, h.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_FALSE(kedotest::exists("/etc/mem.tmp"));
    EXPECT_EQ(KLIBFileSetKeys("/etc/mem", h.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0xa00);
    EXPECT_EQ(KLIBSzHashCount(h.h), 1);

    std::string long_name = "/etc/" + std::string(8200, 'n');
    EXPECT_EQ(ErrKLIBFileRemoveSection(long_name.c_str(), "a"), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
}

TEST(KeySetters, SetKeysRewritesFirstLineAndAppendsTheRest)
{
    write_file("/etc/k.conf", "# k1=comment\nk1=old\nother=1\nk1=second\nlast=x");
    Hash h{{"k1", "new"}, {"k2", "two"}};
    EXPECT_EQ(KLIBFileSetKeys("/etc/k.conf", h.h, "%s=\"%s\"\n"), 2);
    EXPECT_EQ(read_file("/etc/k.conf"), "# k1=comment\nk1=\"new\"\nother=1\nk1=second\nlast=x\nk2=\"two\"\n");
    EXPECT_EQ(KLIBSzHashCount(h.h), 0);
    // Nothing to write: 0 and the file untouched.
    Hash none;
    EXPECT_EQ(KLIBFileSetKeys("/etc/k.conf", none.h, nullptr), 0);
    EXPECT_FALSE(kedotest::exists("/etc/k.conf.tmp"));
    // Appended keys follow slot order: abcd (5) before abc (29).
    write_file("/etc/n.conf", "");
    Hash ab{{"abc", "1"}, {"abcd", "2"}};
    EXPECT_EQ(KLIBFileSetKeys("/etc/n.conf", ab.h, nullptr), 2);
    EXPECT_EQ(read_file("/etc/n.conf"), "abcd=2\nabc=1\n");
    EXPECT_EQ(KLIBFileSetKeys("/etc/none.conf", ab.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
}

TEST(KeySetters, LineMoveAndKeyValues)
{
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    Hash h{{"k", "v"}};
    EXPECT_EQ(KLIBILineKeyMoveHash2File(out, "# k=1", h.h, nullptr), 0);
    EXPECT_EQ(KLIBILineKeyMoveHash2File(out, "   ", h.h, nullptr), 0);
    EXPECT_EQ(KLIBILineKeyMoveHash2File(out, "j=1", h.h, nullptr), 0);
    EXPECT_EQ(KLIBILineKeyMoveHash2File(out, "  k = old\n", h.h, "%s = %s\n"), 1);
    EXPECT_EQ(KLIBILineKeyMoveHash2File(out, "k=again", h.h, nullptr), 0);
    EXPECT_EQ(KLIBILineKeyMoveHash2File(nullptr, "k=1", h.h, nullptr), -1);
    std::fclose(out);
    EXPECT_EQ(std::string(buf, size), "k = v\n");
    std::free(buf);

    write_file("/etc/k.conf", "a=1\n");
    Hash kv{{"a", "2"}, {"b", "3"}};
    EXPECT_EQ(KLIBFileSetKeyValues("/etc/k.conf", kv.h, nullptr), 0);
    EXPECT_EQ(read_file("/etc/k.conf"), "a=2\nb=3\n");
    Hash empty;
    EXPECT_EQ(KLIBFileSetKeyValues("/etc/k.conf", empty.h, nullptr), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2a00);
}

}  // namespace
