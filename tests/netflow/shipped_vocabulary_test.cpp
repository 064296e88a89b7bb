// The shipped netflow and sflow vocabularies hold every term of theirs that
// the decoders fill, typed to take the values the decoders store.
#include "flow_test_support.hpp"

#include <netflow/NetflowDecoder.hpp>
#include <netflow/sflowDecoder.hpp>

#include <ferrowind/VocabularyConfig.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>

#include <cstring>
#include <filesystem>

using ferrowind::Vocabulary;

namespace {

void loadShipped(Vocabulary& v, const char* file) {
    const std::string path = std::string(MF_SOURCE_DIR) + "/etc/vocabularies/" + file;
    xmlDoc* doc = xmlReadFile(path.c_str(), nullptr, 0);
    ASSERT_NE(doc, nullptr) << path;
    for (xmlNode* n = xmlDocGetRootElement(doc)->children; n; n = n->next) {
        if (n->type == XML_ELEMENT_NODE &&
            !std::strcmp(reinterpret_cast<const char*>(n->name), "Vocabulary")) {
            ferrowind::VocabularyConfig::parseConfig(v, n->children, false);
        }
    }
    xmlFreeDoc(doc);
}

}  // namespace

TEST(ShippedVocabulary, HoldsTheCollectorsTerms) {
    Vocabulary v;
    loadShipped(v, "netflow.xml");
    loadShipped(v, "sflow.xml");
    for (const char* name : NetFlowDecoder::m_element_names) {
        if (!std::strncmp(name, "netflow", 7)) EXPECT_NE(v.findTerm(name), 0u) << name;
    }
    // Terms the v5 decoder stores as 32-bit and 64-bit numbers.
    for (const char* name : {"netflow.version", "netflow.tcp-flags", "netflow.src-mask",
                             "netflow.sampling-interval", "netflow.flow-start-rel-time"}) {
        EXPECT_EQ(v.getTerm(v.findTerm(name)).type, Vocabulary::TYPE_UINT32) << name;
    }
    for (const char* name : {"netflow.bytes", "netflow.input-snmpidx", "netflow.c-sysnum", "netflow.cs-bytes",
                             "netflow.flowStartMilliseconds"}) {
        EXPECT_EQ(v.getTerm(v.findTerm(name)).type, Vocabulary::TYPE_UINT64) << name;
    }
    for (const char* name : {"netflow.exporterIPAddress", "netflow.nexthop-address", "netflow.elements",
                             "netflow.exporter-time", "netflow.app-tag", "sflow.src-user"}) {
        EXPECT_TRUE(Vocabulary::isTextType(v.getTerm(v.findTerm(name)).type)) << name;
    }
    for (const char* name : {"sflow.sampling-rate", "sflow.dot3StatsSymbolErrors", "sflow.cpu_percent_5s"}) {
        EXPECT_EQ(v.getTerm(v.findTerm(name)).type, Vocabulary::TYPE_UINT32) << name;
    }
    EXPECT_EQ(v.getTerm(v.findTerm("sflow.total-mem")).type, Vocabulary::TYPE_UINT64);
}

// Every term the decoders' tables name, in all the shipped vocabularies
// together, with a type that takes what the decoder stores there.
TEST(ShippedVocabulary, HoldsEveryTermTheDecodersStore) {
    Vocabulary v;
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(MF_SOURCE_DIR) + "/etc/vocabularies"))
        if (entry.path().extension() == ".xml") loadShipped(v, entry.path().filename().c_str());
    for (const auto& [decoder, terms] : {std::pair{"NetFlow", NetFlowDecoder::storedTerms()},
                                         std::pair{"sFlow", sFlowDecoder::storedTerms()}}) {
        SCOPED_TRACE(decoder);
        EXPECT_GT(terms.size(), 50u);
        for (const std::string& problem : checkStoredTerms(v, terms)) ADD_FAILURE() << problem;
    }
    EXPECT_NE(v.findTerm("netflow.event"), 0u);
    EXPECT_NE(v.findTerm("sflow.event"), 0u);
}
