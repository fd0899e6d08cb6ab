// USB devices and share numbers: the kernel list with the name map, the
// attached devices, the "used" list, the GUID map and registration.
#include "kedoerr.h"
#include "kedofile.h"
#include "kedoseam.h"
#include "kedostorage.h"
#include "kedotest.h"
#include "kedousb.h"
#include "kedousbparse.h"

#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace kedotest;
using kedotest::storage::StorageTest;

namespace {

// A root hub, a two-interface disk (bus 1 device 3) and a printer.
const char* const kDevices =
    "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 4\n"
    "D:  Ver= 2.00 Cls=09(hub  ) Sub=00 Prot=01 MxPS=64 #Cfgs=  1\n"
    "P:  Vendor=1d6b ProdID=0002 Rev= 2.06\n"
    "S:  Manufacturer=Linux ehci_hcd\n"
    "S:  Product=EHCI Host Controller\n"
    "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n"
    "T:  Bus=01 Lev=01 Prnt=01 Port=99 Cnt=01 Dev#=  3 Spd=1.5 MxCh= 0\n"
    "P:  Vendor=0781 ProdID=5567 Rev= 1.00\n"
    "S:  Manufacturer=Own=Maker\n"
    "S:  Product=Cruzer\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
    "I:  If#= 1 Alt= 0 #EPs= 1 Cls=ff(vend.) Sub=0a Prot=00 Driver=(none)\n"
    "T:  Bus=02 Lev=01 Prnt=01 Port=01 Cnt=01 Dev#=  7 Spd=12 MxCh= 0\n"
    "P:  Vendor=04b8 ProdID=0005 Rev= 1.00\n"
    "I:* If#= 0 Alt= 0 #EPs= 2 Cls=07(print) Sub=01 Prot=02 Driver=usblp\n";

const char* const kNameMap =
    "# comment\n"
    "0781  SanDisk Corp.\n"
    "\t5151  Cruzer Micro\n"
    "\t5567  Cruzer Blade  \n"
    "04B8  Seiko Epson Corp.\n"
    "\t0001  Stylus\n"
    "0BDA  R\xc3\xa9" "altek\n"
    "\t0129  \xe6\x97\xa5\xe6\x97\xa5 Reader\n";

class UsbTab : public StorageTest {
protected:
    void SetUp() override
    {
        StorageTest::SetUp();
        kedo::set_fake_sleep(true);
        make_dir("/tmp");
        make_dir("/usr/kedo/etc");
        write_file("/proc/bus/usb/devices", kDevices);
        write_file("/usr/kedo/etc/usb.map", kNameMap);
    }
    void TearDown() override { kedo::set_fake_sleep(false); }

    // An attached disk sd<a+disk> with its table rows.
    void attach(int disk, const std::string& path, const std::string& guid)
    {
        storage::add_disk(disk, 2048);
        std::string name = std::string("sd") + static_cast<char>('a' + disk);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", name.c_str(), path.c_str(), "%s=\"%s\"\n"), 1);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbguidtab", name.c_str(), guid.c_str(), "%s=\"%s\"\n"), 1);
    }

    static std::set<std::string> used()
    {
        char buf[1024] = "";
        KLIBFileGetKeyValue("/tmp/usbdiskapplying", "used", buf, sizeof buf, 0);
        std::set<std::string> out;
        std::stringstream in(buf);
        std::string item;
        while (std::getline(in, item, ','))
            out.insert(item);
        return out;
    }
};

TEST_F(UsbTab, OneDeviceFromTheKernelListWithMappedNames)
{
    KEDOUSB1 rec;
    ASSERT_EQ(KEDOUSBIDevGetInfo("sdb", &rec, 1, 3), 0);
    EXPECT_EQ(rec.dev_type, KEDOUSB_DISK);
    EXPECT_EQ(rec.busnum, 1);
    EXPECT_EQ(rec.level, 1);
    EXPECT_EQ(rec.devnum, 3);
    EXPECT_EQ(rec.speed, 1);  // 1.5 reads as 1
    EXPECT_EQ(rec.classid, 8);
    EXPECT_EQ(rec.subid, 6);
    EXPECT_EQ(KEDOUSBDevPortGet(&rec), KEDOUSB_FRONT_PORT);
    EXPECT_STREQ(rec.szDriver, "usb-storage");
    EXPECT_STREQ(rec.szManufacturer, "SanDisk Corp.");
    EXPECT_STREQ(rec.szProductName, "Cruzer Blade");

    // The vendor key is compared without case; a product the map lacks
    // keeps the device's own string, and an S: value is cut at its '='.
    ASSERT_EQ(KEDOUSBIDevGetInfo("lp0", &rec, 2, 7), 0);
    EXPECT_EQ(rec.dev_type, KEDOUSB_PRINTER);
    EXPECT_STREQ(rec.szManufacturer, "Seiko Epson Corp.");
    EXPECT_STREQ(rec.szProductName, "");
    write_file("/usr/kedo/etc/usb.map", "");
    ASSERT_EQ(KEDOUSBIDevGetInfo("usb", &rec, 1, 3), 0);
    EXPECT_EQ(rec.dev_type, KEDOUSB_OTHER);
    EXPECT_STREQ(rec.szManufacturer, "Own");
    EXPECT_STREQ(rec.szProductName, "Cruzer");

    EXPECT_EQ(KEDOUSBIDevGetInfo("sdb", &rec, 1, 9), -1);
    EXPECT_EQ(KEDOUSBDevPortGet(nullptr), -1);
}

// The kernel list's lines split at blanks, tabs, newlines, '(', ')' and
// '='; a key is a whole token of its line's kind and its value the token
// after it, the first such pair winning.  Keys not given stay as they were.
TEST(UsbProcLine, KeysAreWholeTokensAndTheirValueIsTheNextToken)
{
    const std::string filler(10000, 'x');
    const struct {
        std::string line;
        std::vector<std::pair<std::string, long>> expect;
        const char* driver;
    } cases[] = {
        {"T:  Bus=01 Lev=02 Prnt=01 Port=03 Cnt=01 Dev#=  4 Spd=1.5 MxCh= 0",
         {{"bus", 1}, {"level", 2}, {"port", 3}, {"devnum", 4}, {"speed", 1}}, ""},
        {"T: Bus=1 Bus=2 Lev=3 Lev=4", {{"bus", 1}, {"level", 3}}, ""},
        {"T: Bus=Lev=5", {{"bus", 0}, {"level", 5}}, ""},  // a key as the value of another
        {"T: Dev# Spd Spd 3", {{"devnum", 0}, {"speed", 0}}, ""},
        {"T: XBus=7 Busy=8 Bus(9)", {{"bus", 9}}, ""},
        {"T:\tPort\t(12)\t", {{"port", 12}}, ""},
        {"T: Spd=", {}, ""},  // the last token has no value
        {"T: " + filler + " Dev#=6 " + filler, {{"devnum", 6}}, ""},
        {"P:  Vendor=0781 ProdID=ABcd Rev= 1.00", {{"vendor", 0x781}, {"product", 0xabcd}}, ""},
        {"P: Bus=5 ProdIDs=1", {}, ""},  // keys of another kind of line
        {"I:* If#= 1 Alt= 0 Cls=ff(vend.) Sub=0a Prot=00 Driver=(none)", {{"cls", 0xff}, {"sub", 10}}, "none"},
        {"I: Cls=8 Sub Driver", {{"cls", 8}, {"sub", 0xd}}, ""},  // "Driver" read as hex
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 60));
        kedo::usb::ProcFields f;
        long* fields[] = {&f.bus, &f.level, &f.port, &f.devnum, &f.speed, &f.vendor, &f.product, &f.cls, &f.sub};
        const char* names[] = {"bus", "level", "port", "devnum", "speed", "vendor", "product", "cls", "sub"};
        for (long* v : fields)
            *v = -7;
        kedo::usb::proc_line(c.line, &f);
        for (size_t i = 0; i < std::size(fields); ++i) {
            long want = -7;
            for (const auto& e : c.expect)
                if (e.first == names[i])
                    want = e.second;
            EXPECT_EQ(*fields[i], want) << names[i];
        }
        EXPECT_EQ(f.driver, c.driver);
    }
}

// The map lookup on its own: ids looked up without case, names trimmed and
// cut to the buffer (never inside a UTF-8 character), a buffer left alone
// when its line is not found, and a product searched only among its
// vendor's lines.
TEST_F(UsbTab, NameMapLookup)
{
    const struct {
        long vendor, product;
        int vsize;
        const char *vendor_name, *product_name;
    } cases[] = {
        {0x0781, 0x5567, 64, "SanDisk Corp.", "Cruzer Blade"},
        {0x04b8, 0x0001, 64, "Seiko Epson Corp.", "Stylus"},
        {0x0781, 0x0001, 64, "SanDisk Corp.", "(kept)"},  // Stylus is Epson's
        {0x04b8, 0x5151, 5, "Seik", "(kept)"},
        {0x0bda, 0x0001, 3, "R", "(kept)"},                  // not "R\xc3"
        {0x0bda, 0x0001, 4, "R\xc3\xa9", "(kept)"},
        {0x1234, 0x5151, 64, "(kept)", "(kept)"},
    };
    for (const auto& c : cases) {
        char vendor[64] = "(kept)", product[64] = "(kept)";
        ASSERT_EQ(KEDOUSBINameMapGet(c.vendor, vendor, c.vsize, c.product, product, sizeof product), 0) << c.vendor;
        EXPECT_STREQ(vendor, c.vendor_name) << c.vendor;
        EXPECT_STREQ(product, c.product_name) << c.vendor;
    }
    {
        char vendor[64] = "", product[5] = "";
        ASSERT_EQ(KEDOUSBINameMapGet(0x0bda, vendor, sizeof vendor, 0x0129, product, sizeof product), 0);
        EXPECT_STREQ(vendor, "R\xc3\xa9" "altek");
        EXPECT_STREQ(product, "\xe6\x97\xa5");  // not the first byte of the second character
    }
    char vendor[8] = "", product[8] = "";
    EXPECT_EQ(KEDOUSBINameMapGet(0x0781, nullptr, 8, 0x5567, product, 8), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    std::filesystem::remove(at("/usr/kedo/etc/usb.map"));
    EXPECT_EQ(KEDOUSBINameMapGet(0x0781, vendor, 8, 0x5567, product, 8), -1);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    EXPECT_STREQ(vendor, "");
}

TEST_F(UsbTab, DeviceByTableRowAndByUsbPath)
{
    attach(1, "/devices/usb1/001/003", "G1");
    KEDOUSB1 rec;
    ASSERT_EQ(KEDOUSBDevGetInfo("sdb", &rec), 0);
    EXPECT_EQ(rec.devnum, 3);
    ASSERT_EQ(KEDOUSBDevBusnoGetInfo("usb/2/7", &rec), 0);
    EXPECT_EQ(rec.busnum, 2);

    int bus = 0, dev = 0;
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdc", "nopath", nullptr), 1);
    EXPECT_EQ(KEDOUSBIGetNumByName("sdc", &bus, &dev), -1);
    EXPECT_EQ(KEDOUSBIGetNumByName("sdz", &bus, &dev), -1);
    KLIBErrSet(0);
    EXPECT_EQ(KEDOUSBDevGetInfo("sdz", &rec), -1);
    EXPECT_EQ(KLIBErrGet(), 0xd00);
    EXPECT_EQ(KEDOUSBDevBusnoGetInfo("7", &rec), -1);
}

TEST_F(UsbTab, ListHasOneRecordPerInterfaceAndMarksAttachedDevices)
{
    attach(1, "/devices/usb1/001/003", "G1");
    PKEDOUSB1 list = nullptr;
    ASSERT_EQ(KEDOUSBDevListGetInfo(&list), 4);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0].dev_type, 0);
    EXPECT_STREQ(list[0].szManufacturer, "Linux ehci_hcd");
    // The disk's first interface carries the T: fields, the second only
    // class, subclass, driver and the mapped names.
    EXPECT_EQ(list[1].dev_type, KEDOUSB_DISK | KEDOUSB_ATTACHED);
    EXPECT_EQ(list[1].port, 99);
    EXPECT_EQ(list[1].devnum, 3);
    EXPECT_STREQ(list[1].szProductName, "Cruzer Blade");
    EXPECT_EQ(list[2].dev_type, 0);
    EXPECT_EQ(list[2].busnum, 0);
    EXPECT_EQ(list[2].port, 0);
    EXPECT_EQ(list[2].classid, 0xff);
    EXPECT_STREQ(list[2].szDriver, "none");
    EXPECT_STREQ(list[2].szManufacturer, "SanDisk Corp.");
    EXPECT_STREQ(list[2].szProductName, "Cruzer Blade");
    EXPECT_EQ(list[3].dev_type, 0);  // the printer is not in the table
    EXPECT_EQ(list[4].busnum, 0);    // the zeroed record past the count
    std::free(list);

    ::unlink(at("/proc/bus/usb/devices").c_str());
    KLIBErrSet(0);
    EXPECT_EQ(KEDOUSBDevListGetInfo(&list), 0);
    EXPECT_EQ(KLIBErrGet(), 0x900);
    std::free(list);
}

// A disk row marks its device only when the disk's node opens; the name map
// is read in blocks, so a line cut by a block's end and a last line without
// its newline still give their names.
TEST_F(UsbTab, ListMarksOnlyOpeningNodesAndReadsALargeMapWhole)
{
    attach(1, "/devices/usb1/001/003", "G1");
    // The last matching row has no node: the earlier one with a node marks.
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdc", "/devices/usb1/001/003", nullptr), 1);
    // The hub's only row has no node: it stays unmarked.
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdd", "/devices/usb1/001/001", nullptr), 1);
    std::string map = "# filler\n";
    while (map.size() < 65536 - 8)
        map += "# filler\n";
    map += "0781  SanDisk Corp.\n\t5567  Cruzer Blade\n1d6b  Linux Foundation\n04b8  Seiko Epson Corp.";
    write_file("/usr/kedo/etc/usb.map", map);
    PKEDOUSB1 list = nullptr;
    ASSERT_EQ(KEDOUSBDevListGetInfo(&list), 4);
    EXPECT_EQ(list[0].dev_type, 0);
    EXPECT_STREQ(list[0].szManufacturer, "Linux Foundation");
    EXPECT_EQ(list[1].dev_type, KEDOUSB_DISK | KEDOUSB_ATTACHED);
    EXPECT_STREQ(list[1].szManufacturer, "SanDisk Corp.");
    EXPECT_STREQ(list[1].szProductName, "Cruzer Blade");
    EXPECT_STREQ(list[3].szManufacturer, "Seiko Epson Corp.");
    std::free(list);
}

TEST_F(UsbTab, EnumListsAttachedDevicesOfTheKinds)
{
    attach(1, "/devices/usb1/001/003", "G1");
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "sdc", "/devices/usb1/001/004", nullptr), 1);  // no node
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "lp0", "/devices/usb2/002/007", nullptr), 1);
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbtab", "x", "/devices/usb2/002/008", nullptr), 1);

    struct Case {
        int mask;
        std::vector<std::string> names;
    };
    for (const Case& c : std::vector<Case>{{2, {"sdb"}}, {4, {"lp0"}}, {6, {"sdb", "lp0"}}}) {
        SCOPED_TRACE(c.mask);
        int needed = 0;
        ASSERT_EQ(KEDOUSBDevEnum(c.mask, nullptr, 0, &needed), static_cast<int>(c.names.size()));
        // A block of exactly the size reported (ASan sees any overrun).
        std::vector<char> block(static_cast<size_t>(needed));
        char** names = reinterpret_cast<char**>(block.data());
        ASSERT_EQ(KEDOUSBDevEnum(c.mask, names, needed, &needed), static_cast<int>(c.names.size()));
        for (size_t i = 0; i < c.names.size(); ++i)
            EXPECT_EQ(names[i], c.names[i]);
        KLIBErrSet(0);
        EXPECT_EQ(KEDOUSBDevEnum(c.mask, names, needed - 1, &needed), -1);
        EXPECT_EQ(KLIBErrGet(), 0x100);
    }
    int needed = 0;
    char* one[2];
    struct Bad {
        int mask, size;
        int* needed;
    };
    for (const Bad& b : std::vector<Bad>{{1, 0, &needed}, {2, 0, nullptr}, {2, 8, &needed}}) {
        KLIBErrSet(0);
        EXPECT_EQ(KEDOUSBDevEnum(b.mask, nullptr, b.size, b.needed), -1);
        EXPECT_EQ(KLIBErrGet(), 0xd00);
    }
    ::unlink(at("/tmp/usbtab").c_str());
    EXPECT_EQ(KEDOUSBDevEnum(6, one, sizeof one, &needed), 0);
}

TEST_F(UsbTab, KernelQueryAnswersTheDevicesInt)
{
    storage::add_disk(1, 2048);
    EXPECT_EQ(KEDOUSBDevKernelQuery("sdb"), -1);  // the request fails
    write_file("/dev/sdb.desc", read_file("/dev/sdb.desc") + "usbquery 42\n");
    EXPECT_EQ(KEDOUSBDevKernelQuery("sdb"), 42);
    EXPECT_EQ(KEDOUSBDevKernelQuery("sdc"), -1);
    EXPECT_EQ(KEDOUSBDevKernelQuery("../sdb"), -1);
}

TEST_F(UsbTab, FreeNumbers)
{
    attach(1, "/devices/usb1/001/003", "G1");
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 1);  // no "used" key yet
    struct Case {
        const char* used;
        int expect;
    };
    for (const Case& c : std::vector<Case>{{"", 1},
                                           {"1,2,4", 3},
                                           {"2,x,0,16,1", 3},
                                           {"1,2,3,4,5,6,7,8,9,10,11,12,13,14,15", -1}}) {
        SCOPED_TRACE(c.used);
        ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbdiskapplying", "used", c.used, "%s=\"%s\"\n"), 1);
        EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), c.expect);
    }
    // A GUID bound to 5 gets 5 even while "used" says 5 ...
    write_file("/usr/kedo/etc/usbno_guid.map", "5=\"G1\"\n");
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbdiskapplying", "used", "5,1", "%s=\"%s\"\n"), 1);
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 5);
    storage::add_mount("/dev/sdb1", "/volumeUSB5");
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 5);
    // ... unless another disk is mounted under 5 now (not /volumeUSB50).
    storage::set_mounts("/dev/sdc1 /volumeUSB50 ext3 rw 0 0\n");
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 5);
    storage::set_mounts("/dev/sdc1 /volumeUSB5/usbshare vfat rw 0 0\n");
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 2);
}

TEST_F(UsbTab, RegistrationBindsTheGuidAndRollBackRestoresIt)
{
    attach(1, "/devices/usb1/001/003", "G1");
    attach(2, "/devices/usb1/001/004", "G2");
    write_file("/usr/kedo/etc/usbno_guid.map", "1=\"OLD\"\n");
    int num = 0;
    char prev[65];
    ASSERT_EQ(KEDOUSBRegisterPostFixNumber("sdb", &num, prev, sizeof prev), 0);
    EXPECT_EQ(num, 1);
    EXPECT_STREQ(prev, "OLD");
    ASSERT_EQ(KEDOUSBRegisterPostFixNumber("sdc", &num, prev, sizeof prev), 0);
    EXPECT_EQ(num, 2);
    EXPECT_STREQ(prev, "");
    EXPECT_EQ(used(), (std::set<std::string>{"1", "2"}));
    int got = 0;
    ASSERT_EQ(KEDOUSBDevNumGet("sdc", &got), 0);
    EXPECT_EQ(got, 2);
    ASSERT_EQ(KEDOUSBGuidNumGet("G1", &got), 0);
    EXPECT_EQ(got, 1);
    EXPECT_EQ(KEDOUSBGuidNumGet("g1", &got), -1);  // case counts

    ASSERT_EQ(KEDOUSBRollBackPostFixNumberMap(1, "OLD"), 0);
    ASSERT_EQ(KEDOUSBRollBackPostFixNumberMap(2, ""), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "1=\"OLD\"\n");
    EXPECT_EQ(used(), std::set<std::string>{});
    EXPECT_EQ(read_file("/tmp/usbdiskapplying"), "used=\"\"\n");

    // Preset numbers, the used list kept without duplicates, and a device
    // without a GUID row.
    ASSERT_EQ(KEDOUSBRegisterPostFixNumberEx("sdc", nullptr, nullptr, 0, 12), 0);
    ASSERT_EQ(KEDOUSBRegisterPostFixNumberEx("sdc", nullptr, nullptr, 0, 12), 0);
    ASSERT_EQ(KEDOIModifyUSBUsedList(3, 0), 0);
    EXPECT_EQ(used(), (std::set<std::string>{"3", "12"}));
    EXPECT_EQ(read_file("/tmp/usbdiskapplying"),
              "used=\"" + kedo::usb::used_modify("12", 3, false) + "\"\n");
    KLIBErrSet(0);
    EXPECT_EQ(KEDOUSBRegisterPostFixNumber("sdd", &num, nullptr, 0), -1);
    EXPECT_EQ(KLIBErrGet(), 0x2000);
    for (int bad : {0, 16})
        EXPECT_EQ(KEDOIModifyUSBUsedList(bad, 0), -1);
}

TEST_F(UsbTab, AGuidIsBoundToOneNumberOnly)
{
    attach(1, "/devices/usb1/001/003", "G1");
    write_file("/usr/kedo/etc/usbno_guid.map", "3=\"G1\"\n4=\"G2\"\n");
    char prev[65];
    ASSERT_EQ(KEDOUSBRegisterPostFixNumberEx("sdb", nullptr, prev, sizeof prev, 7), 0);
    EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "4=\"G2\"\n7=\"G1\"\n");
    int got = 0;
    ASSERT_EQ(KEDOUSBDevNumGet("sdb", &got), 0);
    EXPECT_EQ(got, 7);
    ASSERT_EQ(KEDOUSBRegisterPostFixNumberEx("sdb", nullptr, prev, sizeof prev, 4), 0);
    EXPECT_STREQ(prev, "G2");
    EXPECT_EQ(read_file("/usr/kedo/etc/usbno_guid.map"), "4=\"G1\"\n");
    EXPECT_EQ(KEDOUSBFreeNumGet("sdb"), 4);
}

TEST_F(UsbTab, AllFifteenUsedFailsAndABusyLockChangesNothing)
{
    attach(1, "/devices/usb1/001/003", "G1");
    ASSERT_EQ(KLIBFileSetKeyValue("/tmp/usbdiskapplying", "used", "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15",
                                  "%s=\"%s\"\n"),
              1);
    int num = 0;
    EXPECT_EQ(KEDOUSBRegisterPostFixNumber("sdb", &num, nullptr, 0), -1);
    EXPECT_FALSE(exists("/usr/kedo/etc/usbno_guid.map"));

    // Another process holds the lock: every writer fails with 0x400.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t holder = start_process([&] {
        if (ErrKLIBFileLock(KLIB_LOCK_USBIDMAP | 6, 0) != 0)
            return 1;
        (void)!::write(ready[1], "x", 1);
        ::pause();
        return 0;
    });
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    RootSnapshot before;
    for (auto call : {+[] { return KEDOIModifyUSBUsedList(3, 1); },
                      +[] { return KEDOUSBRegisterPostFixNumberEx("sdb", nullptr, nullptr, 0, 3); },
                      +[] { return KEDOUSBRollBackPostFixNumberMap(3, "G"); }}) {
        KLIBErrSet(0);
        EXPECT_EQ(call(), -1);
        EXPECT_EQ(KLIBErrGet(), 0x400);
    }
    EXPECT_TRUE(before.changed_files().empty());
    ::kill(holder, SIGKILL);
    wait_process(holder);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(UsbTab, TwoProcessesRegisteringAtOnceGetDistinctNumbers)
{
    kedo::set_fake_sleep(false);
    attach(1, "/devices/usb1/001/003", "G1");
    attach(2, "/devices/usb1/001/004", "G2");
    std::vector<pid_t> pids;
    for (const char* dev : {"sdb", "sdc"})
        pids.push_back(start_process([dev] {
            int n = 0;
            return KEDOUSBRegisterPostFixNumber(dev, &n, nullptr, 0) == 0 ? n : 100;
        }));
    std::set<int> got;
    for (pid_t p : pids)
        got.insert(wait_process(p));
    EXPECT_EQ(got, (std::set<int>{1, 2}));
    EXPECT_EQ(used(), (std::set<std::string>{"1", "2"}));
}

}  // namespace
