// MTD partition access and the FIS directory, against the flash emulation.
#include "kedoflashemu.h"
#include "kedomtd.h"
#include "kedotest.h"

#include <gmock/gmock.h>

#include <cerrno>
#include <cstring>

using namespace kedotest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
namespace fe = kedo::flashemu;

namespace {

// A board whose FIS partition holds whatever the test puts there.
fe::Layout fis_only(uint32_t fis_size)
{
    fe::Layout l;
    l.base = 0x2000000;
    l.flash_size = 0x4000;
    l.erase_size = 0x1000;
    l.parts = {{"data", "/dev/mtd0", 0x2000000, 0x2000, 0x100},
               {"FIS Directory", "/dev/mtd1", 0x2002000, fis_size, 0x200}};
    l.fis_device = "/dev/mtd1";
    return l;
}

std::string last_syslog()
{
    auto lines = trace("syslog");
    return lines.empty() ? std::string() : lines.back();
}

}  // namespace

TEST(Mtd, PartitionInfoCountsThenCopiesTheLargeBoardsDirectory)
{
    ASSERT_TRUE(fe::make_board(false));
    int needed = -1;
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd7", nullptr, 0, &needed), 8);
    EXPECT_EQ(needed, 8 * 256);
    std::vector<KEDO_MTD_FIS_DESC> desc(8);
    needed = -1;
    ASSERT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd7", desc.data(), 8 * 256, &needed), 8);
    EXPECT_EQ(needed, 8 * 256);
    fe::Layout l = fe::large_layout();
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_STREQ(desc[i].name, l.parts[i].name.c_str());
        EXPECT_EQ(desc[i].flash_base, l.parts[i].address);
        EXPECT_EQ(desc[i].mem_base, l.parts[i].address);
        EXPECT_EQ(desc[i].size, l.parts[i].size);
        EXPECT_EQ(desc[i].data_length, l.parts[i].data_length);
    }
    // One byte less than the directory: refused, the out value untouched.
    needed = -1;
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd7", desc.data(), 8 * 256 - 1, &needed), -1);
    EXPECT_EQ(needed, -1);
    EXPECT_THAT(last_syslog(), MatchesRegex("3 KEDOMTDGetPartitionInfo\\([0-9]+\\): not enough memory"));
}

TEST(Mtd, PartitionInfoEdgesOfTheDirectory)
{
    // An erased directory has no entries.
    fe::BoardOptions empty;
    empty.fis_directory = false;
    ASSERT_TRUE(fe::make_board(fis_only(0x1000), empty));
    int needed = -1;
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", nullptr, 0, &needed), 0);
    EXPECT_EQ(needed, 0);

    // Sixteen entries fill the 4 KiB partition: no terminator before the end.
    std::string full;
    for (int i = 0; i < 16; ++i)
        full += fe::fis_entry_bytes("p" + std::to_string(i), 0x2000000, 0x1000, 0);
    fe::BoardOptions opt;
    opt.images["FIS Directory"] = full;
    ASSERT_TRUE(fe::make_board(fis_only(0x1000), opt));
    needed = -1;
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", nullptr, 0, &needed), -1);
    EXPECT_EQ(needed, -1);
    EXPECT_THAT(last_syslog(), MatchesRegex("3 KEDOMTDGetPartitionInfo\\([0-9]+\\): failed to read from /dev/mtd1\\(errno = 0\\)"));

    // Bad parameters, including a size without a buffer.
    KEDO_MTD_FIS_DESC one;
    clear_trace("syslog");
    EXPECT_EQ(KEDOMTDGetPartitionInfo(nullptr, nullptr, 0, &needed), -1);
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", nullptr, 0, nullptr), -1);
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", &one, 0, &needed), -1);
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", nullptr, 256, &needed), -1);
    EXPECT_EQ(trace("syslog").size(), 4u);
    EXPECT_THAT(last_syslog(), MatchesRegex("3 KEDOMTDGetPartitionInfo\\([0-9]+\\): parameter error"));
    // A missing device.
    EXPECT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd9", nullptr, 0, &needed), -1);
    EXPECT_THAT(last_syslog(), HasSubstr("fail to open mtd device, errno = 2"));
}

TEST(Mtd, DeviceInfoReportsTheWindowAndEraseSize)
{
    ASSERT_TRUE(fe::make_board(true));
    KEDO_MTD_INFO_USER info;
    std::memset(&info, 0x55, sizeof info);
    ASSERT_EQ(KEDOMTDGetDeviceInfo("/dev/mtd1", &info, sizeof info), 0);
    EXPECT_EQ(info.size, 0xd0000u);
    EXPECT_EQ(info.erasesize, 0x10000u);
    EXPECT_EQ(info.padding, 0u);
    EXPECT_EQ(KEDOMTDGetDeviceInfo("/dev/mtd1", &info, 31), -1);
    EXPECT_EQ(KEDOMTDGetDeviceInfo(nullptr, &info, 32), -1);
    EXPECT_EQ(KEDOMTDGetDeviceInfo("/dev/mtd6", &info, 32), -1);
    EXPECT_THAT(last_syslog(), HasSubstr("KEDOMTDGetDeviceInfo"));
}

TEST(Mtd, EraseLockAndUnlockWholePartitions)
{
    ASSERT_TRUE(fe::make_board(false));
    ASSERT_EQ(KEDOMTDLockPartition("/dev/mtd1"), 0);
    EXPECT_TRUE(fe::is_locked(0x50040000));
    EXPECT_TRUE(fe::is_locked(0x50130000));
    EXPECT_FALSE(fe::is_locked(0x50140000));
    EXPECT_EQ(KEDOMTDErasePartition("/dev/mtd1"), -1);
    EXPECT_EQ(last_syslog(), "3 Could not erase MTD device: /dev/mtd1, errno = 30");
    // Any value other than 1 unlocks.
    for (int value : {0, 2, -1}) {
        ASSERT_EQ(KEDOMTDLockPartition("/dev/mtd1"), 0);
        ASSERT_EQ(KEDOMTDILock("/dev/mtd1", value), 0) << value;
        EXPECT_FALSE(fe::is_locked(0x50040000)) << value;
    }
    ASSERT_EQ(KEDOMTDErasePartition("/dev/mtd1"), 0);
    EXPECT_EQ(fe::read_window("/dev/mtd1"), std::string(0x100000, '\xff'));
    EXPECT_EQ(fe::read_window("/dev/mtd2").substr(0, 64), fe::pattern("rd.gz", 64));
    EXPECT_THAT(trace("flash"), ElementsAre("lock /dev/mtd1 0x00000000 0x00100000", "refused erase /dev/mtd1 locked",
                                            "lock /dev/mtd1 0x00000000 0x00100000",
                                            "unlock /dev/mtd1 0x00000000 0x00100000",
                                            "lock /dev/mtd1 0x00000000 0x00100000",
                                            "unlock /dev/mtd1 0x00000000 0x00100000",
                                            "lock /dev/mtd1 0x00000000 0x00100000",
                                            "unlock /dev/mtd1 0x00000000 0x00100000",
                                            "erase /dev/mtd1 0x00000000 0x00100000"));
    // Failures name the function; the lock functions all report as KEDOMTDILock.
    EXPECT_EQ(KEDOMTDUnlockPartition("/dev/mtd9"), -1);
    EXPECT_THAT(last_syslog(), MatchesRegex("3 KEDOMTDILock\\([0-9]+\\): fail to open mtd device /dev/mtd9, errno = 2"));
    EXPECT_EQ(KEDOMTDErasePartition(nullptr), -1);
    EXPECT_THAT(last_syslog(), MatchesRegex("3 KEDOMTDErasePartition\\([0-9]+\\): parameter error"));
}

TEST(Mtd, WindowMoveAndFisEntryRewriteAsThePatchUsesThem)
{
    ASSERT_TRUE(fe::make_board(false));
    // rd.gz grows by one block taken from AllLib.tgz, which starts one block later.
    ASSERT_EQ(KEDOMTDModifyPartitionSize("/dev/mtd2", 0x50140000, 0x190000), 0);
    ASSERT_EQ(KEDOMTDModifyPartitionSize("/dev/mtd3", 0x502d0000, 0xe0000), 0);
    EXPECT_EQ(fe::window("/dev/mtd2").size, 0x190000u);
    EXPECT_EQ(fe::window("/dev/mtd3").address, 0x502d0000u);
    KEDO_MTD_FIS_ENTRY e{};
    std::strcpy(e.name, "rd.gz");
    e.flash_base = 0x50140000;
    e.size = 0x190000;
    e.data_length = 0x18ffff;
    ASSERT_EQ(KEDOMTDModifyFISEntry("/dev/mtd7", &e), 0);
    std::vector<KEDO_MTD_FIS_DESC> desc(8);
    int needed = 0;
    ASSERT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd7", desc.data(), 8 * 256, &needed), 8);
    EXPECT_EQ(desc[2].size, 0x190000u);
    EXPECT_EQ(desc[2].data_length, 0x18ffffu);
    EXPECT_EQ(desc[3].flash_base, 0x502c0000u);  // not rewritten yet
    // A window outside the flash or an unknown entry is refused by the kernel.
    EXPECT_EQ(KEDOMTDModifyPartitionSize("/dev/mtd3", 0x503f0000, 0x20000), -1);
    EXPECT_EQ(last_syslog(), "3 Failed to set the mtd info of /dev/mtd3 by ioctl, errno = 22");
    std::strcpy(e.name, "nosuch");
    EXPECT_EQ(KEDOMTDModifyFISEntry("/dev/mtd7", &e), -1);
    EXPECT_EQ(last_syslog(), "3 KEDOMTDModifyFISEntry: Failed to set the mtd info of /dev/mtd7 by ioctl, errno = 2");
    EXPECT_EQ(KEDOMTDModifyFISEntry("/dev/mtd7", nullptr), -1);
}

TEST(Mtd, FisEntryNameIsCutToFifteenCharacters)
{
    fe::Layout l = fis_only(0x1000);
    l.parts[0].name = "abcdefghijklmno";  // 15 characters
    ASSERT_TRUE(fe::make_board(l));
    KEDO_MTD_FIS_ENTRY e;
    std::memset(e.name, 'x', sizeof e.name);
    std::memcpy(e.name, "abcdefghijklmnop", 16);  // no terminator at all
    e.flash_base = 0x2000000;
    e.size = 0x1000;
    e.data_length = 7;
    ASSERT_EQ(KEDOMTDModifyFISEntry("/dev/mtd1", &e), 0);
    KEDO_MTD_FIS_DESC desc[2];
    int needed = 0;
    ASSERT_EQ(KEDOMTDGetPartitionInfo("/dev/mtd1", desc, sizeof desc, &needed), 2);
    EXPECT_EQ(desc[0].size, 0x1000u);
    EXPECT_EQ(desc[0].data_length, 7u);
}
