// A sender's XML settings, its configuration and statistics output, and the
// host facts the senders and the controller report.
#include <marrowfin/senders/StreamSender.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <yajl/yajl_gen.h>

#include <cstring>
#include <filesystem>

namespace ferrowind {

namespace {

bool readFlag(const char* name, bool& value, xmlNode* config) {
    std::string text;
    if (!ConfigManager::getConfigOption(name, text, config)) return false;
    value = text == "true";
    return true;
}

void emitBool(YajlGen& gen, const char* key, bool value) {
    gen.jsonEmit(key);
    YajlGen::validateStatus(yajl_gen_bool(gen.get(), value ? 1 : 0));
}

const std::string& configTemplateName(const std::string& location) {
    static const std::string name = std::filesystem::path(location).filename().string();
    return name;
}

}  // namespace

void StreamSender::setConfig(const Vocabulary& /*vocabulary*/, xmlNode* config) {
    std::string text;
    if (ConfigManager::getConfigOption("Name", text, config)) m_name = text;
    if (ConfigManager::getConfigOption("Host", text, config) ||
        ConfigManager::getConfigOption(m_encrypted ? "HttpsHost" : "HttpHost", text, config))
        m_host = text;
    if (m_host.empty()) throw EmptyHostException();
    std::uint16_t port = 0;
    if (ConfigManager::getConfigOption("Port", port, config) ||
        ConfigManager::getConfigOption(m_encrypted ? "HttpsPort" : "HttpPort", port, config))
        m_port = port;
    m_data_port = m_port;
    if (!readFlag("Encrypted", m_encrypted, config)) readFlag("EncryptConnections", m_encrypted, config);
    m_data_encrypted = m_encrypted;
    readFlag(RUNNING_ELEMENT_NAME, m_start_allowed, config);
    if (!ConfigManager::getConfigOption("ConfigTemplateLocation", m_config_template_location, config))
        m_config_template_location.clear();
    readFlag("EnableNetflowConfigApp", m_netflow_config_enabled, config);
    if (m_config_node) xmlFreeNodeList(m_config_node);
    m_config_node = config ? xmlCopyNodeList(config) : nullptr;
    updateConfigSource();
}

void StreamSender::setRequestSenderOptions(xmlNode* options) {
    std::uint16_t connections = 0;
    m_request_connections =
        ConfigManager::getConfigOption("HTTPRequestSenderConnections", connections, options)
            ? connections
            : HTTPRequestSender::DEFAULT_NUM_CONNECTIONS;
    if (m_config_node) xmlFreeNodeList(m_config_node);
    m_config_node = options ? xmlCopyNodeList(options) : nullptr;
}

void StreamSender::emitConfigNoMap(YajlGen& gen) const {
    gen.jsonEmit("id", m_id);
    gen.jsonEmit("key", "");
    gen.jsonEmit("name", m_name);
    gen.jsonEmit("host", m_host);
    gen.jsonEmit("port", static_cast<int>(m_port));
    gen.jsonEmit("configTemplateName",
                 m_use_config_templates ? configTemplateName(m_config_template_location) : std::string());
    gen.jsonEmit("marrowfinId", m_marrowfin_id);
    gen.jsonEmit("marrowfinGroups");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const std::string& group : m_groups) gen.jsonEmit(group.c_str());
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    emitBool(gen, "encrypted", m_encrypted);
    emitBool(gen, "running", m_running);
    std::string date, errorMessage;
    std::int32_t errorCode = 0;
    {
        std::lock_guard lock(m_ping_mutex);
        date = m_date_last_updated;
        errorCode = m_last_error_code;
        errorMessage = m_last_error_msg;
    }
    gen.jsonEmit("dateLastUpdated", date);
    gen.jsonEmit("numStreams", static_cast<long long>(m_streams.size()));
    gen.jsonEmit("numBytes", static_cast<long long>(m_bytes_sent.load()));
    gen.jsonEmit("lastErrorCode", static_cast<int>(errorCode));
    if (errorCode != 0) gen.jsonEmit("lastErrorMsg", errorMessage);
    if (m_running && m_request_sender) m_request_sender->emitStats(gen);
}

void StreamSender::emitConfig(YajlGen& gen) const {
    YajlGen::validateStatus(gen.mapOpen());
    emitConfigNoMap(gen);
    gen.jsonEmit("type", "stream");
    YajlGen::validateStatus(gen.mapClose());
}

void StreamSender::emitStreams(YajlGen& gen) const {
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const StreamPtr& stream : m_streams) stream->emitConfig(gen);
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void StreamSender::emitStreamStats(YajlGen& gen, bool reset) const {
    gen.jsonEmit("streams");
    YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const StreamPtr& stream : m_streams) stream->emitStats(gen, reset);
    YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
}

void StreamSender::emitStats(YajlGen& gen, bool reset) const {
    YajlGen::validateStatus(gen.mapOpen());
    // The request sender's counters are in the common part already: a JSON
    // object names each key once.
    emitConfigNoMap(gen);
    emitStreamStats(gen, reset);
    if (m_running && m_request_sender) m_request_sender->emitConnectionStats(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void StreamSender::writeStats(std::ostream& out) const {
    out << "<Running>" << (m_running ? "true" : "false") << "</Running>" << std::endl;
    out << "<LastUpdated>" << getDateLastUpdated() << "</LastUpdated>" << std::endl;
    out << "<NumStreams>" << m_streams.size() << "</NumStreams>" << std::endl;
    out << "<NumBytes>" << m_bytes_sent.load() << "</NumBytes>" << std::endl;
    if (m_running && m_request_sender) m_request_sender->writeStats(out);
}

// ---- Utilities ----

std::mutex Utilities::s_mutex;
std::string Utilities::m_host_name;
std::string Utilities::m_os_name;
std::string Utilities::m_machine_type;
std::string Utilities::m_ipv4_address;
std::string Utilities::m_ipv6_address;

namespace {

std::string lookUpHostName(const std::string& service) {
    char buffer[1024];
    if (gethostname(buffer, sizeof buffer) != 0) buffer[0] = '\0';
    buffer[sizeof buffer - 1] = '\0';
    std::string name = buffer;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* result = nullptr;
    if (getaddrinfo(buffer, service.c_str(), &hints, &result) == 0 && result) {
        if (result->ai_canonname && result->ai_canonname[0] != '\0') name = result->ai_canonname;
    }
    if (result) freeaddrinfo(result);
    return name;
}

std::string lookUpAddress(const std::string& host, const std::string& service, int family) {
    addrinfo hints{};
    hints.ai_family = family;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* result = nullptr;
    std::string found;
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &result) != 0) return found;
    for (addrinfo* a = result; a && found.empty(); a = a->ai_next) {
        char text[INET6_ADDRSTRLEN] = {};
        if (family == AF_INET) {
            const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
            if (ntohl(sin->sin_addr.s_addr) == INADDR_LOOPBACK) continue;
            if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text)) found = text;
        } else {
            const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
            if (IN6_IS_ADDR_LOOPBACK(&sin6->sin6_addr)) continue;
            if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof text)) found = text;
        }
    }
    freeaddrinfo(result);
    return found;
}

}  // namespace

std::string Utilities::getHostName(const std::string& service) {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (m_host_name.empty()) m_host_name = lookUpHostName(service);
    return m_host_name;
}

std::string Utilities::getOSName() {
    std::lock_guard<std::mutex> lock(s_mutex);
    m_os_name = "Linux";
    return m_os_name;
}

std::string Utilities::getMachineType() {
    utsname info{};
    std::string type = "unknown";
    if (uname(&info) == 0) {
        if (std::strcmp(info.machine, "i686") == 0)
            type = "x86";
        else if (std::strcmp(info.machine, "x86_64") == 0)
            type = "x86_64";
    }
    std::lock_guard<std::mutex> lock(s_mutex);
    m_machine_type = type;
    return type;
}

std::string Utilities::getIPV4Address(const std::string& service) {
    const std::string host = getHostName("http");
    std::lock_guard<std::mutex> lock(s_mutex);
    if (m_ipv4_address.empty()) m_ipv4_address = lookUpAddress(host, service, AF_INET);
    return m_ipv4_address;
}

std::string Utilities::getIPV6Address(const std::string& service) {
    const std::string host = getHostName("http");
    std::lock_guard<std::mutex> lock(s_mutex);
    if (m_ipv6_address.empty()) m_ipv6_address = lookUpAddress(host, service, AF_INET6);
    return m_ipv6_address;
}

}  // namespace ferrowind
