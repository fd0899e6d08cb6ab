// The process-wide error code.
#include "kedoerr.h"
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
