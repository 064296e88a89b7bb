// The SDP reader on hostile input: the input is the body of an INVITE and of its 200 reply, read
// by the SIP dissector as a dialog's offer and answer (the call state and the media table they
// fill included), then the flow ends.
#include "dpi_fuzz.hpp"

#include <dpi/ids/protocols.hpp>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const dpi::ProtocolDef* def = dpi::findRegistered(dpi::ids::kSip);
    if (!def) return 0;
    const std::string body(reinterpret_cast<const char*>(data), size);
    const std::string dialog =
        "Call-ID: fuzz@10.0.0.1\r\nFrom: <sip:a@x>;tag=1\r\nTo: <sip:b@x>\r\nContent-Type: "
        "application/sdp\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n";
    const std::string messages[2] = {"INVITE sip:b@x SIP/2.0\r\nCSeq: 1 INVITE\r\n" + dialog + "\r\n" + body,
                                     "SIP/2.0 200 OK\r\nCSeq: 1 INVITE\r\n" + dialog + "\r\n" + body};
    std::vector<uint8_t> state(def->stateSize);
    def->init(state.data());
    dpifuzz::TouchingSink sink;
    sink.m_protocol = def->id;
    static const uint8_t client[4] = {10, 0, 0, 1}, server[4] = {10, 0, 0, 2};
    for (int i = 0; i < 2; ++i) {
        std::vector<uint8_t> copy(messages[i].begin(), messages[i].end());  // exact size: over-reads caught
        dpi::Packet p;
        p.data = copy.data();
        p.size = copy.size();
        p.fromClient = i == 0;
        p.tcp = false;
        p.clientAddr = client, p.serverAddr = server, p.clientPort = 5060, p.serverPort = 5060;
        def->dissect(state.data(), p, sink);
    }
    def->finish(state.data(), sink);
    def->release(state.data());
    return 0;
}
