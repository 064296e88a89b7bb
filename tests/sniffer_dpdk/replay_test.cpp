// Dedicated capture end to end: committed captures replayed through DPDK's
// pcap driver (test-only EAL arguments, no huge pages, no cards) give the
// events the libpcap path gives, with counters equal to the files' frames.
// DPDK starts once per process, so each test here runs in its own process
// (ctest does that); a second start-up in one process is skipped.
#include "core/support/LogCapture.hpp"
#include "sniffer/support/pcap_support.hpp"

#include <sniffer/CaptureVariant.hpp>
#include <sniffer/DpdkCaptureSource.hpp>
#include <sniffer/DpdkNetworkCapture.hpp>
#include <sniffer/PcapCaptureSource.hpp>

#include <ferrowind/YajlGen.hpp>

#include <expect_throw.hpp>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <pcap/pcap.h>
#include <rte_lcore.h>
#include <rte_mempool.h>
#include <rte_memzone.h>
#include <rte_ring.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yajl/yajl_gen.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <tuple>

using namespace reactortest;

namespace {

std::string filePrefix() { return "mf-test-" + std::to_string(::getpid()); }

bool s_dpdk_started_in_process = false;

// DPDK leaves its (empty) runtime folder behind.
struct RuntimeFolderCleanup {
    ~RuntimeFolderCleanup() {
        std::error_code ec;
        if (s_dpdk_started_in_process) std::filesystem::remove_all("/var/run/dpdk/" + filePrefix(), ec);
    }
} s_runtime_folder_cleanup;

// The core mask names every online processor.
bool mayRunOnEveryProcessor() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 &&
           CPU_COUNT(&set) >= ::sysconf(_SC_NPROCESSORS_ONLN);
}

// DPDK needs lcores 0 and 1 and one per client; `extra` adds EAL arguments.
#define SKIP_UNLESS_DPDK_CAN_START() SKIP_UNLESS_DPDK_CAN_START_WITH(std::vector<std::string>())
#define SKIP_UNLESS_DPDK_CAN_START_WITH(extra)                                                            \
    do {                                                                                                  \
        if (::sysconf(_SC_NPROCESSORS_ONLN) < 3)                                                          \
            GTEST_SKIP() << "dedicated capture needs at least 3 online processors, this machine has "     \
                         << ::sysconf(_SC_NPROCESSORS_ONLN);                                              \
        if (!mayRunOnEveryProcessor())                                                                    \
            GTEST_SKIP() << "DPDK takes every online processor, this process may not run on all of them"; \
        if (s_dpdk_started_in_process)                                                                    \
            GTEST_SKIP() << "DPDK starts once per process: run this test alone (ctest does)";             \
        s_dpdk_started_in_process = true;                                                                 \
        std::vector<std::string> arguments = {"--no-huge",                                                \
                                              "-m",                                                       \
                                              "256",                                                      \
                                              "--no-shconf",                                              \
                                              "--no-pci",                                                 \
                                              "--no-telemetry",                                           \
                                              "--file-prefix=" + filePrefix()};                           \
        for (const std::string& a : extra) arguments.push_back(a);                                        \
        DpdkNetworkCaptureStrategy::setTestEalArguments(arguments, 8191);                                 \
    } while (0)

struct ReplayXml {
    explicit ReplayXml(const std::string& text)
        : doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
              xmlFreeDoc) {}
    xmlNode* root() const { return xmlDocGetRootElement(doc.get()); }
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc;
};

// Dedicated mode over the given files (each its own pcap port).
std::string dedicatedMode(const std::vector<std::string>& files, unsigned threads,
                          const std::string& extra = "") {
    std::string text =
        "<FwConfig><DedicatedCaptureMode>1</DedicatedCaptureMode><ProcessingThreads>" +
        std::to_string(threads) +
        "</ProcessingThreads><PacketProcessingSleepInterval>1000</PacketProcessingSleepInterval>"
        "<MaxPacketQueueSize>4096</MaxPacketQueueSize>" +
        extra;
    for (const auto& f : files)
        text += "<Capture><Interface>" + f + "</Interface><Offline>true</Offline></Capture>";
    return text + "</FwConfig>";
}

// Earliest and latest record time of the files, in seconds.
std::pair<long, long> recordTimes(const std::vector<std::string>& files) {
    long first = LONG_MAX, last = 0;
    for (const auto& file : files) {
        char error[PCAP_ERRBUF_SIZE];
        pcap_t* pcap = pcap_open_offline(file.c_str(), error);
        if (pcap == nullptr) continue;
        pcap_pkthdr* header;
        const u_char* bytes;
        while (pcap_next_ex(pcap, &header, &bytes) == 1) {
            first = std::min<long>(first, header->ts.tv_sec);
            last = std::max<long>(last, header->ts.tv_sec);
        }
        pcap_close(pcap);
    }
    return {first, last};
}

unsigned frameCount(const std::string& file) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(file.c_str(), error);
    if (pcap == nullptr) return 0;
    unsigned n = 0;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(pcap, &header, &bytes) == 1) ++n;
    pcap_close(pcap);
    return n;
}

std::string emptyCapture(const std::string& dir) {
    const std::string path = dir + "/empty.pcap";
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

}  // namespace

// Equal event lists, or the first pair that differs (the lists are long).
::testing::AssertionResult sameEvents(const std::vector<std::string>& expected,
                                      const std::vector<std::string>& actual) {
    for (std::size_t i = 0; i < std::min(expected.size(), actual.size()); ++i)
        if (expected[i] != actual[i])
            return ::testing::AssertionFailure()
                   << "event " << i << " differs:\n  libpcap: " << expected[i].substr(0, 600)
                   << "\n  dpdk:    " << actual[i].substr(0, 600);
    if (expected.size() != actual.size())
        return ::testing::AssertionFailure()
               << expected.size() << " events expected, " << actual.size() << " seen";
    return ::testing::AssertionSuccess();
}

std::string offlineCaptures(const std::vector<std::string>& files, const std::string& extra = "") {
    std::string text;
    for (const auto& f : files)
        text += "<Capture><Interface>" + f + "</Interface><Offline>true</Offline>" + extra + "</Capture>";
    return text;
}

// The events of the files read by the libpcap path.
std::vector<std::string> libpcapEvents(const std::vector<std::string>& files) {
    pcaptest::PcapFixture f;
    f.configure(offlineCaptures(files), "<ProcessingThreads>2</ProcessingThreads>");
    f.runToEnd();
    return f.signatures();
}

// The variant's unit registers the dedicated-capture strategies as the
// program loads, and a static library links it only where haveDpdk() is
// asked: without this question the optimised test binary lacked them.
TEST(DpdkVariant, DedicatedCaptureIsBuiltIn) {
    EXPECT_TRUE(sniffer::haveDpdk());
    EXPECT_TRUE(NetworkCaptureStrategy::haveFactory(sniffer::CAPTURE_MODE_DPDK));
}

TEST(DpdkReplay, CapturesGiveTheEventsAndCountsOfTheLibpcapPath) {
    SKIP_UNLESS_DPDK_CAN_START();
    pcaptest::PcapFixture f;
    std::vector<std::string> files = {flowtest::sourceFile("tests/captures/demo.pcap"),
                                      flowtest::sourceFile("tests/captures/frag_vlan.pcap"),
                                      reactortest::capture("vlan.pcap"), reactortest::capture("nc.pcap"),
                                      emptyCapture(f.root.string())};
    std::sort(files.begin(), files.end());  // the order of the pcap ports
    const std::vector<std::string> expected = libpcapEvents(files);
    ASSERT_FALSE(expected.empty());

    f.reactor.setScriptsDirectory(f.root.string());
    testsupport::LogCapture log("stream.NetworkCapture");
    const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    const unsigned clients = DpdkNetworkCaptureStrategy::clientLimit(processors);
    // More processing threads than lcores to put them on: one client per lcore from 2 up.
    f.configure(offlineCaptures(files),
                "<DedicatedCaptureMode>1</DedicatedCaptureMode><MaxPacketQueueSize>4096</MaxPacketQueueSize>"
                "<ProcessingThreads>" +
                    std::to_string(clients + 4) + "</ProcessingThreads>");
    EXPECT_TRUE(log.contains("Processing thread count exceeds limit: " + std::to_string(clients)));
    EXPECT_EQ(clients, DpdkNetworkCaptureStrategy::s_dpdk_num_clients.load());
    for (unsigned i = 0; i < clients; ++i)
        EXPECT_NE(nullptr, rte_ring_lookup(("MProc_Client_" + std::to_string(i) + "_RX").c_str())) << i;
    EXPECT_EQ(nullptr, rte_ring_lookup(("MProc_Client_" + std::to_string(clients) + "_RX").c_str()));
    EXPECT_NE(nullptr, rte_mempool_lookup("MProc_pktmbuf_pool"));
    EXPECT_NE(nullptr, rte_memzone_lookup("MProc_port_info"));
    // Pcap-only mode takes no card: the restore script is empty.
    std::ifstream script((f.root / "restore_interfaces.sh").string());
    EXPECT_TRUE(script.good());
    EXPECT_EQ(std::ifstream::traits_type::eof(), script.peek());

    EXPECT_EQ(clients, f.reactor.getProcessingThreadCount());
    const auto& processors_list = f.reactor.getProcessorStrategy()->getProcessors();
    ASSERT_EQ(clients, processors_list.size());
    for (unsigned i = 0; i < clients; ++i) {
        const auto& p = static_cast<const DpdkPacketProcessor&>(*processors_list[i]);
        EXPECT_EQ(i, p.getId());
        EXPECT_EQ(static_cast<int>(i + 2), p.lcore());
        EXPECT_EQ("MProc_Client_" + std::to_string(i) + "_RX", p.ringName());
    }

    f.runToEnd();
    EXPECT_TRUE(log.contains("Finished reading pcap file"));
    // Every term of every event (times, counts, fragments) as the libpcap path has them.
    EXPECT_TRUE(sameEvents(expected, f.signatures()));
    // Packet times come from the records (the driver's time stamps are in
    // microseconds), not from the clock of the replay.
    const auto [first, last] = recordTimes(files);
    for (const auto& p : processors_list) {
        const timeval clock = static_cast<const DpdkPacketProcessor&>(*p).packetClock();
        if (clock.tv_sec == 0) continue;  // a client that got no packet
        EXPECT_GE(clock.tv_sec, first);
        EXPECT_LE(clock.tv_sec, last + 5);
    }

    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_TRUE(dpdk->isCaptureFinished());
    ASSERT_EQ(files.size(), dpdk->portCount());
    for (unsigned port = 0; port < files.size(); ++port) {
        EXPECT_EQ(frameCount(files[port]), dpdk->totalPackets(port)) << files[port];
        EXPECT_EQ(frameCount(files[port]), dpdk->capturedPackets(port)) << files[port];
        EXPECT_EQ(0u, dpdk->droppedPackets(port)) << files[port];
    }

    // One entry per port, in port order (the sorted file names, so the empty
    // file's place depends on where the checkout and the temporary folder lie).
    std::string captures, report_text;
    for (const auto& file : files) {
        const std::string n = std::to_string(frameCount(file));
        captures += std::string(captures.empty() ? "" : ",") +
                    "{\"running\":false,\"interface\":\"\",\"capturedPackets\":" + n +
                    ",\"totalPackets\":" + n +
                    ",\"droppedPackets\":0,\"ifDroppedPackets\":0,\"bitsPerSecond\":0}";
        report_text +=
            "<Capture>\n<Interface></Interface>\n<Running>false</Running>\n<TotalPackets>" + n +
            "</TotalPackets>\n<CapturedPackets>" + n +
            "</CapturedPackets>\n<DroppedPackets>0</DroppedPackets>\n"
            "<IfDroppedPackets>0</IfDroppedPackets>\n<BitsPerSecond>0</BitsPerSecond>\n</Capture>\n";
    }
    const std::string json = f.statsJson();
    EXPECT_NE(std::string::npos, json.find("\"lastErrorCode\":0,\"captures\":[" + captures + "]")) << json;
    std::ostringstream report;
    dpdk->query(report);
    EXPECT_EQ(report_text, report.str());

    // Started again after the files ended by themselves, the ports come up again.
    f.reactor.start();
    EXPECT_TRUE(pcaptest::PcapFixture::waitFor([&] { return !f.reactor.isRunning(); }));
    EXPECT_FALSE(log.contains("Failed to start capturing"));
}

TEST(DpdkReplay, FragmentedDatagramsAreReassembledBeforeTheProcessingThreads) {
    SKIP_UNLESS_DPDK_CAN_START();
    const std::vector<std::string> files = {flowtest::sourceFile("tests/captures/frag.pcap")};
    pcaptest::PcapFixture f;
    f.reactor.setScriptsDirectory(f.root.string());
    f.configure(offlineCaptures(files),
                "<DedicatedCaptureMode>1</DedicatedCaptureMode>"
                "<MaxPacketQueueSize>4096</MaxPacketQueueSize><ProcessingThreads>2</ProcessingThreads>");
    f.runToEnd();
    EXPECT_TRUE(sameEvents(libpcapEvents(files), f.signatures()));
    // Two pings of 4,000 bytes, each request and reply in three fragments:
    // four whole ICMP messages reach the flows.
    unsigned whole = 0;
    for (const std::string& e : f.signatures())
        if (e.rfind("test.chunk-event", 0) == 0 && e.size() > 4000) ++whole;
    EXPECT_EQ(4u, whole);
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_EQ(frameCount(files[0]), dpdk->totalPackets(0));
    EXPECT_EQ(frameCount(files[0]), dpdk->capturedPackets(0));

    // The rate meter of a card port (an unused port here) measures over the
    // packet times: 1,500 bytes in a window closed after 1.2 s are 1,250
    // bytes per second, reported as 10,000 bits per second for 2 seconds.
    const unsigned card_port = 9;
    dpdk->initTrafficMeter(card_port);
    DSSL_Pkt record{};
    record.capture_time = {1000, 0};
    dpdk->updateStats(card_port, 1000, record);
    record.capture_time = {1001, 200000};
    dpdk->updateStats(card_port, 500, record);
    const std::time_t now = std::time(nullptr);
    EXPECT_EQ(10000u, dpdk->reportedBitsPerSecond(card_port, now));
    EXPECT_EQ(0u, dpdk->reportedBitsPerSecond(card_port, now + 3));
}

TEST(DpdkReplay, StopWhileAPacedReplayRunsEndsCaptureAndProcessing) {
    SKIP_UNLESS_DPDK_CAN_START();
    ReactorFixture f;
    f.reactor.setScriptsDirectory(f.root.string());
    // 8,000 bits per second: after the first kilobyte every frame waits 100 ms.
    const std::string file = reactortest::capture("http.pcap");
    ReplayXml mode(
        "<FwConfig><DedicatedCaptureMode>1</DedicatedCaptureMode><ProcessingThreads>1</ProcessingThreads>"
        "<MaxPacketQueueSize>4096</MaxPacketQueueSize><Capture><Interface>" +
        file + "</Interface><Offline>true</Offline><BitsPerSecond>8000</BitsPerSecond></Capture></FwConfig>");
    // A service may start without HOME.
    ::unsetenv("HOME");
    f.reactor.setMode(mode.root());
    f.configure("");
    FileCaptureStrategy::files() = {file};
    f.reactor.start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    f.reactor.stop();
    EXPECT_FALSE(f.reactor.isRunning());
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_TRUE(dpdk->isCaptureFinished());
    EXPECT_EQ(dpdk->totalPackets(0), dpdk->capturedPackets(0) + dpdk->droppedPackets(0));
    for (const auto& p : f.reactor.getProcessorStrategy()->getProcessors())
        EXPECT_FALSE(static_cast<const DpdkPacketProcessor&>(*p).isRunning());
}

// A file's frames followed by a frame longer than one mbuf (the driver chains it).
std::string captureWithLongFrame(const std::string& from, const std::string& dir) {
    const std::string path = dir + "/long_frame.pcap";
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(from.c_str(), error);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    pcap_pkthdr* header;
    const u_char* bytes;
    pcap_pkthdr last{};
    while (in != nullptr && pcap_next_ex(in, &header, &bytes) == 1) {
        pcap_dump(reinterpret_cast<u_char*>(dumper), header, bytes);
        last = *header;
    }
    std::vector<u_char> frame(3000);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<u_char>(i * 7);
    last.ts.tv_usec = (last.ts.tv_usec + 1) % 1000000;
    last.caplen = last.len = static_cast<bpf_u_int32>(frame.size());
    pcap_dump(reinterpret_cast<u_char*>(dumper), &last, frame.data());
    pcap_dump_close(dumper);
    pcap_close(dead);
    if (in != nullptr) pcap_close(in);
    return path;
}

// Read one frame at a time, a port's queue gives the frames, times and bytes
// libpcap reads from the same file, and the port's counters.
TEST(DpdkCaptureSource, GivesTheFramesOfTheLibpcapSourceAndThePortCounters) {
    SKIP_UNLESS_DPDK_CAN_START();
    pcaptest::PcapFixture f;
    const std::string file =
        captureWithLongFrame(flowtest::sourceFile("tests/captures/demo.pcap"), f.root.string());
    f.configure(offlineCaptures({file}),
                "<DedicatedCaptureMode>1</DedicatedCaptureMode><ProcessingThreads>1</ProcessingThreads>"
                "<MaxPacketQueueSize>4096</MaxPacketQueueSize>");
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    // The port starts; no receive loop reads it.
    dpdk->init_ports();

    DpdkCaptureSource source(*dpdk);
    CaptureSource& dpdkSource = source;
    EXPECT_FALSE(dpdkSource.isOpen());
    EXPECT_THROW_MESSAGE(dpdkSource.open(f.root.string() + "/other.pcap"), Exception,
                         "DPDK: no port " + f.root.string() + "/other.pcap");
    dpdkSource.open(file);
    ASSERT_TRUE(dpdkSource.isOpen());
    EXPECT_EQ(DLT_EN10MB, dpdkSource.linkType());

    PcapFileSource reference("", log4cplus::Logger::getInstance("test"));
    reference.open(file);
    unsigned frames = 0;
    for (;;) {
        pcap_pkthdr* expected = nullptr;
        const unsigned char* expected_data = nullptr;
        const int want = reference.next(expected, expected_data);
        pcap_pkthdr* header = nullptr;
        const unsigned char* data = nullptr;
        int got = 0;
        for (int tries = 0; tries < 1000 && got == 0; ++tries) got = dpdkSource.next(header, data);
        ASSERT_EQ(want, got) << "frame " << frames << ": " << dpdkSource.error();
        if (want != 1) break;
        ++frames;
        EXPECT_EQ(expected->ts.tv_sec, header->ts.tv_sec) << frames;
        EXPECT_EQ(expected->ts.tv_usec, header->ts.tv_usec) << frames;
        ASSERT_EQ(expected->caplen, header->caplen) << frames;
        EXPECT_EQ(header->caplen, header->len) << frames;
        EXPECT_TRUE(std::equal(data, data + header->caplen, expected_data)) << frames;
    }
    EXPECT_EQ(frameCount(file), frames);

    const CaptureSource::Statistics stats = dpdkSource.statistics();
    EXPECT_EQ(frames, stats.received);
    EXPECT_EQ(0u, stats.dropped);
    EXPECT_EQ(0u, stats.if_dropped);
    // The strategy reads the same port's counters.
    EXPECT_EQ(frames, dpdk->totalPackets(0));
    EXPECT_EQ(frames, dpdk->captureSource(0).statistics().received);

    dpdkSource.close();
    EXPECT_FALSE(dpdkSource.isOpen());
    EXPECT_EQ(0u, dpdkSource.statistics().received);
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    EXPECT_EQ(-1, dpdkSource.next(header, data));
    EXPECT_EQ("the DPDK source is not open", dpdkSource.error());
    // The strategy's own source closes with the port.
    dpdk->shutdown_ports();
    EXPECT_FALSE(dpdk->captureSource(0).isOpen());
}

TEST(DpdkStartUpFailure, NothingToReadIsNoPortsFound) {
    SKIP_UNLESS_DPDK_CAN_START();
    ReactorFixture f;
    f.reactor.setScriptsDirectory(f.root.string());
    testsupport::LogCapture log("stream.NetworkCapture");
    ReplayXml mode(dedicatedMode({}, 2));
    EXPECT_THROW_MESSAGE(f.reactor.setMode(mode.root()),
                         DpdkNetworkCaptureStrategy::DpdkInitializationException,
                         "DPDK failed to initialize");
    EXPECT_TRUE(log.contains("Error: DPDK: no ports found"));

    // Lcores run, but there is no ring: the worker's start-up fails on its
    // lcore, start() reports it, and stopping does not wait for the ring.
    DpdkPacketProcessorStrategy strategy(f.reactor);
    DpdkPacketProcessor processor(0, 2, strategy, f.reactor);
    EXPECT_THROW_MESSAGE(processor.start(), SnifferReactor::CaptureStartException,
                         "SnifferReactor was unable to start packet captureCould not find ring with name: "
                         "MProc_Client_0_RX");
    EXPECT_FALSE(processor.isRunning());
    processor.stop(true);
    processor.join();
}

TEST(DpdkStartUpFailure, AnotherRunningPrimaryIsRefused) {
    SKIP_UNLESS_DPDK_CAN_START();
    // A primary process holds a lock on the configuration file of its prefix.
    const std::filesystem::path dir = std::filesystem::path("/var/run/dpdk") / filePrefix();
    std::filesystem::create_directories(dir);
    const std::string config = (dir / "config").string();
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(config.c_str(), O_RDWR | O_CREAT, 0600);
        struct flock lock {};
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        lock.l_len = 64;
        ::fcntl(fd, F_SETLK, &lock);
        char c = 1;
        (void)::write(ready[1], &c, 1);
        ::pause();
        ::_exit(0);
    }
    char c;
    ASSERT_EQ(1, ::read(ready[0], &c, 1));
    ReactorFixture f;
    testsupport::LogCapture log("stream.NetworkCapture");
    ReplayXml mode(dedicatedMode({reactortest::capture("dns.pcap")}, 2));
    EXPECT_THROW(f.reactor.setMode(mode.root()), DpdkNetworkCaptureStrategy::DpdkInitializationException);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(
        log.contains("Error: Another marrowfin instance is already running in dedicated mode; only one "
                     "dedicated mode marrowfin process is supported."));
}

// A capture cut in two by flow: its TCP frames, and the others (UDP, and
// pings in fragments), both over the same span of time.
std::vector<std::string> splitByTransport(const std::string& from, const std::string& dir) {
    const std::vector<std::string> paths = {dir + "/tcp.pcap", dir + "/other.pcap"};
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(from.c_str(), error);
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* tcp = pcap_dump_open(dead, paths[0].c_str());
    pcap_dumper_t* other = pcap_dump_open(dead, paths[1].c_str());
    pcap_pkthdr* header;
    const u_char* bytes;
    while (in != nullptr && pcap_next_ex(in, &header, &bytes) == 1) {
        const bool is_tcp = header->caplen > 23 && bytes[12] == 0x08 && bytes[13] == 0x00 && bytes[23] == 6;
        pcap_dump(reinterpret_cast<u_char*>(is_tcp ? tcp : other), header, bytes);
    }
    pcap_dump_close(tcp);
    pcap_dump_close(other);
    pcap_close(dead);
    if (in != nullptr) pcap_close(in);
    return paths;
}

// A pcap port of two files has two receive queues, one file each: with two
// capture threads each queue has its own receive loop, both put their
// frames on the same client rings, and every frame of both files is
// processed as if the files were read one after the other.
TEST(DpdkReplay, TwoReceiveQueuesOfOnePortGiveTheEventsOfBothFiles) {
    // Different flows in each file: the loops' order between files is free.
    // (Files far apart in time would not do: a processing thread's clock
    // follows its packets, and a jump of years ends the other file's sessions.)
    pcaptest::PcapFixture f;
    const std::vector<std::string> files =
        splitByTransport(flowtest::sourceFile("tests/captures/demo.pcap"), f.root.string());
    const std::vector<std::string> vdev = {"--vdev=net_pcap_rss,rx_pcap=" + files[0] +
                                           ",rx_pcap=" + files[1] + ",tx_pcap=/dev/null"};
    SKIP_UNLESS_DPDK_CAN_START_WITH(vdev);
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 4)
        GTEST_SKIP() << "two receive loops and a client need 4 processors";
    const std::vector<std::string> expected = libpcapEvents(files);
    ASSERT_FALSE(expected.empty());

    f.reactor.setScriptsDirectory(f.root.string());
    testsupport::LogCapture log("stream.NetworkCapture");
    // Rings of 16: the replay outruns the processors, and a file waits for
    // them rather than dropping frames.
    const std::string mode =
        "<DedicatedCaptureMode>1</DedicatedCaptureMode><MaxPacketQueueSize>16</MaxPacketQueueSize>"
        "<ProcessingThreads>2</ProcessingThreads>";
    // A thread count that is no number stops the start-up before DPDK starts.
    {
        ReactorFixture bad;
        ReplayXml xml("<FwConfig>" + mode +
                      "<Capture><CaptureThreads>two</CaptureThreads></Capture></FwConfig>");
        EXPECT_THROW(bad.reactor.setMode(xml.root()),
                     DpdkNetworkCaptureStrategy::DpdkInitializationException);
        EXPECT_TRUE(log.contains("Invalid value for CaptureThreads: \"two\""));
    }
    // The port given to the EAL is the only port: no capture element names it.
    f.configure("<Capture><CaptureThreads>2</CaptureThreads></Capture>", mode);
    EXPECT_EQ(2u, DpdkNetworkCaptureStrategy::s_dpdk_rx_threads.load());
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_EQ(2u, dpdk->captureThreads());
    // Lcores 1 and 2 receive; the clients follow, each ring taking both loops' frames.
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    ASSERT_EQ(2u, processors.size());
    for (unsigned i = 0; i < processors.size(); ++i) {
        EXPECT_EQ(static_cast<int>(i + 3), static_cast<const DpdkPacketProcessor&>(*processors[i]).lcore());
        const rte_ring* ring = rte_ring_lookup(("MProc_Client_" + std::to_string(i) + "_RX").c_str());
        ASSERT_NE(nullptr, ring);
        EXPECT_EQ(RTE_RING_SYNC_MT, rte_ring_get_prod_sync_type(ring));
    }

    f.runToEnd();
    EXPECT_TRUE(log.contains("Finished reading pcap file"));
    ASSERT_EQ(1u, dpdk->portCount());
    EXPECT_EQ(2u, dpdk->queueCount(0));
    // Each frame in its flow's order, each flow named after its own file.
    EXPECT_TRUE(sameEvents(expected, f.signatures()));
    const unsigned frames = frameCount(files[0]) + frameCount(files[1]);
    EXPECT_EQ(frames, dpdk->totalPackets(0));
    EXPECT_EQ(frames, dpdk->capturedPackets(0));
    EXPECT_EQ(0u, dpdk->droppedPackets(0));
    // One entry for the port, its queues summed.
    const std::string n = std::to_string(frames);
    const std::string json = f.statsJson();
    EXPECT_NE(std::string::npos,
              json.find("\"captures\":[{\"running\":false,\"interface\":\"\",\"capturedPackets\":" + n +
                        ",\"totalPackets\":" + n + ",\"droppedPackets\":0,"))
        << json;
}

// More capture threads than the ports have queues: one receive loop, as
// without the setting.
TEST(DpdkReplay, CaptureThreadsBeyondThePortsQueuesKeepOneReceiveLoop) {
    SKIP_UNLESS_DPDK_CAN_START();
    const std::vector<std::string> files = {reactortest::capture("dns.pcap")};
    pcaptest::PcapFixture f;
    f.reactor.setScriptsDirectory(f.root.string());
    testsupport::LogCapture log("stream.NetworkCapture");
    f.configure(offlineCaptures(files, "<CaptureThreads>4</CaptureThreads>"),
                "<DedicatedCaptureMode>1</DedicatedCaptureMode><MaxPacketQueueSize>4096</MaxPacketQueueSize>"
                "<ProcessingThreads>2</ProcessingThreads>");
    EXPECT_TRUE(log.contains("Capture thread count exceeds limit: 1"));
    EXPECT_EQ(1u, DpdkNetworkCaptureStrategy::s_dpdk_rx_threads.load());
    const auto& processors = f.reactor.getProcessorStrategy()->getProcessors();
    ASSERT_EQ(2u, processors.size());
    EXPECT_EQ(2, static_cast<const DpdkPacketProcessor&>(*processors[0]).lcore());
    const rte_ring* ring = rte_ring_lookup("MProc_Client_0_RX");
    ASSERT_NE(nullptr, ring);
    EXPECT_EQ(RTE_RING_SYNC_ST, rte_ring_get_prod_sync_type(ring));
    f.runToEnd();
    EXPECT_TRUE(sameEvents(libpcapEvents(files), f.signatures()));
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_EQ(1u, dpdk->queueCount(0));
    EXPECT_EQ(frameCount(files[0]), dpdk->capturedPackets(0));
}

// `count` UDP datagrams over eight flows, a millisecond apart.
std::string manyDatagrams(const std::string& dir, unsigned count) {
    const std::string path = dir + "/datagrams.pcap";
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    std::vector<u_char> frame(14 + 20 + 8 + 64, 0);
    frame[12] = 0x08;  // IPv4
    const u_char ip[20] = {0x45, 0, 0, 92, 0, 0, 0x40, 0, 64, 17, 0, 0, 10, 1, 0, 1, 10, 2, 0, 1};
    std::copy(ip, ip + 20, frame.begin() + 14);
    for (unsigned i = 0; i < count; ++i) {
        frame[14 + 15] = static_cast<u_char>(1 + i % 8);  // the source address's last byte
        std::uint32_t sum = 0;                            // the header checksum
        frame[24] = frame[25] = 0;
        for (unsigned k = 0; k < 20; k += 2) sum += (frame[14 + k] << 8) | frame[15 + k];
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        frame[24] = static_cast<u_char>(~sum >> 8);
        frame[25] = static_cast<u_char>(~sum);
        const u_char udp[8] = {0x30, 0x39, 0x27, 0x0F, 0, 72, 0, 0};  // 12345 -> 9999, no checksum
        std::copy(udp, udp + 8, frame.begin() + 34);
        frame[42] = static_cast<u_char>(i);
        pcap_pkthdr header{};
        header.ts = {1700000000 + static_cast<time_t>(i / 1000), static_cast<suseconds_t>(i % 1000) * 1000};
        header.caplen = header.len = static_cast<bpf_u_int32>(frame.size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frame.data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
    return path;
}

// A replay faster than its processing thread runs the mbuf pool dry (the
// rings hold more than the pool): the pcap driver then gives empty bursts
// before the file's end, which must not end the file, and no frame is lost.
TEST(DpdkReplay, AReplayThatRunsThePoolDryReadsTheWholeFile) {
    SKIP_UNLESS_DPDK_CAN_START();
    pcaptest::PcapFixture f;
    const std::vector<std::string> files = {manyDatagrams(f.root.string(), 20000)};
    // 4,095 mbufs against a ring of 16,384.
    DpdkNetworkCaptureStrategy::setTestEalArguments({"--no-huge", "-m", "256", "--no-shconf", "--no-pci",
                                                     "--no-telemetry", "--file-prefix=" + filePrefix()},
                                                    4095);
    const std::vector<std::string> expected = libpcapEvents(files);
    f.reactor.setScriptsDirectory(f.root.string());
    f.configure(offlineCaptures(files),
                "<DedicatedCaptureMode>1</DedicatedCaptureMode><MaxPacketQueueSize>16384</MaxPacketQueueSize>"
                "<ProcessingThreads>1</ProcessingThreads>");
    f.runToEnd();
    auto* dpdk = dynamic_cast<DpdkNetworkCaptureStrategy*>(f.reactor.getCaptureStrategy());
    ASSERT_NE(nullptr, dpdk);
    EXPECT_EQ(20000u, dpdk->totalPackets(0));
    EXPECT_EQ(20000u, dpdk->capturedPackets(0));
    EXPECT_TRUE(sameEvents(expected, f.signatures()));
}
