// Upload requests and the synchronous configuration requests of a sender,
// with the server-certificate name rule.
#include <marrowfin/senders/StreamSender.hpp>

#include <dozi/http/request_writer.hpp>
#include <dozi/http/response_reader.hpp>
#include <dozi/tcp/connection.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <zlib.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>
#include <optional>

namespace ferrowind {

namespace {

std::string gzipBody(const std::string& body) {
    z_stream zs{};
    // 15 window bits + 16: a gzip wrapper with no name, no comment, time 0.
    if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw Exception("gzip compression failed");
    std::string out;
    out.reserve(std::max<std::size_t>(2048, body.size() / 10));
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    char block[4096];
    int rc;
    do {
        zs.next_out = reinterpret_cast<Bytef*>(block);
        zs.avail_out = sizeof block;
        rc = deflate(&zs, Z_FINISH);
        out.append(block, sizeof block - zs.avail_out);
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&zs);
    if (rc != Z_STREAM_END) throw Exception("gzip compression failed");
    return out;
}

std::string lowerAscii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// ---- uploads ----

namespace {

// A request whose body's buffer goes back to the stream that wrote it once
// the request is done with (sent, refused or stored for a retry), on
// whichever thread lets go of it last: the stream's next batches are written
// into pages already present instead of fresh ones.
class PooledRequest final : public dozi::http::request {
public:
    PooledRequest(const std::string& resource, std::shared_ptr<TextPool> pool)
        : request(resource), m_pool(std::move(pool)) {}
    PooledRequest(const PooledRequest&) = delete;
    PooledRequest& operator=(const PooledRequest&) = delete;
    ~PooledRequest() override { m_pool->give(release_content()); }

private:
    std::shared_ptr<TextPool> m_pool;
};

}  // namespace

void StreamSender::generateRequest(dozi::http::request_ptr& out, const std::string& resource,
                                   std::string body, bool compressed, std::size_t events) {
    buildRequest(out, resource, std::move(body), compressed, events, nullptr);
}

void StreamSender::buildRequest(dozi::http::request_ptr& out, const std::string& resource, std::string body,
                                bool compressed, std::size_t events, const std::shared_ptr<TextPool>& pool) {
    std::shared_ptr<dozi::http::request> request;
    if (pool && !compressed)
        request = std::make_shared<PooledRequest>(resource, pool);
    else
        request = std::make_shared<dozi::http::request>(resource);
    request->set_method("POST");
    request->set_query_string("");
    if (events != 0) request->add_header("X-Events", std::to_string(events));
    request->add_header("Content-Type", JSON_CONTENT_TYPE);
    request->add_header("Accept", JSON_CONTENT_TYPE);
    request->add_header("Host", m_host);
    addUserAgent(*request);
    addCredentials(*request);
    if (compressed) {
        request->take_content(gzipBody(body));
        request->add_header("Content-Encoding", "gzip");
        if (pool) pool->give(std::move(body));
    } else {
        request->take_content(std::move(body));
    }
    out = std::move(request);
}

void StreamSender::generateRequest(dozi::http::request_ptr& out, const Stream& stream, std::string body,
                                   std::size_t events) {
    buildRequest(out, stream.generateResource(), std::move(body), stream.isCompressed(), events,
                 stream.textPool());
    customizeRequest(out, stream);
}

void StreamSender::addCredentials(dozi::http::request& request) {
    if (!m_forwarding_key.empty()) request.add_header("Authorization", "Forwarding " + m_forwarding_key);
    if (m_id.empty() || m_key.empty()) return;
    request.add_header("Agent-Id", m_id);
    request.add_header("Agent-Key", m_key);
}

void StreamSender::addUserAgent(dozi::http::request& request) {
    request.add_header("User-Agent", m_user_agent);
}

// ---- synchronous requests ----

unsigned short StreamSender::getResource(const std::string& resource, std::string& body) {
    dozi::http::request request(resource);
    request.set_method("GET");
    request.set_query_string("");
    dozi::http::response response;
    response.set_status_code(200);
    response.set_status_message("OK");
    sendRequest(request, response);
    const std::string_view content = response.get_content_view();
    body.assign(content.substr(0, std::min(content.size(), content.find('\0'))));
    return static_cast<unsigned short>(response.get_status_code());
}

void StreamSender::sendRequest(dozi::http::request& request, dozi::http::response& response) {
    LOG4CPLUS_DEBUG(m_logger, "Sending request for " << request.get_resource());
    if (m_encrypted && !m_ca_file.empty())
        sendSecureRequest(request, response);
    else
        sendPlainRequest(request, response);
}

void StreamSender::sendPlainRequest(dozi::http::request& request, dozi::http::response& response) {
    // TLS here verifies chain and host name against the default trusted store.
    exchange(request, response, m_encrypted, std::string(), m_host);
}

void StreamSender::sendSecureRequest(dozi::http::request& request, dozi::http::response& response) {
    LOG4CPLUS_DEBUG(m_logger,
                    "Encrypted flag is " << (m_encrypted ? 1 : 0) << " certificate file " << m_ca_file);
    // No configured name still checks the certificate: against the host.
    exchange(request, response, true, m_ca_file, m_common_name.empty() ? m_host : m_common_name);
}

void StreamSender::exchange(dozi::http::request& request, dozi::http::response& response, bool tls,
                            const std::string& caFile, const std::string& certificateName) {
    const bool ownNameCheck = !caFile.empty();
    // Thrown by the TLS library ("load_verify_file") when the file cannot be read.
    std::shared_ptr<boost::asio::ssl::context> context;
    if (tls) context = dozi::tcp::make_client_ssl_context(caFile);

    boost::asio::io_context io;
    // Known to abandonRequests while it runs.
    struct Registration {
        StreamSender& sender;
        boost::asio::io_context& io;
        Registration(StreamSender& s, boost::asio::io_context& i) : sender(s), io(i) {
            std::lock_guard lock(sender.m_request_mutex);
            if (sender.m_requests_abandoned) throw ConnectionException(sender.m_host, "request abandoned");
            sender.m_request_ios.insert(&io);
        }
        ~Registration() { release(); }
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;
        // Whether the request was abandoned.
        bool release() {
            std::lock_guard lock(sender.m_request_mutex);
            sender.m_request_ios.erase(&io);
            return sender.m_requests_abandoned;
        }
    } registration(*this, io);
    auto conn = dozi::tcp::connection::create(io, context, false);
    conn->set_connect_timeout(m_request_limits.connect);
    conn->set_read_timeout(m_request_limits.io);
    conn->set_lifecycle(dozi::tcp::connection::LIFECYCLE_CLOSE);
    if (tls && !ownNameCheck) conn->set_server_name(certificateName);

    // The first failure ends the exchange: its target and message.
    std::optional<std::pair<std::string, std::string>> failure;
    bool done = false;
    auto fail = [&](const std::string& target, const std::string& message) {
        if (!failure) failure.emplace(target, message);
        done = true;
    };
    const dozi::http::request_ptr requestPtr(&request, [](dozi::http::request*) {});

    auto readResponse = [&] {
        auto reader = dozi::http::response_reader::create(
            conn, request,
            [&](const dozi::http::response_ptr& res, const dozi::tcp::connection_ptr&,
                const boost::system::error_code& ec) {
                if (ec || !res) {
                    fail(request.get_resource(), ec ? ec.message() : std::string("no response"));
                    return;
                }
                response = *res;
                done = true;
            });
        reader->set_max_content_length(m_request_limits.max_response_bytes);
        reader->receive();
    };
    auto writeRequest = [&] {
        request.change_header("Host", m_host);
        if (!request.has_header("Accept")) request.add_header("Accept", JSON_CONTENT_TYPE);
        addCredentialsConfigRequest(request);
        addUserAgent(request);
        dozi::http::request_writer::create(conn, requestPtr)
            ->send([&](const boost::system::error_code& ec, std::size_t) {
                if (ec) return fail(request.get_resource(), ec.message());
                readResponse();
            });
    };
    auto afterHandshake = [&] {
        if (ownNameCheck) {
            X509* certificate = SSL_get1_peer_certificate(conn->get_ssl_socket().native_handle());
            const bool matched = certificate && X509Cert::certificateNameVerify(certificateName, certificate);
            if (certificate) X509_free(certificate);
            if (!matched) return fail(m_host, "SSL certificate common name matching failed");
        }
        writeRequest();
    };
    conn->async_connect(m_host, m_port, [&](const boost::system::error_code& ec) {
        if (ec) return fail(m_host, ec.message());
        if (!tls) return writeRequest();
        conn->async_handshake_client([&](const boost::system::error_code& hec) {
            if (hec) return fail(m_host, hec.message());
            afterHandshake();
        });
    });

    io.run_for(m_request_limits.total);
    const bool abandoned = registration.release();
    if (!done) {
        fail(request.get_resource(), abandoned ? "request abandoned" : "request timed out");
        conn->close();
        io.restart();
        io.run();
    }
    conn->close();
    if (failure) throw ConnectionException(failure->first, failure->second);
}

void StreamSender::abandonRequests(bool abandon) {
    std::lock_guard lock(m_request_mutex);
    m_requests_abandoned = abandon;
    if (abandon)
        for (boost::asio::io_context* io : m_request_ios) io->stop();
}

// ---- certificate names ----

bool X509Cert::matchHost(const std::string& hostIn, const std::string& patternIn) {
    const std::string host = lowerAscii(hostIn);
    const std::string pattern = lowerAscii(patternIn);
    if (host.empty() || pattern.empty()) return false;
    if (pattern.find('*') == std::string::npos) return host == pattern;
    // Only "*" as the whole first label, with at least two labels after it.
    if (pattern.size() < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
    const std::string rest = pattern.substr(1);  // ".alpha.beta"
    if (rest.find('*') != std::string::npos) return false;
    if (std::count(rest.begin(), rest.end(), '.') < 2) return false;
    const auto dot = host.find('.');
    if (dot == std::string::npos || dot == 0) return false;
    return host.compare(dot, std::string::npos, rest) == 0;
}

bool X509Cert::certificateNameVerify(const std::string& host, X509* certificate) {
    if (host.empty() || !certificate) return false;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(host, ec);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    bool matched = false;
    if (names) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (name->type == GEN_DNS && !ec) continue;
            if (name->type == GEN_DNS) {
                const ASN1_IA5STRING* dns = name->d.dNSName;
                const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
                // A name with an embedded NUL is not a name.
                if (text.find('\0') == std::string::npos) matched = matchHost(host, text);
            } else if (name->type == GEN_IPADD && !ec) {
                const ASN1_OCTET_STRING* ip = name->d.iPAddress;
                const unsigned char* bytes = ASN1_STRING_get0_data(ip);
                const int length = ASN1_STRING_length(ip);
                if (address.is_v4() && length == 4) {
                    const auto v4 = address.to_v4().to_bytes();
                    matched = std::equal(v4.begin(), v4.end(), bytes);
                } else if (address.is_v6() && length == 16) {
                    const auto v6 = address.to_v6().to_bytes();
                    matched = std::equal(v6.begin(), v6.end(), bytes);
                }
            }
        }
        GENERAL_NAMES_free(names);
    }
    if (matched) return true;
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) return false;
    for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
         i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
        const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
        const std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                               static_cast<std::size_t>(ASN1_STRING_length(data)));
        if (text.find('\0') != std::string::npos) continue;
        if (matchHost(host, text)) return true;
    }
    return false;
}

}  // namespace ferrowind
