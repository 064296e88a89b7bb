#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <ferrowind/EventValidator.hpp>

#include <dpi/ids/http.hpp>

#include <dozi/hash_map.hpp>
#include <dozi/http/charset.hpp>
#include <dozi/http/form.hpp>
#include <dozi/http/types.hpp>

#include <openssl/evp.h>

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace qosmos::handlers {

namespace http_handler_detail {

using Term = HttpProtocolHandler::Term;

constexpr const char* kTermNames[] = {
#define MF_HTTP_TERM_NAME(name, id) id,
    MF_HTTP_TERMS(MF_HTTP_TERM_NAME)
#undef MF_HTTP_TERM_NAME
};
static_assert(std::size(kTermNames) == static_cast<unsigned>(Term::count));

using namespace dpi::ids::http;

// Registered with the engine while the handler is wanted, in this order.
const std::vector<int> kRegistered = {1,   34,  35,  22,  36,  555, 85,  82, 5,  78,  608, 66,  626, 4,
                                      530, 21,  27,  13,  787, 786, 788, 15, 42, 43,  99,  100, 101, 102,
                                      103, 104, 105, 532, 11,  37,  40,  39, 29, 108, 80,  617};

// The attributes whose value goes into one term as it is: for the vocabulary check.
constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kReferer, "http.referer"},
    {0, kMimeType, "http.mime-type"},
    {0, kForwardAddr, "http.forward-addr"},
    {0, kProxyLogin, "http.proxy-login"},
    {0, kCookie, "http.cookie"},
    {0, kStatus, "http.status"},
    {0, kContentLength, "http.cs-content-length"},
    {0, kFileName, "http.file-name"},
    {0, kFirstLine, "http.request"},
    {0, kPartFilename, "http.part-filename"},
    {0, kHost, "http.host"},
    {0, kAuthuser, "http.authuser"},
    {0, kUri, "http.uri"},
    {0, kUriStem, "http.uri-stem"},
    {0, kAcceptLanguage, "http.accept-language"},
    {0, kContentLanguage, "http.content-language"},
    {0, kExpires, "http.expires"},
    {0, kAge, "http.age"},
    {0, kEtag, "http.etag"},
    {0, kContent, "http.cs-content"},
    {0, kDate, "http.cs-date"},
    {0, kMethod, "http.method"},
    {0, kVersion, "http.cs-version"},
    {0, kUserAgent, "http.useragent"},
    {0, kNtlmDomain, "http.ntlm-domain"},
    {0, kNtlmUser, "http.ntlm-user"},
    {0, kNtlmWorkstation, "http.ntlm-workstation"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "http.event"},
    {0, 0, nullptr},
};

// The first IPv4 address of an X-Forwarded-For list that is not private or loopback.
bool forwardedClient(const std::string& header, std::string& address) {
    std::size_t pos = 0;
    while (pos < header.size()) {
        std::size_t end = header.find(',', pos);
        if (end == std::string::npos) end = header.size();
        std::string item = header.substr(pos, end - pos);
        pos = end + 1;
        const auto first = item.find_first_not_of(" \t");
        const auto last = item.find_last_not_of(" \t");
        if (first == std::string::npos) continue;
        item = item.substr(first, last - first + 1);
        in_addr a{};
        if (inet_pton(AF_INET, item.c_str(), &a) != 1) continue;
        const std::uint32_t v = ntohl(a.s_addr);
        if ((v >> 24) == 10 || (v >> 24) == 127 || (v >> 16) == 0xc0a8 || (v >> 20) == 0xac1) continue;
        address = item;
        return true;
    }
    return false;
}

std::uint32_t micros(const boost::posix_time::ptime& later, const boost::posix_time::ptime& earlier) {
    if (later.is_special() || earlier.is_special() || !(later > earlier)) return 0;
    return static_cast<std::uint32_t>((later - earlier).total_microseconds());
}

// An unsigned decimal number with one optional sign; "-" negates modulo 2^64.
bool readUnsigned(const std::string& text, std::uint64_t& out) {
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    if (i == text.size()) return false;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(text.data() + i, text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size()) return false;
    out = negative ? 0 - v : v;
    return true;
}

void feedDigest(evp_md_ctx_st*& ctx, const EVP_MD* md, const char* bytes, std::size_t n) {
    if (!ctx) {
        ctx = EVP_MD_CTX_new();
        if (ctx && EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
            EVP_MD_CTX_free(ctx);
            ctx = nullptr;
        }
    }
    if (ctx && n) EVP_DigestUpdate(ctx, bytes, n);
}

}  // namespace http_handler_detail

using http_handler_detail::Term;

HttpProtocolHandler::~HttpProtocolHandler() { releaseDigests(); }

const _TERM_ATTR_TUPLE* HttpProtocolHandler::getAttributeMappingTable() {
    return http_handler_detail::kTerms;
}

const std::vector<int>& HttpProtocolHandler::registeredAttributes() {
    return http_handler_detail::kRegistered;
}

void HttpProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    if (m_terms_initalized.load()) return;
    for (unsigned i = 0; i < static_cast<unsigned>(Term::count); ++i)
        m_term_refs[i] = findTerm(vocabulary, http_handler_detail::kTermNames[i]);
    m_term_map.m_protocol_id = kId;
    m_term_map.m_event_term_ref = m_term_refs[static_cast<unsigned>(Term::event)];
    m_terms_initalized.store(true);
}

void HttpProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& usedTerms) {
    const auto used = [&](const char* name) { return usedTerms.count(findTerm(vocabulary, name)) != 0; };
    const bool on = used("http.event");
    m_is_enabled.store(on);
    const bool engine = QosmosDpiManager::running();
    if (!on) {
        if (engine && m_hooks_registered.load()) removeProtocolAttributeHooks();
        return;
    }
    if (engine && !m_hooks_registered.load()) setProtocolAttributeHooks();
    m_extract_request_headers.store(used("http.cs-headers"));
    m_extract_response_headers.store(used("http.sc-headers"));
    m_extract_request_content.store(used("http.cs-content") || used("http.form-data"));
    m_extract_response_content.store(used("http.sc-content"));
    m_do_incr_md5_hash_of_request_content.store(used("http.cs-content-md5-hash"));
    m_do_incr_md5_hash_of_response_content.store(used("http.sc-content-md5-hash"));
    m_do_incr_sha512_hash_of_request_content.store(used("http.cs-content-sha512-hash"));
    m_do_incr_sha512_hash_of_response_content.store(used("http.sc-content-sha512-hash"));
    updateBodyRegistration();
}

bool HttpProtocolHandler::kept(Term t) {
    using ferrowind::FlowTerms;
    switch (t) {
        // Read back: the status and the coding say whether a body is whole, the content types
        // give its charset.
        case Term::status:
        case Term::contentType:
        case Term::csContentType:
        case Term::contentEncoding:
            return true;
        // A GET's form data is its query as the event holds it.
        case Term::uriQuery:
            return !FlowTerms::isLeftOut(term(Term::uriQuery)) || !FlowTerms::isLeftOut(term(Term::formData));
        default:
            return !FlowTerms::isLeftOut(term(t));
    }
}

// Body bytes cost a copy per piece: the engine reports them only while something reads them.
bool HttpProtocolHandler::bodyWanted() {
    return m_extract_request_content.load() || m_extract_response_content.load() ||
           m_do_incr_md5_hash_of_request_content.load() || m_do_incr_md5_hash_of_response_content.load() ||
           m_do_incr_sha512_hash_of_request_content.load() ||
           m_do_incr_sha512_hash_of_response_content.load() || m_extract_request_content_as_file.load() ||
           m_extract_response_content_as_file.load();
}

void HttpProtocolHandler::updateBodyRegistration() {
    if (!m_hooks_registered.load() || !QosmosDpiManager::running()) return;
    if (bodyWanted())
        setSingleProtocolAttribute(http_handler_detail::kContent);
    else
        remSingleProtocolAttribute(http_handler_detail::kContent);
}

void HttpProtocolHandler::setProtocolAttributeHooks() {
    if (m_hooks_registered.load() || !m_is_enabled.load()) return;
    const bool body = bodyWanted();
    for (int a : http_handler_detail::kRegistered)
        if (a != http_handler_detail::kContent || body) setSingleProtocolAttribute(a);
    m_hooks_registered.store(true);
}

void HttpProtocolHandler::removeProtocolAttributeHooks() {
    if (!m_hooks_registered.load()) return;
    const auto& all = http_handler_detail::kRegistered;
    for (auto it = all.rbegin(); it != all.rend(); ++it) remSingleProtocolAttribute(*it);
    m_hooks_registered.store(false);
}

void HttpProtocolHandler::setSingleProtocolAttribute(int attribute) {
    QosmosDpiManager::regAttrInternal(kId, attribute, true);
}

void HttpProtocolHandler::remSingleProtocolAttribute(int attribute) {
    QosmosDpiManager::regAttrInternal(kId, attribute, false);
}

namespace http_handler_detail {

// The attribute's text in place: a value that goes into the event or into a kept string is
// copied once, not through a temporary.
std::string_view textOf(const QosmosAttrInfo* attr) {
    return attrText(attr->value, attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0);
}

}  // namespace http_handler_detail

void HttpProtocolHandler::storeText(Term t, const QosmosAttrInfo* attr) {
    if (!m_event || !attr->value || attr->valueLen <= 0) return;
    if (kept(t)) {
        const std::string_view text = http_handler_detail::textOf(attr);
        m_event->setString(term(t), text.data(), text.size());
    }
    ++m_term_count;
}

bool HttpProtocolHandler::appendHeaderText(std::string& text, const std::string& a, const std::string& b,
                                           const std::string& c) {
    const std::size_t limit = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
    if (limit && text.size() + a.size() + b.size() + c.size() + CARRIAGE_RETURN_LINE_FEED.size() > limit)
        return false;
    text += a;
    text += b;
    text += c;
    text += CARRIAGE_RETURN_LINE_FEED;
    return true;
}

void HttpProtocolHandler::handleHeaderValue(bool request, const QosmosAttrInfo* attr) {
    if (m_header_name.empty()) return;
    // Most headers are none of those below: the name is compared in place and the value copied
    // only where it is kept.
    const auto value = [attr] {
        return makeAttrString(attr->value, attr->valueLen > 0 ? attr->valueLen : 0);
    };
    const std::string_view name = m_header_name;
    const dozi::iequal_to same;
    if (request ? m_extract_request_headers.load(std::memory_order_relaxed)
                : m_extract_response_headers.load(std::memory_order_relaxed))
        appendHeaderText(request ? m_request_headers : m_response_headers, m_header_name, HEADER_KEY_VAL_SEP,
                         value());
    if (request) {
        if (same(name, "content-type")) {
            m_request_content_type.assign(http_handler_detail::textOf(attr));
            storeText(Term::csContentType, attr);
        } else if (same(name, "accept")) {
            storeText(Term::accept, attr);
        } else if (same(name, "x-forwarded-for")) {
            const std::string forwarded = value();
            std::string address;
            if (!forwarded.empty() && http_handler_detail::forwardedClient(forwarded, address) && m_event) {
                if (kept(Term::cIp))
                    m_event->insert(
                        term(Term::cIp),
                        ferrowind::Blob::BlobParams(m_event->getAllocator(), address.data(), address.size()));
                ++m_term_count;
            }
        } else if (same(name, "connection")) {
            storeText(Term::connectionType, attr);
        }
    } else {
        static const std::pair<std::string_view, Term> kResponseHeaders[] = {
            {"location", Term::location},
            {"content-location", Term::contentLocation},
            {"set-cookie", Term::setCookie},
            {"transfer-encoding", Term::transferEncoding},
            {"content-type", Term::contentType},
            {"content-disposition", Term::contentDisposition},
            {"server", Term::server},
            {"allow", Term::allow},
            {"content-encoding", Term::contentEncoding},
            {"proxy-authenticate", Term::proxyAuth},
            {"www-authenticate", Term::wwwAuth},
        };
        if (same(name, "content-length")) {
            m_response_content_length.assign(http_handler_detail::textOf(attr));
        } else {
            for (const auto& [header, t] : kResponseHeaders)
                if (same(name, header)) {
                    storeText(t, attr);
                    break;
                }
        }
    }
    m_header_name.clear();
}

void HttpProtocolHandler::handleFirstLine(bool request, const QosmosAttrInfo* attr) {
    if (!attr->value || attr->valueLen <= 0) return;
    storeText(request ? Term::request : Term::comment, attr);
    if (request ? m_extract_request_headers.load(std::memory_order_relaxed)
                : m_extract_response_headers.load(std::memory_order_relaxed))
        appendHeaderText(request ? m_request_headers : m_response_headers,
                         std::string(http_handler_detail::textOf(attr)), std::string(), std::string());
}

void HttpProtocolHandler::collectFileBytes(bool request, const char* bytes, std::size_t n, bool part) {
    const std::uint64_t limit = QosmosProtocol::m_max_files_sizes_to_extract.load(std::memory_order_relaxed);
    if (limit && m_files_size + n > limit) return;
    m_current_file.fromRequest = request;
    if (!part && m_current_file.multipart) return;
    m_current_file.content.append(bytes, n);
    m_files_size += n;
}

void HttpProtocolHandler::completeCurrentFile() {
    if (!m_current_file.content.empty()) m_files.push_back(m_current_file);
    m_current_file.clear();
}

void HttpProtocolHandler::handleBody(bool request, const QosmosAttrInfo* attr) {
    const char* bytes = attr->value;
    const std::size_t n = attr->valueLen > 0 && bytes ? static_cast<std::size_t>(attr->valueLen) : 0;
    const std::size_t limit = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
    const auto keep = [&](std::string& body) {
        if (limit && body.size() + n > limit) return;
        if (body.empty()) ++m_term_count;
        body.append(bytes, n);
    };
    if (request) {
        if (m_do_incr_md5_hash_of_request_content.load(std::memory_order_relaxed))
            http_handler_detail::feedDigest(m_request_md5, EVP_md5(), bytes, n);
        if (m_do_incr_sha512_hash_of_request_content.load(std::memory_order_relaxed))
            http_handler_detail::feedDigest(m_request_sha512, EVP_sha512(), bytes, n);
        if (m_extract_request_content.load(std::memory_order_relaxed)) keep(m_request_content);
        if (m_extract_request_content_as_file.load(std::memory_order_relaxed))
            collectFileBytes(true, bytes, n, false);
    } else {
        if (m_do_incr_md5_hash_of_response_content.load(std::memory_order_relaxed))
            http_handler_detail::feedDigest(m_response_md5, EVP_md5(), bytes, n);
        if (m_do_incr_sha512_hash_of_response_content.load(std::memory_order_relaxed))
            http_handler_detail::feedDigest(m_response_sha512, EVP_sha512(), bytes, n);
        if (m_extract_response_content_as_file.load(std::memory_order_relaxed))
            collectFileBytes(false, bytes, n, false);
        if (m_extract_response_content.load(std::memory_order_relaxed)) keep(m_response_content);
        m_response_content_bytes += static_cast<std::uint32_t>(n);
    }
}

bool HttpProtocolHandler::finishTransaction(EventContainer& events, const FlowTerms& flowTerms) {
    if (!m_event) return false;
    finishEvent(m_event, flowTerms);
    emit(events, m_event);
    reset();
    return true;
}

bool HttpProtocolHandler::processQosmosEvent(EventContainer& events, FlowPacketContext& ctx,
                                             const FlowTerms& flowTerms, QosmosAttrInfo* attr) {
    using namespace http_handler_detail;
    initEvent(attr);
    setReverseDirectionFlag(ctx.fromClient ? attr->direction == 2 : attr->direction == 1);
    const bool request = attr->direction == 1;
    // Into a string the handler keeps: its room is reused from one transaction to the next.
    const auto assignText = [&](std::string& kept) { kept.assign(textOf(attr)); };
    const bool requestFiles = m_extract_request_content_as_file.load(std::memory_order_relaxed);
    const bool anyFiles = requestFiles || m_extract_response_content_as_file.load(std::memory_order_relaxed);
    switch (attr->attrId) {
        case kMessageStart:
            if (request) {
                const bool wasInResponse = m_in_response;
                m_in_request = true;
                if (wasInResponse) {
                    m_in_response = false;
                    // Finishing resets the handler, m_in_request included: the next method sets it.
                    const bool done = finishTransaction(events, flowTerms);
                    initEvent(attr);
                    processFlowContext(events, ctx, flowTerms);
                    return done;
                }
            } else if (m_in_request) {
                m_in_request = false;
                m_in_response = true;
            }
            break;
        case kReferer:
            storeText(Term::referer, attr);
            break;
        case kUriPath:
            if (m_uri.empty()) {
                assignText(m_uri);
                ++m_term_count;
            }
            if (m_uri_stem.empty()) {
                assignText(m_uri_stem);
                ++m_term_count;
            }
            break;
        case kMimeType:
            assignText(m_current_file.mimeType);
            storeText(Term::mimeType, attr);
            break;
        case kForwardAddr:
            storeText(Term::forwardAddr, attr);
            break;
        case kProxyLogin:
            storeText(Term::proxyLogin, attr);
            break;
        case kCookie:
            storeText(Term::cookie, attr);
            break;
        case kStatus:
            if (m_event && attr->value && attr->valueLen >= 4) {
                std::uint32_t status = 0;
                std::memcpy(&status, attr->value, 4);
                m_event->insert(term(Term::status), static_cast<unsigned>(status));
                if (kept(Term::cached))
                    m_event->insert(term(Term::cached), static_cast<unsigned>(status == 304 ? 1 : 0));
                ++m_term_count;
            }
            break;
        case kContentLength:
            if (m_event) {
                const Term t = request ? Term::csContentLength : Term::contentLength;
                if (kept(t)) setEventTermData(m_event, term(t), attr);
                ++m_term_count;
            }
            break;
        case kFileName:
            m_current_file.name = getAttrValueAsString(*attr);
            storeText(Term::fileName, attr);
            break;
        case kHeaderName:
            assignText(m_header_name);
            break;
        case kHeaderValue:
            handleHeaderValue(request, attr);
            break;
        case kFirstLine:
            handleFirstLine(request, attr);
            break;
        case kPartStart:
            if (requestFiles) {
                completeCurrentFile();
                m_current_file.multipart = true;
            }
            break;
        case kPartContent:
            if (requestFiles && attr->value && attr->valueLen > 0)
                collectFileBytes(true, attr->value, static_cast<std::size_t>(attr->valueLen), true);
            break;
        case kPartFilename:
            if (requestFiles) m_current_file.name = getAttrValueAsString(*attr);
            storeText(Term::partFilename, attr);
            break;
        case kPartHeaderName:
            assignText(m_part_header_name);
            break;
        case kPartHeaderValue:
            if (dozi::iequal_to{}(m_part_header_name, "content-disposition"))
                storeText(Term::contentDisposition, attr);
            m_part_header_name.clear();
            break;
        case kHost:
            storeText(Term::host, attr);
            break;
        case kAuthuser:
            storeText(Term::authuser, attr);
            break;
        case kFileEnd:
            if (anyFiles) completeCurrentFile();
            return false;
        case kUri: {
            assignText(m_uri);
            ++m_term_count;
            const auto q = m_uri.find('?');
            if (q != std::string::npos && m_event) {
                m_uri_query = m_uri.substr(q + 1);
                if (kept(Term::uriQuery)) m_event->setString(term(Term::uriQuery), m_uri_query);
                ++m_term_count;
            }
            break;
        }
        case kUriStem: {
            assignText(m_uri_stem);
            ++m_term_count;
            const auto semi = m_uri_stem.find(';');
            if (semi != std::string::npos) {
                if (m_event && kept(Term::uriParm))
                    m_event->setString(term(Term::uriParm), m_uri_stem.substr(semi + 1));
                ++m_term_count;
                m_uri_stem.resize(semi);
            }
            break;
        }
        case kAcceptLanguage:
            storeText(Term::acceptLanguage, attr);
            break;
        case kContentLanguage:
            storeText(Term::contentLanguage, attr);
            break;
        case kPragma:
            storeText(request ? Term::csPragma : Term::scPragma, attr);
            break;
        case kCacheControl:
            storeText(request ? Term::csCacheControl : Term::scCacheControl, attr);
            break;
        case kExpires:
            storeText(Term::expires, attr);
            break;
        case kAge: {
            const std::string_view t = textOf(attr);
            int age = 0;
            auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), age);
            if (!t.empty() && ec == std::errc() && p == t.data() + t.size() && m_event) {
                if (kept(Term::age)) m_event->insert(term(Term::age), age);
                ++m_term_count;
            }
            break;
        }
        case kEtag:
            storeText(Term::etag, attr);
            break;
        case kAuxText:
            if (requestFiles) m_current_file.auxText = getAttrValueAsString(*attr);
            break;
        case kContent:
            handleBody(request, attr);
            break;
        case kDate:
            storeText(request ? Term::csDate : Term::scDate, attr);
            break;
        case kMethod:
            assignText(m_method);
            m_in_request = true;
            storeText(Term::method, attr);
            break;
        case kVersion:
            storeText(Term::csVersion, attr);
            break;
        case QMDPI_ATTR_END_OF_MESSAGE:
            if (attr->direction != 1 || attr->protoId != kId) return false;
            m_in_request = false;
            return !m_method.empty() && finishTransaction(events, flowTerms);
        case kUserAgent:
            storeText(Term::useragent, attr);
            break;
        case kNtlmDomain:
            storeText(Term::ntlmDomain, attr);
            break;
        case kNtlmUser:
            storeText(Term::ntlmUser, attr);
            break;
        case kNtlmWorkstation:
            storeText(Term::ntlmWorkstation, attr);
            break;
        default:
            break;
    }
    processFlowContext(events, ctx, flowTerms);
    return false;
}

bool HttpProtocolHandler::processFlowContext(EventContainer&, const FlowPacketContext& ctx,
                                             const FlowTerms&) {
    if (!ctx.inPacket || static_cast<std::int32_t>(ctx.packetCount) == m_last_packet) return false;
    if (!m_metrics.m_valid) m_metrics.reset(ctx.flowTime);
    setReverseDirectionFlag(ctx.fromClient ? ctx.dpiDirection == 2 : ctx.dpiDirection == 1);
    m_metrics.updateStats(ctx.dpiDirection == 1, ctx.packet, static_cast<unsigned>(ctx.length));
    m_last_packet = static_cast<std::int32_t>(ctx.packetCount);
    DataState& state = ctx.fromClient ? m_request_status : m_response_status;
    if (!ctx.data)
        state = DataState::truncated;
    else if (state == DataState::truncated)
        state = DataState::partial;
    else if (state == DataState::none)
        state = DataState::complete;
    auto& start = ctx.fromClient ? m_request_start_time : m_response_start_time;
    auto& end = ctx.fromClient ? m_request_end_time : m_response_end_time;
    auto& ack = ctx.fromClient ? m_request_ack_time : m_response_ack_time;
    if (start.is_not_a_date_time()) {
        start = end = ctx.flowTime;
        ack = ctx.packetTime;
    } else if (ctx.flowTime > end) {
        end = ctx.flowTime;
        ack = ctx.packetTime;
    }
    return false;
}

std::string HttpProtocolHandler::get_request_character_encoding() const {
    std::string type;
    if (!m_event || !m_event->getBlob(term(Term::csContentType), type)) return std::string();
    return dozi::http::content_type_charset(type);
}

std::string HttpProtocolHandler::get_response_character_encoding() const {
    std::string type;
    if (!m_event || !m_event->getBlob(term(Term::contentType), type)) return std::string();
    std::string charset = dozi::http::content_type_charset(type);
    if (charset.empty() && type.rfind("text/html", 0) == 0)
        charset = dozi::http::html_meta_charset(m_response_content);
    return charset;
}

std::string HttpProtocolHandler::formData() const {
    if (dozi::iequal_to{}(m_method, "GET")) {
        std::string query;
        if (!m_uri_query.empty() && m_event) m_event->getBlob(term(Term::uriQuery), query);
        return query;
    }
    if (!dozi::iequal_to{}(m_method, "POST")) return std::string();
    if (m_request_content_type.rfind("application/x-www-form-urlencoded", 0) == 0)
        return dozi::http::types::url_decode(m_request_content);
    if (m_request_content_type.rfind("multipart/form-data", 0) == 0) {
        dozi::http::types::query_params pairs;
        if (dozi::http::parse_multipart_form_data(pairs, m_request_content_type, m_request_content))
            return dozi::http::types::make_query_string(pairs);
    }
    return std::string();
}

void HttpProtocolHandler::addDigests(evp_md_ctx_st*& md5, evp_md_ctx_st*& sha512, Term md5Term,
                                     Term sha512Term) {
    static const char digits[] = "0123456789abcdef";
    const auto finish = [&](evp_md_ctx_st*& ctx, Term t) {
        if (!ctx) return;
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int n = 0;
        if (EVP_DigestFinal_ex(ctx, digest, &n) == 1) {
            std::string hex;
            for (unsigned i = 0; i < n; ++i) {
                hex += digits[digest[i] >> 4];
                hex += digits[digest[i] & 15];
            }
            if (kept(t)) m_event->setString(term(t), hex);
        }
        EVP_MD_CTX_free(ctx);
        ctx = nullptr;
    };
    finish(md5, md5Term);
    finish(sha512, sha512Term);
}

void HttpProtocolHandler::finishEvent(ferrowind::EventPtr& event, const FlowTerms& flowTerms) {
    using http_handler_detail::micros;
    if (!event) return;
    ferrowind::Event& e = *event;
    if (m_request_start_time.is_not_a_date_time()) {
        m_request_start_time = m_request_end_time = m_request_ack_time = m_response_start_time;
    } else if (m_response_start_time.is_not_a_date_time()) {
        m_response_start_time = m_response_end_time = m_response_ack_time = m_request_end_time;
    }
    if (!m_response_ack_time.is_special() && !m_response_end_time.is_special() &&
        m_response_ack_time < m_response_end_time)
        m_response_ack_time = m_response_end_time;
    const auto put = [&e](Term t, const auto& value) {
        if (kept(t)) e.insert(term(t), value);
    };
    const auto span = [](const boost::posix_time::ptime& later, const boost::posix_time::ptime& earlier) {
        return static_cast<unsigned>(micros(later, earlier));
    };
    put(Term::requestStartTime, m_request_start_time);
    put(Term::requestEndTime, m_request_end_time);
    put(Term::responseStartTime, m_response_start_time);
    put(Term::responseEndTime, m_response_end_time);
    put(Term::csSendTime, span(m_request_end_time, m_request_start_time));
    put(Term::csAckTime, span(m_request_ack_time, m_request_end_time));
    put(Term::scReplyTime, span(m_response_start_time, m_request_end_time));
    put(Term::scSendTime, span(m_response_end_time, m_response_start_time));
    put(Term::dataCenterTime, span(m_response_end_time, m_request_end_time));
    put(Term::scAckTime, span(m_response_ack_time, m_response_end_time));

    // A response that carries no body (to HEAD; 1xx, 204, 304) announces the length it would have
    // had, and a coded body's length is the coded one while the bytes counted are decoded: neither
    // says that bytes are missing.
    unsigned status = 0;
    e.getUInt(term(Term::status), status);
    const bool bodyless =
        dozi::iequal_to{}(m_method, "HEAD") || status / 100 == 1 || status == 204 || status == 304;
    std::uint64_t announced = 0;
    // Without a reader of bodies the engine reports no body bytes to count.
    if (!bodyless && bodyWanted() && !e.isDefined(term(Term::contentEncoding)) &&
        !m_response_content_length.empty() &&
        http_handler_detail::readUnsigned(m_response_content_length, announced) && announced != 0 &&
        announced != m_response_content_bytes && m_response_status == DataState::complete)
        m_response_status = DataState::truncated;

    if (kept(Term::cIp) && !e.isDefined(term(Term::cIp))) {
        if (m_metrics.m_reverse_direction)
            m_metrics.addServerIp(e, term(Term::cIp));
        else
            m_metrics.addClientIp(e, term(Term::cIp));
    }
    if (kept(Term::uri)) e.setString(term(Term::uri), m_uri);
    if (kept(Term::uriStem)) e.setString(term(Term::uriStem), m_uri_stem);
    put(Term::requestStatus, static_cast<unsigned>(m_request_status));
    put(Term::responseStatus, static_cast<unsigned>(m_response_status));

    if (kept(Term::formData)) {
        const std::string form = formData();
        if (!form.empty()) e.setString(term(Term::formData), form);
    }
    if (!m_request_headers.empty() && kept(Term::csHeaders))
        e.setString(term(Term::csHeaders), m_request_headers + CARRIAGE_RETURN_LINE_FEED);
    if (!m_response_headers.empty() && kept(Term::scHeaders))
        e.setString(term(Term::scHeaders), m_response_headers + CARRIAGE_RETURN_LINE_FEED);

    // The character set is looked for only for a body at hand (most events carry none).
    const auto addBody = [&](std::string& body, auto&& findCharset, Term t) {
        if (body.empty() || !kept(t)) return;
        const std::string charset = findCharset();
        if (!charset.empty() && !dozi::iequal_to{}(charset, "utf-8")) {
            boost::shared_array<char> converted;
            std::size_t length = 0;
            if (ferrowind::EventValidator::tryConvertingToUtf8(charset, body.data(), body.size(), converted,
                                                               length) &&
                converted)
                body.assign(converted.get(), ::strnlen(converted.get(), length));
        }
        e.insert(term(t), ferrowind::Blob::BlobParams(e.getAllocator(), body.data(), body.size()));
    };
    addBody(
        m_request_content, [this] { return get_request_character_encoding(); }, Term::csContent);
    addDigests(m_request_md5, m_request_sha512, Term::csContentMd5Hash, Term::csContentSha512Hash);
    addBody(
        m_response_content, [this] { return get_response_character_encoding(); }, Term::scContent);
    addDigests(m_response_md5, m_response_sha512, Term::scContentMd5Hash, Term::scContentSha512Hash);

    completeCurrentFile();
    setEventValueFileExtraction(event, m_files);
    if (m_metrics.m_valid) m_metrics.addFlowFields(e, flowTerms);
}

void HttpProtocolHandler::setEventValueFileExtraction(ferrowind::EventPtr& event,
                                                      std::vector<FileInfo>& files) {
    if (files.empty() || !event) return;
    setEventFileExtractionValue(
        event, files, QosmosProtocol::m_flow_req_extracted_file_term_ref.load(std::memory_order_relaxed),
        QosmosProtocol::m_flow_resp_extracted_file_term_ref.load(std::memory_order_relaxed));
    for (const FileInfo& file : files)
        if (!file.content.empty())
            if (kept(Term::fileSize))
                event->insert(term(Term::fileSize), static_cast<unsigned>(file.content.size()));
}

void HttpProtocolHandler::releaseDigests() {
    for (evp_md_ctx_st** ctx : {&m_request_md5, &m_request_sha512, &m_response_md5, &m_response_sha512}) {
        EVP_MD_CTX_free(*ctx);
        *ctx = nullptr;
    }
}

void HttpProtocolHandler::reset() {
    Base::reset();
    m_request_headers.clear();
    m_response_headers.clear();
    m_request_content.clear();
    m_response_content.clear();
    m_header_name.clear();
    m_part_header_name.clear();
    m_uri_query.clear();
    m_request_content_type.clear();
    m_response_content_length.clear();
    m_method.clear();
    m_uri.clear();
    m_uri_stem.clear();
    releaseDigests();
    m_in_request = m_in_response = false;
    m_request_start_time = m_request_end_time = m_request_ack_time = boost::posix_time::not_a_date_time;
    m_response_start_time = m_response_end_time = m_response_ack_time = boost::posix_time::not_a_date_time;
    m_request_status = m_response_status = DataState::none;
    m_response_content_bytes = 0;
    m_term_count = 0;
    m_current_file.clear();
    m_files.clear();
    m_files_size = 0;
}

}  // namespace qosmos::handlers
