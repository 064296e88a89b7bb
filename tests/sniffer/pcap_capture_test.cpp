// libpcap capture through the real strategies: capture files, watched
// directories, filters, interface selection, duplicates, pacing, statistics
// and queries, and live capture on a veth pair in a network namespace.
#include <expect_throw.hpp>
#include "core/support/LogCapture.hpp"
#include "support/pcap_support.hpp"

#include <gtest/gtest.h>

#include <dozi/algorithm.hpp>

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <unistd.h>

using namespace pcaptest;
namespace fs = boost::filesystem;

namespace {

std::string pcapFileCapture(const std::string& path, const std::string& extra = "") {
    return "<Capture><Interface>" + dozi::algorithm::xml_encode(path) +
           "</Interface><Offline>true</Offline>" + extra + "</Capture>";
}

std::string pcapFixtureFile(const std::string& name) {
    return flowtest::sourceFile("tests/captures/" + name);
}

}  // namespace

void pcapCopyFile(const std::string& from, const fs::path& to) { fs::copy_file(from, to); }

void pcapWriteText(const fs::path& path, const std::string& text) { std::ofstream(path.string()) << text; }

// A file read to its end: the statistics then hold the end state, the packets
// read and the events of each type that left the reactor.
TEST(PcapCapture, StatisticsAtTheEndOfAFileHoldItsPacketsAndEventsPerType) {
    PcapFixture f;
    std::mutex mutex;
    std::map<std::string, long long> types;
    f.on_event = [&](const EventPtr& e) {
        std::lock_guard lock(mutex);
        ++types[flowtest::vocabulary().getTerm(e->getType()).id];
    };
    const std::string file = flowtest::sourceFile("tests/captures/demo.pcap");
    f.configure("<Capture><Interface>" + file + "</Interface><Offline>true</Offline></Capture>");
    f.runToEnd();
    const std::string json = f.statsJson();
    EXPECT_EQ(pcapJsonNumber(json, "capturedPackets"), capinfosFrames(file)) << json;
    ASSERT_GT(types.size(), 1u);
    const std::size_t at = json.find("\"eventsByType\":{");
    ASSERT_NE(at, std::string::npos) << json;
    const std::string byType = json.substr(at, json.find('}', at) - at);
    for (const auto& [type, n] : types)
        EXPECT_NE(byType.find("\"" + type + "\":" + std::to_string(n)), std::string::npos)
            << type << " " << byType;
    EXPECT_EQ(types.size() + 1, static_cast<std::size_t>(std::count(byType.begin(), byType.end(), ':')));
}

TEST(PcapCapture, CapturedPacketsEqualCapinfosAndStatisticsAndQueriesDescribeTheDevices) {
    PcapFixture f;
    const fs::path dir = f.root / "in";
    fs::create_directories(dir);
    pcapCopyFile(pcapFixtureFile("http.pcapng"), dir / "http.pcapng");
    f.configure(pcapFileCapture(dir.string()));
    f.reactor.start();
    // Between files the thread keeps its count; the file has gone to finished_pcaps.
    ASSERT_TRUE(PcapFixture::waitFor([&] { return fs::exists(dir / "finished_pcaps" / "http.pcapng"); }));
    const std::string json = f.statsJson();
    EXPECT_EQ(pcapJsonNumber(json, "capturedPackets"), capinfosFrames(pcapFixtureFile("http.pcapng")))
        << json;
    EXPECT_NE(json.find("\"id\":\"sniffer\",\"running\":true"), std::string::npos) << json;
    EXPECT_NE(
        json.find(
            "\"lastErrorCode\":0,\"captures\":[{\"running\":true,\"interface\":\"\",\"capturedPackets\":"),
        std::string::npos)
        << json;
    for (const char* key : {"totalPackets", "droppedPackets", "ifDroppedPackets"})
        EXPECT_EQ(pcapJsonNumber(json, key), 0u);
    EXPECT_NE(json.find("\"processors\":[{\"id\":0,\"packetQueueSize\":0"), std::string::npos) << json;

    const std::string report = f.query({"query", "sniffer", "info"});
    EXPECT_NE(
        report.find(
            "<Capture>\n<Interface></Interface>\n<Running>true</Running>\n<TotalPackets>0</TotalPackets>\n"
            "<CapturedPackets>" +
            std::to_string(capinfosFrames(pcapFixtureFile("http.pcapng"))) + "</CapturedPackets>\n"),
        std::string::npos)
        << report;
    EXPECT_NE(report.find("<PacketQueueSize>0</PacketQueueSize>"), std::string::npos) << report;
    EXPECT_EQ(f.query({"query", "sniffer"}), f.query({"query", "sniffer", "info"}));
    const std::string interfaces = f.query({"query", "sniffer", "interfaces"});
    EXPECT_EQ(interfaces.rfind("<Sniffer>\n", 0), 0u) << interfaces;
    EXPECT_NE(interfaces.find("<Name>lo</Name>\n<Note>Loopback device</Note>"), std::string::npos)
        << interfaces;
    f.reactor.stop();
    EXPECT_GT(f.eventCount(), 0u);
}

TEST(PcapCapture, QueryEscapesNamesAndEmptyStatistics) {
    PcapFixture f;
    const fs::path file = f.root / "a&<b>.pcap";
    pcapCopyFile(pcapFixtureFile("dns.pcap"), file);
    f.configure(pcapFileCapture(file.string(), "<Repeat>true</Repeat>"));
    f.reactor.start();
    const std::string report = f.query({"query", "sniffer", "info"});
    EXPECT_NE(report.find("a&amp;&lt;b&gt;.pcap</Interface>"), std::string::npos) << report;
    f.reactor.stop();

    PcapFixture none;
    none.configure("");
    const std::string json = none.statsJson();
    EXPECT_NE(
        json.find("\"running\":false,\"eventsIn\":0,\"eventsOut\":0,\"lastErrorCode\":0,\"captures\":[]"),
        std::string::npos)
        << json;
}

// What each after-ingest action leaves in the directory, on real files with a
// non-capture file, a wrong-case extension, a damaged capture and a subdirectory.
TEST(PcapDirectory, AfterIngestActions) {
    struct Case {
        std::string action;
        std::vector<std::string> present, absent;
    };
    const std::vector<Case> cases = {
        {"delete",
         {"unprocessed_files/b.txt", "unprocessed_files/c.PCAP", "unprocessed_files/bad.pcap"},
         {"a.pcap"}},
        {"", {"finished_pcaps/a.pcap", "unprocessed_files/bad.pcap", "unprocessed_files/b.txt"}, {"a.pcap"}},
        {"move   archive", {"archive/a.pcap", "unprocessed_files/c.PCAP"}, {"a.pcap", "finished_pcaps"}},
        {"move /abs", {"abs/a.pcap"}, {"a.pcap"}},
        {"ignore", {"a.pcap", "skip.pcap", "unprocessed_files/bad.pcap"}, {"unprocessed_files/.ignore"}},
        {"stop", {"a.pcap", "unprocessed_files/bad.pcap"}, {"finished_pcaps"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        testsupport::LogCapture log("stream.NetworkCapture");
        PcapFixture f;
        const fs::path dir = f.root / "in";
        fs::create_directories(dir / "sub");
        pcapCopyFile(pcapFixtureFile("http.pcap"), dir / "a.pcap");
        pcapCopyFile(pcapFixtureFile("dns.pcap"), dir / "sub" / "sub.pcap");
        pcapWriteText(dir / "b.txt", "text");
        pcapCopyFile(pcapFixtureFile("dns.pcap"), dir / "c.PCAP");
        pcapWriteText(dir / "bad.pcap", "not a capture file at all");
        pcapWriteText(dir / "skip.pcap", "named in .ignore, never read");
        pcapWriteText(dir / ".ignore", "skip.pcap\n");
        f.configure(pcapFileCapture(dir.string(),
                                    c.action.empty() ? "" : "<AfterIngest>" + c.action + "</AfterIngest>"),
                    "<ProcessingThreads>1</ProcessingThreads>");
        f.reactor.start();
        if (c.action == "stop") {
            ASSERT_TRUE(PcapFixture::waitFor([&] { return !f.reactor.isRunning(); }));
            EXPECT_TRUE(log.contains("Finished reading all available pcap files"));
        } else {
            ASSERT_TRUE(PcapFixture::waitFor([&] {
                return fs::exists(dir / "unprocessed_files" / "bad.pcap") &&
                       (c.action != "ignore" ||
                        log.contains("Marking " + (dir / "a.pcap").string() + " as done"));
            }));
            // The damaged file does not stop the directory: a.pcap is read too.
            ASSERT_TRUE(
                PcapFixture::waitFor([&] { return !fs::exists(dir / "a.pcap") || c.action == "ignore"; }));
            f.reactor.stop();
        }
        for (const auto& p : c.present) EXPECT_TRUE(fs::exists(dir / p)) << p;
        for (const auto& p : c.absent) EXPECT_FALSE(fs::exists(dir / p)) << p;
        EXPECT_TRUE(fs::exists(dir / "sub" / "sub.pcap"));
        EXPECT_TRUE(log.contains("Ingestion of " + (dir / "bad.pcap").string() + " failed."));
        EXPECT_TRUE(
            log.contains((dir / "b.txt").string() + " was not ingested because it is not a PCAP file."));
        EXPECT_GT(f.eventCount(), 0u);
        if (c.action == "ignore") {
            std::ifstream in((dir / ".ignore").string());
            const std::string listed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            EXPECT_EQ(listed, "skip.pcap\na.pcap\n");
        }
    }
}

TEST(PcapDirectory, RepeatReadsTheFilesInRounds) {
    {
        PcapFixture f;
        const fs::path dir = f.root / "in";
        fs::create_directories(dir);
        pcapCopyFile(pcapFixtureFile("dns.pcap"), dir / "a.pcap");
        f.configure(pcapFileCapture(dir.string(), "<AfterIngest>repeat</AfterIngest>"));
        f.reactor.start();
        const std::uint64_t frames = capinfosFrames(pcapFixtureFile("dns.pcap"));
        EXPECT_TRUE(PcapFixture::waitFor(
            [&] { return pcapJsonNumber(f.statsJson(), "capturedPackets") > 2 * frames; }));
        f.reactor.stop();
        EXPECT_TRUE(fs::exists(dir / "a.pcap"));
    }
}

TEST(PcapConfig, OptionsAndTheirErrors) {
    PcapFixture f;
    pcapCopyFile(pcapFixtureFile("dns.pcap"), f.root / "default" / "rel.pcap");
    testsupport::LogCapture log("stream.NetworkCapture");
    // A relative path is found beside the configuration file; defaults of the rate limit.
    f.configure(
        pcapFileCapture("rel.pcap") + pcapFileCapture("rel.pcap", "<Repeat>true</Repeat>") +
        pcapFileCapture("rel.pcap", "<BitsPerSecond>-1</BitsPerSecond>") +
        pcapFileCapture("rel.pcap", "<BitsPerSecond></BitsPerSecond><ReassembleIP>False</ReassembleIP>"));
    const auto& devices = f.captureStrategy().getDevices();
    ASSERT_EQ(devices.size(), 4u);
    EXPECT_EQ(devices[0]->getName(), (f.root / "default" / "rel.pcap").string());
    EXPECT_EQ(devices[0]->getBitsPerSecondLimit(), 104857600u);
    EXPECT_EQ(devices[1]->getBitsPerSecondLimit(), 10485760u);
    EXPECT_EQ(devices[2]->getBitsPerSecondLimit(), 18446744073709551615u);
    EXPECT_EQ(devices[3]->getBitsPerSecondLimit(), 104857600u);
    EXPECT_TRUE(
        log.contains("Repeating pcap file (bps=10485760): " + (f.root / "default" / "rel.pcap").string()));

    EXPECT_THROW_MESSAGE(f.configure(pcapFileCapture("missing.pcap")),
                         PcapNetworkDevice::CaptureFileNotFoundException,
                         "SnifferReactor capture file or directory not found: " +
                             (f.root / "default" / "missing.pcap").string());
    EXPECT_THROW(f.configure(pcapFileCapture("rel.pcap", "<BitsPerSecond>10M</BitsPerSecond>")),
                 boost::bad_lexical_cast);
    for (const std::string bad : {"Move", "move   ", "copy"})
        EXPECT_THROW_MESSAGE(
            f.configure(pcapFileCapture(f.root.string(), "<AfterIngest>" + bad + "</AfterIngest>")),
            Exception, "Invalid value: \"" + bad + "\" for configuration parameter: AfterIngest");
    fs::create_directories(f.root / "real");
    fs::create_symlink(f.root / "real", f.root / "default" / "unprocessed_files");
    EXPECT_THROW(f.configure(pcapFileCapture(f.root.string() + "/default")), Exception);
    // No processor at all; texts that are no count are refused as the reactor's other counts.
    EXPECT_THROW_MESSAGE(f.configure(pcapFileCapture("rel.pcap"), "<ProcessingThreads>0</ProcessingThreads>"),
                         SnifferReactor::InvalidProcessingThreadCountException,
                         "SnifferReactor invalid processing thread number specified: sniffer");
}

// Capture threads: counts refused by name; a live source gets that many
// devices in one fan-out group of its own; files keep one thread and say so.
TEST(PcapConfig, CaptureThreadsPerSource) {
    PcapFixture f;
    for (const std::string bad : {"0", "-1", "two", "257", "3 "}) {
        SCOPED_TRACE(bad);
        try {
            f.configure("<Capture><Interface>lo</Interface><CaptureThreads>" + bad +
                        "</CaptureThreads></Capture>");
            ADD_FAILURE() << "accepted";
        } catch (const Exception& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Invalid value for CaptureThreads: \"" + bad + "\"", 0), 0u)
                << e.what();
        }
    }
    testsupport::LogCapture log("stream.NetworkCapture");
    f.configure(
        "<Capture><Interface>lo</Interface><CaptureThreads>3</CaptureThreads></Capture>"
        "<Capture><Interface>lo</Interface><CaptureThreads></CaptureThreads></Capture>" +
        pcapFileCapture(pcapFixtureFile("dns.pcap"), "<CaptureThreads>4</CaptureThreads>") +
        "<Capture><Interface>lo</Interface><CaptureThreads>+2</CaptureThreads></Capture>");
    const auto& devices = f.captureStrategy().getDevices();
    EXPECT_EQ(f.captureStrategy().getThreadCounts(), (std::vector<std::size_t>{3, 1, 1, 2}));
    ASSERT_EQ(devices.size(), 7u);
    const int group = devices[0]->getFanoutGroup();
    EXPECT_GE(group, 0);
    EXPECT_EQ(devices[1]->getFanoutGroup(), group);
    EXPECT_EQ(devices[2]->getFanoutGroup(), group);
    EXPECT_EQ(devices[3]->getFanoutGroup(), -1);
    EXPECT_EQ(devices[4]->getFanoutGroup(), -1);
    EXPECT_EQ(devices[5]->getFanoutGroup(), devices[6]->getFanoutGroup());
    EXPECT_NE(devices[5]->getFanoutGroup(), group);
    EXPECT_TRUE(
        log.contains("CaptureThreads is for live interfaces only; a file or directory is read by one "
                     "thread: " +
                     pcapFixtureFile("dns.pcap")));
    // One statistics entry and one query block per configured source.
    const std::string json = f.statsJson();
    EXPECT_NE(json.find("\"captures\":[{\"running\":false,\"interface\":\"lo\",\"capturedPackets\":0,"),
              std::string::npos)
        << json;
    std::size_t entries = 0;
    for (auto at = json.find("\"queueDroppedPackets\":0"); at != std::string::npos;
         at = json.find("\"queueDroppedPackets\":0", at + 1))
        ++entries;
    EXPECT_EQ(entries, 4u) << json;
    const std::string report = f.query({"query", "sniffer", "info"});
    std::size_t blocks = 0;
    for (auto at = report.find("<Capture>"); at != std::string::npos; at = report.find("<Capture>", at + 1))
        ++blocks;
    EXPECT_EQ(blocks, 4u) << report;
    EXPECT_NE(report.find("<BitsPerSecond>0</BitsPerSecond>\n<QueueDroppedPackets>0</QueueDroppedPackets>\n"
                          "</Capture>"),
              std::string::npos)
        << report;
}

TEST(PcapCapture, FilterIsAppliedAndABadOneFailsTheStart) {
    PcapFixture all;
    all.configure(pcapFileCapture(pcapFixtureFile("dns.pcap")));
    all.runToEnd();
    PcapFixture udp;
    udp.configure(pcapFileCapture(pcapFixtureFile("dns.pcap"), "<Filter>udp</Filter>"));
    udp.runToEnd();
    const auto every = all.signatures(), only_udp = udp.signatures();
    EXPECT_LT(only_udp.size(), every.size());
    for (const auto& s : only_udp) EXPECT_EQ(s.find("flow.tcp-event"), std::string::npos) << s;

    testsupport::LogCapture log("stream.NetworkCapture");
    PcapFixture bad;
    bad.configure(pcapFileCapture(pcapFixtureFile("dns.pcap"), "<Filter>tcp port</Filter>"));
    EXPECT_THROW_MESSAGE(bad.reactor.start(), SnifferReactor::CaptureStartException,
                         "SnifferReactor was unable to start packet capturesniffer");
    EXPECT_TRUE(log.contains("SnifferReactor pcap filter 'tcp port' compilation error: "));
    EXPECT_FALSE(bad.reactor.isRunning());
}

TEST(PcapCapture, InterfacesAreNeverAutoSelectedUnlessUsable) {
    std::vector<pcap_if> list(8);
    const char* names[] = {"eth0", "lo", "any", "nflog", "usbmon1", "nfqueue", "ens1f0", "veth-x"};
    for (std::size_t i = 0; i < list.size(); ++i) {
        list[i] = pcap_if{};
        list[i].name = const_cast<char*>(names[i]);
        list[i].next = i + 1 < list.size() ? &list[i + 1] : nullptr;
    }
    list[1].flags = PCAP_IF_LOOPBACK;
    list[7].flags = PCAP_IF_LOOPBACK;
    SnifferReactor reactor;
    PcapNetworkCaptureStrategy strategy(reactor);
    const auto select = [&](const std::string& expression) {
        std::vector<pcap_if> selected;
        const int code = strategy.getRegexMatchingDevices(list.data(), expression, selected);
        std::string names_out = std::to_string(code) + ":";
        for (const auto& d : selected) names_out += std::string(d.name) + " ";
        return names_out;
    };
    EXPECT_EQ(select(""), "0:eth0 ens1f0 ");
    EXPECT_EQ(select("^e"), "0:eth0 ens1f0 ");
    EXPECT_EQ(select("s1"), "0:ens1f0 ");
    EXPECT_EQ(select("lo|any|nflog|usbmon|nfqueue|veth"), "-2:");
    std::vector<pcap_if> selected;
    EXPECT_THROW(SnifferReactor::getMatchingDevices("(", list.data(), selected), std::exception);
    EXPECT_THROW(SnifferReactor::getMatchingDevices("\xff", list.data(), selected), std::exception);
    EXPECT_TRUE(selected.empty());
}

namespace {

// A pcapng file (Ethernet, microsecond stamps) of the frames at the times.
void writePcapng(const std::string& path, const std::vector<std::vector<unsigned char>>& frames,
                 const std::vector<std::uint64_t>& times_us) {
    std::string out;
    const auto u32 = [&out](std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&out](std::uint16_t v) { out.append(reinterpret_cast<const char*>(&v), 2); };
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u16(1), u16(0), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
    u32(1), u32(20), u16(1), u16(0), u32(65535), u32(20);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const auto length = static_cast<std::uint32_t>(frames[i].size());
        const std::uint32_t padded = (length + 3) / 4 * 4;
        u32(6), u32(32 + padded), u32(0);
        u32(static_cast<std::uint32_t>(times_us[i] >> 32)), u32(static_cast<std::uint32_t>(times_us[i]));
        u32(length), u32(length);
        out.append(reinterpret_cast<const char*>(frames[i].data()), length);
        out.append(padded - length, '\0');
        u32(32 + padded);
    }
    std::ofstream(path, std::ios::binary) << out;
}

}  // namespace

TEST(PcapCapture, PacketsOfTimesNoEventCanHoldAreSkipped) {
    const auto frames = readFrames(pcapFixtureFile("dns.pcap"));
    ASSERT_GT(frames.size(), 2u);
    PcapFixture f;
    testsupport::LogCapture log("stream.NetworkCapture");
    // The first two frames (a query and its answer) lie in 2023, the others
    // in year 10000 or later, up to stamps whose microseconds overflow 64
    // bits when counted from the epoch.
    std::vector<std::uint64_t> times = {1'700'000'000'000'000ULL, 1'700'000'000'100'000ULL};
    for (std::size_t i = 2; i < frames.size(); ++i)
        times.push_back(i % 2 ? 253'402'300'800'000'000ULL + i : ~std::uint64_t{0} - i);
    const std::string file = (f.root / "far.pcapng").string();
    writePcapng(file, frames, times);
    f.configure(pcapFileCapture(file));
    f.runToEnd();
    EXPECT_GE(f.eventCount(), 1u);
    for (const std::string& event : f.signatures())
        EXPECT_NE(event.find("bucket-date=20231114"), std::string::npos) << event;
    EXPECT_TRUE(log.contains("Skipped packets whose time lies outside the years 1400 to 9999 (1 so far)"));
}

TEST(PcapCapture, DuplicateFramesAreDroppedWithinTheWindow) {
    PcapFixture plain;
    plain.configure(pcapFileCapture(pcapFixtureFile("dns.pcap")));
    plain.runToEnd();

    auto frames = readFrames(pcapFixtureFile("dns.pcap"));
    ASSERT_GT(frames.size(), 2u);
    frames.insert(frames.begin() + 2, frames[1]);
    const std::string doubled = (plain.root / "dup.pcap").string();
    writePcap(doubled, frames);
    const auto run = [&](const std::string& window) {
        PcapFixture f;
        f.configure(pcapFileCapture(doubled),
                    "<DuplicatePacketWindow>" + window + "</DuplicatePacketWindow>");
        f.runToEnd();
        return f.signatures();
    };
    // Times differ from the original file, so compare event counts and the repeat.
    const auto with_window = run("1"), without = run("0");
    EXPECT_EQ(with_window.size(), plain.signatures().size());
    EXPECT_NE(with_window, without);

    // A window of 4: after 5 other packets the first is no longer remembered.
    PcapNetworkDevice::PacketWindow window(4);
    std::vector<std::vector<unsigned char>> bytes;
    for (int i = 0; i < 6; ++i)
        bytes.push_back(std::vector<unsigned char>(60, static_cast<unsigned char>(i)));
    const auto packet = [&](int i) {
        DSSL_Pkt p{};
        p.frame = bytes[i].data();
        p.captured_length = static_cast<uint32_t>(bytes[i].size());
        return p;
    };
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(window.seenOrAdd(packet(i)));
    EXPECT_TRUE(window.seenOrAdd(packet(4)));
    EXPECT_FALSE(window.seenOrAdd(packet(0)));
    char hex[33] = {};
    DSSL_Pkt empty{};
    std::uint8_t nothing = 0;
    empty.frame = &nothing;
    PcapNetworkDevice::PacketWindow::hash(hex, empty);
    EXPECT_STREQ(hex, "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(PcapCapture, ReplayIsPacedAndSysTimeRestamps) {
    PcapFixture f;
    // Five 1000-byte frames at 8000 bit/s: every frame is followed by a 100 ms pause.
    const std::string file = (f.root / "slow.pcap").string();
    writePcap(file, std::vector<std::vector<unsigned char>>(5, std::vector<unsigned char>(1000, 0)));
    f.configure(pcapFileCapture(file, "<BitsPerSecond>8000</BitsPerSecond>"));
    const auto start = std::chrono::steady_clock::now();
    f.runToEnd();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(450));

    const auto year_of = [](const std::vector<std::string>& signatures) {
        for (const auto& s : signatures) {
            boost::smatch m;
            if (boost::regex_search(s, m, boost::regex("flow\\.capture-bucket-date=([0-9]{4})")))
                return m[1].str();
        }
        return std::string();
    };
    // The frames as captured in 2020.
    const std::string old = (f.root / "old.pcap").string();
    writePcap(old, readFrames(pcapFixtureFile("dns.pcap")));
    PcapFixture restamped;
    restamped.configure(pcapFileCapture(old, "<SysTime>true</SysTime>"));
    restamped.runToEnd();
    const std::string now_year =
        std::to_string(boost::posix_time::second_clock::universal_time().date().year());
    EXPECT_EQ(year_of(restamped.signatures()), now_year);
    PcapFixture original;
    original.configure(pcapFileCapture(old));
    original.runToEnd();
    EXPECT_EQ(year_of(original.signatures()), "2020");
}

TEST(PcapCapture, ReassemblyCanBeSwitchedOff) {
    PcapFixture on, off;
    on.configure(pcapFileCapture(pcapFixtureFile("frag.pcap")));
    on.runToEnd();
    off.configure(pcapFileCapture(pcapFixtureFile("frag.pcap"), "<ReassembleIP>false</ReassembleIP>"));
    off.runToEnd();
    // Whole 4000-byte echoes reach the flows only when fragments are put together.
    const auto longest = [](const std::vector<std::string>& signatures) {
        std::size_t n = 0;
        for (const auto& s : signatures) n = std::max(n, s.size());
        return n;
    };
    EXPECT_GT(longest(on.signatures()), 4000u);
    EXPECT_LT(longest(off.signatures()), 4000u);
}

TEST(PcapLive, VethTrafficBecomesFlowsAndCaptureResumesAfterLinkDownAndUp) {
    PcapVethInNamespace veth;
    if (!veth.ok) GTEST_SKIP() << "network namespaces are not permitted here (needs root)";
    PcapFixture f;
    // Selected by expression; a filter keeps ARP and ICMP out.
    f.configure("<Capture><InterfaceRegex>^" + veth.local +
                "$</InterfaceRegex><Filter>udp</Filter></Capture>");
    ASSERT_EQ(f.captureStrategy().getDevices().size(), 1u);
    EXPECT_EQ(f.captureStrategy().getDevices()[0]->getName(), veth.local);
    f.reactor.start();
    const auto captured = [&] { return pcapJsonNumber(f.statsJson(), "capturedPackets"); };
    // Stopping discards what the processors have not taken yet: each flow is
    // waited for until its session is open (on either processor).
    const auto sessions = [&] { return pcapJsonSum(f.statsJson(), "tcpSessionCount"); };
    ASSERT_TRUE(PcapFixture::waitFor([&] { return veth.send(40001, 3) && captured() >= 3; }));
    ASSERT_TRUE(PcapFixture::waitFor([&] { return sessions() >= 1; }));

    ASSERT_TRUE(PcapVethInNamespace::sh("ip link set " + veth.local + " down"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(PcapVethInNamespace::sh("ip link set " + veth.local + " up"));
    const std::uint64_t before = captured();
    EXPECT_TRUE(PcapFixture::waitFor([&] { return veth.send(40002, 1) && captured() > before; }));
    EXPECT_TRUE(PcapFixture::waitFor([&] { return sessions() >= 2; }));
    EXPECT_TRUE(f.reactor.isRunning());
    f.reactor.stop();

    const auto signatures = f.signatures();
    const auto has = [&](const std::string& text) {
        return std::any_of(signatures.begin(), signatures.end(),
                           [&](const std::string& s) { return s.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("flow.c-port=40001"));
    EXPECT_TRUE(has("flow.c-port=40002"));
}

namespace {

struct PcapRecord {
    long sec = 0, usec = 0;
    std::uint32_t caplen = 0, len = 0;
    std::string bytes;
    bool operator==(const PcapRecord&) const = default;
};

// Every record and the final status, as libpcap reads the file.
std::pair<std::vector<PcapRecord>, int> pcapReadWithLibpcap(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    if (p == nullptr) return {{}, -99};
    std::vector<PcapRecord> records;
    pcap_pkthdr* h;
    const u_char* d;
    int status;
    while ((status = pcap_next_ex(p, &h, &d)) == 1)
        records.push_back({h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len,
                           std::string(reinterpret_cast<const char*>(d), h->caplen)});
    pcap_close(p);
    return {records, status};
}

// The same through the device's own reader, which libpcap's snapshot length
// bounds; `prepared`: with a preparer, whose forms then stand for the records
// (the header fields it was given, and a sum of the bytes it saw); for every
// fifth record it also writes the bytes reversed as the record's own frame.
// The preparer's records and those the reader leaves unprepared must come
// in file order, the one thread's after the other's, with any number of
// reading threads. A finisher marks each prepared form with a sum of the
// bytes it would be handed on with, before its chunk is taken.
std::pair<std::vector<PcapRecord>, int> pcapReadWithReader(const std::string& path, bool prepared = false,
                                                           std::size_t* prepared_records = nullptr,
                                                           unsigned readers = 1) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(path.c_str(), error);
    if (p == nullptr) return {{}, -99};
    const auto sum = [](const u_char* d, std::uint32_t n) {
        std::uint32_t s = n;
        for (std::uint32_t i = 0; i < n; ++i) s = s * 31 + d[i];
        return s;
    };
    ferrowind::PcapNetworkDevice::RecordReader reader;
    const bool opened = reader.open(path);
    reader.setSnapshot(static_cast<std::uint32_t>(pcap_snapshot(p)));
    std::size_t calls = 0;
    std::mutex order_mutex;
    std::vector<long> order;  // each record's second, as the threads come to it
    reader.setReadingThreads(readers);
    if (prepared)
        reader.setPreparer([&](const pcap_pkthdr& h, const u_char* d, ferrowind::PreparedRecord& out,
                               std::vector<unsigned char>& frames) {
            {
                std::lock_guard lock(order_mutex);
                order.push_back(h.ts.tv_sec);
            }
            if (calls++ % 5 == 0) {
                frames.insert(frames.end(), std::make_reverse_iterator(d + h.caplen),
                              std::make_reverse_iterator(d));
                out.frame_length = h.caplen;
            }
            out.sec = h.ts.tv_sec;
            out.usec = h.ts.tv_usec;
            out.caplen = h.caplen;
            out.len = h.len;
            out.route = sum(d, h.caplen);
        });
    std::atomic<std::size_t> finished{0};
    if (prepared)
        reader.setFinisher([&](const u_char* at, ferrowind::PreparedRecord* begin,
                               ferrowind::PreparedRecord* end, const u_char* frames) {
            for (auto* form = begin; form != end; at += form->next, frames += form->frame_length, ++form) {
                form->session_hash = sum(form->frame_length != 0 ? frames : at + 16, form->caplen);
                ++finished;
            }
        });
    reader.start();
    pcap_close(p);
    if (!opened) return {{}, -98};
    std::vector<PcapRecord> records;
    pcap_pkthdr* h;
    const u_char* d;
    const ferrowind::PreparedRecord* form = nullptr;
    int status;
    std::size_t forms = 0;
    while ((status = reader.next(h, d, &form)) == 1 || status == 0) {
        if (status != 1) continue;
        if (form == nullptr) {
            if (prepared) {
                std::lock_guard lock(order_mutex);
                order.push_back(h->ts.tv_sec);
            }
            records.push_back({h->ts.tv_sec, h->ts.tv_usec, h->caplen, h->len,
                               std::string(reinterpret_cast<const char*>(d), h->caplen)});
            continue;
        }
        ++forms;
        EXPECT_EQ(form->session_hash, sum(d, form->caplen)) << records.size();
        std::string bytes(reinterpret_cast<const char*>(d), form->caplen);
        if (form->frame_length != 0) {
            EXPECT_EQ(form->frame_length, form->caplen);
            std::reverse(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(form->route, sum(reinterpret_cast<const u_char*>(bytes.data()), form->caplen))
            << records.size();
        records.push_back({static_cast<long>(form->sec), static_cast<long>(form->usec), form->caplen,
                           form->len, std::move(bytes)});
    }
    // In a file of rising times, the two threads' records come in that order.
    const auto by_second = [](const PcapRecord& a, const PcapRecord& b) { return a.sec < b.sec; };
    if (prepared && std::is_sorted(records.begin(), records.end(), by_second)) {
        std::lock_guard lock(order_mutex);
        EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    }
    if (!prepared) EXPECT_EQ(forms, 0u);
    // A record is prepared once or not at all (a device's preparer counts and logs).
    if (status == -2) EXPECT_EQ(calls, forms);
    if (status == -2) EXPECT_EQ(finished.load(), forms);
    if (prepared_records != nullptr) *prepared_records = forms;
    return {records, status};
}

// A classic pcap file of the records, in either byte order, with micro- or
// nanosecond times and the given snapshot length.
void pcapWriteClassic(const fs::path& path, const std::vector<PcapRecord>& records, bool swapped, bool nanos,
                      std::uint32_t snapshot) {
    std::string out;
    const auto put32 = [&](std::uint32_t v) {
        if (swapped) v = __builtin_bswap32(v);
        out.append(reinterpret_cast<const char*>(&v), 4);
    };
    const auto put16 = [&](std::uint16_t v) {
        if (swapped) v = __builtin_bswap16(v);
        out.append(reinterpret_cast<const char*>(&v), 2);
    };
    put32(nanos ? 0xa1b23c4d : 0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(snapshot);
    put32(1);
    for (const auto& r : records) {
        put32(static_cast<std::uint32_t>(r.sec));
        put32(static_cast<std::uint32_t>(nanos ? r.usec * 1000 + 999 : r.usec));
        put32(static_cast<std::uint32_t>(r.bytes.size()));
        put32(r.len);
        out += r.bytes;
    }
    std::ofstream(path.string(), std::ios::binary) << out;
}

}  // namespace

// The device reads classic pcap files itself: it must give what libpcap gives,
// records and end, whatever the byte order, time unit or damage.
TEST(PcapCapture, OwnFileReaderReadsAsLibpcap) {
    PcapFixture f;
    const auto [http, http_end] = pcapReadWithLibpcap(pcapFixtureFile("http.pcap"));
    ASSERT_EQ(http_end, PCAP_ERROR_BREAK);
    ASSERT_GT(http.size(), 10u);
    const fs::path swapped = f.root / "swapped.pcap", nanos = f.root / "nanos.pcap",
                   cut = f.root / "cut.pcap", cut_header = f.root / "cut-header.pcap",
                   snapped = f.root / "snapped.pcap", huge = f.root / "huge.pcap";
    pcapWriteClassic(swapped, http, true, false, 65535);
    pcapWriteClassic(nanos, http, false, true, 65535);
    pcapWriteClassic(snapped, http, false, false, 100);  // records longer than the snapshot length
    pcapWriteClassic(cut, http, true, false, 65535);
    fs::resize_file(cut, fs::file_size(cut) - 5);  // inside the last record's bytes
    pcapWriteClassic(cut_header, http, false, false, 65535);
    fs::resize_file(cut_header, fs::file_size(cut_header) - http.back().bytes.size() - 9);
    // Times past 2038 and fractions past 2^31, in either byte order and time unit.
    std::vector<PcapRecord> late = {http[0], http[1]};
    late[0].sec = 3222011904;
    late[0].usec = 4026531840;
    late[1].sec = 3222011904;
    late[1].usec = 3000000;
    const fs::path late_paths[] = {f.root / "late.pcap", f.root / "late-swapped.pcap",
                                   f.root / "late-nanos.pcap", f.root / "late-swapped-nanos.pcap"};
    for (int i = 0; i < 4; ++i) pcapWriteClassic(late_paths[i], late, i % 2 == 1, i >= 2, 65535);
    std::vector<PcapRecord> big = {http[0], http[1]};
    big[1].bytes.assign(300000, 'x');  // beyond any snapshot length libpcap takes
    pcapWriteClassic(huge, big, false, false, 65535);
    // Chunks of more records than are prepared, between chunks of fewer.
    std::vector<PcapRecord> tiny(150000, http[0]);
    for (std::size_t i = 0; i < tiny.size(); ++i) {
        tiny[i].sec = static_cast<long>(i);
        if (i < 60000 || i > 100000) tiny[i].bytes.resize(i % 3);
    }
    const fs::path small = f.root / "tiny.pcap";
    pcapWriteClassic(small, tiny, false, false, 65535);
    // Records across several chunks: the file ends where a chunk does, or is
    // cut in a later chunk within a record's bytes or its header.
    constexpr std::size_t chunk = ferrowind::PcapFileReader::CHUNK_BYTES;
    std::vector<PcapRecord> wide(3 * chunk / 1516, http[0]);
    for (std::size_t i = 0; i < wide.size(); ++i) {
        wide[i].sec = static_cast<long>(i);
        wide[i].bytes.assign(1500, static_cast<char>('a' + i % 26));
    }
    wide.back().bytes.resize(1500 + 3 * chunk % 1516);
    const fs::path wide_full = f.root / "wide.pcap", wide_cut = f.root / "wide-cut.pcap",
                   wide_cut_header = f.root / "wide-cut-header.pcap";
    for (const auto& path : {wide_full, wide_cut, wide_cut_header})
        pcapWriteClassic(path, wide, false, false, 65535);
    ASSERT_EQ(fs::file_size(wide_full), 24 + 3 * chunk);
    fs::resize_file(wide_cut, 24 + 2 * chunk + 100);
    fs::resize_file(wide_cut_header, 24 + (2 * chunk / 1516 + 1) * 1516 + 5);

    for (const auto& path :
         {pcapFixtureFile("http.pcap"), pcapFixtureFile("frag_vlan.pcap"), swapped.string(), nanos.string(),
          snapped.string(), cut.string(), cut_header.string(), huge.string(), late_paths[0].string(),
          late_paths[1].string(), late_paths[2].string(), late_paths[3].string(), small.string(),
          wide_full.string(), wide_cut.string(), wide_cut_header.string()}) {
        const auto expected = pcapReadWithLibpcap(path);
        for (const unsigned readers : {1u, 2u, 3u})
            for (const bool prepared : {false, true}) {
                SCOPED_TRACE(path + (prepared ? " (prepared)" : "") + ", reading threads " +
                             std::to_string(readers));
                const auto got = pcapReadWithReader(path, prepared, nullptr, readers);
                EXPECT_EQ(got.second, expected.second);
                ASSERT_EQ(got.first.size(), expected.first.size());
                for (std::size_t i = 0; i < got.first.size(); ++i)
                    EXPECT_TRUE(got.first[i] == expected.first[i]) << i;
            }
    }
    EXPECT_GT(pcapReadWithLibpcap(nanos.string()).first.size(), 10u);
    // The tiny records' chunks are prepared only in part, the others whole.
    std::size_t forms = 0;
    for (const unsigned readers : {1u, 2u}) {
        EXPECT_EQ(pcapReadWithReader(small.string(), true, &forms, readers).first.size(), tiny.size());
        EXPECT_GT(forms, 30000u);
        EXPECT_LT(forms, tiny.size() - 30000);
    }
    // pcapng stays with libpcap.
    EXPECT_EQ(pcapReadWithReader(pcapFixtureFile("http.pcapng")).second, -98);
}

// A record handed on in place keeps its bytes while the reader reads on: its
// chunk is read into again only once released, and it outlives the reader.
// The reader passes over a held chunk and waits only once every slot is held.
TEST(PcapCapture, OwnFileReaderKeepsHeldRecords) {
    PcapFixture f;
    std::vector<PcapRecord> records(30000);  // 45 MB: more than twice round the reader's chunks
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].sec = static_cast<long>(i);
        records[i].len = 1500;
        records[i].bytes.assign(1500, static_cast<char>('a' + i % 26));
        std::memcpy(records[i].bytes.data(), &i, sizeof i);
    }
    const fs::path path = f.root / "held.pcap";
    pcapWriteClassic(path, records, false, false, 65535);
    const auto bytes = [](const pcap_pkthdr* h, const u_char* d) {
        return std::string(reinterpret_cast<const char*>(d), h->caplen);
    };

    ferrowind::PcapNetworkDevice::RecordReader reader;
    ASSERT_TRUE(reader.open(path.string()));
    reader.setSnapshot(65535);
    struct Held {
        std::size_t index;
        std::uint32_t length;
        const u_char* data;
        ferrowind::FrameChunk* chunk;
    };
    std::vector<Held> held;
    std::set<const ferrowind::FrameChunk*> held_chunks;
    const auto intact = [&] {
        return std::all_of(held.begin(), held.end(), [&](const Held& r) {
            return std::string(reinterpret_cast<const char*>(r.data), r.length) == records[r.index].bytes;
        });
    };
    pcap_pkthdr* h = nullptr;
    const u_char* d = nullptr;
    std::size_t read = 0;
    int status = 0, waiting = 0;
    bool stalled = false;
    while ((status = reader.next(h, d)) == 1 || status == 0) {
        if (status == 0) {
            // A record held in each slot's chunk: the reader waits for them.
            if (!held.empty() && read > 10000 && ++waiting == 200) {
                stalled = true;
                EXPECT_LT(read, 12000u);
                EXPECT_TRUE(intact());
                for (const auto& r : held) ferrowind::FrameChunk::release(r.chunk, 1);
                held.clear();
            }
            continue;
        }
        waiting = 0;
        ASSERT_EQ(bytes(h, d), records[read].bytes) << read;
        // The first records, and the first of each next chunk until every slot is held.
        ferrowind::FrameChunk* chunk = reader.holdRecord();
        const bool fresh = !stalled && held_chunks.size() < ferrowind::PcapFileReader::SLOTS &&
                           held_chunks.insert(chunk).second;
        if (read < 20 || fresh)
            held.push_back({read, h->caplen, d, chunk});
        else
            ferrowind::FrameChunk::release(chunk, 1);
        ++read;
    }
    EXPECT_EQ(status, -2);
    EXPECT_EQ(read, records.size());
    EXPECT_TRUE(stalled);

    ASSERT_TRUE(reader.open(path.string()));
    while ((status = reader.next(h, d)) == 0) {
    }
    ASSERT_EQ(status, 1);
    const std::uint32_t length = h->caplen;
    ferrowind::FrameChunk* chunk = reader.holdRecord();
    reader.close();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(d), length), records[0].bytes);
    EXPECT_FALSE(ferrowind::FrameChunk::release(chunk, 1));  // the last one: the chunk goes
}
