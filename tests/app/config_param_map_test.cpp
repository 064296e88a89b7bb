// The flat-key table and the "FwConfig" node built from flat keys.
#include "app/support/TestFiles.hpp"

#include <marrowfin/ConfigAssembly.hpp>
#include <marrowfin/ConfigParamMap.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <sstream>
#include <string>

using ferrowind::capture::ConfigAssembly;
using ferrowind::capture::ConfigParamMap;
using ferrowind::capture::FlatConfig;
using mftest::xmlText;

namespace {

std::string nodeFor(const FlatConfig& config) {
    return xmlText(ConfigAssembly::createXmlConfigNode(config).get());
}

// Keys of a shipped .conf file: its settings and the "# key = value" examples
// its comments give.
std::set<std::string> shippedKeys(const std::filesystem::path& file) {
    std::set<std::string> keys;
    std::istringstream in(mftest::readFile(file));
    std::string line, key, value;
    while (std::getline(in, line)) {
        const auto start = line.find_first_not_of("# \t");
        const std::string text = start == std::string::npos ? "" : line.substr(start);
        if (ferrowind::capture::parseConfLine(text, key, value) !=
            ferrowind::capture::ConfLineKind::KEY_VALUE)
            continue;
        // Comment prose that happens to hold "=" is no key.
        if (line[0] != '#' || key.find_first_of(" \t\"'") == std::string::npos) keys.insert(key);
    }
    return keys;
}

TEST(ConfigParamMap, EveryShippedKeyBuildsItsElement) {
    // marrowfinlog.conf is log4cplus's own property file, not agent settings.
    for (const char* name : {"marrowfin.conf", "inputs.conf"}) {
        const std::set<std::string> keys = shippedKeys(std::filesystem::path(MF_SOURCE_DIR) / "etc" / name);
        ASSERT_FALSE(keys.empty()) << name << " read no keys";
        for (const std::string& key : keys) {
            SCOPED_TRACE(std::string(name) + ": " + key);
            const std::string family = key.substr(0, key.find('.'));
            const std::string element = ConfigParamMap::elementName(family);
            ASSERT_FALSE(element.empty()) << "no element for the key";
            EXPECT_EQ(family != key, ConfigParamMap::isFamily(family))
                << "numbered keys name a family, plain keys not";
            const std::string node = nodeFor({{key, "shipped-value"}});
            EXPECT_EQ(node.rfind("<FwConfig><" + element, 0), 0u) << node;
            EXPECT_NE(node.find("shipped-value"), std::string::npos) << node;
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
    EXPECT_EQ(nodeFor({{"Port", "8890"},                 // letter case matters
                       {"tcpServer.0", "x"},             // family without field
                       {"tcpServer.0.bogus", "x"},       // field the family does not know
                       {"tcpServer.0.port.extra", "x"},  // too many tokens
                       {"port.0.value", "x"},            // plain key with an index
                       {"", "x"},
                       {"nosuchkey", "x"}}),
              "<FwConfig/>");
}

TEST(ConfigParamMap, IndexReadLikeStrtolAndLaterFieldReplacesEarlier) {
    // "abc" reads as 0, "01" and "+1" as 1: they fold into two instances, and
    // within one the key that sorts later ("indexer.abc" after "indexer.0") wins.
    EXPECT_EQ(nodeFor({{"indexer.abc.uri", "a"},
                       {"indexer.0.uri", "b"},
                       {"indexer.01.uri", "c"},
                       {"indexer.+1.uri", "d"}}),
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
