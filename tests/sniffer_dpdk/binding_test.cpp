// Dedicated-capture start-up pieces that need no DPDK: the card map and
// interface list, binding and the restore script (replayed by the program's
// restorer), kernel modules, huge pages and the start-up arithmetic, all on a
// fake sysfs/procfs tree.
#include "core/support/LogCapture.hpp"
#include "core/support/temp_tree.hpp"

#include <marrowfin/ChildProcess.hpp>
#include <sniffer/DpdkNetworkCapture.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <filesystem>
#include <sstream>

using namespace ferrowind;

namespace {

// A machine with three Ethernet cards and a bridge: a compatible ixgbe card
// (eth1), a card on a built-in driver that carries the default route (eth0),
// a compatible card without a driver and a card already on uio_pci_generic.
class FakeMachine {
public:
    FakeMachine() {
        paths.sysfs = tree.path("sys");
        paths.procfs = tree.path("proc");
        paths.modules = tree.path("lib/modules");
        paths.hugeMount = tree.path("mnt/huge");
        for (const char* d : {"ixgbe", "e1000e", "uio_pci_generic", "virtio-pci"}) {
            for (const char* f : {"bind", "unbind", "new_id"})
                tree.write(std::string("sys/bus/pci/drivers/") + d + "/" + f, "");
        }
        // Only ixgbe is a module; e1000e is built in (no module directory).
        std::filesystem::create_directories(tree.path("sys/bus/pci/drivers/ixgbe/module/drivers/pci:ixgbe"));
        card("0000:03:00.0", "0x020000", "0x8086", "0x10fb", "ixgbe", "eth1");
        card("0000:00:19.0", "0x020000", "0x10ec", "0x8168", "e1000e", "eth0");
        card("0000:04:00.0", "0x020000", "0x8086", "0x1572", "", "");
        card("0000:05:00.0", "0x020000", "0x1af4", "0x1000", "uio_pci_generic", "");
        // A virtio card: its interface sits under its virtio device.
        card("0000:06:00.0", "0x020000", "0x1af4", "0x1000", "virtio-pci", "");
        std::filesystem::create_directories(tree.path("sys/bus/pci/devices/0000:06:00.0/virtio2/net/eth2"));
        card("0000:00:01.0", "0x060400", "0x8086", "0x7191", "", "");  // a bridge: not listed
        tree.write("proc/net/route",
                   "Iface\tDestination\tGateway\tFlags\n"
                   "eth0\t00000000\t0100A8C0\t0003\n"
                   "eth1\t0000A8C0\t00000000\t0001\n"
                   "eth2\t0000FEA9\t00000000\t0001\n");
        tree.write("scripts/.keep", "");
        std::filesystem::create_directories(tree.path("mnt"));
        DpdkNetworkCaptureStrategy::setSystemPaths(paths);
    }
    ~FakeMachine() { DpdkNetworkCaptureStrategy::setSystemPaths(DpdkSystemPaths()); }

    void card(const std::string& address, const std::string& klass, const std::string& vendor,
              const std::string& device, const std::string& driver, const std::string& ifname) {
        const std::string dir = "sys/bus/pci/devices/" + address + "/";
        tree.write(dir + "class", klass + "\n");
        tree.write(dir + "vendor", vendor + "\n");
        tree.write(dir + "device", device + "\n");
        tree.write(dir + "driver_override", "");
        if (!driver.empty())
            std::filesystem::create_directory_symlink("../../../bus/pci/drivers/" + driver,
                                                      tree.path(dir + "driver"));
        if (!ifname.empty()) std::filesystem::create_directories(tree.path(dir + "net/" + ifname));
    }

    std::string read(const std::string& relative) const {
        return mf_test::TempTree::read(tree.path(relative));
    }

    mf_test::TempTree tree;
    DpdkSystemPaths paths;
};

struct XmlConfig {
    explicit XmlConfig(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
              xmlFreeDoc) {}
    xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc;
};

std::string captures(const std::vector<std::string>& interfaces, bool offline = false) {
    std::string text = "<Reactor>";
    for (const auto& i : interfaces)
        text += "<Capture><Interface>" + i + "</Interface>" + (offline ? "<Offline>true</Offline>" : "") +
                "</Capture>";
    return text + "</Reactor>";
}

}  // namespace

TEST(DpdkInterfaceList, CompatibleAndOtherCardsWithDriversInterfacesAndActiveRoutes) {
    FakeMachine m;
    log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.NetworkCapture");
    std::ostringstream out;
    DpdkNetworkCaptureStrategy::getInterfaceList(logger, out, m.paths);
    EXPECT_EQ(
        "Dedicated capture mode compatible devices\n"
        "=========================================\n"
        "0000:03:00.0 driver=ixgbe if=eth1\n"
        "0000:04:00.0 driver= if=\n"
        "0000:05:00.0 driver=uio_pci_generic if=\n"
        "0000:06:00.0 driver=virtio-pci if=eth2 *Active*\n"
        "\n"
        "Dedicated capture mode non-compatible devices\n"
        "=============================================\n"
        "0000:00:19.0 driver=e1000e if=eth0 *Active*\n",
        out.str());

    // A link-local route makes a card active too; the base class reaches the
    // list once the library registered it.
    m.tree.write("proc/net/route", "Iface\tDestination\neth1\t0000FEA9\n");
    registerDpdkCapture();
    std::ostringstream via_base;
    NetworkCaptureStrategy::getInterfaceList(logger, via_base, sniffer::CAPTURE_MODE_DPDK);
    EXPECT_NE(std::string::npos, via_base.str().find("0000:03:00.0 driver=ixgbe if=eth1 *Active*\n"));
}

TEST(DpdkInterfaceList, UnreadableFilesSkipTheirCardOnly) {
    FakeMachine m;
    std::filesystem::remove(m.tree.path("sys/bus/pci/devices/0000:03:00.0/vendor"));
    std::filesystem::remove(m.tree.path("proc/net/route"));
    testsupport::LogCapture log("stream.NetworkCapture");
    log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.NetworkCapture");
    PciInfoMap map;
    DpdkNetworkCaptureStrategy::pci_build_meta(logger, map, m.paths);
    EXPECT_EQ(0u, map.count("0000:03:00.0"));
    EXPECT_EQ(4u, map.size());
    EXPECT_FALSE(map["0000:00:19.0"].active);
    EXPECT_TRUE(log.contains("could not open " + m.paths.sysfs + "/bus/pci/devices/0000:03:00.0/vendor"));
    EXPECT_TRUE(log.contains("could not open " + m.paths.procfs + "/net/route"));
}

TEST(DpdkBinding, OnlyNamedCompatibleInactiveCardsWithADriverAreTakenAndRestored) {
    FakeMachine m;
    SnifferReactor reactor;
    reactor.setScriptsDirectory(m.tree.path("scripts"));
    DpdkNetworkCaptureStrategy s(reactor);
    s.setUioDriverModuleName("uio_pci_generic");
    testsupport::LogCapture log("stream.NetworkCapture");
    // Named: the ixgbe card, the active card, the driverless card, the card
    // already on the DPDK driver. Not named: none is taken on its own.
    XmlConfig config(
        captures({"0000:03:00.0", "0000:00:19.0", "0000:04:00.0", "0000:05:00.0", "0000:06:00.0"}));
    s.setCaptureInterface(config.root()->children);
    s.bind_dpdk_nics();

    EXPECT_EQ(std::vector<std::string>{"0000:03:00.0"}, s.boundCards());
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/ixgbe/unbind"));
    EXPECT_EQ("8086 10fb", m.read("sys/bus/pci/drivers/uio_pci_generic/new_id"));
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/uio_pci_generic/bind"));
    EXPECT_EQ("", m.read("sys/bus/pci/drivers/e1000e/unbind"));
    EXPECT_TRUE(log.contains("Not binding 0000:00:19.0: it carries an active route"));
    EXPECT_TRUE(log.contains("Not binding 0000:04:00.0: it has no kernel driver to return to"));
    EXPECT_TRUE(log.contains("Not binding 0000:06:00.0: it carries an active route"));

    const std::string sys = m.paths.sysfs;
    EXPECT_EQ("echo 0000:03:00.0 >> " + sys + "/bus/pci/drivers/uio_pci_generic/unbind\n" + "echo ixgbe >> " +
                  sys + "/bus/pci/devices/0000:03:00.0/driver_override\n" + "echo 0000:03:00.0 >> " + sys +
                  "/bus/pci/drivers/ixgbe/bind\n",
              m.read("scripts/restore_interfaces.sh"));

    // The program's restorer gives the card back through those lines.
    capture::InterfaceRestorer restorer(m.tree.path("scripts"), sys, log4cplus::Logger::getInstance("test"));
    ASSERT_TRUE(restorer.restoreInterfaces());
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/uio_pci_generic/unbind"));
    EXPECT_EQ("ixgbe", m.read("sys/bus/pci/devices/0000:03:00.0/driver_override"));
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/ixgbe/bind"));
}

TEST(DpdkBinding, WithoutNamedCardsOrWhenReplayingFilesNoCardIsTaken) {
    for (const std::string& config_text : {captures({}), captures({"/tmp/a.pcap"}, true)}) {
        FakeMachine m;
        m.tree.write("scripts/restore_interfaces.sh", "echo stale >> /sys/bus/pci/drivers/x/bind\n");
        SnifferReactor reactor;
        reactor.setScriptsDirectory(m.tree.path("scripts"));
        DpdkNetworkCaptureStrategy s(reactor);
        s.setUioDriverModuleName("uio_pci_generic");
        XmlConfig config(config_text);
        s.setCaptureInterface(config.root()->children);
        s.bind_dpdk_nics();
        EXPECT_TRUE(s.boundCards().empty());
        EXPECT_EQ("", m.read("sys/bus/pci/drivers/ixgbe/unbind"));
        EXPECT_EQ("", m.read("scripts/restore_interfaces.sh")) << "the script describes the latest start-up";
    }
}

TEST(DpdkBinding, RefusedSysfsWritesAreReportedAndTheCardIsLeftAlone) {
    FakeMachine m;
    // The kernel refuses the unbind (here: it is not a writable file).
    std::filesystem::remove(m.tree.path("sys/bus/pci/drivers/ixgbe/unbind"));
    std::filesystem::create_directory(m.tree.path("sys/bus/pci/drivers/ixgbe/unbind"));
    SnifferReactor reactor;
    reactor.setScriptsDirectory(m.tree.path("scripts"));
    DpdkNetworkCaptureStrategy s(reactor);
    s.setUioDriverModuleName("uio_pci_generic");
    testsupport::LogCapture log("stream.NetworkCapture");
    XmlConfig config(captures({"0000:03:00.0"}));
    s.setCaptureInterface(config.root()->children);
    s.bind_dpdk_nics();
    EXPECT_TRUE(s.boundCards().empty());
    EXPECT_TRUE(log.contains("could not open " + m.paths.sysfs + "/bus/pci/drivers/ixgbe/unbind"));
    EXPECT_EQ("", m.read("scripts/restore_interfaces.sh"));
    EXPECT_EQ("", m.read("sys/bus/pci/drivers/uio_pci_generic/new_id"));
}

TEST(DpdkBinding, NewIdRefusedFallsBackToDriverOverride) {
    FakeMachine m;
    std::filesystem::remove(m.tree.path("sys/bus/pci/drivers/uio_pci_generic/new_id"));
    SnifferReactor reactor;
    reactor.setScriptsDirectory(m.tree.path("scripts"));
    DpdkNetworkCaptureStrategy s(reactor);
    EXPECT_TRUE(s.set_driver_for_device("0000:03:00.0", "uio_pci_generic", "8086", "10fb"));
    EXPECT_EQ("uio_pci_generic", m.read("sys/bus/pci/devices/0000:03:00.0/driver_override"));
    testsupport::LogCapture log("stream.NetworkCapture");
    EXPECT_FALSE(s.set_driver_for_device("0000:09:00.0", "uio_pci_generic", "8086", "10fb"));
    EXPECT_TRUE(log.contains("Failed to set driver uio_pci_generic for device 0000:09:00.0. Unable to open"));
}

TEST(DpdkStartUp, DriverNameMustBeAPlainModuleName) {
    FakeMachine m;
    for (const char* name : {"../../../tmp/x", "uio pci", "a/b", "uio;reboot", "uio\tpci"}) {
        SnifferReactor reactor;
        reactor.setScriptsDirectory(m.tree.path("scripts"));
        DpdkNetworkCaptureStrategy s(reactor);
        XmlConfig config(
            std::string("<Reactor><UioDriverModuleName>") + name +
            "</UioDriverModuleName><Capture><Interface>0000:03:00.0</Interface></Capture></Reactor>");
        testsupport::LogCapture log("stream.NetworkCapture");
        EXPECT_THROW(s.init(config.root()), DpdkNetworkCaptureStrategy::DpdkInitializationException) << name;
        EXPECT_TRUE(log.contains("Invalid UioDriverModuleName")) << name;
        EXPECT_FALSE(m.tree.exists(m.tree.path("scripts/restore_interfaces.sh"))) << name;
    }
    EXPECT_TRUE(DpdkNetworkCaptureStrategy::isValidDriverName("vfio-pci"));
    EXPECT_TRUE(DpdkNetworkCaptureStrategy::isValidDriverName("uio_pci_generic"));
}

TEST(DpdkStartUp, AFailedStartUpGivesTheCardsItTookBack) {
    FakeMachine m;
    m.tree.write("proc/modules", "uio 1 0 - Live 0x0\nuio_pci_generic 1 0 - Live 0x0\n");
    const char* home = std::getenv("HOME");
    const std::string saved = home != nullptr ? home : "";
    ::setenv("HOME", m.tree.path("no-such-home").c_str(), 1);
    DpdkNetworkCaptureStrategy::setTestEalArguments({"--no-huge", "--file-prefix=mf-test-unused"}, 0);
    SnifferReactor reactor;
    reactor.setScriptsDirectory(m.tree.path("scripts"));
    DpdkNetworkCaptureStrategy s(reactor);
    XmlConfig config(captures({"0000:03:00.0"}));
    testsupport::LogCapture log("stream.NetworkCapture");
    EXPECT_THROW(s.init(config.root()), DpdkNetworkCaptureStrategy::DpdkInitializationException);
    if (home != nullptr)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
    DpdkNetworkCaptureStrategy::setTestEalArguments({}, 0);

    EXPECT_TRUE(log.contains("Error: Directory " + m.tree.path("no-such-home") + " doesn't exist"));
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/ixgbe/unbind"));
    EXPECT_EQ("ixgbe", m.read("sys/bus/pci/devices/0000:03:00.0/driver_override"));
    EXPECT_EQ("0000:03:00.0", m.read("sys/bus/pci/drivers/ixgbe/bind"));
    EXPECT_TRUE(s.boundCards().empty());
    EXPECT_TRUE(log.contains("DPDK start-up failed: the cards and huge pages it set up were restored"));
}

TEST(DpdkStartUp, KernelModules) {
    FakeMachine m;
    SnifferReactor reactor;
    DpdkNetworkCaptureStrategy s(reactor);
    testsupport::LogCapture log("stream.NetworkCapture");

    // Loaded already (vfio-pci is listed as vfio_pci): nothing to do.
    m.tree.write("proc/modules", "vfio_pci 16384 0 - Live 0x0\nuio 20480 1 vfio_pci, Live 0x0\n");
    s.setUioDriverModuleName("vfio-pci");
    s.init_uio_driver();
    EXPECT_TRUE(log.contains("UIO drivers are already loaded vfio-pci"));

    // Not loaded: looked for under drivers/uio; a compressed module is not found.
    m.tree.write("proc/modules", "uio 20480 0 - Live 0x0\n");
    m.tree.write("proc/version", "Linux version 6.1.0-test (gcc) #1 SMP\n");
    m.tree.write("lib/modules/6.1.0-test/kernel/drivers/uio/vfio-pci.ko.xz", "x");
    EXPECT_THROW_MESSAGE(
        s.init_uio_driver(), std::runtime_error,
        "could not find kernel module " + m.paths.modules + "/6.1.0-test/kernel/drivers/uio/vfio-pci.ko");

    m.tree.write("proc/version", "something else\n");
    EXPECT_THROW_MESSAGE(s.init_uio_driver(), std::runtime_error,
                         "could not get kernel version from " + m.paths.procfs + "/version");

    // No module list: nothing is loaded and the start-up goes on.
    std::filesystem::remove(m.tree.path("proc/modules"));
    EXPECT_NO_THROW(s.init_uio_driver());
    EXPECT_TRUE(log.contains("could not open " + m.paths.procfs + "/modules"));
}

TEST(DpdkStartUp, HugePages) {
    struct Case {
        const char* meminfo;
        const char* written;  // to nr_hugepages; "" nothing
        const char* error;    // "" none
    };
    const Case cases[] = {
        {"Hugepagesize:       2048 kB\nHugePages_Total:     512\n", "1024", ""},
        {"HugePages_Total:    2048\nHugepagesize:       2048 kB\n", "", ""},
        {"Hugepagesize:    1048576 kB\nHugePages_Total:       2\n", "4", ""},
        {"Hugepagesize:      16384 kB\nHugePages_Total:       0\n", "", "Unsupported Hugepage size 16384"},
        {"Hugepagesize:  99999999999 kB\n", "", "Invalid Hugepagesize value 99999999999"},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        m.tree.write("proc/meminfo", std::string("MemTotal:  1000 kB\n") + c.meminfo);
        m.tree.write("proc/sys/vm/nr_hugepages", "");
        // Any hugetlbfs mount means none is made (tests never mount).
        m.tree.write("proc/mounts", "hugetlbfs /dev/hugepages hugetlbfs rw,relatime,pagesize=2M 0 0\n");
        SnifferReactor reactor;
        DpdkNetworkCaptureStrategy s(reactor);
        if (*c.error != 0) {
            EXPECT_THROW_MESSAGE(s.init_huge_page(), std::runtime_error, c.error);
            continue;
        }
        s.init_huge_page();
        EXPECT_EQ(c.written, m.read("proc/sys/vm/nr_hugepages")) << c.meminfo;
        EXPECT_TRUE(std::filesystem::is_directory(m.paths.hugeMount));
    }
}

TEST(DpdkStartUp, CoreMaskClientLimitAndRingSize) {
    EXPECT_EQ("ff", DpdkNetworkCaptureStrategy::coreMask(8));
    EXPECT_EQ("fff", DpdkNetworkCaptureStrategy::coreMask(12));
    EXPECT_EQ("7fffffffffffffff", DpdkNetworkCaptureStrategy::coreMask(63));
    EXPECT_EQ("ffffffffffffffff", DpdkNetworkCaptureStrategy::coreMask(64));
    EXPECT_EQ("ffffffffffffffff", DpdkNetworkCaptureStrategy::coreMask(200));
    EXPECT_EQ(6u, DpdkNetworkCaptureStrategy::clientLimit(8));
    EXPECT_EQ(1u, DpdkNetworkCaptureStrategy::clientLimit(3));
    EXPECT_EQ(3u, DpdkNetworkCaptureStrategy::clientLimit(8, 4)) << "lcores 1 to 4 receive";
    EXPECT_EQ(131072u, DpdkNetworkCaptureStrategy::adjustedRingSize(100000));
    EXPECT_EQ(262144u, DpdkNetworkCaptureStrategy::adjustedRingSize(262144));
    EXPECT_EQ(1u, DpdkNetworkCaptureStrategy::adjustedRingSize(0));
    EXPECT_EQ(1u << 31, DpdkNetworkCaptureStrategy::adjustedRingSize((1u << 30) + 1));
}

TEST(DpdkStartUp, CaptureElements) {
    SnifferReactor reactor;
    DpdkNetworkCaptureStrategy s(reactor);
    XmlConfig config(
        "<Reactor>"
        "<Capture><Interface>0000:03:00.0</Interface><BitsPerSecond>+800</BitsPerSecond>"
        "<ReassembleIP>False</ReassembleIP></Capture>"
        "<Capture><Interface>/tmp/a.pcap</Interface><Offline>true</Offline><BitsPerSecond>8000000</"
        "BitsPerSecond></Capture>"
        "<Capture><Interface>0000:03:00.0</Interface><CaptureThreads>3</CaptureThreads></Capture>"
        "<Capture><Name>no interface</Name><CaptureThreads>2</CaptureThreads></Capture>"
        "</Reactor>");
    s.setCaptureInterface(config.root()->children);
    EXPECT_EQ(std::set<std::string>{"0000:03:00.0"}, s.captureInterfaces());
    EXPECT_EQ(std::set<std::string>{"/tmp/a.pcap"}, s.pcapFiles());
    EXPECT_EQ(0u, s.bitsPerSecondLimit()) << "the last Capture with an Interface decides";
    EXPECT_TRUE(s.reassembleIp()) << "only the exact text false turns reassembly off";
    EXPECT_EQ(3u, s.captureThreads()) << "the receive loops serve every port: the largest count decides";

    XmlConfig off(
        "<Reactor><Capture><ReassembleIP>false</ReassembleIP></Capture>"
        "<Capture><Interface>x</Interface><BitsPerSecond>-1</BitsPerSecond>"
        "<ReassembleIP>true</ReassembleIP></Capture></Reactor>");
    s.setCaptureInterface(off.root()->children);
    EXPECT_FALSE(s.reassembleIp());
    EXPECT_EQ(UINT64_MAX, s.bitsPerSecondLimit());
    EXPECT_EQ(1u, s.captureThreads());
}
