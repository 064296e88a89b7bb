// RTP and RTCP end to end: GStreamer's rtpbin sending PCMU with its reports
// (tests/dpi/make_protocol_captures.sh) through the session library, the layer-3 proxy, the IP
// plugin and the DPI plugin: an "rtp.event" per packet with tshark's source, number, timestamp and
// payload type, one closing event per stream, and an "rtcp.event" per report with tshark's NTP time;
// the same per stream and direction for a baresip call through Kamailio (its media known from the
// SDP) and for rtpbin sending to a receiving rtpbin, and the call's loss on a thinned copy.
#include "dssl/support/tshark.hpp"
#include "qosmos/support/l3_support.hpp"

#include <qosmos/QosmosProtocol.hpp>

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

namespace rtp_capture_test {

using namespace l3test;
using flowtest::u32;

const std::string kCapture = sourceFile("tests/dpi/captures/rtp_gstreamer.pcap");

std::vector<std::vector<std::string>> oracle(const std::string& filter,
                                             const std::vector<std::string>& fields) {
    std::string args =
        "-d udp.port==5004,rtp -d udp.port==5005,rtcp -Y '" + filter + "' -T fields -E occurrence=f";
    for (const auto& f : fields) args += " -e " + f;
    std::vector<std::vector<std::string>> out;
    std::istringstream in(dssltest::tsharkRun(kCapture, args));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream l(line);
        for (std::string v; std::getline(l, v, '\t');) row.push_back(v);
        row.resize(fields.size());
        out.push_back(row);
    }
    return out;
}

std::string hex(unsigned v) {
    char s[16];
    std::snprintf(s, sizeof s, "0x%08x", v);
    return s;
}

Replay replayMedia() {
    auto proxy = makeProxy({"rtp.event", "rtcp.event"});
    proxy->setProcessorCount(2);
    return replay(kCapture, proxy);
}

TEST(RtpCaptureTest, EventsPerPacketAndReportWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    const Replay replayed = replayMedia();
    const auto media = ofType(replayed.events, "rtp.event");
    const auto packets = oracle("rtp", {"rtp.ssrc", "rtp.seq", "rtp.timestamp", "rtp.p_type"});
    ASSERT_EQ(packets.size(), 120u);
    ASSERT_EQ(media.size(), packets.size() + 1);  // and the stream's closing event
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        const Event& e = *media[i];
        EXPECT_EQ(hex(u32(e, "rtp.ssrc")), packets[i][0]);
        EXPECT_EQ(std::to_string(u32(e, "rtp.snumber")), packets[i][1]);
        EXPECT_EQ(std::to_string(u32(e, "rtp.timestamp")), packets[i][2]);
        EXPECT_EQ(std::to_string(u32(e, "rtp.codec-index")), packets[i][3]);
        EXPECT_EQ(text(e, "rtp.codec-name"), "PCMU");
        EXPECT_EQ(u32(e, "rtp.lost"), 0u);
        EXPECT_FALSE(text(e, "flow.c-ip").empty());
    }
    const Event& last = *media.back();
    EXPECT_EQ(u32(last, "rtp.end-session"), 1u);
    EXPECT_EQ(hex(u32(last, "rtp.ssrc")), packets[0][0]);
    EXPECT_NEAR(u32(last, "rtp.session-duration"), 2379900u, 1u);  // tshark's first to last packet
    const auto mos = last.equal_range(term("rtp.mos-session"));
    ASSERT_NE(mos.first, mos.second);
    EXPECT_NEAR(boost::get<float>(mos.first->value), 4.4f, 0.05f);  // no loss, a few ms of jitter

    const auto reports = ofType(replayed.events, "rtcp.event");
    const auto senderReports = oracle("rtcp.pt==200", {"rtcp.senderssrc", "rtcp.timestamp.ntp"});
    ASSERT_EQ(senderReports.size(), 2u);
    std::vector<std::vector<std::string>> ours;
    for (const auto& e : reports) {
        boost::posix_time::ptime when;
        if (!e->getDateTime(term("rtcp.sr-ntp-ts"), when)) continue;
        // tshark: "Dec 17, 2026 22:01:30.160825999 UTC"; ours to the microsecond.
        std::ostringstream s;
        s.imbue(std::locale(s.getloc(), new boost::posix_time::time_facet("%b %d, %Y %H:%M:%S.%f")));
        s << when;
        ours.push_back({hex(u32(*e, "rtcp.ssrc")), s.str()});
    }
    auto truncated = senderReports;
    for (auto& row : truncated) row[1] = row[1].substr(0, row[1].find('.') + 7);
    EXPECT_EQ(ours, truncated);
}

std::vector<std::vector<std::string>> oracleOf(const std::string& file, const std::string& options,
                                               const std::string& filter,
                                               const std::vector<std::string>& fields) {
    std::string args = options + " -Y '" + filter + "' -T fields -E occurrence=f";
    for (const auto& f : fields) args += " -e " + f;
    std::vector<std::vector<std::string>> out;
    std::istringstream in(dssltest::tsharkRun(file, args));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> row;
        std::istringstream l(line);
        for (std::string v; std::getline(l, v, '\t');) row.push_back(v);
        row.resize(fields.size());
        out.push_back(row);
    }
    return out;
}

std::string ntpText(const Event& e) {
    boost::posix_time::ptime when;
    if (!e.getDateTime(term("rtcp.sr-ntp-ts"), when)) return "";
    std::ostringstream s;
    s.imbue(std::locale(s.getloc(), new boost::posix_time::time_facet("%b %d, %Y %H:%M:%S.%f")));
    s << when;
    return s.str();
}

// Per stream (source) and direction: the numbers and codec of every packet, in order, and the
// stream's closing event without loss; per report its source and NTP time.
TEST(RtpCaptureTest, CallAndRtpbinStreamsPerDirectionWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    struct Case {
        const char* file;
        const char* options;
        size_t streams;
    } cases[] = {
        {"sip_call.pcap", "", 2},
        {"rtp_rtpbin.pcap", "-o rtp.heuristic_rtp:TRUE -d udp.port==5005,rtcp -d udp.port==5009,rtcp", 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string file = sourceFile(std::string("tests/dpi/captures/") + c.file);
        auto proxy = makeProxy({"rtp.event", "rtcp.event", "sip.event"});
        proxy->setProcessorCount(2);
        const Replay replayed = replay(file, proxy);
        std::map<std::string, std::vector<std::string>> ours, theirs;  // SSRC: "number/codec" per packet
        std::map<std::string, int> closing;
        for (const auto& e : ofType(replayed.events, "rtp.event")) {
            const std::string ssrc = hex(u32(*e, "rtp.ssrc"));
            if (!u32s(*e, "rtp.end-session").empty()) {
                ++closing[ssrc];
                EXPECT_EQ(u32(*e, "rtp.lost"), 0u);
                continue;
            }
            EXPECT_EQ(text(*e, "rtp.codec-name"), "PCMU");
            ours[ssrc].push_back(std::to_string(u32(*e, "rtp.snumber")) + "/" +
                                 std::to_string(u32(*e, "rtp.codec-index")));
        }
        for (const auto& row : oracleOf(file, c.options, "rtp", {"rtp.ssrc", "rtp.seq", "rtp.p_type"}))
            theirs[row[0]].push_back(row[1] + "/" + row[2]);
        EXPECT_EQ(theirs.size(), c.streams);
        EXPECT_EQ(ours, theirs);
        for (const auto& [ssrc, packets] : theirs) EXPECT_EQ(closing[ssrc], 1) << ssrc;

        std::vector<std::vector<std::string>> reports;
        for (const auto& e : ofType(replayed.events, "rtcp.event")) {
            const std::string when = ntpText(*e);
            if (!when.empty()) reports.push_back({hex(u32(*e, "rtcp.ssrc")), when});
        }
        auto senderReports =
            oracleOf(file, c.options, "rtcp.pt==200", {"rtcp.senderssrc", "rtcp.timestamp.ntp"});
        ASSERT_FALSE(senderReports.empty());
        for (auto& row : senderReports) row[1] = row[1].substr(0, row[1].find('.') + 7);
        std::sort(reports.begin(), reports.end());
        std::sort(senderReports.begin(), senderReports.end());
        EXPECT_EQ(reports, senderReports);
    }
}

// The call thinned with editcap: each stream's closing "rtp.lost" is the count of its packets
// taken out, as tshark names their sources.
TEST(RtpCaptureTest, CallLossEqualsPacketsRemoved) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    if (std::system("command -v editcap > /dev/null") != 0) GTEST_SKIP() << "editcap missing";
    const std::string file = sourceFile("tests/dpi/captures/sip_call.pcap");
    const std::string thinned = std::string(MF_BINARY_DIR) + "/sip_call_thinned_events.pcap";
    ASSERT_EQ(std::system(("editcap " + file + " " + thinned + " 50-53 200 500-502").c_str()), 0);
    std::map<std::string, unsigned> removed, ours;
    for (const auto& row : oracleOf(file, "",
                                    "rtp && (frame.number in {50..53} || frame.number==200 || "
                                    "frame.number in {500..502})",
                                    {"rtp.ssrc"}))
        ++removed[row[0]];
    ASSERT_EQ(removed.size(), 2u);
    auto proxy = makeProxy({"rtp.event", "sip.event"});
    proxy->setProcessorCount(2);
    for (const auto& e : ofType(replay(thinned, proxy).events, "rtp.event"))
        if (!u32s(*e, "rtp.end-session").empty()) ours[hex(u32(*e, "rtp.ssrc"))] = u32(*e, "rtp.lost");
    EXPECT_EQ(ours, removed);
    std::remove(thinned.c_str());
}

}  // namespace rtp_capture_test
