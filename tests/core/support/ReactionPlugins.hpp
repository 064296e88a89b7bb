// Plugins registered by name for the factory and reaction engine tests, and a
// vocabulary manager loaded from a small vocabulary in a temporary tree.
#pragma once

#include <ferrowind/Codec.hpp>
#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/VocabularyManager.hpp>

#include "temp_tree.hpp"

#include <libxml/parser.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace reaction_support {

// Protocol "FactoryTestProtocol": resolves its optional Term option and
// counts the vocabulary updates it was given.
class FactoryTestProtocol : public ferrowind::Protocol {
public:
    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override {
        Protocol::setConfig(vocabulary, config);
        std::string term;
        if (ferrowind::ConfigManager::getConfigOption("Term", term, config)) findTerm(vocabulary, term);
    }
    void updateVocabulary(const ferrowind::Vocabulary& vocabulary) override {
        Protocol::updateVocabulary(vocabulary);
        ++m_vocab_updates;
    }
    void reset() override {}
    ferrowind::ProtocolPtr clone() const override {
        auto copy = std::make_shared<FactoryTestProtocol>();
        copy->m_plugin_id = m_plugin_id;
        copy->m_plugin_name = m_plugin_name;
        copy->m_vocab_updates = m_vocab_updates;
        copy->m_protocol_factory_ptr = m_protocol_factory_ptr;
        copy->m_codec_factory_ptr = m_codec_factory_ptr;
        return copy;
    }
    void close(ferrowind::EventContainer&, bool, bool) override {}
    boost::tribool readNext(bool, const char*, std::size_t, void*, boost::posix_time::ptime,
                            boost::posix_time::ptime, ferrowind::EventContainer&,
                            boost::system::error_code&) override {
        return boost::indeterminate;
    }
    const char* protocolName() const override { return "test"; }

    int m_vocab_updates = 0;
};

// Codec "FactoryTestCodec".
class TestCodec : public ferrowind::Codec {
public:
    ferrowind::CodecPtr clone() const override {
        auto copy = std::make_shared<TestCodec>();
        copy->m_plugin_id = m_plugin_id;
        copy->m_plugin_name = m_plugin_name;
        copy->m_codec_factory_ptr = m_codec_factory_ptr;
        return copy;
    }
    bool read(ferrowind::EventPtr&) override { return false; }
    bool write(const ferrowind::EventPtr&) override { return false; }
};

// Reactor "EngineTestReactor": the base reactor; a FailStart option of 1
// makes start() throw. Its plugin queries are readable for the tests.
class TestReactor : public ferrowind::Reactor {
public:
    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override {
        Reactor::setConfig(vocabulary, config);
        std::string fail;
        m_fail_start = ferrowind::ConfigManager::getConfigOption("FailStart", fail, config) && fail == "1";
    }
    void updateVocabulary(const ferrowind::Vocabulary& vocabulary) override {
        Reactor::updateVocabulary(vocabulary);
        ++m_vocab_updates;
    }
    void start() override {
        if (m_fail_start) throw std::runtime_error("start failed: " + getId());
        Reactor::start();
    }
    void clearStats() override { ++m_clears; }
    void updateProtocols() override { ++m_protocol_updates; }
    void updateCodecs() override { ++m_codec_updates; }

    bool m_fail_start = false;
    std::atomic<int> m_vocab_updates{0};
    std::atomic<int> m_clears{0};
    std::atomic<int> m_protocol_updates{0};
    std::atomic<int> m_codec_updates{0};
};

// A vocabulary manager loaded from a shipped directory of one vocabulary
// with an object term "test.event" and a string term "test.a".
class VocabularyTree {
public:
    VocabularyTree() {
        m_tree.write("default/vocabularies/test.xml",
                     mf_test::fwConfig("8.1.1",
                                       "<Vocabulary id=\"urn:vocab:test\"><Name>test</Name>"
                                       "<Term id=\"urn:vocab:test#event\"><Type>object</Type></Term>"
                                       "<Term id=\"urn:vocab:test#a\"><Type>string</Type></Term>"
                                       "</Vocabulary>"));
        m_vocab_mgr.loadVocabularies(m_tree.path("default/vocabularies"), m_tree.path("local/vocabularies"));
    }
    mf_test::TempTree m_tree;
    ferrowind::VocabularyManager m_vocab_mgr;
};

// A parsed node list; the document is freed with the object.
class XmlConfig {
public:
    explicit XmlConfig(const std::string& children) {
        const std::string text = "<Config>" + children + "</Config>";
        m_doc =
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NOBLANKS);
        if (m_doc == nullptr) throw std::runtime_error("bad test XML: " + children);
    }
    ~XmlConfig() { xmlFreeDoc(m_doc); }
    XmlConfig(const XmlConfig&) = delete;
    XmlConfig& operator=(const XmlConfig&) = delete;
    xmlNode* get() const { return xmlDocGetRootElement(m_doc)->children; }
    // The root element itself (for permission nodes).
    xmlNode* root() const { return xmlDocGetRootElement(m_doc); }

private:
    xmlDoc* m_doc;
};

}  // namespace reaction_support
