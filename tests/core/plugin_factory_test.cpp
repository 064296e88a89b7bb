#include <ferrowind/CodecFactory.hpp>
#include <ferrowind/ProtocolFactory.hpp>

#include "support/LogCapture.hpp"
#include "support/ReactionPlugins.hpp"

#include <gtest/gtest.h>

#include <dozi/error.hpp>

#include <expect_throw.hpp>

using ferrowind::CodecFactory;
using ferrowind::ConfigManager;
using ferrowind::ProtocolFactory;
using mf_test::TempTree;
using reaction_support::FactoryTestProtocol;
using reaction_support::XmlConfig;

namespace plugin_factory_test {

class PluginFactories : public ::testing::Test, public reaction_support::VocabularyTree {
protected:
    PluginFactories() : m_protocols(m_vocab_mgr), m_codecs(m_vocab_mgr) {
        m_protocols.setConfigFile(m_tree.path("protocols.xml"));
        m_codecs.setConfigFile(m_tree.path("codecs.xml"));
    }
    ProtocolFactory m_protocols;
    CodecFactory m_codecs;
};

}  // namespace plugin_factory_test

using plugin_factory_test::PluginFactories;

TEST_F(PluginFactories, LoadCloneUpdateAndRemoveProtocolsFromTheirFile) {
    m_tree.write("protocols.xml",
                 mf_test::fwConfig("8.1.1",
                                   "<Protocol id=\"p1\"><Plugin>FactoryTestProtocol</Plugin><Name>one</Name>"
                                   "<Term>urn:vocab:test#a</Term></Protocol>"));
    testsupport::LogCapture log("stream.ProtocolFactory");
    int signals = 0;
    boost::signals2::scoped_connection c = m_protocols.registerForUpdates([&] { ++signals; });
    m_protocols.openConfigFile();
    EXPECT_TRUE(log.contains("INFO Loaded Protocol configuration file: " + m_tree.path("protocols.xml")));

    // Callers get their own copies.
    ferrowind::ProtocolPtr a = m_protocols.getProtocol("p1");
    ferrowind::ProtocolPtr b = m_protocols.getProtocol("p1");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(a->getName(), "one");
    EXPECT_EQ(a->getId(), "p1");

    // A plugin loaded by the factory answers the plugin queries from it.
    ferrowind::ProtocolPtr out;
    EXPECT_TRUE(a->getProtocolPlugin(out, "p1"));
    EXPECT_NE(out.get(), a.get());
    EXPECT_TRUE(a->hasProtocolPlugin("p1"));
    EXPECT_FALSE(a->hasProtocolPlugin("nope"));
    EXPECT_FALSE(a->hasCodecPlugin("p1"));  // no codec factory
    EXPECT_THROW_MESSAGE(a->getProtocolPlugin(out, "nope"), ProtocolFactory::ProtocolNotFoundException,
                         "No protocol found for identifier: nope");

    XmlConfig renamed("<Name>renamed</Name>");
    m_protocols.setProtocolConfig("p1", renamed.get());
    EXPECT_EQ(m_protocols.getProtocol("p1")->getName(), "renamed");
    EXPECT_TRUE(log.contains("DEBUG Updated Protocol configuration (p1)"));
    EXPECT_NE(TempTree::read(m_tree.path("protocols.xml")).find("<Name>renamed</Name>"), std::string::npos);

    XmlConfig added("<Plugin>FactoryTestProtocol</Plugin><Name>two</Name>");
    const std::string id = m_protocols.addProtocol(added.get());
    EXPECT_EQ(id.size(), 36u);
    EXPECT_TRUE(log.contains("DEBUG Loaded Protocol (FactoryTestProtocol): " + id));
    EXPECT_EQ(m_protocols.getProtocol(id)->getName(), "two");

    m_protocols.removeProtocol("p1");
    EXPECT_TRUE(log.contains("DEBUG Removed Protocol: p1"));
    EXPECT_EQ(signals, 3);

    // What was written is what a new factory loads.
    ProtocolFactory reopened(m_vocab_mgr);
    reopened.setConfigFile(m_tree.path("protocols.xml"));
    reopened.openConfigFile();
    EXPECT_EQ(reopened.getProtocol(id)->getName(), "two");
    EXPECT_THROW_MESSAGE(reopened.getProtocol("p1"), ProtocolFactory::ProtocolNotFoundException,
                         "No protocol found for identifier: p1");
}

TEST_F(PluginFactories, CodecsAreCreatedInANewFileAndAnsweredToOtherPlugins) {
    testsupport::LogCapture log("stream.CodecFactory");
    m_codecs.createConfigFile();
    EXPECT_TRUE(log.contains("INFO Initializing new Codec configuration file: " + m_tree.path("codecs.xml")));
    EXPECT_EQ(m_codecs.getPermissionType(), "Codecs");
    XmlConfig config("<Plugin>FactoryTestCodec</Plugin><EventType>urn:vocab:test#event</EventType>");
    const std::string id = m_codecs.addCodec(config.get());
    ferrowind::CodecPtr codec = m_codecs.getCodec(id);
    ferrowind::CodecPtr other;
    EXPECT_TRUE(codec->getCodecPlugin(other, id));
    EXPECT_TRUE(codec->hasCodecPlugin(id));
    EXPECT_NE(other.get(), codec.get());

    // A second create or open of an open document does nothing and logs nothing.
    const auto lines = log.lines().size();
    m_codecs.createConfigFile();
    m_codecs.openConfigFile();
    EXPECT_EQ(log.lines().size(), lines);

    m_codecs.removeCodec(id);
    EXPECT_FALSE(codec->hasCodecPlugin(id));
    EXPECT_THROW_MESSAGE(m_codecs.getCodec(id), CodecFactory::CodecNotFoundException,
                         "No codecs found for identifier: " + id);
}

TEST_F(PluginFactories, FailuresLeaveTheDocumentAndSignalAlone) {
    int signals = 0;
    boost::signals2::scoped_connection c = m_protocols.registerForUpdates([&] { ++signals; });
    XmlConfig good("<Plugin>FactoryTestProtocol</Plugin>");
    EXPECT_THROW(m_protocols.addProtocol(good.get()), ConfigManager::ConfigNotOpenException);

    m_protocols.createConfigFile();
    const std::string before = TempTree::read(m_tree.path("protocols.xml"));

    XmlConfig no_plugin("<Name>x</Name>");
    EXPECT_TRUE(mftest::throwsMatching<ConfigManager::EmptyPluginElementException>(
        [&] { m_protocols.addProtocol(no_plugin.get()); },
        [](const auto& e) {
            const std::string what = e.what();
            const std::string prefix = "Plug-in configuration does not contain a \"plugin\" element: ";
            EXPECT_EQ(what.substr(0, prefix.size()), prefix);
            EXPECT_EQ(what.size(), prefix.size() + 36);
        }));

    XmlConfig unregistered("<Plugin>NoSuchProtocolType</Plugin>");
    EXPECT_THROW(m_protocols.addProtocol(unregistered.get()), dozi::error::plugin_not_found);

    XmlConfig bad_term("<Plugin>FactoryTestProtocol</Plugin><Term>no.such.term</Term>");
    EXPECT_THROW_MESSAGE(m_protocols.addProtocol(bad_term.get()), ProtocolFactory::PluginException,
                         "Protocol configuration references an unknown term: no.such.term");
    EXPECT_EQ(TempTree::read(m_tree.path("protocols.xml")), before);
    EXPECT_EQ(signals, 0);

    const std::string id = m_protocols.addProtocol(good.get());
    const std::string with_one = TempTree::read(m_tree.path("protocols.xml"));
    // The plugin's own exception passes unchanged; the document keeps the old settings.
    EXPECT_THROW(m_protocols.setProtocolConfig(id, bad_term.get()),
                 ferrowind::Protocol::UnknownTermException);
    EXPECT_EQ(TempTree::read(m_tree.path("protocols.xml")), with_one);
    EXPECT_EQ(signals, 1);

    EXPECT_THROW_MESSAGE(m_protocols.setProtocolConfig("nope", good.get()),
                         ProtocolFactory::ProtocolNotFoundException,
                         "No protocol found for identifier: nope");
    EXPECT_THROW_MESSAGE(m_protocols.removeProtocol("nope"), ProtocolFactory::ProtocolNotFoundException,
                         "No protocol found for identifier: nope");
    EXPECT_THROW_MESSAGE(
        m_codecs.setCodecConfig("nope", good.get()), ferrowind::ConfigManager::ConfigNotOpenException,
        "Configuration file must be opened before making changes: " + m_tree.path("codecs.xml"));
    m_codecs.createConfigFile();
    EXPECT_THROW_MESSAGE(m_codecs.removeCodec("nope"), CodecFactory::CodecNotFoundException,
                         "No codecs found for identifier: nope");
}

TEST_F(PluginFactories, DuplicateIdentifiersInTheFileAreAPluginException) {
    m_tree.write("protocols.xml",
                 mf_test::fwConfig("8.1.1",
                                   "<Protocol id=\"p\"><Plugin>FactoryTestProtocol</Plugin></Protocol>"
                                   "<Protocol id=\"p\"><Plugin>FactoryTestProtocol</Plugin></Protocol>"));
    EXPECT_THROW(m_protocols.openConfigFile(), ProtocolFactory::PluginException);
}

TEST_F(PluginFactories, LoadedPluginsFollowVocabularyUpdates) {
    m_protocols.createConfigFile();
    XmlConfig config("<Plugin>FactoryTestProtocol</Plugin>");
    const std::string id = m_protocols.addProtocol(config.get());
    EXPECT_EQ(std::static_pointer_cast<FactoryTestProtocol>(m_protocols.getProtocol(id))->m_vocab_updates, 0);
    m_vocab_mgr.addVocabulary("urn:vocab:more", "more", "");
    EXPECT_EQ(std::static_pointer_cast<FactoryTestProtocol>(m_protocols.getProtocol(id))->m_vocab_updates, 1);
}
