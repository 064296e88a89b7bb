// RADIUS end to end: radtest and radclient against FreeRADIUS (tests/dpi/make_protocol_captures.sh:
// PAP accept and reject, CHAP accept, accounting start and stop) through the session library and
// the plugins give one "radius.event" per exchange: the reply's code, the identifier, the user and
// a "radius.avp" object whose entries are tshark's attributes (those without terms of their own).
#include "qosmos/support/l3_support.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace radius_capture_test {

using namespace l3test;

const std::string kCapture = sourceFile("tests/dpi/captures/radius_exchanges.pcap");

TEST(RadiusCaptureTest, OneEventPerExchangeWithTsharksAttributes) {
    if (!haveTshark()) GTEST_SKIP() << "tshark is not installed";
    auto proxy = makeProxy({"radius.event"});
    proxy->setProcessorCount(2);
    const auto events = ofType(replay(kCapture, proxy).events, "radius.event");
    // Request and reply in turn; the JSON values of tshark's fields, request first.
    const auto frames =
        tsharkFields(kCapture, "radius",
                     {"radius.code", "radius.id", "radius.User_Name", "radius.Message_Authenticator",
                      "radius.Acct_Session_Time", "radius.Reply_Message", "radius.Class"});
    ASSERT_EQ(frames.size(), 10u);
    ASSERT_EQ(events.size(), 5u);
    std::map<unsigned, const Event*> byId;
    for (const auto& e : events) byId[u32s(*e, "radius.id").at(0)] = e.get();
    for (size_t i = 0; i < frames.size(); i += 2) {
        const auto& request = frames[i];
        const auto& reply = frames[i + 1];
        SCOPED_TRACE(request[1]);
        const Event* e = byId[unsigned(std::stoul(request[1]))];
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(u32s(*e, "radius.code"), std::vector<unsigned>{unsigned(std::stoul(reply[0]))});
        EXPECT_EQ(texts(*e, "radius.login"), std::vector<std::string>{request[2]});
        std::string json;
        auto add = [&](const char* key, const std::string& value, bool number = false) {
            if (value.empty()) return;
            json += std::string(json.empty() ? "" : ",") + "\"" + key +
                    "\":" + (number ? value : "\"" + value + "\"");
        };
        add("message_authenticator", request[3]);
        add("acct_session_time", request[4], true);
        add("reply_message", reply[5]);
        add("class", reply[6]);
        EXPECT_EQ(texts(*e, "radius.avp"), std::vector<std::string>{"{" + json + "}"});
        // The password attributes never reach the object.
        EXPECT_EQ(texts(*e, "radius.avp").at(0).find("password"), std::string::npos);
    }
}

}  // namespace radius_capture_test
