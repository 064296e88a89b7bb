// The indexer sender base: App location and resources, App key, API-version
// check, capture-address filter, statistics and log records as events.
#include <marrowfin/senders/TarvikSender.hpp>

#include <dozi/algorithm.hpp>

#include <arpa/inet.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/asio/ip/address.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>

namespace ferrowind {

const char* const TarvikSender::DEFAULT_RESOURCE_BASE = "/en-us/custom/ondrell_app/";
const char* const TarvikSender::RESOURCE_PING = "ping/";
const char* const TarvikSender::RESOURCE_VOCAB = "vocabularies/";
const char* const TarvikSender::RESOURCE_STREAMS = "streams/";
const char* const TarvikSender::RESOURCE_FILTERS = "captureipaddresses/";
const char* const TarvikSender::RESOURCE_NETFLOW = "configurations/";
const char* const TarvikSender::DEFAULT_TARVIK_SERVER = "127.0.0.1";
const char* const TarvikSender::PERF_STAT_COLLECTION_INTERVAL = "StatsCollectionInterval";
const char* const TarvikSender::VALID_INDEX_NAME_REGEX = "[\\w-]*";

namespace tarvik_detail {

bool isIndexName(const std::string& index) {
    for (const char c : index) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '_' && c != '-') return false;
    }
    return true;
}

bool allDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal octet: one to three digits, 0 to 255.
bool isOctet(const std::string& text) {
    return allDigits(text) && text.size() <= 3 && std::stoi(text) <= 255;
}

std::vector<std::string> splitAt(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// True when the address has no bits set beyond the prefix: libpcap refuses
// a "net" whose host part is not zero.
bool hostBitsClear(const unsigned char* bytes, std::size_t size, unsigned prefix) {
    for (std::size_t bit = prefix; bit < size * 8; ++bit)
        if (bytes[bit / 8] & (0x80u >> (bit % 8))) return false;
    return true;
}

// Warned once per process: every sender reads the same configuration.
std::atomic<bool> plainAppWarned{false};

}  // namespace tarvik_detail

TarvikSender::TarvikSender(int mode, bool localConfig)
    : StreamSender(mode, localConfig, DEFAULT_TARVIK_SERVER, DEFAULT_APP_PORT, false) {
    m_logger = log4cplus::Logger::getInstance("stream.TarvikSender");
    setResourceBase(DEFAULT_RESOURCE_BASE);
}

TarvikSender::~TarvikSender() {
    // The root logger must not keep an appender that points at a sender being destroyed.
    if (m_log_appender) {
        log4cplus::Logger::getRoot().removeAppender(log4cplus::SharedAppenderPtr(m_log_appender.get()));
        m_log_appender = nullptr;
    }
}

void TarvikSender::setResourceBase(const std::string& base) {
    m_resource_ping = base + RESOURCE_PING;
    m_resource_vocab = base + RESOURCE_VOCAB;
    m_resource_streams = base + RESOURCE_STREAMS;
    m_resource_filters = base + RESOURCE_FILTERS;
    m_resource_netflow = base + RESOURCE_NETFLOW;
}

bool TarvikSender::splitLocation(const std::string& uri, Location& out) {
    Location loc;
    std::string rest = uri;
    if (const auto sep = rest.find("://"); sep != std::string::npos) {
        loc.scheme = rest.substr(0, sep);
        rest.erase(0, sep + 3);
    }
    if (const auto q = rest.find('?'); q != std::string::npos) {
        loc.query = rest.substr(q + 1);
        rest.erase(q);
    }
    std::string authority = rest;
    loc.path = "/";
    if (const auto slash = rest.find('/'); slash != std::string::npos) {
        authority = rest.substr(0, slash);
        loc.path = rest.substr(slash);
    }
    std::string portText;
    bool hasPort = false;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) return false;
        loc.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return false;
            hasPort = true;
            portText = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string::npos) {
        loc.host = authority.substr(0, colon);
        hasPort = true;
        portText = authority.substr(colon + 1);
    } else {
        loc.host = authority;
    }
    if (loc.host.empty()) return false;
    if (hasPort) {
        if (!tarvik_detail::allDigits(portText) || portText.size() > 5) return false;
        const unsigned long port = std::stoul(portText);
        if (port > 65535) return false;
        loc.port = static_cast<std::uint16_t>(port);
    } else if (loc.scheme == "http" || loc.scheme == "HTTP") {
        loc.port = 80;
    } else if (loc.scheme == "https" || loc.scheme == "HTTPS") {
        loc.port = 443;
    }
    out = std::move(loc);
    return true;
}

bool TarvikSender::parseOndrellAppLocation(const std::string& uri, bool httpsByDefault) {
    Location loc;
    if (!splitLocation(uri, loc)) return false;
    std::string scheme = loc.scheme;
    if (scheme.empty() && httpsByDefault) {
        scheme = "https";
        if (loc.port == 0 && uri.find(':') == std::string::npos) loc.port = 443;
    }
    if (scheme != "https" && scheme != "HTTPS" && scheme != "http" && scheme != "HTTP")
        throw InvalidAppLocationException();
    m_host = loc.host;
    m_port = loc.port;
    m_data_port = loc.port;
    if (!loc.path.empty() && loc.path != "/") {
        std::string base = loc.path;
        if (base.back() != '/') base += '/';
        setResourceBase(base);
    }
    m_encrypted = scheme == "https" || scheme == "HTTPS";
    m_data_encrypted = m_encrypted;
    return true;
}

void TarvikSender::updateAuthToken(const std::string& token) {
    if (token.empty()) return;
    if (!m_encrypted) {
        // The key is never sent in the clear; said once, not at every reload.
        if (!tarvik_detail::plainAppWarned.exchange(true))
            LOG4CPLUS_WARN(
                m_logger,
                "Authorization token is set in configuration file, but connection between marrowfin "
                "and Ondrell App is not encrypted. Please enable encrypted connection between "
                "marrowfin and Ondrell App.");
        return;
    }
    std::string encoded;
    if (!dozi::algorithm::base64_encode(token, encoded)) {
        LOG4CPLUS_ERROR(m_logger, "Failed to encode authToken in base64 format.");
        m_app_key.clear();
        return;
    }
    m_app_key = std::move(encoded);
}

void TarvikSender::addCredentialsConfigRequest(dozi::http::request& request) {
    if (m_encrypted && !m_app_key.empty()) request.change_header("X-ONDRELL-APP-KEY", m_app_key);
}

void TarvikSender::checkKAPControllerAPIVersion(YajlParser& parser, const char* name, int supported) const {
    const char* path[] = {"api_versions", name, nullptr};
    yajl_val value = yajl_tree_get(parser.get(), path, yajl_t_number);
    if (value == nullptr || !YAJL_IS_INTEGER(value)) {
        LOG4CPLUS_WARN(m_logger,
                       "Ping response is missing \"api_versions\" data, indicating an older version of "
                       "Ondrell App; consider upgrading");
        return;
    }
    const long long version = YAJL_GET_INTEGER(value);
    if (version > supported) throw KAPControllerAPIVersionException(version, supported, name);
}

void TarvikSender::checkPingVersionInfo(YajlParser& parser) const {
    static const char* const names[] = {"streams", "captureipaddresses", "httpinputs", "indexers",
                                        "ping",    "marrowfingroups",    "users",      "vocabularies"};
    try {
        for (const char* name : names) checkKAPControllerAPIVersion(parser, name, 1);
    } catch (const KAPControllerAPIVersionException& e) {
        LOG4CPLUS_FATAL(m_logger, e.what());
        throw FatalException(m_id, e.what());
    }
}

void TarvikSender::setDefaultIndex(const std::string& index) {
    if (!tarvik_detail::isIndexName(index)) throw InvalidIndexException(index);
    m_default_index = index;
}

void TarvikSender::setTarvikHost(const std::string& host) {
    m_tarvik_host = host;
    if (m_tarvik_host.empty() || m_tarvik_host == "$decideOnStartup")
        m_tarvik_host = Utilities::getHostName("http");
}

void TarvikSender::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    StreamSender::setConfig(vocabulary, config);
    std::string text;
    if (ConfigManager::getConfigOption("TarvikIndex", text, config))
        setDefaultIndex(text);
    else
        m_default_index.clear();
    std::string host = m_tarvik_host;
    if (ConfigManager::getConfigOption("TarvikHost", text, config)) host = text;
    setTarvikHost(host);
    if (!ConfigManager::getConfigOption(PERF_STAT_COLLECTION_INTERVAL, m_stats_interval, config))
        m_stats_interval = DEFAULT_STATS_INTERVAL;
}

void TarvikSender::checkTemplateLocation() const {
    if (m_config_template_location.empty()) throw MissingProductTemplateLocationException();
    std::error_code ec;
    const std::filesystem::path dir(m_config_template_location);
    if (!std::filesystem::is_directory(dir, ec) || std::filesystem::is_empty(dir, ec) || ec)
        throw InvalidProductTemplateLocationException();
}

void TarvikSender::updateConfigSource() {
    StreamSender::updateConfigSource();
    ConfigGetter::ConfigInfo filters;
    if (!m_use_config_templates) {
        filters = {ConfigGetter::KIND_NOT_FILES, m_resource_filters, true, ConfigGetter::SOURCE_REST};
        // The agent id is configured text: encoded, it cannot break the request line.
        m_config_getter->setConfig(ConfigGetter::STREAMS,
                                   {ConfigGetter::KIND_JSON_DIRECTORY,
                                    m_resource_streams + "?marrowfinId=" + encodeQueryValue(m_marrowfin_id),
                                    true, ConfigGetter::SOURCE_REST});
    }
    m_config_getter->setConfig(ConfigGetter::CAPTURE_ADDRESSES, filters);
}

void TarvikSender::updateConfig(Vocabulary& vocabulary, std::string& captureFilter) {
    StreamSender::updateConfig(vocabulary, captureFilter);
    updateCaptureFilterConfig(captureFilter);
}

void TarvikSender::updateStreams(StreamCollection& streams) { StreamSender::updateStreams(streams); }

void TarvikSender::updateCaptureFilterConfig(std::string& captureFilter) {
    try {
        std::string body;
        const unsigned short status = m_config_getter->getResource(ConfigGetter::CAPTURE_ADDRESSES, body);
        if (status != 200) throw ResponseStatusException(m_resource_filters, status);
        if (body.empty()) return;
        std::string filter;
        parseCaptureFilterConfig(body, filter);
        captureFilter = filter;
    } catch (const std::exception& e) {
        throw CaptureFilterConfigException(m_id, e.what());
    }
}

void TarvikSender::parseCaptureFilterConfig(const std::string& json, std::string& captureFilter) const {
    YajlParser parser(json);
    yajl_val root = parser.get();
    if (!YAJL_IS_ARRAY(root) || root->u.array.len != 2) throw YajlParser::JSONParseException();
    std::vector<std::string> blacklist, whitelist;
    for (std::size_t i = 0; i < 2; ++i) {
        yajl_val element = root->u.array.values[i];
        const char* idPath[] = {"id", nullptr};
        std::string id;
        YajlParser::getString(id, element, idPath);
        if (id == "blacklist")
            parseFilterAddressList(element, blacklist);
        else if (id == "whitelist")
            parseFilterAddressList(element, whitelist);
        else
            throw YajlParser::JSONParseException();
    }
    generateFilter(blacklist, whitelist, captureFilter);
}

void TarvikSender::parseFilterAddressList(yajl_val element, std::vector<std::string>& list) const {
    list.clear();
    if (!YAJL_IS_OBJECT(element)) throw YajlParser::JSONParseException();
    const char* path[] = {"ipAddresses", nullptr};
    yajl_val addresses = yajl_tree_get(element, path, yajl_t_array);
    if (addresses == nullptr) return;
    for (std::size_t i = 0; i < addresses->u.array.len; ++i) {
        yajl_val entry = addresses->u.array.values[i];
        if (!YAJL_IS_STRING(entry)) throw YajlParser::JSONParseException();
        const std::string address = YAJL_GET_STRING(entry);
        std::string term;
        if (parseIPAddress(address, term))
            list.push_back(term);
        else if (!address.empty())
            // The entry comes from the App: quoted so the line shows what was refused.
            LOG4CPLUS_WARN(m_logger, "Skipping invalid capture address \"" << address << "\"");
    }
}

void TarvikSender::generateFilter(const std::vector<std::string>& blacklist,
                                  const std::vector<std::string>& whitelist, std::string& out) {
    out.clear();
    if (blacklist.empty() && whitelist.empty()) return;
    auto join = [](const std::vector<std::string>& terms) {
        std::string text;
        for (const std::string& t : terms) {
            if (!text.empty()) text += " or ";
            text += t;
        }
        return text;
    };
    out = "(";
    if (!whitelist.empty()) out += "(" + join(whitelist) + ")";
    if (!blacklist.empty()) {
        if (!whitelist.empty()) out += " or ";
        out += "not (" + join(blacklist) + ")";
    }
    out += ")";
}

bool TarvikSender::isIPV6Address(const std::string& address) {
    in6_addr bytes{};
    return address.find(':') != std::string::npos && inet_pton(AF_INET6, address.c_str(), &bytes) == 1;
}

bool TarvikSender::isValidIP4Address(const std::string& address) {
    const std::vector<std::string> parts = tarvik_detail::splitAt(address, '.');
    if (parts.size() != 4) return false;
    for (const std::string& part : parts)
        if (!tarvik_detail::isOctet(part)) return false;
    return true;
}

bool TarvikSender::isFilterHost(const std::string& host) {
    if (host.empty() || host.size() > 253) return false;
    boost::system::error_code ec;
    boost::asio::ip::make_address(host, ec);
    if (!ec) return true;
    std::size_t label = 0;
    for (std::size_t i = 0; i <= host.size(); ++i) {
        if (i == host.size() || host[i] == '.') {
            // Labels of 1 to 63 characters that neither start nor end with '-'.
            if (label == 0 || label > 63 || host[i - 1] == '-' || host[i - label] == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(host[i])) || host[i] == '-') {
            ++label;
        } else {
            return false;
        }
    }
    return true;
}

bool TarvikSender::parseIPAddress(const std::string& address, std::string& term) {
    term.clear();
    if (address.empty()) return false;
    // Only literals, prefixes and "*" octets reach the capture filter: the
    // text comes from the App and must not change what the filter says.
    const auto slash = address.find('/');
    const std::string base = address.substr(0, slash);
    const bool hasPrefix = slash != std::string::npos;
    const std::string prefixText = hasPrefix ? address.substr(slash + 1) : std::string();
    if (hasPrefix && (!tarvik_detail::allDigits(prefixText) || prefixText.size() > 3)) return false;
    const unsigned prefix = hasPrefix ? static_cast<unsigned>(std::stoul(prefixText)) : 0;

    if (base.find(':') != std::string::npos) {
        in6_addr bytes{};
        if (inet_pton(AF_INET6, base.c_str(), &bytes) != 1) return false;
        if (!hasPrefix) {
            term = "host " + address;
            return true;
        }
        if (prefix > 128 || !tarvik_detail::hostBitsClear(bytes.s6_addr, 16, prefix)) return false;
        term = "net " + address;
        return true;
    }

    if (std::count(address.begin(), address.end(), '.') != 3) return false;
    if (hasPrefix) {
        in_addr bytes{};
        if (!isValidIP4Address(base) || inet_pton(AF_INET, base.c_str(), &bytes) != 1 || prefix > 32)
            return false;
        if (!tarvik_detail::hostBitsClear(reinterpret_cast<const unsigned char*>(&bytes.s_addr), 4, prefix))
            return false;
        term = "net " + address;
        return true;
    }
    if (address.find('*') != std::string::npos) {
        const std::vector<std::string> parts = tarvik_detail::splitAt(address, '.');
        std::string net, mask;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const bool wild = parts[i] == "*";
            if (!wild && !tarvik_detail::isOctet(parts[i])) return false;
            if (i != 0) {
                net += '.';
                mask += '.';
            }
            net += wild ? "0" : parts[i];
            mask += wild ? "0" : "255";
        }
        term = "net " + net + " mask " + mask;
        return true;
    }
    if (!isValidIP4Address(address)) return false;
    term = "host " + address;
    return true;
}

std::string TarvikSender::encodeQueryValue(const std::string& value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '!' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0F];
        }
    }
    return out;
}

void TarvikSender::emitConfig(YajlGen& gen) const {
    YajlGen::validateStatus(gen.mapOpen());
    emitConfigNoMap(gen);
    gen.jsonEmit("type", "tarvik");
    emitConfigSenderNoMap(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void TarvikSender::start() {
    if (m_running) return;
    if (!m_log_appender) {
        m_log_appender = new TarvikLogAppender(m_run_mode, m_tarvik_host);
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(m_log_appender.get()));
    }
    StreamSender::start();
}

void TarvikSender::stop() {
    if (!m_running) return;
    // By pointer, not by name: another sender's appender has the same name.
    if (m_log_appender)
        log4cplus::Logger::getRoot().removeAppender(log4cplus::SharedAppenderPtr(m_log_appender.get()));
    m_log_appender = nullptr;
    StreamSender::stop();
}

void TarvikSender::checkCacheTimeouts(const boost::posix_time::ptime& now) {
    std::uint64_t bytes = 0;
    if (m_running &&
        (m_last_stats_time.is_not_a_date_time() ||
         (now - m_last_stats_time).total_seconds() >= static_cast<long long>(m_stats_interval))) {
        bytes += sendStatsData(now);
        m_last_stats_time = now;
    }
    if (m_log_appender) {
        const std::vector<std::string> records = m_log_appender->takeRecords();
        if (!records.empty()) bytes += sendLogData(now, records);
    }
    if (bytes != 0) m_bytes_sent.fetch_add(bytes);
    StreamSender::checkCacheTimeouts(now);
}

void TarvikSender::sendEndOfRunStatistics(const boost::posix_time::ptime& now) {
    if (!m_running) return;
    const std::uint64_t bytes = sendStatsData(now);
    m_last_stats_time = now;
    if (bytes != 0) m_bytes_sent.fetch_add(bytes);
}

}  // namespace ferrowind
