#include <ferrowind/FlowHandler.hpp>

#include <ferrowind/Uuid.hpp>

#include <dssl/ssl_session.h>

#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <memory>

namespace ferrowind {

namespace flow_handler_impl {

bool isTcpType(int type) {
    return type == SESSION_TYPE_TCP || type == SESSION_TYPE_SSL || type == SESSION_TYPE_TCP_UNDECIDED;
}

bool streamOpen(const TcpStream& s) { return (s.state_flags & (STREAM_SYN_SEEN | STREAM_MID_START)) != 0; }

// One for all flows: a copy per flow costs two locked counts on a
// shared line, one as the flow starts and one as it ends.
log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.PacketProcessor");
    return instance;
}

}  // namespace flow_handler_impl

FlowHandler::FlowHandler(const Settings& settings, TcpSession& session, std::string flow_id)
    : FlowHandler(settings, settings.protocol.get(), session, std::move(flow_id)) {}

FlowHandler::FlowHandler(const Settings& settings, const Protocol* protocol, TcpSession& session,
                         std::string flow_id)
    : m_flow_terms(settings.terms),
      m_session(&session),
      m_extract_request(settings.extract_request),
      m_extract_response(settings.extract_response),
      m_flow_id(std::move(flow_id)) {
    if (protocol) {
        m_protocol = protocol->clone();
        if (m_protocol) m_protocol->setProcessorNum(settings.processor_num);
    }
    if (m_flow_id.empty()) {
        // One engine per thread: seeding a fresh one per flow costs more than the
        // flow. On the heap: in the thread's own block (5 KiB) it was zeroed at
        // the start of every thread of the program.
        thread_local std::unique_ptr<UuidGenerator> generator;
        if (!generator) generator = std::make_unique<UuidGenerator>();
        m_flow_id = (*generator)().to_string();
    }
    m_spdy_state = settings.spdy_decoder && flow_handler_impl::isTcpType(session.type) ? 2 : 0;
    m_metrics.reset(session);
}

void FlowHandler::processData(EventContainer& events, NM_PacketDir dir, u_char* data, std::uint32_t len,
                              DSSL_Pkt* packet) {
    const bool from_client = dir == NM_DIR_CLIENT_TO_SERVER;
    if (data && m_protocol) {
        // Grows past the limit by less than one chunk, never further.
        std::string& content = from_client ? m_request_content : m_response_content;
        if ((from_client ? m_extract_request : m_extract_response) &&
            content.size() <= m_protocol->getMaxFieldSize())
            content.append(reinterpret_cast<const char*>(data), len);
    }
    if (!data || m_spdy_state == 0) {
        dataCallbackNoSpdy(events, dir, m_protocol, data, len, packet);
        return;
    }
    processSpdy(events, dir, data, len, packet);
}

void FlowHandler::processSpdy(EventContainer& events, NM_PacketDir dir, u_char* data, std::uint32_t len,
                              DSSL_Pkt* packet) {
    using namespace dozi::spdy;
    const bool from_client = dir == NM_DIR_CLIENT_TO_SERVER;
    const char* pos = reinterpret_cast<const char*>(data);
    std::uint32_t remaining = len;
    const auto restToMain = [&] {
        if (remaining)
            dataCallbackNoSpdy(events, dir, m_protocol, reinterpret_cast<u_char*>(const_cast<char*>(pos)),
                               remaining, packet);
    };

    while (remaining > 0) {
        // The tail of a data frame begun in an earlier chunk is payload
        // whatever its first byte looks like.
        if (m_spdy_pending_bytes && m_spdy_state == 1) {
            const std::uint32_t n = std::min(m_spdy_pending_bytes, remaining);
            const boost::tribool r =
                dataCallbackNoSpdy(events, dir, getSpdyStreamProtocol(m_spdy_stream_id),
                                   reinterpret_cast<u_char*>(const_cast<char*>(pos)), n, packet);
            pos += n;
            remaining -= n;
            m_spdy_pending_bytes -= n;
            if (m_spdy_pending_bytes == 0 && m_spdy_pending_fin && r == true)
                m_spdy_streams.erase(m_spdy_stream_id);
            if (!remaining) return;
            if (!r) {
                restToMain();
                return;
            }
            continue;
        }

        const frame_kind kind = parser::get_spdy_frame_type(pos, remaining);
        if (kind == SPDY_CONTROL) {
            if (!parser::is_spdy_control_frame(pos, remaining)) {
                LOG4CPLUS_WARN(flow_handler_impl::logger(),
                               "SPDY control frame failed validation" << flowStringId());
                restToMain();
                return;
            }
        } else if (kind == SPDY_DATA) {
            const std::uint32_t id = parser::get_data_frame_stream_id(pos, remaining);
            if (m_spdy_streams.find(id) == m_spdy_streams.end()) {
                LOG4CPLUS_WARN(flow_handler_impl::logger(),
                               "SPDY stream #" << id << " not found" << flowStringId());
                restToMain();
                return;
            }
        } else if (m_spdy_state == 2) {
            m_spdy_state = 0;
            restToMain();
            return;
        } else {
            // Confirmed SPDY but no frame and nothing pending: the framing is lost.
            m_spdy_streams.clear();
            return;
        }

        parser spdy_parser;
        while (true) {
            http_protocol_info frame;
            boost::system::error_code ec;
            std::uint32_t available = remaining;
            const boost::tribool r =
                spdy_parser.parse(frame, ec, m_spdy_decompressor, pos, available,
                                  static_cast<std::uint32_t>(m_spdy_streams.size()), from_client);
            if (!r) {
                if (m_spdy_state == 2) {
                    m_spdy_state = 0;
                    restToMain();
                    return;
                }
                LOG4CPLUS_WARN(flow_handler_impl::logger(),
                               "SPDY packet parsing error - " << ec.message() << flowStringId());
                return;
            }
            m_spdy_state = 1;

            if (frame.http_type == HTTP_NONE) {
                if (frame.last_chunk) m_spdy_streams.erase(frame.stream_id);
            } else if (frame.http_type == HTTP_DATA && frame.last_chunk && frame.data_size == 0) {
                m_spdy_streams.erase(frame.stream_id);
            } else if (frame.http_type == HTTP_REQUEST || frame.http_type == HTTP_RESPONSE) {
                const bool request = frame.http_type == HTTP_REQUEST;
                ProtocolPtr& stream = getSpdyStreamProtocol(frame.stream_id);
                for (const auto& [name, value] : frame.http_headers) stream->setHeader(request, name, value);
                boost::system::error_code header_ec;
                stream->finishHeaderParsing(request, header_ec);
                if (header_ec)
                    LOG4CPLUS_WARN(flow_handler_impl::logger(),
                                   "Header parsing error - " << header_ec.message() << flowStringId());
            } else {
                ProtocolPtr& stream = getSpdyStreamProtocol(frame.stream_id);
                u_char* payload = reinterpret_cast<u_char*>(const_cast<char*>(pos)) + frame.data_offset;
                boost::tribool done;
                if (r) {
                    // The frame runs to (or past) the end of the chunk.
                    done = dataCallbackNoSpdy(events, dir, stream, payload, available, packet);
                    m_spdy_pending_bytes = frame.data_size - available;
                    m_spdy_stream_id = frame.stream_id;
                    m_spdy_pending_fin = frame.last_chunk;
                } else {
                    done = dataCallbackNoSpdy(events, dir, stream, payload, frame.data_size, packet);
                }
                if (frame.last_chunk && done == true && m_spdy_pending_bytes == 0)
                    m_spdy_streams.erase(frame.stream_id);
            }
            if (r) return;  // the frame ended the chunk
            const char* next = spdy_parser.get_read_ptr();
            remaining -= static_cast<std::uint32_t>(next - pos);
            pos = next;
            if (m_spdy_pending_bytes) break;
        }
    }
}

boost::tribool FlowHandler::dataCallbackNoSpdy(EventContainer& events, NM_PacketDir dir,
                                               ProtocolPtr& protocol, u_char* data, std::uint32_t len,
                                               DSSL_Pkt* packet) {
    const bool from_client = dir == NM_DIR_CLIENT_TO_SERVER;
    if (!data) {
        m_metrics.updateStats(from_client, nullptr);
        if (m_parse_error) return false;
    } else if (m_parse_error) {
        if (!protocol ||
            !protocol->checkRecoveryPacket(from_client, reinterpret_cast<const char*>(data), len))
            return false;
        m_parse_error = false;
        LOG4CPLUS_DEBUG(flow_handler_impl::logger(),
                        "Successfully recovered from Protocol parsing error" << flowStringId());
    }
    if (!protocol) return boost::indeterminate;

    const boost::posix_time::ptime packet_time = m_metrics.m_current_time;
    boost::posix_time::ptime ack_time = packet_time;
    if (packet && (packet->acked_at.tv_sec || packet->acked_at.tv_usec))
        ack_time = FlowMetricsBase::ptime_from_timeval(&packet->acked_at);

    boost::system::error_code ec;
    const boost::tribool result = protocol->readNext(from_client, reinterpret_cast<const char*>(data), len,
                                                     packet, packet_time, ack_time, events, ec);
    if (boost::indeterminate(result)) {
        if (!data)
            LOG4CPLUS_DEBUG(flow_handler_impl::logger(),
                            "Successfully recovered from missing data packet" << flowStringId());
        return result;
    }
    if (result) {
        if (!data)
            LOG4CPLUS_DEBUG(flow_handler_impl::logger(),
                            "Successfully recovered from missing data packet" << flowStringId());
        protocol->reset();
        return true;
    }
    closeProtocol(protocol, events);
    protocol->reset();
    if (m_spdy_state == 0) m_parse_error = true;
    LOG4CPLUS_WARN(flow_handler_impl::logger(),
                   (data ? "Protocol parsing error - " : "Protocol parsing error (missing packet) - ")
                       << ec.message() << flowStringId());
    return false;
}

ProtocolPtr& FlowHandler::getSpdyStreamProtocol(std::uint32_t stream) {
    ProtocolPtr& slot = m_spdy_streams[stream];
    if (!slot && m_protocol) slot = m_protocol->clone();
    return slot;
}

void FlowHandler::closeProtocol(ProtocolPtr& protocol, EventContainer& events) {
    protocol->close(events, (m_session->client_stream.state_flags & STREAM_RST_SEEN) != 0,
                    (m_session->server_stream.state_flags & STREAM_RST_SEEN) != 0);
}

void FlowHandler::close(EventContainer& events) {
    m_metrics.updatePktCounts();
    // SPDY streams still open hold events too: none is lost at the flow's end.
    for (auto& [id, stream] : m_spdy_streams) {
        if (stream) closeProtocol(stream, events);
    }
    m_spdy_streams.clear();
    if (m_protocol) closeProtocol(m_protocol, events);
}

void FlowHandler::generateEvent(Event& event, const std::string* stack) {
    const FlowTerms& t = *m_flow_terms;
    m_metrics.addFlowFields(event, t);
    if (event.getType() == t.m_flow_tcp_event) {
        unsigned int status = 2;
        if (is_valid_flow())
            status = 0;
        else if (m_session->server_stream.state_flags & STREAM_RST_SEEN)
            status = 1;
        event.insert(t.m_flow_tcp_status, status);
    }
    const char* name = m_protocol ? m_protocol->protocolName() : nullptr;
    if (!name || !*name) name = has_ssl_session() ? "unknown-ssl" : "unknown";
    event.setString(t.m_flow_protocol, name);
    if (!m_request_content.empty())
        event.insert(t.m_flow_cs_content, Event::BlobParams(event.getAllocator(), m_request_content.data(),
                                                            m_request_content.size()));
    if (!m_response_content.empty())
        event.insert(t.m_flow_sc_content, Event::BlobParams(event.getAllocator(), m_response_content.data(),
                                                            m_response_content.size()));
    event.setString(t.m_flow_flow_id, m_flow_id);
    if (m_protocol) event.setString(t.m_flow_protocol_stack, stack ? *stack : m_protocol->getProtocolStack());
}

void FlowHandler::setCaptureBucket(const DSSL_Pkt* packet) {
    // Every flow asks once, nearly all of them for the day of the last: the
    // date is formatted again only when the day changes (UTC days are whole
    // multiples of 86400 seconds).
    thread_local std::int64_t cached_day = INT64_MIN;
    thread_local char cached[32];
    const std::int64_t seconds = packet->capture_time.tv_sec;
    const std::int64_t day = seconds >= 0 ? seconds / 86400 : -((86399 - seconds) / 86400);
    if (day != cached_day) {
        const std::time_t t = static_cast<std::time_t>(seconds);
        std::tm tm{};
        gmtime_r(&t, &tm);
        std::snprintf(cached, sizeof(cached), "%.4d%.2d%.2d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
        cached_day = day;
    }
    m_capture_bucket = cached;
}

bool FlowHandler::is_valid_flow() const {
    return flow_handler_impl::streamOpen(m_session->client_stream) &&
           flow_handler_impl::streamOpen(m_session->server_stream);
}

bool FlowHandler::has_tls_ticket_len() const {
    return m_session->ssl_session && m_session->ssl_session->client_ticket_len != 0;
}

std::string FlowHandler::flowStringId() const {
    if (!m_session) return std::string();
    std::string out;
    if (m_protocol) {
        const char* name = m_protocol->protocolName();
        if (name && *name) out.append(" (").append(name).append(")");
    }
    char buf[64];
    out.append(" [c=").append(
        AddressToString(&m_session->client_stream.endpoint, m_session->client_stream.port, buf));
    out.append(", s=").append(
        AddressToString(&m_session->server_stream.endpoint, m_session->server_stream.port, buf));
    out.append("]");
    return out;
}

std::string FlowHandler::getSslSessionId() const {
    const DSSL_Session* ssl = m_session->ssl_session;
    if (!ssl) return std::string();
    char buf[65];
    FlowMetricsBase::bin_to_hex_string(ssl->session_id, sizeof(ssl->session_id), buf);
    return buf;
}

std::string FlowHandler::getTlsTicketId() const {
    const DSSL_Session* ssl = m_session->ssl_session;
    if (!ssl || !ssl->client_ticket || !ssl->client_ticket_len) return std::string();
    std::string out(2 * static_cast<std::size_t>(ssl->client_ticket_len) + 1, '\0');
    FlowMetricsBase::bin_to_hex_string(ssl->client_ticket, ssl->client_ticket_len, out.data());
    out.pop_back();
    return out;
}

}  // namespace ferrowind
