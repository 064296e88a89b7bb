// The standalone HTTP/1.x decoder of one TCP flow (or of one SPDY stream the
// flow handler hands over): one parser per direction, each request paired with
// the response that follows it, one "http.event" per exchange, and the
// configured content extraction rules applied to it.
#pragma once

#include <ferrowind/Exception.hpp>
#include <ferrowind/FlowMetrics.hpp>
#include <ferrowind/FlowTerms.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <dozi/http/parser.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/logic/tribool.hpp>
#include <boost/regex.hpp>
#include <boost/regex/icu.hpp>

#include <log4cplus/logger.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class HTTPProtocol : public ferrowind::Protocol {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;
    using ptime = boost::posix_time::ptime;

    // ---- configuration errors (made while setConfig builds the rules)
    class EmptyTermException : public ferrowind::Exception {
    public:
        explicit EmptyTermException(const std::string& d)
            : Exception("HTTPProtocol content extraction rule is missing a term identifier: ", d) {}
    };
    class UnknownTermException : public ferrowind::Exception {
    public:
        explicit UnknownTermException(const std::string& d)
            : Exception("HTTPProtocol content extraction maps field to an unknown term: ", d) {}
    };
    class TermNotStringException : public ferrowind::Exception {
    public:
        explicit TermNotStringException(const std::string& d)
            : Exception("HTTPProtocol content extraction non-string term specified: ", d) {}
    };
    class EmptySourceException : public ferrowind::Exception {
    public:
        explicit EmptySourceException(const std::string& d)
            : Exception("HTTPProtocol is missing source for content extraction rule: ", d) {}
    };
    class UnknownSourceException : public ferrowind::Exception {
    public:
        explicit UnknownSourceException(const std::string& d)
            : Exception("HTTPProtocol content extraction specifies an unknown source: ", d) {}
    };
    class EmptyNameException : public ferrowind::Exception {
    public:
        explicit EmptyNameException(const std::string& d)
            : Exception("HTTPProtocol content extraction rule is missing a parameter name: ", d) {}
    };
    class BadMatchRegexException : public ferrowind::Exception {
    public:
        explicit BadMatchRegexException(const std::string& d)
            : Exception("HTTPProtocol content extraction rule contains bad Match parameter: ", d) {}
    };
    class BadContentRegexException : public ferrowind::Exception {
    public:
        explicit BadContentRegexException(const std::string& d)
            : Exception("HTTPProtocol content extraction rule contains bad ContentType parameter: ", d) {}
    };
    // ---- errors while rules run
    class RegexFailure : public ferrowind::Exception {
    public:
        explicit RegexFailure(const std::string& d) : Exception("Regex search failed: ", d) {}
    };
    class BadAllocException : public ferrowind::Exception {
    public:
        explicit BadAllocException(const std::string& d) : Exception("std::bad_alloc in HTTPProtocol: ", d) {}
    };

    // Sources of a rule, as numbered in the configuration's source table.
    enum Source : int {
        EXTRACT_QUERY = 1,
        EXTRACT_COOKIE = 2,
        EXTRACT_CS_COOKIE = 3,
        EXTRACT_SC_COOKIE = 4,
        EXTRACT_CS_HEADER = 5,
        EXTRACT_SC_HEADER = 6,
        EXTRACT_CS_CONTENT = 7,
        EXTRACT_SC_CONTENT = 8,
        EXTRACT_CS_RAW_CONTENT = 9,
        EXTRACT_SC_RAW_CONTENT = 10,
    };

    // The text of one direction's body as the content rules read it: decoded,
    // made UTF-8, prepared once per event however many rules read it.
    struct BodyCache {
        bool prepared = false;
        bool own = false;  // text holds a prepared copy; otherwise the message's body is used
        std::string text;
        std::size_t length = 0;
    };

    // What rules and bodies cost, for every instance of the process.
    struct Counters {
        std::atomic<std::uint64_t> regex_failures{0};      // searches the regex library gave up on
        std::atomic<std::uint64_t> regex_budget_spent{0};  // rules skipped: the event's time budget ran out
        std::atomic<std::uint64_t> bodies_cut{0};          // decoded or converted bodies cut at their bound
        std::atomic<std::uint64_t> decode_errors{0};
    };
    static Counters& counters();

    // One content extraction rule: shared by the configured instance and all its clones.
    class ExtractionRule {
    public:
        // Built from one Extract element; throws the configuration errors above.
        ExtractionRule(const ferrowind::Vocabulary& vocabulary, xmlNode* extract,
                       const std::string& plugin_id, bool allow_utf8_conversion,
                       bool allow_searching_content_for_charset);

        // Applies the rule to the exchange's messages; `caches` is one body cache per direction.
        void apply(ferrowind::EventPtr& event, const dozi::http::request& request,
                   const dozi::http::response& response, BodyCache (&caches)[2], std::size_t max_request_body,
                   std::size_t max_response_body, log4cplus::Logger& logger) const;

        bool isEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
        void disable() const { m_enabled.store(false, std::memory_order_relaxed); }
        int source() const { return m_source; }
        const std::string& matchText() const { return m_match_text; }
        const ferrowind::Vocabulary::Term& term() const { return m_term; }

        // Values of one name in a table of the HTTP library (sources 1 to 6).
        template <typename Range>
        void process(ferrowind::EventPtr& event, const Range& values) const;
        void processContent(ferrowind::EventPtr& event, const dozi::http::message& message, BodyCache& cache,
                            std::size_t max_body, log4cplus::Logger& logger) const;
        void processRawContent(ferrowind::EventPtr& event, const dozi::http::message& message) const;
        void setTermValueFromFinalContent(ferrowind::EventPtr& event, const char* text, std::size_t length,
                                          boost::tribool utf8) const;
        void setTruncatedString(ferrowind::EventPtr& event, const char* text, std::size_t length,
                                boost::tribool utf8) const;

    private:
        bool contentTypeMatches(const dozi::http::message& message) const;
        void prepareBody(const dozi::http::message& message, BodyCache& cache, std::size_t max_body,
                         log4cplus::Logger& logger) const;
        [[noreturn]] void handleRegexFailure(const std::string& pattern, const std::string& subject) const;

        ferrowind::Vocabulary::Term m_term;
        int m_source = 0;
        std::string m_name;
        std::string m_format;
        boost::regex m_match;
        boost::u32regex m_match_unicode;
        std::string m_match_text;
        boost::regex m_content_type;
        std::string m_content_type_text;
        std::uint32_t m_max_size = 4294967295u;
        std::uint32_t m_max_extracts = 1;
        mutable std::atomic<bool> m_enabled{true};
        bool m_allow_utf8_conversion;
        bool m_allow_searching_content_for_charset;
    };
    using ExtractionRulePtr = std::shared_ptr<ExtractionRule>;

    // Element names of the plugin's options and of its rules.
    static constexpr const char* MAX_REQUEST_CONTENT_LENGTH_ELEMENT_NAME = "MaxRequestContentLength";
    static constexpr const char* MAX_RESPONSE_CONTENT_LENGTH_ELEMENT_NAME = "MaxResponseContentLength";
    static constexpr const char* RAW_REQUEST_HEADERS_ELEMENT_NAME = "RawRequestHeaders";
    static constexpr const char* RAW_RESPONSE_HEADERS_ELEMENT_NAME = "RawResponseHeaders";
    static constexpr const char* ALLOW_UTF8_CONVERSION_ELEMENT_NAME = "AllowUtf8Conversion";
    static constexpr const char* ALLOW_SEARCHING_CONTENT_FOR_CHARSET_ELEMENT_NAME =
        "AllowSearchingContentForCharset";
    static constexpr const char* EXTRACT_ELEMENT_NAME = "Extract";
    static constexpr const char* TERM_ATTRIBUTE_NAME = "term";
    static constexpr const char* SOURCE_ELEMENT_NAME = "Source";
    static constexpr const char* NAME_ELEMENT_NAME = "Name";
    static constexpr const char* FORMAT_ELEMENT_NAME = "Format";
    static constexpr const char* MATCH_ELEMENT_NAME = "Match";
    static constexpr const char* CONTENT_TYPE_ELEMENT_NAME = "ContentType";
    static constexpr const char* MAX_SIZE_ELEMENT_NAME = "MaxSize";
    static constexpr const char* MAX_EXTRACTS_ELEMENT_NAME = "MaxExtracts";
    // The Source texts, in the order of their numbers.
    static constexpr const char* EXTRACT_QUERY_STRING = "query";
    static constexpr const char* EXTRACT_COOKIE_STRING = "cookie";
    static constexpr const char* EXTRACT_CS_COOKIE_STRING = "cs-cookie";
    static constexpr const char* EXTRACT_SC_COOKIE_STRING = "sc-cookie";
    static constexpr const char* EXTRACT_CS_HEADER_STRING = "cs-header";
    static constexpr const char* EXTRACT_SC_HEADER_STRING = "sc-header";
    static constexpr const char* EXTRACT_CS_CONTENT_STRING = "cs-content";
    static constexpr const char* EXTRACT_SC_CONTENT_STRING = "sc-content";
    static constexpr const char* EXTRACT_CS_RAW_CONTENT_STRING = "cs-raw-content";
    static constexpr const char* EXTRACT_SC_RAW_CONTENT_STRING = "sc-raw-content";
    static constexpr std::size_t DEFAULT_MAX_CONTENT_LENGTH = 1048576;
    // Most bytes held for the next exchange in each direction (beyond, they are dropped).
    static constexpr std::size_t MAX_HELD_REQUEST_BYTES = 65536;

    HTTPProtocol();
    ~HTTPProtocol() override;

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* options) override;
    void reset() override;
    ferrowind::ProtocolPtr clone() const override;
    void close(ferrowind::EventContainer& events, bool canceled, bool refused) override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t len, void* packet, ptime flowTime,
                            ptime packetTime, ferrowind::EventContainer& events,
                            boost::system::error_code& ec) override;
    void setHeader(bool fromClient, const std::string& name, const std::string& value) override;
    void finishHeaderParsing(bool fromClient, boost::system::error_code& ec) override;
    bool checkRecoveryPacket(bool fromClient, const char* data, std::size_t len) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted) override;
    const char* protocolName() const override { return m_event_generated ? "http" : ""; }
    std::string getProtocolStack() const override { return "ip:tcp:http"; }

    void generateEvent(ferrowind::EventPtr& event);
    void parseHttpReqVersion(const std::string& text);
    void parseHttpResVersion(const std::string& text);
    void parseHttpStatus(const std::string& value);
    void parseHttpCookie(const std::string& value);

    const std::vector<ExtractionRulePtr>& extractionRules() const { return m_extraction_rules; }
    bool allowUtf8Conversion() const { return m_allow_utf8_conversion; }
    bool allowSearchingContentForCharset() const { return m_allow_searching_content_for_charset; }
    const dozi::http::parser& requestParser() const { return m_request_parser; }
    const dozi::http::parser& responseParser() const { return m_response_parser; }

    // The streams use "http.event" (one switch for the process).
    static std::atomic<bool> m_is_enabled;

private:
    enum T : unsigned {
        tEvent,
        tCsHeaders,
        tScHeaders,
        tStatus,
        tComment,
        tMethod,
        tUri,
        tUriStem,
        tUriQuery,
        tUriParm,
        tFormData,
        tRequest,
        tCached,
        tRequestStartTime,
        tRequestEndTime,
        tResponseStartTime,
        tResponseEndTime,
        tCsSendTime,
        tCsAckTime,
        tScReplyTime,
        tScSendTime,
        tScAckTime,
        tDataCenterTime,
        tAuthuser,
        tRequestStatus,
        tResponseStatus,
        tRefused,
        tCanceled,
        tCsVersion,
        tCIp,
        tCsContentLength,
        tContentLength,
        tCount
    };
    static const char* const TERM_IDS[tCount];

    void updateTimes(bool fromClient, ptime flowTime, ptime packetTime);
    boost::tribool parseHeldRequestData(boost::system::error_code& ec);
    // Reads the exchanges that held bytes complete, each giving its event;
    // at the close a held response is read even without a whole request.
    boost::tribool parseHeldData(ferrowind::EventContainer& events, bool closing,
                                 boost::system::error_code& ec);
    // A piece of the response (data null: lost bytes); the bytes after a
    // complete response are held for the next exchange.
    boost::tribool parseResponse(const char* data, std::size_t len, ptime flowTime, ptime packetTime,
                                 boost::system::error_code& ec);
    void completeExchange(ferrowind::EventContainer& events);
    void addTerms(ferrowind::Event& e);
    std::string termIdOf(TermRef ref) const;

    log4cplus::Logger m_logger;
    dozi::http::parser m_request_parser;
    dozi::http::parser m_response_parser;
    dozi::http::request m_request;
    dozi::http::response m_response;
    ptime m_cs_first_time, m_cs_last_time, m_cs_ack_time;
    ptime m_sc_first_time, m_sc_last_time, m_sc_ack_time;
    std::vector<ExtractionRulePtr> m_extraction_rules;
    bool m_allow_utf8_conversion = true;
    bool m_allow_searching_content_for_charset = true;
    std::shared_ptr<const ferrowind::Vocabulary> m_vocabulary;
    ferrowind::AppFlowMetrics m_metrics;
    ferrowind::FlowTerms m_flow_terms;
    bool m_event_generated = false;
    bool m_response_started = false;
    // Bytes kept for the next exchange, in arrival order with their times.
    struct HeldPiece {
        std::string bytes;
        ptime time, ack;
    };
    struct HeldBytes {
        std::vector<HeldPiece> pieces;
        std::size_t bytes = 0;
        void hold(const char* data, std::size_t len, ptime flowTime, ptime packetTime);
        void clear() {
            pieces.clear();
            bytes = 0;
        }
        bool empty() const { return pieces.empty(); }
        std::vector<HeldPiece> take() {
            bytes = 0;
            return std::move(pieces);
        }
    };
    // Client bytes that came while the exchange's request was complete and
    // its response was not: the next request, sent before the response was
    // seen (pipelining, or a server direction held up behind lost segments).
    // They are parsed as the next exchange's request once this one is done.
    HeldBytes m_held;
    // Server bytes after a complete response in the same piece: the next
    // exchange's response, parsed once that exchange's request is whole.
    HeldBytes m_held_response;
    TermRef m_terms[tCount] = {};
};

extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol();
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol);
