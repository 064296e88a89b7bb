// The libpcap file and directory sources on their own: the same frames
// whichever reader has them (its own for classic pcap, libpcap's for pcapng),
// filtered, errors with their text, and a watched directory's files read and
// finished with one by one.
#include "support/pcap_support.hpp"

#include <sniffer/PcapCaptureSource.hpp>
#include <sniffer/PcapDirectorySource.hpp>

#include <expect_throw.hpp>

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>

using namespace pcaptest;

namespace {

struct Read {
    std::vector<std::string> frames;
    int end = 0;
};

Read readAll(CaptureSource& source) {
    Read r;
    pcap_pkthdr* header = nullptr;
    const unsigned char* data = nullptr;
    while ((r.end = source.next(header, data)) == 1 || r.end == 0)
        if (r.end == 1) r.frames.emplace_back(reinterpret_cast<const char*>(data), header->caplen);
    return r;
}

std::string fixture(const std::string& name) { return flowtest::sourceFile("tests/captures/" + name); }

}  // namespace

TEST(CaptureSource, FileSourceGivesTheSameFramesThroughEitherReader) {
    const struct {
        std::string filter;
        std::size_t frames;  // capinfos, tshark -Y
    } cases[] = {{"", 50}, {"tcp port 80 and tcp[tcpflags] & tcp-syn != 0", 4}};
    for (const auto& c : cases) {
        PcapFileSource classic(c.filter, log4cplus::Logger::getInstance("test"));
        classic.open(fixture("http.pcap"));
        EXPECT_NE(nullptr, classic.inPlaceReader()) << "a classic file is read by the own reader";
        EXPECT_EQ(DLT_EN10MB, classic.linkType());
        const Read a = readAll(classic);
        PcapFileSource next_generation(c.filter, log4cplus::Logger::getInstance("test"));
        next_generation.open(fixture("http.pcapng"));
        EXPECT_EQ(nullptr, next_generation.inPlaceReader());
        const Read b = readAll(next_generation);
        EXPECT_EQ(-2, a.end);
        EXPECT_EQ(-2, b.end);
        EXPECT_EQ(c.frames, a.frames.size()) << c.filter;
        EXPECT_EQ(a.frames, b.frames) << c.filter;
        classic.close();
        EXPECT_FALSE(classic.isOpen());
        EXPECT_EQ(CaptureSource::Statistics{}.received, classic.statistics().received);
    }
}

TEST(CaptureSource, FileSourceErrorsKeepTheirText) {
    PcapFileSource source("", log4cplus::Logger::getInstance("test"));
    try {
        source.open("/nonexistent/file.pcap");
        FAIL() << "opened a missing file";
    } catch (const PcapOpenException& e) {
        EXPECT_NE(std::string::npos, std::string(e.what()).find("/nonexistent/file.pcap")) << e.what();
    }
    EXPECT_FALSE(source.isOpen());

    PcapFileSource filtered("tcp port", log4cplus::Logger::getInstance("test"));
    EXPECT_THROW(filtered.open(fixture("http.pcap")), PcapCompileException);
    EXPECT_FALSE(filtered.isOpen()) << "a source whose filter fails stays closed";

    // A file cut in the middle of a record: its frames up to there, then -1 with tcpdump's words.
    const boost::filesystem::path cut =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("cut-%%%%-%%%%.pcap");
    {
        std::ifstream in(fixture("http.pcap"), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::ofstream(cut.string(), std::ios::binary) << bytes.substr(0, bytes.size() - 10);
    }
    source.open(cut.string());
    const Read r = readAll(source);
    EXPECT_EQ(-1, r.end);
    EXPECT_EQ(49u, r.frames.size());
    EXPECT_NE(std::string::npos, source.error().find("truncated dump file")) << source.error();
    source.close();
    boost::filesystem::remove(cut);
}

TEST(CaptureSource, DirectorySourceReadsEachFileAndFinishesWithIt) {
    namespace fs = boost::filesystem;
    const fs::path dir = fs::temp_directory_path() / fs::unique_path("watched-%%%%-%%%%");
    fs::create_directories(dir);
    fs::copy_file(fixture("http.pcap"), dir / "a.pcap");
    std::ofstream(dir / "notes.txt") << "not a capture";
    EXPECT_THROW_MESSAGE(PcapDirectorySource(dir, "shred", "", log4cplus::Logger::getInstance("test")),
                         Exception, "Invalid value: \"shred\" for configuration parameter: AfterIngest");

    PcapDirectorySource source(dir, "delete", "", log4cplus::Logger::getInstance("test"));
    std::string name;
    ASSERT_TRUE(source.nextFile(name));
    EXPECT_EQ((dir / "a.pcap").string(), name);
    source.open(name);
    EXPECT_EQ(50u, readAll(source).frames.size());
    source.close();
    EXPECT_FALSE(source.nextFile(name)) << "nothing more";
    EXPECT_TRUE(name.empty());
    EXPECT_FALSE(fs::exists(dir / "a.pcap")) << "a file read is deleted";
    EXPECT_TRUE(fs::exists(dir / "unprocessed_files" / "notes.txt")) << "what is not a capture is set aside";
    fs::remove_all(dir);
}
