// Diameter end to end: two freeDiameter peers (tests/dpi/make_protocol_captures.sh) through the
// session library, the layer-3 proxy, the IP plugin and the DPI plugin give one
// "diameter.event" per exchange whose command code, flags, origin hosts and result code equal
// what tshark decodes.
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace diameter_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/diameter_freediameter.pcap");

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& v : values) out += (out.empty() ? "" : ",") + v;
    return out;
}

TEST(DiameterCaptureTest, OneEventPerExchangeWithTsharksFields) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"diameter.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "diameter.event");
    const auto frames = tsharkFields(kCapture, "diameter",
                                     {"diameter.cmd.code", "diameter.flags", "diameter.Origin-Host",
                                      "diameter.Result-Code", "diameter.endtoendid"});
    ASSERT_EQ(frames.size(), 6u);
    ASSERT_EQ(events.size(), 3u);  // request and answer in turn, one exchange each
    for (size_t i = 0; i < events.size(); ++i) {
        const auto& request = frames[2 * i];
        const auto& answer = frames[2 * i + 1];
        SCOPED_TRACE(request[0]);
        const auto& e = *events[i];
        EXPECT_EQ(u32s(e, "diameter.command-code"), std::vector<unsigned>{unsigned(std::stoul(request[0]))});
        EXPECT_EQ(u32s(e, "diameter.command-flags"),
                  (std::vector<unsigned>{unsigned(std::stoul(request[1], nullptr, 16)),
                                         unsigned(std::stoul(answer[1], nullptr, 16))}));
        EXPECT_EQ(joined(texts(e, "diameter.origin-host")), request[2] + "," + answer[2]);
        EXPECT_EQ(u32s(e, "diameter.result-code"), std::vector<unsigned>{unsigned(std::stoul(answer[3]))});
        EXPECT_EQ(u32s(e, "diameter.end-to-end-id"),
                  std::vector<unsigned>{unsigned(std::stoul(request[4], nullptr, 16))});
        EXPECT_EQ(u32s(e, "diameter.hop-by-hop-id").size(), 1u);
        EXPECT_FALSE(text(e, "flow.c-ip").empty());
    }
}

}  // namespace diameter_capture_test
