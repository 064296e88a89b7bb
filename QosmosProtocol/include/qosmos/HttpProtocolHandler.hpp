// HTTP over the DPI engine: one "http.event" per request/response transaction of a flow, with
// header texts, bodies, their digests, timings, form data and extracted files.
#pragma once

#include <qosmos/ExtractedFile.hpp>
#include <qosmos/ScalarProtocolHandler.hpp>

#include <dpi/ids/http.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

struct evp_md_ctx_st;

// The terms the handler writes, in the order they are looked up; X(name, "term id").
#define MF_HTTP_TERMS(X)                                  \
    X(event, "http.event")                                \
    X(csHeaders, "http.cs-headers")                       \
    X(scHeaders, "http.sc-headers")                       \
    X(csContent, "http.cs-content")                       \
    X(scContent, "http.sc-content")                       \
    X(status, "http.status")                              \
    X(comment, "http.comment")                            \
    X(method, "http.method")                              \
    X(uri, "http.uri")                                    \
    X(uriStem, "http.uri-stem")                           \
    X(cached, "http.cached")                              \
    X(authuser, "http.authuser")                          \
    X(uriQuery, "http.uri-query")                         \
    X(host, "http.host")                                  \
    X(useragent, "http.useragent")                        \
    X(referer, "http.referer")                            \
    X(csVersion, "http.cs-version")                       \
    X(uriParm, "http.uri-parm")                           \
    X(formData, "http.form-data")                         \
    X(request, "http.request")                            \
    X(requestStatus, "flow.request-status")               \
    X(responseStatus, "flow.response-status")             \
    X(refused, "flow.refused")                            \
    X(canceled, "flow.canceled")                          \
    X(cIp, "http.c-ip")                                   \
    X(requestStartTime, "time.request-start-time")        \
    X(requestEndTime, "time.request-end-time")            \
    X(responseStartTime, "time.response-start-time")      \
    X(responseEndTime, "time.response-end-time")          \
    X(csSendTime, "flow.cs-send-time")                    \
    X(csAckTime, "flow.cs-ack-time")                      \
    X(scReplyTime, "flow.sc-reply-time")                  \
    X(scSendTime, "flow.sc-send-time")                    \
    X(scAckTime, "flow.sc-ack-time")                      \
    X(dataCenterTime, "flow.data-center-time")            \
    X(cookie, "http.cookie")                              \
    X(csContentLength, "http.cs-content-length")          \
    X(contentLength, "http.content-length")               \
    X(location, "http.location")                          \
    X(contentLocation, "http.content-location")           \
    X(setCookie, "http.set-cookie")                       \
    X(transferEncoding, "http.transfer-encoding")         \
    X(csContentType, "http.cs-content-type")              \
    X(contentType, "http.content-type")                   \
    X(accept, "http.accept")                              \
    X(server, "http.server")                              \
    X(allow, "http.allow")                                \
    X(contentDisposition, "http.content-disposition")     \
    X(partFilename, "http.part-filename")                 \
    X(connectionType, "http.connection-type")             \
    X(contentEncoding, "http.content-encoding")           \
    X(forwardAddr, "http.forward-addr")                   \
    X(ntlmUser, "http.ntlm-user")                         \
    X(ntlmDomain, "http.ntlm-domain")                     \
    X(ntlmWorkstation, "http.ntlm-workstation")           \
    X(proxyAuth, "http.proxy-auth")                       \
    X(proxyLogin, "http.proxy-login")                     \
    X(wwwAuth, "http.www-auth")                           \
    X(acceptLanguage, "http.accept-language")             \
    X(contentLanguage, "http.content-language")           \
    X(csPragma, "http.cs-pragma")                         \
    X(scPragma, "http.sc-pragma")                         \
    X(csCacheControl, "http.cs-cache-control")            \
    X(scCacheControl, "http.sc-cache-control")            \
    X(expires, "http.expires")                            \
    X(age, "http.age")                                    \
    X(etag, "http.etag")                                  \
    X(csDate, "http.cs-date")                             \
    X(scDate, "http.sc-date")                             \
    X(csContentMd5Hash, "http.cs-content-md5-hash")       \
    X(scContentMd5Hash, "http.sc-content-md5-hash")       \
    X(csContentSha512Hash, "http.cs-content-sha512-hash") \
    X(scContentSha512Hash, "http.sc-content-sha512-hash") \
    X(mimeType, "http.mime-type")                         \
    X(fileSize, "http.file-size")                         \
    X(fileName, "http.file-name")

namespace qosmos::handlers {

class HttpProtocolHandler : public ScalarProtocolHandler<HttpProtocolHandler> {
public:
    using Base = ScalarProtocolHandler<HttpProtocolHandler>;
    static constexpr int kId = dpi::ids::http::kProtocol;

    enum class Term : unsigned {
#define MF_HTTP_TERM_ENUM(name, id) name,
        MF_HTTP_TERMS(MF_HTTP_TERM_ENUM)
#undef MF_HTTP_TERM_ENUM
            count
    };
    // A side's completeness: nothing seen, a gap seen, data after a gap, whole.
    enum class DataState : std::uint32_t { none = 0, truncated = 1, partial = 2, complete = 3 };

    HttpProtocolHandler() = default;
    ~HttpProtocolHandler() override;
    HttpProtocolHandler(const HttpProtocolHandler&) = delete;
    HttpProtocolHandler& operator=(const HttpProtocolHandler&) = delete;

    int getId() const override { return kId; }
    bool isEnabled() const override { return m_is_enabled.load(std::memory_order_relaxed); }
    std::uint32_t attr_count() const override { return m_term_count; }
    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override;
    bool processFlowContext(EventContainer& events, const FlowPacketContext& ctx,
                            const FlowTerms& flowTerms) override;
    void reset() override;
    void finishEvent(ferrowind::EventPtr& event, const FlowTerms& flowTerms) override;

    std::string get_request_character_encoding() const;
    std::string get_response_character_encoding() const;
    // Hands the collected files to the event, with one "http.file-size" per file.
    void setEventValueFileExtraction(ferrowind::EventPtr& event, std::vector<FileInfo>& files);

    // Class-wide, on the configuration path.
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& usedTerms);
    static void setProtocolAttributeHooks();
    static void removeProtocolAttributeHooks();
    static void setSingleProtocolAttribute(int attribute);
    static void remSingleProtocolAttribute(int attribute);
    // Registers the body attribute while a term or a file reads bodies, unregisters it otherwise.
    static void updateBodyRegistration();
    // The attributes registered with the engine, in registration order.
    static const std::vector<int>& registeredAttributes();

    static TermRef eventTermRef() { return term(Term::event); }
    static TermRef term(Term t) { return m_term_refs[static_cast<unsigned>(t)]; }

    static inline std::atomic<bool> m_terms_initalized{false};
    static inline std::atomic<bool> m_extract_request_headers{false};
    static inline std::atomic<bool> m_extract_response_headers{false};
    static inline std::atomic<bool> m_extract_request_content{false};
    static inline std::atomic<bool> m_extract_response_content{false};
    static inline std::atomic<bool> m_do_incr_md5_hash_of_request_content{false};
    static inline std::atomic<bool> m_do_incr_md5_hash_of_response_content{false};
    static inline std::atomic<bool> m_do_incr_sha512_hash_of_request_content{false};
    static inline std::atomic<bool> m_do_incr_sha512_hash_of_response_content{false};
    static inline std::atomic<bool> m_extract_request_content_as_file{false};
    static inline std::atomic<bool> m_extract_response_content_as_file{false};
    static inline const std::string HEADER_KEY_VAL_SEP = ": ";
    static inline const std::string CARRIAGE_RETURN_LINE_FEED = "\r\n";

private:
    static bool bodyWanted();
    // Whether the term goes into the event: taken by a stream, or read back by the handler.
    static bool kept(Term t);
    void storeText(Term t, const QosmosAttrInfo* attr);
    void handleHeaderValue(bool request, const QosmosAttrInfo* attr);
    void handleFirstLine(bool request, const QosmosAttrInfo* attr);
    void handleBody(bool request, const QosmosAttrInfo* attr);
    void collectFileBytes(bool request, const char* bytes, std::size_t n, bool part);
    void completeCurrentFile();
    bool finishTransaction(EventContainer& events, const FlowTerms& flowTerms);
    bool appendHeaderText(std::string& text, const std::string& a, const std::string& b,
                          const std::string& c);
    std::string formData() const;
    void addDigests(evp_md_ctx_st*& md5, evp_md_ctx_st*& sha512, Term md5Term, Term sha512Term);
    void releaseDigests();

    // Written once by setVocabulary before any flow reads them.
    static inline TermRef m_term_refs[static_cast<unsigned>(Term::count)] = {};

    std::vector<FileInfo> m_files;
    FileInfo m_current_file;
    std::uint64_t m_files_size = 0;
    bool m_in_request = false;
    bool m_in_response = false;
    std::string m_header_name;
    std::string m_part_header_name;
    std::string m_request_headers;
    std::string m_response_headers;
    std::string m_request_content;
    evp_md_ctx_st* m_request_md5 = nullptr;
    evp_md_ctx_st* m_request_sha512 = nullptr;
    std::string m_response_content;
    evp_md_ctx_st* m_response_md5 = nullptr;
    evp_md_ctx_st* m_response_sha512 = nullptr;
    std::string m_method;
    std::string m_uri_query;
    std::string m_request_content_type;
    std::string m_uri;
    std::string m_uri_stem;
    std::string m_response_content_length;
    boost::posix_time::ptime m_request_start_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_request_end_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_request_ack_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_response_start_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_response_end_time{boost::posix_time::not_a_date_time};
    boost::posix_time::ptime m_response_ack_time{boost::posix_time::not_a_date_time};
    DataState m_request_status = DataState::none;
    DataState m_response_status = DataState::none;
    std::uint32_t m_response_content_bytes = 0;
    std::uint32_t m_term_count = 0;
};

}  // namespace qosmos::handlers
