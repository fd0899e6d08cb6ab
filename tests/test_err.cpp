// The process-wide error code.
#include "kedoerr.h"
#include "kedoerrno.h"
#include "kedofile.h"
#include "kedotest.h"

#include <cerrno>

TEST(Err, SetReachesCodeAndErrnoAndStaysUntilCleared)
{
    KLIBErrSet(0xd00);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(errno, 3328);
    // A successful call does not clear the code of an earlier failure.
    kedotest::write_file("/etc/a.conf", "k=v\n");
    char buf[8];
    EXPECT_EQ(KLIBFileGetKeyValue("/etc/a.conf", "k", buf, sizeof buf, 0), 2);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    KLIBErrSet(0);
    EXPECT_EQ(KLIBErrGet(), 0);
    EXPECT_EQ(errno, 0);
}

TEST(Err, ErrnoTranslation)
{
    using kedo::ErrnoUse;
    const struct {
        int err;
        ErrnoUse use;
        int code;
    } cases[] = {
        {ENOENT, ErrnoUse::Plain, 0x700},      {ENOENT, ErrnoUse::EmptyTest, 0xa300},
        {ENOTDIR, ErrnoUse::EmptyTest, 0xa300}, {ENOTDIR, ErrnoUse::Plain, 0x8100},
        {ESRCH, ErrnoUse::Plain, 0x9100},      {EINVAL, ErrnoUse::MakeDir, 0x9200},
        {ENOSPC, ErrnoUse::EmptyTest, 0x2900}, {EACCES, ErrnoUse::Plain, 0x8100},
        {EACCES, ErrnoUse::EmptyTest, 0x8000}, {EACCES, ErrnoUse::MakeDir, 0x3c00},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kedo::errno_code(c.err, c.use), c.code) << c.err;
    errno = ENOSPC;
    EXPECT_EQ(kedo::fail_errno(), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2900);
}
