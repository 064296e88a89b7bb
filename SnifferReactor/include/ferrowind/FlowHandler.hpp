// One per tracked session: counts the flow, feeds its payload to the flow's
// own protocol instance (one per SPDY stream when SPDY is found), collects
// content when asked and builds the flow summary event.
//
// A packet processor creates one from its session-environment callback when
// a session is new (FlowHandler::Settings holds what the processor
// configured), stores it as the session's user data, and calls it from the
// session callbacks of its own thread: updateFlowStats from the packet
// callback, setCaptureBucket (first payload) and processData from the data
// callback, processData with null data from the missing-packet callback, and
// close then generateEvent when the session ends. Nothing is locked.
#pragma once

#include <ferrowind/Event.hpp>
#include <ferrowind/FlowMetrics.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Plugin.hpp>
#include <ferrowind/Protocol.hpp>

#include <dozi/spdy/parser.hpp>

#include <dssl/packet.h>
#include <dssl/session.h>

#include <boost/logic/tribool.hpp>

#include <cstdint>
#include <string>
#include <unordered_map>

namespace ferrowind {

class FlowHandler {
public:
    // What the owning processor supplies; shared by all its handlers.
    struct Settings {
        const FlowTerms* terms = nullptr;  // loaded flow terms, outlive the handler
        ProtocolPtr protocol;              // the configured protocol; each flow gets a clone
        unsigned processor_num = 0;
        bool spdy_decoder = false;      // SpdyDecoder "true"
        bool extract_request = false;   // streams use "flow.cs-content"
        bool extract_response = false;  // streams use "flow.sc-content"
    };

    // flow_id empty: a fresh random version-4 UUID.
    FlowHandler(const Settings& settings, TcpSession& session, std::string flow_id = std::string());
    // As above with the protocol to clone given apart (settings.protocol unused): a
    // processor passes the reactor's prototype without a copy of its shared count.
    FlowHandler(const Settings& settings, const Protocol* protocol, TcpSession& session,
                std::string flow_id = std::string());
    FlowHandler(const FlowHandler&) = delete;
    FlowHandler& operator=(const FlowHandler&) = delete;

    // One chunk of one direction, or with null data a gap of len bytes.
    void processData(EventContainer& events, NM_PacketDir dir, u_char* data, std::uint32_t len,
                     DSSL_Pkt* packet);
    boost::tribool dataCallbackNoSpdy(EventContainer& events, NM_PacketDir dir, ProtocolPtr& protocol,
                                      u_char* data, std::uint32_t len, DSSL_Pkt* packet);
    ProtocolPtr& getSpdyStreamProtocol(std::uint32_t stream);
    // `stack`: the protocol's stack when the caller made it already (it is made otherwise).
    void generateEvent(Event& event, const std::string* stack = nullptr);
    void close(EventContainer& events);
    void updateFlowStats(NM_PacketDir dir, const DSSL_Pkt* packet) {
        m_metrics.updateStats(dir == NM_DIR_CLIENT_TO_SERVER, packet);
        if (m_protocol && packet) m_protocol->countPacket(dir == NM_DIR_CLIENT_TO_SERVER, packet);
    }
    void setCaptureBucket(const DSSL_Pkt* packet);

    bool is_valid_flow() const;
    bool has_ssl_session() const { return m_session->ssl_session != nullptr; }
    bool has_tls_ticket_len() const;
    std::string flowStringId() const;
    std::string getSslSessionId() const;
    std::string getTlsTicketId() const;

    const std::string& flowId() const { return m_flow_id; }
    const std::string& captureBucket() const { return m_capture_bucket; }
    const ProtocolPtr& protocol() const { return m_protocol; }
    TcpSession* session() const { return m_session; }
    const FullFlowMetrics& metrics() const { return m_metrics; }
    FullFlowMetrics& metrics() { return m_metrics; }
    int spdyState() const { return m_spdy_state; }
    std::size_t spdyStreamCount() const { return m_spdy_streams.size(); }
    bool parseError() const { return m_parse_error; }

private:
    void processSpdy(EventContainer& events, NM_PacketDir dir, u_char* data, std::uint32_t len,
                     DSSL_Pkt* packet);
    void closeProtocol(ProtocolPtr& protocol, EventContainer& events);

    const FlowTerms* m_flow_terms;
    ProtocolPtr m_protocol;
    TcpSession* m_session;
    int m_spdy_state = 0;  // 2 detection pending, 1 SPDY, 0 no SPDY
    std::uint32_t m_spdy_pending_bytes = 0;
    std::uint32_t m_spdy_stream_id = 0;
    bool m_spdy_pending_fin = false;  // that data frame ends its stream
    std::unordered_map<std::uint32_t, ProtocolPtr> m_spdy_streams;
    dozi::spdy::decompressor_ptr m_spdy_decompressor;
    bool m_parse_error = false;
    bool m_extract_request;
    bool m_extract_response;
    FullFlowMetrics m_metrics;
    std::string m_request_content;
    std::string m_response_content;
    std::string m_flow_id;
    std::string m_capture_bucket;
};

}  // namespace ferrowind
