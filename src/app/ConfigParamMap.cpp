#include <marrowfin/ConfigParamMap.hpp>

#include <cctype>
#include <initializer_list>

namespace ferrowind::capture {

namespace {

// Every flat key the configuration knows, grouped by the component that reads
// its element. A key's element is the key with an upper-case first letter,
// unless the exceptions below say otherwise.
constexpr const char* KEYS[] = {
    // controller and configuration base
    "dedicatedCaptureMode",
    "dataDirectory",
    "defaultVocabularyPath",
    "localVocabularyPath",
    "logConfig",
    "port",
    "ipAddr",
    "streamPostAllowedAddresses",
    "streamForwardingKey",
    "streamForwardingKeyFile",
    "fileServerMountPoint",
    "fileServerId",
    "packetSenderQueueSize",
    "sslKey",
    "uiDirectory",
    "pingInterval",
    "streamReceiverWait",
    "processingThreads",
    "user",
    "group",
    // capture reactor
    "queueEventDelivery",
    "hideCreditCardNumbers",
    "creditCardNumbersRegex",
    "creditCardNumbersMask",
    "spdyDecoder",
    "maxPacketQueueSize",
    "sessionKeyTimeout",
    "useGlobalSSLSessionKeyCache",
    "tcpConnectionTimeout",
    "tcpFlowTimeout",
    "udpFlowTimeout",
    "ipFlowTimeout",
    "arpFlowTimeout",
    "maxTcpSessionCount",
    "maxFlows",
    "maxTcpReassemblyPacketCount",
    "clientIpSslHashBytes",
    "mapSslServers",
    "duplicatePacketWindow",
    "maxEventAttributes",
    "pcapBufferSize",
    "packetBatchSize",
    "packetProcessingSleepInterval",
    "networkCaptureSleepInterval",
    "maxFlowPacketsToCache",
    "vxlanPorts",
    "usePacketMemoryPool",
    "analyzeRawSSL",
    "uioDriverModuleName",
    "tcpServer",
    "sslServer",
    "marrowfincapture",
    // protocol plugin: "http" (or "HTTPProtocol") picks the standalone HTTP
    // decoder, anything else the layer-3 chain with the DPI engine
    "protocol",
    "maxRequestContentLength",
    "maxResponseContentLength",
    "rawRequestHeaders",
    "rawResponseHeaders",
    "allowUtf8Conversion",
    "allowSearchingContentForCharset",
    "maxFieldSize",
    "maxFilesSizeToExtract",
    "extract",
    // NetFlow collector
    "netflowReceiver",
    "netflowElement",
    // senders
    "httpRequestSenderThreads",
    "httpRequestSenderConnections",
    "httpRequestSenderMaxContentLength",
    "httpRequestSenderMaxQueueSize",
    "httpRequestSenderRecoveryInterval",
    "httpRequestSenderMaxRequestAttempts",
    "httpRequestSenderMaxPendingRequests",
    "maxEventQueueSize",
    "httpEventCollectorChannelID",
    "httpEventCollectorToken",
    "httpEventCollectorAllowPlainHttp",
    "ondrell_app_location",
    "index",
    "host",
    "marrowfin_id",
    "authToken",
    "configTemplateName",
    "enableNetflowElementConfigApp",
    "indexer",
};

ConfigParamMap::ParamMap buildParamMap() {
    const ConfigParamMap::ParamMap exceptions = {
        {"marrowfincapture", "Capture"},
        {"sslServer", "SSLServer"},
        {"httpRequestSenderThreads", "HTTPRequestSenderThreads"},
        {"httpRequestSenderConnections", "HTTPRequestSenderConnections"},
        {"httpRequestSenderMaxContentLength", "HTTPRequestSenderMaxContentLength"},
        {"httpRequestSenderMaxQueueSize", "MaxQueueSize"},
        {"httpRequestSenderRecoveryInterval", "RecoveryInterval"},
        {"httpRequestSenderMaxRequestAttempts", "MaxRequestAttempts"},
        {"httpRequestSenderMaxPendingRequests", "MaxPendingRequests"},
        {"ipAddr", "IPAddr"},
        {"sslKey", "SSLKey"},
        {"uiDirectory", "UIDirectory"},
        {"ondrell_app_location", "OndrellAppLocation"},
        {"index", "TarvikIndex"},
        {"host", "TarvikHost"},
        {"marrowfin_id", "MarrowfinId"},
        {"configTemplateName", "ConfigTemplateLocation"},
        {"vxlanPorts", "VxLanPorts"},
    };
    ConfigParamMap::ParamMap map;
    for (const char* key : KEYS) {
        const auto exception = exceptions.find(key);
        if (exception != exceptions.end()) {
            map[key] = exception->second;
        } else {
            std::string element(key);
            element[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(element[0])));
            map[key] = element;
        }
    }
    return map;
}

ConfigParamMap::NestedParamMap buildNestedParamMap() {
    return {
        {"tcpServer", {{"address", "Address"}, {"addressWildCard", "AddressWildCard"}, {"port", "Port"}}},
        {"sslServer", {{"address", "Address"}, {"port", "Port"}}},
        {"extract",
         {{"term", "*term"},
          {"source", "Source"},
          {"name", "Name"},
          {"format", "Format"},
          {"match", "Match"},
          {"contentType", "ContentType"},
          {"maxSize", "MaxSize"},
          {"maxExtracts", "MaxExtracts"}}},
        {"marrowfincapture",
         {{"filter", "Filter"},
          {"interface", "Interface"},
          {"interfaceRegex", "InterfaceRegex"},
          {"offline", "Offline"},
          {"repeat", "Repeat"},
          {"sysTime", "SysTime"},
          {"bitsPerSecond", "BitsPerSecond"},
          {"afterIngest", "AfterIngest"},
          {"reassembleIP", "ReassembleIP"},
          {"captureThreads", "CaptureThreads"},
          {"munge", "Munge"}}},
        {"indexer", {{"uri", "Uri"}}},
        {"netflowReceiver",
         {{"port", "NetflowReceiverPort"},
          {"ip", "NetflowReceiverAddress"},
          {"protocol", "NetflowReceiverProtocol"},
          {"filter", "NetflowReceiverFilter"},
          {"bufferSize", "NetflowReceiverBufferSize"},
          {"decoder", "NetflowDecoder"},
          {"decodingThreads", "NetflowDecodingThreads"},
          {"receivingThreads", "NetflowReceiverThreads"},
          {"decodingQueueSize", "NetflowDecodingQueueSize"},
          {"templateExpiry", "NetflowDecodingTemplateExpiry"}}},
        {"netflowElement",
         {{"enterpriseid", "NetflowEnterpriseId"},
          {"id", "NetflowElementId"},
          {"termid", "NetflowTermId"},
          {"termtype", "NetflowTermType"}}},
    };
}

}  // namespace

// Built once before main and never changed, so any thread may read them.
const ConfigParamMap::ParamMap ConfigParamMap::CONFIG_PARAM_MAP = buildParamMap();
const ConfigParamMap::NestedParamMap ConfigParamMap::NESTED_CONFIG_PARAM_MAP = buildNestedParamMap();

std::string ConfigParamMap::elementName(const std::string& key) {
    const auto it = CONFIG_PARAM_MAP.find(key);
    return it == CONFIG_PARAM_MAP.end() ? std::string() : it->second;
}

bool ConfigParamMap::isFamily(const std::string& key) {
    const auto it = NESTED_CONFIG_PARAM_MAP.find(key);
    return it != NESTED_CONFIG_PARAM_MAP.end() && !it->second.empty();
}

std::string ConfigParamMap::subElementName(const std::string& family, const std::string& field) {
    const auto it = NESTED_CONFIG_PARAM_MAP.find(family);
    if (it == NESTED_CONFIG_PARAM_MAP.end()) return {};
    const auto sub = it->second.find(field);
    return sub == it->second.end() ? std::string() : sub->second;
}

}  // namespace ferrowind::capture
