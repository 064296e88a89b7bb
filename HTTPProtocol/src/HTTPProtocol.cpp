#include <httpprotocol/HTTPProtocol.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/RegexBudget.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/http/types.hpp>

#include <dssl/packet.h>

#include <boost/lexical_cast.hpp>

#include <libxml/tree.h>
#include <log4cplus/loggingmacros.h>

#include <cstring>

using ferrowind::EventPtr;
using ferrowind::Vocabulary;

std::atomic<bool> HTTPProtocol::m_is_enabled{true};

const char* const HTTPProtocol::TERM_IDS[tCount] = {
    "http.event",
    "http.cs-headers",
    "http.sc-headers",
    "http.status",
    "http.comment",
    "http.method",
    "http.uri",
    "http.uri-stem",
    "http.uri-query",
    "http.uri-parm",
    "http.form-data",
    "http.request",
    "http.cached",
    "time.request-start-time",
    "time.request-end-time",
    "time.response-start-time",
    "time.response-end-time",
    "flow.cs-send-time",
    "flow.cs-ack-time",
    "flow.sc-reply-time",
    "flow.sc-send-time",
    "flow.sc-ack-time",
    "flow.data-center-time",
    "http.authuser",
    "flow.request-status",
    "flow.response-status",
    "flow.refused",
    "flow.canceled",
    "http.cs-version",
    "http.c-ip",
    "http.cs-content-length",
    "http.content-length",
};

namespace {

using ptime = boost::posix_time::ptime;

// Microseconds from `earlier` to `later`, low 32 bits; 0 unless `earlier` is strictly earlier.
unsigned micros(const ptime& later, const ptime& earlier) {
    if (later.is_special() || earlier.is_special() || !(earlier < later)) return 0;
    return static_cast<unsigned>(static_cast<std::uint64_t>((later - earlier).total_microseconds()));
}

bool isTrue(const std::string& text) { return text == "true"; }

// The user an Authorization value names: Basic credentials' user, or Digest's username="...".
bool authUser(const std::string& value, std::string& user) {
    if (value.rfind("Basic ", 0) == 0) {
        std::string decoded;
        if (!dozi::algorithm::base64_decode(value.substr(6), decoded)) return false;
        const std::size_t colon = decoded.find(':');
        if (colon == std::string::npos) return false;
        user = decoded.substr(0, colon);
        return true;
    }
    if (value.rfind("Digest ", 0) == 0) {
        const std::size_t name = value.find("username=");
        if (name == std::string::npos) return false;
        const std::size_t open = value.find('"', name + 9);
        if (open == std::string::npos) return false;
        const std::size_t close = value.find('"', open + 1);
        if (close == std::string::npos) return false;
        user = value.substr(open + 1, close - open - 1);
        return true;
    }
    return false;
}

// One digit after "/" (major) and one after "." (minor), following the first "HTTP".
void parseVersion(const std::string& text, dozi::http::message& m) {
    const std::size_t at = text.find("HTTP");
    if (at == std::string::npos) return;
    for (std::size_t i = at + 4; i < text.size(); ++i) {
        const char c = text[i];
        if ((c != '/' && c != '.') || i + 1 >= text.size()) continue;
        const auto digit = static_cast<std::uint16_t>(static_cast<unsigned char>(text[i + 1]) - '0');
        if (c == '/')
            m.set_version_major(digit);
        else
            m.set_version_minor(digit);
        ++i;  // the digit is read
    }
}

}  // namespace

HTTPProtocol::Counters& HTTPProtocol::counters() {
    static Counters c;
    return c;
}

HTTPProtocol::HTTPProtocol()
    : m_logger(log4cplus::Logger::getInstance("stream.HTTPProtocol")),
      m_request_parser(true, DEFAULT_MAX_CONTENT_LENGTH),
      m_response_parser(false, DEFAULT_MAX_CONTENT_LENGTH) {
    m_response.set_status_code(200);
    m_response.set_status_message("");
    m_metrics.m_new_flow = true;
}

HTTPProtocol::~HTTPProtocol() = default;

void HTTPProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* options) {
    using ferrowind::ConfigManager;
    ferrowind::Protocol::setConfig(vocabulary, options);
    m_flow_terms.loadTerms(vocabulary);

    unsigned long length = DEFAULT_MAX_CONTENT_LENGTH;
    if (!ConfigManager::getConfigOption(MAX_REQUEST_CONTENT_LENGTH_ELEMENT_NAME, length, options))
        length = DEFAULT_MAX_CONTENT_LENGTH;
    m_request_parser.set_max_content_length(length);
    length = DEFAULT_MAX_CONTENT_LENGTH;
    if (!ConfigManager::getConfigOption(MAX_RESPONSE_CONTENT_LENGTH_ELEMENT_NAME, length, options))
        length = DEFAULT_MAX_CONTENT_LENGTH;
    m_response_parser.set_max_content_length(length);

    std::string text;
    m_request_parser.set_save_raw_headers(
        ConfigManager::getConfigOption(RAW_REQUEST_HEADERS_ELEMENT_NAME, text, options) && isTrue(text));
    m_response_parser.set_save_raw_headers(
        ConfigManager::getConfigOption(RAW_RESPONSE_HEADERS_ELEMENT_NAME, text, options) && isTrue(text));
    m_allow_utf8_conversion =
        !ConfigManager::getConfigOption(ALLOW_UTF8_CONVERSION_ELEMENT_NAME, text, options) || isTrue(text);
    m_allow_searching_content_for_charset =
        ConfigManager::getConfigOption(ALLOW_SEARCHING_CONTENT_FOR_CHARSET_ELEMENT_NAME, text, options)
            ? isTrue(text)
            : m_allow_utf8_conversion;

    m_extraction_rules.clear();
    for (xmlNode* node = options; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE ||
            xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(EXTRACT_ELEMENT_NAME)) != 0)
            continue;
        m_extraction_rules.push_back(std::make_shared<ExtractionRule>(
            vocabulary, node, getId(), m_allow_utf8_conversion, m_allow_searching_content_for_charset));
    }

    m_vocabulary = std::make_shared<const Vocabulary>(vocabulary);
    for (unsigned i = 0; i < tCount; ++i) m_terms[i] = findTerm(vocabulary, TERM_IDS[i]);
}

void HTTPProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& wanted) {
    m_terms[tEvent] = findTerm(vocabulary, TERM_IDS[tEvent]);
    m_terms[tCsHeaders] = findTerm(vocabulary, TERM_IDS[tCsHeaders]);
    m_terms[tScHeaders] = findTerm(vocabulary, TERM_IDS[tScHeaders]);
    m_is_enabled.store(wanted.count(m_terms[tEvent]) != 0, std::memory_order_relaxed);
    if (wanted.count(m_terms[tCsHeaders])) m_request_parser.set_save_raw_headers(true);
    if (wanted.count(m_terms[tScHeaders])) m_response_parser.set_save_raw_headers(true);
}

ferrowind::ProtocolPtr HTTPProtocol::clone() const {
    auto copy = std::make_shared<HTTPProtocol>();
    copy->copyPluginMembers(*this);
    std::copy(std::begin(m_terms), std::end(m_terms), std::begin(copy->m_terms));
    copy->m_request_parser.set_max_content_length(m_request_parser.get_max_content_length());
    copy->m_response_parser.set_max_content_length(m_response_parser.get_max_content_length());
    copy->m_request_parser.set_save_raw_headers(m_request_parser.get_save_raw_headers());
    copy->m_response_parser.set_save_raw_headers(m_response_parser.get_save_raw_headers());
    copy->m_extraction_rules = m_extraction_rules;
    copy->m_vocabulary = m_vocabulary;
    copy->m_flow_terms.copyTerms(m_flow_terms);
    return copy;
}

void HTTPProtocol::reset() {
    m_request_parser.reset();
    m_response_parser.reset();
    m_request.clear();
    m_request.set_method("");
    m_response.clear();
    m_response.set_status_message("");
    m_cs_first_time = m_cs_last_time = m_cs_ack_time = ptime();
    m_sc_first_time = m_sc_last_time = m_sc_ack_time = ptime();
    m_metrics.m_valid = false;
    m_metrics.m_new_flow = false;
    m_response_started = false;
}

void HTTPProtocol::HeldBytes::hold(const char* data, std::size_t len, ptime flowTime, ptime packetTime) {
    if (bytes + len > MAX_HELD_REQUEST_BYTES) {
        clear();
        return;
    }
    pieces.push_back({std::string(data, len), flowTime, packetTime});
    bytes += len;
}

boost::tribool HTTPProtocol::parseHeldRequestData(boost::system::error_code& ec) {
    // Only at the start of an exchange (after the reset of the last one).
    if (m_held.empty() || m_request_parser.get_total_bytes_read() != 0 || m_response_started)
        return boost::indeterminate;
    const std::vector<HeldPiece> pieces = m_held.take();
    if (!m_metrics.m_valid) m_metrics.reset(pieces.front().time);
    boost::tribool result = boost::indeterminate;
    for (const HeldPiece& piece : pieces) {
        if (m_request.is_valid()) {
            m_held.hold(piece.bytes.data(), piece.bytes.size(), piece.time, piece.ack);
            continue;
        }
        updateTimes(true, piece.time, piece.ack);
        result = m_request_parser.parse(m_request, piece.bytes.data(), piece.bytes.size(), ec);
        if (!result) break;
        if (result == true && m_request_parser.bytes_available() > 0)
            m_held.hold(m_request_parser.get_read_ptr(), m_request_parser.bytes_available(), piece.time,
                        piece.ack);
    }
    m_request_parser.set_read_buffer(nullptr, 0);  // the pieces go now
    return result ? boost::tribool(boost::indeterminate) : result;
}

boost::tribool HTTPProtocol::parseHeldData(ferrowind::EventContainer& events, bool closing,
                                           boost::system::error_code& ec) {
    for (;;) {
        if (!parseHeldRequestData(ec)) return false;
        if (m_held_response.empty() || m_response_started) return boost::indeterminate;
        const bool ready = closing ? m_request_parser.get_total_bytes_read() != 0 : m_request.is_valid();
        if (!ready) return boost::indeterminate;
        const std::vector<HeldPiece> pieces = m_held_response.take();
        boost::tribool result = boost::indeterminate;
        std::size_t i = 0;
        while (i < pieces.size()) {
            const HeldPiece& piece = pieces[i++];
            if (!m_metrics.m_valid) m_metrics.reset(piece.time);
            result = parseResponse(piece.bytes.data(), piece.bytes.size(), piece.time, piece.ack, ec);
            if (!boost::indeterminate(result)) break;
        }
        m_response_parser.set_read_buffer(nullptr, 0);  // the pieces go now
        if (!result) return false;
        // What came after the response's end stays for the exchange after.
        for (; i < pieces.size(); ++i)
            m_held_response.hold(pieces[i].bytes.data(), pieces[i].bytes.size(), pieces[i].time,
                                 pieces[i].ack);
        if (boost::indeterminate(result)) return boost::indeterminate;
        if (!m_request.is_valid()) m_request_parser.finish(m_request);
        completeExchange(events);
    }
}

void HTTPProtocol::completeExchange(ferrowind::EventContainer& events) {
    EventPtr event;
    generateEvent(event);
    events.push_back(event);
    reset();
}

boost::tribool HTTPProtocol::parseResponse(const char* data, std::size_t len, ptime flowTime,
                                           ptime packetTime, boost::system::error_code& ec) {
    boost::tribool result;
    if (data) {
        if (!m_response_started) {
            m_response.set_request_method(m_request.get_method());
            if (m_request.get_version_major() == 1 && m_request.get_version_minor() != 0)
                m_response.set_chunks_supported(true);
            if (m_request.get_version_major() == 0) {
                // An HTTP/0.9 answer has no status line or header: everything is body.
                m_response.set_status_code(0);
                m_response.set_status_message("");
                m_response.set_version_major(0);
                m_response.set_version_minor(0);
                boost::system::error_code ignored;
                m_response_parser.finish_header_parsing(m_response, ignored);
            }
            m_response_started = true;
        }
        updateTimes(false, flowTime, packetTime);
        result = m_response_parser.parse(m_response, data, len, ec);
    } else {
        result = m_response_parser.parse_missing_data(m_response, len, ec);
    }
    while (result == true && m_response.get_status_code() == 100) {
        // An interim answer: the final response follows in the same exchange,
        // possibly in the same piece (the parser keeps what follows the 100).
        m_response_parser.reset();
        m_response.clear();
        m_sc_first_time = m_sc_last_time = m_sc_ack_time = ptime();
        m_metrics.m_sc_data_packets = 0;
        m_metrics.m_sc_missing_packets = 0;
        m_response.set_request_method(m_request.get_method());
        if (m_request.get_version_major() == 1 && m_request.get_version_minor() != 0)
            m_response.set_chunks_supported(true);
        if (!data || m_response_parser.bytes_available() == 0) return boost::indeterminate;
        updateTimes(false, flowTime, packetTime);
        result = m_response_parser.parse(m_response, ec);
    }
    // Bytes after the end of the response in this piece: the next response.
    if (result == true && data && m_response_parser.bytes_available() > 0)
        m_held_response.hold(m_response_parser.get_read_ptr(), m_response_parser.bytes_available(), flowTime,
                             packetTime);
    return result;
}

void HTTPProtocol::updateTimes(bool fromClient, ptime flowTime, ptime packetTime) {
    ptime& first = fromClient ? m_cs_first_time : m_sc_first_time;
    ptime& last = fromClient ? m_cs_last_time : m_sc_last_time;
    ptime& ack = fromClient ? m_cs_ack_time : m_sc_ack_time;
    if (first.is_not_a_date_time()) {
        first = last = flowTime;
        ack = packetTime;
    } else if (last < flowTime) {
        last = flowTime;
        ack = packetTime;
    }
}

boost::tribool HTTPProtocol::readNext(bool fromClient, const char* data, std::size_t len, void* packet,
                                      ptime flowTime, ptime packetTime, ferrowind::EventContainer& events,
                                      boost::system::error_code& ec) {
    if (!m_is_enabled.load(std::memory_order_relaxed)) return boost::indeterminate;
    // After an error the flow resumes at a request line: nothing held from before it counts.
    const auto parseError = [this] {
        m_held.clear();
        m_held_response.clear();
        return boost::tribool(false);
    };
    // What is held from the last exchange goes first: the exchanges it
    // completes give their events here.
    boost::tribool result = parseHeldData(events, false, ec);
    if (!result) return parseError();
    if (!m_metrics.m_valid) m_metrics.reset(flowTime);
    m_metrics.updateStats(fromClient, static_cast<const DSSL_Pkt*>(packet), static_cast<unsigned>(len));
    if (fromClient) {
        if (m_request.is_valid()) {
            // The request is complete: what follows belongs to the next one.
            if (data) {
                m_held.hold(data, len, flowTime, packetTime);
            } else {
                // Part of it is lost: the next request cannot be read.
                m_held.clear();
            }
            return boost::indeterminate;
        }
        if (data) {
            updateTimes(true, flowTime, packetTime);
            result = m_request_parser.parse(m_request, data, len, ec);
            // Bytes after the end of the request in this piece: the next request.
            if (result == true && m_request_parser.bytes_available() > 0)
                m_held.hold(m_request_parser.get_read_ptr(), m_request_parser.bytes_available(), flowTime,
                            packetTime);
        } else {
            result = m_request_parser.parse_missing_data(m_request, len, ec);
        }
        if (!result) return parseError();
        // Its response may have come already, held behind the last one.
        if (result == true && !m_held_response.empty() && !parseHeldData(events, false, ec))
            return parseError();
        return boost::indeterminate;
    }

    if (!m_held_response.empty()) {
        // A response is still held for a request not yet whole: this piece
        // follows it; lost bytes lose it.
        if (!data) {
            m_held_response.clear();
        } else {
            m_held_response.hold(data, len, flowTime, packetTime);
            if (!parseHeldData(events, false, ec)) return parseError();
            return boost::indeterminate;
        }
    }
    result = parseResponse(data, len, flowTime, packetTime, ec);
    if (!result) return parseError();
    if (boost::indeterminate(result)) return boost::indeterminate;
    if (!m_request.is_valid()) return parseError();

    EventPtr event;
    generateEvent(event);
    events.push_back(event);
    return true;
}

void HTTPProtocol::close(ferrowind::EventContainer& events, bool canceled, bool refused) {
    if (!m_is_enabled.load(std::memory_order_relaxed)) return;
    boost::system::error_code ec;
    parseHeldData(events, true, ec);
    if (!m_request.is_valid()) m_request_parser.finish(m_request);
    if (!m_response.is_valid()) m_response_parser.finish(m_response);
    const bool complete = m_request.is_valid() && m_response.is_valid();
    // No event without a request: data that never made a request line (a
    // capture that began inside an exchange) says nothing about one.
    if (m_request_parser.get_total_bytes_read() == 0 || !m_request_parser.is_start_line_done()) return;
    EventPtr event;
    generateEvent(event);
    if (!complete && event) {
        if (canceled)
            event->insert(m_terms[tCanceled], 1u);
        else if (refused)
            event->insert(m_terms[tRefused], 1u);
    }
    events.push_back(event);
}

bool HTTPProtocol::checkRecoveryPacket(bool fromClient, const char* data, std::size_t len) {
    if (!fromClient || data == nullptr || len < 8) return false;
    static constexpr const char* PREFIXES[] = {"GET ",   "PUT ",    "POST ",    "HEAD ",
                                               "TRACE ", "DELETE ", "CONNECT ", "OPTIONS "};
    for (const char* prefix : PREFIXES)
        if (std::strncmp(data, prefix, std::strlen(prefix)) == 0) return true;
    return false;
}

void HTTPProtocol::setHeader(bool fromClient, const std::string& name, const std::string& value) {
    if (fromClient) {
        if (name == "version")
            parseHttpReqVersion(value);
        else if (name == "method")
            m_request.set_method(value);
        else
            m_request.add_header(name, value);
        return;
    }
    if (name == "status")
        parseHttpStatus(value);
    else if (name == "version")
        parseHttpResVersion(value);
    else if (name == "set-cookie")
        parseHttpCookie(value);
    else
        m_response.add_header(name, value);
}

void HTTPProtocol::finishHeaderParsing(bool fromClient, boost::system::error_code& ec) {
    dozi::http::parser& parser = fromClient ? m_request_parser : m_response_parser;
    dozi::http::message& message = fromClient ? static_cast<dozi::http::message&>(m_request)
                                              : static_cast<dozi::http::message&>(m_response);
    if (parser.finish_header_parsing(message, ec) == true) parser.finish(message);
}

void HTTPProtocol::parseHttpReqVersion(const std::string& text) { parseVersion(text, m_request); }
void HTTPProtocol::parseHttpResVersion(const std::string& text) { parseVersion(text, m_response); }

void HTTPProtocol::parseHttpStatus(const std::string& value) {
    std::vector<std::string> parts;
    std::size_t i = 0;
    while (i < value.size()) {
        while (i < value.size() && value[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < value.size() && value[i] != ' ') ++i;
        if (i > start) parts.push_back(value.substr(start, i - start));
    }
    if (parts.empty()) return;
    unsigned code = 0;
    for (char c : parts[0]) {
        if (c < '0' || c > '9') break;
        code = code * 10 + static_cast<unsigned>(c - '0');
    }
    m_response.set_status_code(code);
    if (parts.size() > 1) m_response.set_status_message(parts[1]);
}

void HTTPProtocol::parseHttpCookie(const std::string& value) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= value.size(); ++i) {
        if (i == value.size() || value[i] == '=' || value[i] == ';') {
            if (i > start) parts.push_back(value.substr(start, i - start));
            start = i + 1;
        }
    }
    std::string name, cookie, path;
    for (std::size_t i = 0; i < parts.size(); i += 2) {
        if (i + 1 >= parts.size()) return;  // a name without its value
        if (parts[i] == " path") {
            path = parts[i + 1];
        } else {
            name = parts[i];
            cookie = parts[i + 1];
        }
    }
    if (name.empty()) return;
    m_response.add_header(dozi::http::types::HEADER_SET_COOKIE,
                          dozi::http::types::make_set_cookie_header(name, cookie, path, false, 0));
}

std::string HTTPProtocol::termIdOf(TermRef ref) const {
    if (ref == Vocabulary::UNDEFINED_TERM_REF || !m_vocabulary) return "unknown";
    const Vocabulary::Term& t = m_vocabulary->getTerm(ref);
    return t.ref == Vocabulary::UNDEFINED_TERM_REF || t.id.empty() ? "unknown" : t.id;
}

void HTTPProtocol::addTerms(ferrowind::Event& e) {
    const dozi::http::request& q = m_request;
    const dozi::http::response& r = m_response;
    e.insert(m_terms[tStatus], static_cast<unsigned>(r.get_status_code()));
    e.setString(m_terms[tComment], r.get_status_message());
    e.setString(m_terms[tMethod], q.get_method());
    if (!q.get_raw_headers().empty()) e.setString(m_terms[tCsHeaders], q.get_raw_headers());
    if (!r.get_raw_headers().empty()) e.setString(m_terms[tScHeaders], r.get_raw_headers());
    e.setString(m_terms[tCsVersion], q.get_version_string());
    const std::string& resource = q.get_resource();
    const std::string& query = q.get_query_string();
    e.setString(m_terms[tUri], query.empty() ? resource : resource + "?" + query);

    std::string user;
    if (q.has_header(dozi::http::types::HEADER_AUTHORIZATION) &&
        authUser(q.get_header(dozi::http::types::HEADER_AUTHORIZATION), user))
        e.setString(m_terms[tAuthuser], user);

    const std::string& forwarded = q.get_header("X-Forwarded-For");
    std::string address;
    if (!forwarded.empty() && dozi::http::parser::parse_forwarded_for(forwarded, address))
        e.setString(m_terms[tCIp], address);
    if (!e.isDefined(m_terms[tCIp])) m_metrics.addClientIp(e, m_terms[tCIp]);

    const auto length = [&](const dozi::http::message& m, T t) {
        if (!m.has_header(dozi::http::types::HEADER_CONTENT_LENGTH)) return;
        const std::string& text = m.get_header(dozi::http::types::HEADER_CONTENT_LENGTH);
        try {
            e.insert(m_terms[t], boost::lexical_cast<unsigned long>(text));
        } catch (const boost::bad_lexical_cast&) {
            LOG4CPLUS_WARN(m_logger, "Invalid HTTP Content-Length header:" << text);
        }
    };
    length(q, tCsContentLength);
    length(r, tContentLength);

    const std::size_t semicolon = resource.find(';');
    if (semicolon != std::string::npos) e.setString(m_terms[tUriParm], resource.substr(semicolon + 1));
    e.setString(m_terms[tUriStem], resource.substr(0, semicolon));
    e.setString(m_terms[tUriQuery], query);
    e.setString(m_terms[tRequest], q.get_first_line());
    e.insert(m_terms[tCached], r.get_status_code() == 304 ? 1u : 0u);
    if (!q.get_queries().empty())
        e.setString(m_terms[tFormData], dozi::http::types::make_query_string(q.get_queries()));

    if (m_cs_first_time.is_not_a_date_time()) {
        m_cs_first_time = m_cs_last_time = m_cs_ack_time = m_sc_first_time;
    } else if (m_sc_first_time.is_not_a_date_time()) {
        m_sc_first_time = m_sc_last_time = m_sc_ack_time = m_cs_last_time;
    }
    if (m_sc_ack_time < m_sc_last_time) m_sc_ack_time = m_sc_last_time;
    e.insert(m_terms[tRequestStartTime], m_cs_first_time);
    e.insert(m_terms[tRequestEndTime], m_cs_last_time);
    e.insert(m_terms[tResponseStartTime], m_sc_first_time);
    e.insert(m_terms[tResponseEndTime], m_sc_last_time);
    e.insert(m_terms[tCsSendTime], micros(m_cs_last_time, m_cs_first_time));
    e.insert(m_terms[tCsAckTime], micros(m_cs_ack_time, m_cs_last_time));
    e.insert(m_terms[tScReplyTime], micros(m_sc_first_time, m_cs_last_time));
    e.insert(m_terms[tScSendTime], micros(m_sc_last_time, m_sc_first_time));
    e.insert(m_terms[tDataCenterTime], micros(m_sc_last_time, m_cs_last_time));
    e.insert(m_terms[tScAckTime], micros(m_sc_ack_time, m_sc_last_time));
    e.insert(m_terms[tRequestStatus], static_cast<unsigned>(q.get_status()));
    e.insert(m_terms[tResponseStatus], static_cast<unsigned>(r.get_status()));
}

void HTTPProtocol::generateEvent(EventPtr& event) {
    ferrowind::EventFactory(*m_allocator_factory_ptr).create(event, m_terms[tEvent]);
    if (!event) throw BadAllocException("event");
    try {
        addTerms(*event);
        if (!m_extraction_rules.empty()) {
            // The rules' searches share one time budget per event: a crafted
            // body cannot hold the processing thread, whatever the rules.
            const ferrowind::RegexBudget::Scope budget(ferrowind::RegexBudget::PER_EVENT);
            BodyCache caches[2];
            for (const ExtractionRulePtr& rule : m_extraction_rules) {
                if (!rule->isEnabled()) continue;
                try {
                    rule->apply(event, m_request, m_response, caches,
                                m_request_parser.get_max_content_length(),
                                m_response_parser.get_max_content_length(), m_logger);
                } catch (const RegexFailure& e) {
                    counters().regex_failures.fetch_add(1, std::memory_order_relaxed);
                    std::string uri;
                    event->getBlob(m_terms[tUri], uri);
                    LOG4CPLUS_ERROR(m_logger, "uri_str: " << uri << " - " << e.what());
                    rule->disable();
                    LOG4CPLUS_WARN(m_logger,
                                   "Extraction rule has been disabled: regex = " << rule->matchText());
                } catch (const ferrowind::Event::ExceptionWithTermRef&) {
                    std::string uri;
                    event->getBlob(m_terms[tUri], uri);
                    LOG4CPLUS_ERROR(m_logger, "uri_str: " << uri << " - rethrowing");
                    throw;
                } catch (const std::exception& e) {
                    std::string uri;
                    event->getBlob(m_terms[tUri], uri);
                    LOG4CPLUS_ERROR(m_logger, "uri_str: " << uri << "; term_id: " << rule->term().id << " - "
                                                          << e.what() << " - rethrowing");
                    throw;
                }
            }
        }
    } catch (const ferrowind::Event::ExceptionWithTermRef& e) {
        LOG4CPLUS_ERROR(m_logger,
                        "term_id: " << termIdOf(e.getTermRef()) << " - " << e.what() << " - rethrowing");
        throw;
    }
    m_metrics.addFlowFields(*event, m_flow_terms);
    m_event_generated = true;
}

extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new HTTPProtocol(); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
