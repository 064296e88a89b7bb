// Content extraction rules: a header, cookie or query value, or a body decoded
// and made UTF-8, narrowed by a regular expression and rewritten by a format,
// copied into a string term of the exchange's event.
#include <httpprotocol/HTTPProtocol.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/EventValidator.hpp>
#include <ferrowind/RegexBudget.hpp>

#include <dozi/http/charset.hpp>
#include <dozi/http/content_decoder.hpp>
#include <dozi/http/types.hpp>

#include <boost/algorithm/string/case_conv.hpp>

#include <libxml/tree.h>
#include <log4cplus/loggingmacros.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <new>
#include <stdexcept>

using ferrowind::EventPtr;
using ferrowind::Vocabulary;
using Rule = HTTPProtocol::ExtractionRule;

namespace {

constexpr std::size_t META_CHARSET_WINDOW = 512;

// The event's time budget for searches ran out: the rule is skipped for this
// event only (it did nothing wrong; the event's other rules used the time).
struct BudgetSpent {};

const std::pair<const char*, int> SOURCES[] = {
    {HTTPProtocol::EXTRACT_QUERY_STRING, HTTPProtocol::EXTRACT_QUERY},
    {HTTPProtocol::EXTRACT_COOKIE_STRING, HTTPProtocol::EXTRACT_COOKIE},
    {HTTPProtocol::EXTRACT_CS_COOKIE_STRING, HTTPProtocol::EXTRACT_CS_COOKIE},
    {HTTPProtocol::EXTRACT_SC_COOKIE_STRING, HTTPProtocol::EXTRACT_SC_COOKIE},
    {HTTPProtocol::EXTRACT_CS_HEADER_STRING, HTTPProtocol::EXTRACT_CS_HEADER},
    {HTTPProtocol::EXTRACT_SC_HEADER_STRING, HTTPProtocol::EXTRACT_SC_HEADER},
    {HTTPProtocol::EXTRACT_CS_CONTENT_STRING, HTTPProtocol::EXTRACT_CS_CONTENT},
    {HTTPProtocol::EXTRACT_SC_CONTENT_STRING, HTTPProtocol::EXTRACT_SC_CONTENT},
    {HTTPProtocol::EXTRACT_CS_RAW_CONTENT_STRING, HTTPProtocol::EXTRACT_CS_RAW_CONTENT},
    {HTTPProtocol::EXTRACT_SC_RAW_CONTENT_STRING, HTTPProtocol::EXTRACT_SC_RAW_CONTENT},
};

bool readUInt32(const std::string& text, std::uint32_t& out) {
    std::uint32_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return false;
    out = v;
    return true;
}

// One search, within the event's budget. The regex library's own limits
// (it gives up on runaway backtracking) surface as std::runtime_error.
template <typename Search>
bool timedSearch(Search&& search) {
    if (ferrowind::RegexBudget::spent()) throw BudgetSpent();
    const auto started = std::chrono::steady_clock::now();
    struct Charge {
        std::chrono::steady_clock::time_point since;
        ~Charge() { ferrowind::RegexBudget::charge(std::chrono::steady_clock::now() - since); }
    } charge{started};
    return search();
}

// Where the next search starts after a match: its end, or one character on
// after an empty match so that the loop always ends.
const char* nextStart(const boost::cmatch& m, const char* end, bool utf8) {
    const char* next = m[0].second;
    if (m[0].first != m[0].second || next >= end) return next;
    ++next;
    if (utf8)
        while (next < end && (static_cast<unsigned char>(*next) & 0xC0) == 0x80) ++next;
    return next;
}

}  // namespace

Rule::ExtractionRule(const Vocabulary& vocabulary, xmlNode* extract, const std::string& plugin_id,
                     bool allow_utf8_conversion, bool allow_searching_content_for_charset)
    : m_allow_utf8_conversion(allow_utf8_conversion),
      m_allow_searching_content_for_charset(allow_searching_content_for_charset) {
    using ferrowind::ConfigManager;
    const std::string term_id = xmlHasProp(extract, reinterpret_cast<const xmlChar*>(TERM_ATTRIBUTE_NAME))
                                    ? ConfigManager::getAttribute(TERM_ATTRIBUTE_NAME, extract)
                                    : std::string();
    if (term_id.empty()) throw EmptyTermException(plugin_id);
    const Vocabulary::TermRef ref = vocabulary.findTerm(Vocabulary::transformTermId(term_id));
    if (ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(term_id);
    m_term = vocabulary.getTerm(ref);
    switch (m_term.type) {
        case Vocabulary::TYPE_SHORT_STRING:
        case Vocabulary::TYPE_STRING:
        case Vocabulary::TYPE_LONG_STRING:
        case Vocabulary::TYPE_CHAR:
        case Vocabulary::TYPE_BLOB:
        case Vocabulary::TYPE_ZBLOB:
            break;
        default:
            throw TermNotStringException(term_id);
    }

    xmlNode* const settings = extract->children;
    std::string text;
    if (!ConfigManager::getConfigOption(SOURCE_ELEMENT_NAME, text, settings))
        throw EmptySourceException(plugin_id);
    for (const auto& [name, number] : SOURCES)
        if (text == name) m_source = number;
    if (m_source == 0) throw UnknownSourceException(text);
    if (m_source <= EXTRACT_SC_HEADER && !ConfigManager::getConfigOption(NAME_ELEMENT_NAME, m_name, settings))
        throw EmptyNameException(plugin_id);
    ConfigManager::getConfigOption(FORMAT_ELEMENT_NAME, m_format, settings);
    if (ConfigManager::getConfigOption(MATCH_ELEMENT_NAME, m_match_text, settings)) {
        if (!ferrowind::EventValidator::isValidUTF8(m_match_text.data(), m_match_text.size()))
            throw BadMatchRegexException(m_match_text);
        try {
            m_match.assign(m_match_text, boost::regex::perl);
            m_match_unicode = boost::make_u32regex(m_match_text, boost::regex::perl);
        } catch (const std::exception&) {
            throw BadMatchRegexException(m_match_text);
        }
    }
    if (ConfigManager::getConfigOption(CONTENT_TYPE_ELEMENT_NAME, m_content_type_text, settings)) {
        try {
            m_content_type.assign(m_content_type_text, boost::regex::perl);
        } catch (const std::exception&) {
            throw BadContentRegexException(m_content_type_text);
        }
    }
    if (ConfigManager::getConfigOption(MAX_SIZE_ELEMENT_NAME, text, settings)) readUInt32(text, m_max_size);
    if (ConfigManager::getConfigOption(MAX_EXTRACTS_ELEMENT_NAME, text, settings))
        readUInt32(text, m_max_extracts);
}

void Rule::handleRegexFailure(const std::string& pattern, const std::string&) const {
    throw RegexFailure("regex = " + pattern);
}

void Rule::apply(EventPtr& event, const dozi::http::request& request, const dozi::http::response& response,
                 BodyCache (&caches)[2], std::size_t max_request_body, std::size_t max_response_body,
                 log4cplus::Logger& logger) const {
    try {
        switch (m_source) {
            case EXTRACT_QUERY:
                process(event, request.get_queries().equal_range(m_name));
                break;
            case EXTRACT_COOKIE:
                process(event, request.get_cookies().equal_range(m_name));
                process(event, response.get_cookies().equal_range(m_name));
                break;
            case EXTRACT_CS_COOKIE:
                process(event, request.get_cookies().equal_range(m_name));
                break;
            case EXTRACT_SC_COOKIE:
                process(event, response.get_cookies().equal_range(m_name));
                break;
            case EXTRACT_CS_HEADER:
                process(event, request.get_headers().equal_range(m_name));
                break;
            case EXTRACT_SC_HEADER:
                process(event, response.get_headers().equal_range(m_name));
                break;
            case EXTRACT_CS_CONTENT:
                processContent(event, request, caches[0], max_request_body, logger);
                break;
            case EXTRACT_SC_CONTENT:
                processContent(event, response, caches[1], max_response_body, logger);
                break;
            case EXTRACT_CS_RAW_CONTENT:
                processRawContent(event, request);
                break;
            case EXTRACT_SC_RAW_CONTENT:
                processRawContent(event, response);
                break;
            default:
                break;
        }
    } catch (const BudgetSpent&) {
        HTTPProtocol::counters().regex_budget_spent.fetch_add(1, std::memory_order_relaxed);
        LOG4CPLUS_WARN(logger,
                       "Extraction rule skipped, the event's time for regular expressions is spent: term_id: "
                           << m_term.id);
    }
}

template <typename Range>
void Rule::process(EventPtr& event, const Range& values) const {
    if (m_max_size == 0) return;
    for (auto it = values.first; it != values.second; ++it) {
        const std::string& value = it->second;
        if (value.empty()) continue;
        if (m_match_text.empty()) {
            event->setString(m_term.ref, value);
            continue;
        }
        const char* position = value.data();
        const char* const end = value.data() + value.size();
        std::uint32_t count = 0;
        while (true) {
            boost::cmatch m;
            bool found = false;
            try {
                found = timedSearch([&] { return boost::regex_search(position, end, m, m_match); });
            } catch (const std::runtime_error&) {
                handleRegexFailure(m_match_text, value);
            }
            if (!found) break;
            if (m_format.empty()) {
                event->setString(m_term.ref, value);
                break;
            }
            event->setString(m_term.ref, m.format(m_format, boost::format_all));
            if (m_max_extracts != 0 && ++count >= m_max_extracts) break;
            if (position == end) break;
            position = nextStart(m, end, false);
            if (position > end) break;
        }
    }
}

bool Rule::contentTypeMatches(const dozi::http::message& message) const {
    if (m_content_type_text.empty()) return true;
    const std::string& type = message.get_header(dozi::http::types::HEADER_CONTENT_TYPE);
    try {
        return timedSearch([&] { return boost::regex_search(type, m_content_type); });
    } catch (const std::runtime_error&) {
        handleRegexFailure(m_content_type_text, type);
    }
}

void Rule::processRawContent(EventPtr& event, const dozi::http::message& message) const {
    if (m_max_size == 0 || message.get_content_buffer_size() == 0) return;
    if (!contentTypeMatches(message)) return;
    setTermValueFromFinalContent(event, message.get_content(), message.get_content_buffer_size(),
                                 boost::indeterminate);
}

void Rule::processContent(EventPtr& event, const dozi::http::message& message, BodyCache& cache,
                          std::size_t max_body, log4cplus::Logger& logger) const {
    if (m_max_size == 0 || message.get_content_buffer_size() == 0) return;
    if (!contentTypeMatches(message)) return;
    if (!cache.prepared) prepareBody(message, cache, max_body, logger);
    const char* text = cache.own ? cache.text.data() : message.get_content();
    setTermValueFromFinalContent(event, text, cache.length, true);
}

void Rule::prepareBody(const dozi::http::message& message, BodyCache& cache, std::size_t max_body,
                       log4cplus::Logger& logger) const {
    using dozi::http::content_decoder;
    cache.prepared = true;
    std::string coding =
        boost::algorithm::to_lower_copy(message.get_header(dozi::http::types::HEADER_CONTENT_ENCODING));
    const std::string_view raw = message.get_content_view();
    std::string decoded;
    bool was_decoded = false;
    if (coding == "identity") coding.clear();
    if (!coding.empty()) {
        const bool gzip = coding == "gzip" || coding == "x-gzip";
        const bool deflate = coding == "deflate" || coding == "x-zlib";
        if (gzip || deflate) {
            // Bounded by the message's maximum content length: a small body
            // that inflates without end is cut there, never held whole.
            content_decoder decoder(gzip ? content_decoder::gzip : content_decoder::deflate, max_body);
            if (!decoder.write(raw) || (!decoder.done() && !decoder.truncated())) {
                HTTPProtocol::counters().decode_errors.fetch_add(1, std::memory_order_relaxed);
                LOG4CPLUS_WARN(logger, "Content decoding failed after "
                                           << decoder.output().size() << " bytes for " << coding
                                           << " content (" << (message.is_chunked() ? "with" : "without")
                                           << " chunking)");
            }
            if (decoder.truncated())
                HTTPProtocol::counters().bodies_cut.fetch_add(1, std::memory_order_relaxed);
            decoded = decoder.take_output();
            was_decoded = true;
        } else if (coding == "compress" || coding == "x-compress") {
            LOG4CPLUS_WARN(logger, "Unsupported Content-Encoding: " << coding);
        } else {
            LOG4CPLUS_WARN(logger, "Unrecognized Content-Encoding: " << coding);
        }
    }
    const std::string_view body = was_decoded ? std::string_view(decoded) : raw;

    if (was_decoded || coding.empty()) {
        std::string charset;
        if (m_allow_utf8_conversion) {
            const std::string& type = message.get_header(dozi::http::types::HEADER_CONTENT_TYPE);
            charset = dozi::http::content_type_charset(type);
            if (m_allow_searching_content_for_charset && charset.empty() && type.rfind("text/html", 0) == 0)
                charset = dozi::http::html_meta_charset(body, META_CHARSET_WINDOW);
        }
        if (!charset.empty() && !dozi::http::names_utf8(charset)) {
            std::string converted;
            bool cut = false;
            if (ferrowind::EventValidator::tryConvertingToUtf8(charset, body.data(), body.size(), max_body,
                                                               converted, cut)) {
                if (cut) HTTPProtocol::counters().bodies_cut.fetch_add(1, std::memory_order_relaxed);
                cache.text = std::move(converted);
                cache.length = cache.text.size();
                cache.own = true;
                return;
            }
        }
    }

    std::size_t valid = 0;
    if (ferrowind::EventValidator::isValidUTF8(body.data(), body.size(), &valid)) {
        cache.length = valid;
        if (was_decoded) {
            cache.text = std::move(decoded);
            cache.own = true;
        }
        return;
    }
    const std::size_t wanted = ferrowind::EventValidator::getCleansedUTF8Length(body.data(), body.size());
    try {
        std::string cleansed(wanted, '\0');
        std::size_t written = 0;
        ferrowind::EventValidator::cleanseUTF8_TEMP(body.data(), body.size(), cleansed.data(), &written);
        cleansed.resize(written);
        cache.text = std::move(cleansed);
        cache.length = cache.text.size();
        cache.own = true;
    } catch (const std::bad_alloc& e) {
        LOG4CPLUS_ERROR(logger, "final_content_length: " << wanted << " - " << e.what() << " - rethrowing");
        throw BadAllocException("final_content_length = " + std::to_string(wanted));
    }
}

void Rule::setTermValueFromFinalContent(EventPtr& event, const char* text, std::size_t length,
                                        boost::tribool utf8) const {
    if (m_match_text.empty()) {
        setTruncatedString(event, text, length, utf8);
        return;
    }
    const bool unicode = static_cast<bool>(utf8 == true);
    const char* position = text;
    const char* const end = text + length;
    std::uint32_t count = 0;
    while (true) {
        boost::cmatch m;
        bool found = false;
        try {
            found = timedSearch([&] {
                return unicode ? boost::u32regex_search(position, end, m, m_match_unicode)
                               : boost::regex_search(position, end, m, m_match);
            });
        } catch (const std::runtime_error&) {
            handleRegexFailure(m_match_text, std::string());
        }
        if (!found) return;
        if (m_format.empty()) {
            setTruncatedString(event, text, length, utf8);
            return;
        }
        const std::string formatted = m.format(m_format, boost::format_all);
        setTruncatedString(event, formatted.data(), formatted.size(), boost::indeterminate);
        if (m_max_extracts != 0 && ++count >= m_max_extracts) return;
        if (position == end) return;
        position = nextStart(m, end, unicode);
        if (position > end) return;
    }
}

void Rule::setTruncatedString(EventPtr& event, const char* text, std::size_t length,
                              boost::tribool utf8) const {
    if (!(utf8 == true)) {
        event->setString(m_term.ref, text, length);
        return;
    }
    std::size_t keep = std::min<std::size_t>(m_max_size, length);
    if (keep < length)
        while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    event->insert(m_term.ref, ferrowind::Blob::BlobParams(event->getAllocator(), text, keep));
}
