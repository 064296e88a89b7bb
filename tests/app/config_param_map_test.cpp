// The flat-key table and the "FwConfig" node built from flat keys.
#include "app/support/TestFiles.hpp"

#include <marrowfin/ConfigAssembly.hpp>
#include <marrowfin/ConfigParamMap.hpp>

#include <gtest/gtest.h>

using ferrowind::capture::ConfigAssembly;
using ferrowind::capture::ConfigParamMap;
using ferrowind::capture::FlatConfig;
using mftest::xmlText;

namespace {

// Written out from the documented key list, not derived from the code's rule.
const ConfigParamMap::ParamMap EXPECTED_ELEMENTS = {
    {"allowSearchingContentForCharset", "AllowSearchingContentForCharset"},
    {"allowUtf8Conversion", "AllowUtf8Conversion"},
    {"analyzeRawSSL", "AnalyzeRawSSL"},
    {"arpFlowTimeout", "ArpFlowTimeout"},
    {"authToken", "AuthToken"},
    {"clientIpSslHashBytes", "ClientIpSslHashBytes"},
    {"configTemplateName", "ConfigTemplateLocation"},
    {"creditCardNumbersMask", "CreditCardNumbersMask"},
    {"creditCardNumbersRegex", "CreditCardNumbersRegex"},
    {"dataDirectory", "DataDirectory"},
    {"dedicatedCaptureMode", "DedicatedCaptureMode"},
    {"defaultVocabularyPath", "DefaultVocabularyPath"},
    {"duplicatePacketWindow", "DuplicatePacketWindow"},
    {"enableNetflowElementConfigApp", "EnableNetflowElementConfigApp"},
    {"extract", "Extract"},
    {"fileServerId", "FileServerId"},
    {"fileServerMountPoint", "FileServerMountPoint"},
    {"group", "Group"},
    {"hideCreditCardNumbers", "HideCreditCardNumbers"},
    {"host", "TarvikHost"},
    {"httpEventCollectorChannelID", "HttpEventCollectorChannelID"},
    {"httpEventCollectorToken", "HttpEventCollectorToken"},
    {"httpRequestSenderConnections", "HTTPRequestSenderConnections"},
    {"httpRequestSenderMaxContentLength", "HTTPRequestSenderMaxContentLength"},
    {"httpRequestSenderMaxQueueSize", "MaxQueueSize"},
    {"httpRequestSenderRecoveryInterval", "RecoveryInterval"},
    {"httpRequestSenderThreads", "HTTPRequestSenderThreads"},
    {"index", "TarvikIndex"},
    {"indexer", "Indexer"},
    {"ipAddr", "IPAddr"},
    {"ipFlowTimeout", "IpFlowTimeout"},
    {"localVocabularyPath", "LocalVocabularyPath"},
    {"logConfig", "LogConfig"},
    {"mapSslServers", "MapSslServers"},
    {"marrowfin_id", "MarrowfinId"},
    {"marrowfincapture", "Capture"},
    {"maxEventAttributes", "MaxEventAttributes"},
    {"maxEventQueueSize", "MaxEventQueueSize"},
    {"maxFieldSize", "MaxFieldSize"},
    {"maxFilesSizeToExtract", "MaxFilesSizeToExtract"},
    {"maxFlowPacketsToCache", "MaxFlowPacketsToCache"},
    {"maxFlows", "MaxFlows"},
    {"maxPacketQueueSize", "MaxPacketQueueSize"},
    {"maxRequestContentLength", "MaxRequestContentLength"},
    {"maxResponseContentLength", "MaxResponseContentLength"},
    {"maxTcpReassemblyPacketCount", "MaxTcpReassemblyPacketCount"},
    {"maxTcpSessionCount", "MaxTcpSessionCount"},
    {"netflowElement", "NetflowElement"},
    {"netflowReceiver", "NetflowReceiver"},
    {"networkCaptureSleepInterval", "NetworkCaptureSleepInterval"},
    {"ondrell_app_location", "OndrellAppLocation"},
    {"packetBatchSize", "PacketBatchSize"},
    {"packetProcessingSleepInterval", "PacketProcessingSleepInterval"},
    {"packetSenderQueueSize", "PacketSenderQueueSize"},
    {"pcapBufferSize", "PcapBufferSize"},
    {"pingInterval", "PingInterval"},
    {"port", "Port"},
    {"processingThreads", "ProcessingThreads"},
    {"queueEventDelivery", "QueueEventDelivery"},
    {"rawRequestHeaders", "RawRequestHeaders"},
    {"rawResponseHeaders", "RawResponseHeaders"},
    {"sessionKeyTimeout", "SessionKeyTimeout"},
    {"spdyDecoder", "SpdyDecoder"},
    {"sslKey", "SSLKey"},
    {"sslServer", "SSLServer"},
    {"tcpConnectionTimeout", "TcpConnectionTimeout"},
    {"tcpFlowTimeout", "TcpFlowTimeout"},
    {"tcpServer", "TcpServer"},
    {"udpFlowTimeout", "UdpFlowTimeout"},
    {"uiDirectory", "UIDirectory"},
    {"uioDriverModuleName", "UioDriverModuleName"},
    {"useGlobalSSLSessionKeyCache", "UseGlobalSSLSessionKeyCache"},
    {"usePacketMemoryPool", "UsePacketMemoryPool"},
    {"user", "User"},
    {"vxlanPorts", "VxLanPorts"},
};

const ConfigParamMap::NestedParamMap EXPECTED_FAMILIES = {
    {"tcpServer", {{"address", "Address"}, {"addressWildCard", "AddressWildCard"}, {"port", "Port"}}},
    {"sslServer", {{"address", "Address"}, {"port", "Port"}}},
    {"extract",
     {{"term", "*term"}, {"source", "Source"}, {"name", "Name"}, {"format", "Format"},
      {"contentType", "ContentType"}, {"maxSize", "MaxSize"}}},
    {"marrowfincapture",
     {{"filter", "Filter"}, {"interface", "Interface"}, {"interfaceRegex", "InterfaceRegex"},
      {"offline", "Offline"}, {"repeat", "Repeat"}, {"sysTime", "SysTime"}, {"bitsPerSecond", "BitsPerSecond"},
      {"afterIngest", "AfterIngest"}, {"reassembleIP", "ReassembleIP"}, {"munge", "Munge"}}},
    {"indexer", {{"uri", "Uri"}}},
    {"netflowReceiver",
     {{"port", "NetflowReceiverPort"}, {"ip", "NetflowReceiverAddress"}, {"protocol", "NetflowReceiverProtocol"},
      {"filter", "NetflowReceiverFilter"}, {"bufferSize", "NetflowReceiverBufferSize"},
      {"decoder", "NetflowDecoder"}, {"decodingThreads", "NetflowDecodingThreads"},
      {"receivingThreads", "NetflowReceiverThreads"}, {"decodingQueueSize", "NetflowDecodingQueueSize"},
      {"templateExpiry", "NetflowDecodingTemplateExpiry"}}},
    {"netflowElement",
     {{"enterpriseid", "NetflowEnterpriseId"}, {"id", "NetflowElementId"}, {"termid", "NetflowTermId"},
      {"termtype", "NetflowTermType"}}},
};

std::string nodeFor(const FlatConfig& config) { return xmlText(ConfigAssembly::createXmlConfigNode(config).get()); }

TEST(ConfigParamMap, TablesHoldExactlyTheDocumentedKeys) {
    EXPECT_EQ(ConfigParamMap::CONFIG_PARAM_MAP, EXPECTED_ELEMENTS);
    EXPECT_EQ(ConfigParamMap::NESTED_CONFIG_PARAM_MAP, EXPECTED_FAMILIES);
}

TEST(ConfigParamMap, EveryKeyBecomesItsElement) {
    for (const auto& [key, element] : EXPECTED_ELEMENTS) {
        SCOPED_TRACE(key);
        const auto family = EXPECTED_FAMILIES.find(key);
        if (family == EXPECTED_FAMILIES.end()) {
            EXPECT_EQ(nodeFor({{key, "v1"}}), "<FwConfig><" + element + ">v1</" + element + "></FwConfig>");
            continue;
        }
        // A family key alone has no element; each field fills one sub-element or attribute.
        EXPECT_EQ(nodeFor({{key, "v1"}}), "<FwConfig/>");
        for (const auto& [field, sub] : family->second) {
            SCOPED_TRACE(field);
            const std::string expected =
                sub[0] == '*' ? "<FwConfig><" + element + " " + sub.substr(1) + "=\"v2\"/></FwConfig>"
                              : "<FwConfig><" + element + "><" + sub + ">v2</" + sub + "></" + element + "></FwConfig>";
            EXPECT_EQ(nodeFor({{key + ".0." + field, "v2"}}), expected);
        }
    }
}

TEST(ConfigParamMap, PlainElementsFirstThenFamiliesByNameAndIndex) {
    EXPECT_EQ(nodeFor({{"port", "8889"},
                       {"tcpServer.1.port", "443"},
                       {"tcpServer.0.address", "10.1.1.1"},
                       {"tcpServer.0.port", "80"},
                       {"netflowReceiver.10.ip", "10.0.0.2"},
                       {"netflowReceiver.9.ip", "10.0.0.1"},
                       {"extract.1.term", "http.host"},
                       {"extract.1.name", "n"}}),
              "<FwConfig><Port>8889</Port>"
              "<Extract term=\"http.host\"><Name>n</Name></Extract>"
              "<NetflowReceiver><NetflowReceiverAddress>10.0.0.1</NetflowReceiverAddress></NetflowReceiver>"
              "<NetflowReceiver><NetflowReceiverAddress>10.0.0.2</NetflowReceiverAddress></NetflowReceiver>"
              "<TcpServer><Address>10.1.1.1</Address><Port>80</Port></TcpServer>"
              "<TcpServer><Port>443</Port></TcpServer></FwConfig>");
}

TEST(ConfigParamMap, KeysThatNameNoElementAreSkipped) {
    EXPECT_EQ(nodeFor({{"Port", "8890"},                   // letter case matters
                       {"tcpServer.0", "x"},               // family without field
                       {"tcpServer.0.bogus", "x"},         // field the family does not know
                       {"tcpServer.0.port.extra", "x"},    // too many tokens
                       {"port.0.value", "x"},              // plain key with an index
                       {"", "x"},
                       {"nosuchkey", "x"}}),
              "<FwConfig/>");
}

TEST(ConfigParamMap, IndexReadLikeStrtolAndLaterFieldReplacesEarlier) {
    // "abc" reads as 0, "01" and "+1" as 1: they fold into two instances, and
    // within one the key that sorts later ("indexer.abc" after "indexer.0") wins.
    EXPECT_EQ(nodeFor({{"indexer.abc.uri", "a"}, {"indexer.0.uri", "b"}, {"indexer.01.uri", "c"}, {"indexer.+1.uri", "d"}}),
              "<FwConfig><Indexer><Uri>a</Uri></Indexer><Indexer><Uri>c</Uri></Indexer></FwConfig>");
}

TEST(ConfigParamMap, ValuesAreStoredAsText) {
    const auto node = ConfigAssembly::createXmlConfigNode(
        {{"marrowfincapture.0.filter", "tcp && port 80 <x>"}, {"extract.0.term", "a\"b&c"}});
    EXPECT_EQ(xmlText(node.get()),
              "<FwConfig><Capture><Filter>tcp &amp;&amp; port 80 &lt;x&gt;</Filter></Capture>"
              "<Extract term=\"a&quot;b&amp;c\"/></FwConfig>");
    xmlChar* content = xmlNodeGetContent(node->children->children);
    EXPECT_STREQ(reinterpret_cast<const char*>(content), "tcp && port 80 <x>");
    xmlFree(content);
}

}  // namespace
