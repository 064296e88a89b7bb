#include <ferrowind/VocabularyConfig.hpp>

#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <expect_throw.hpp>
#include <sstream>

using ferrowind::ConfigManager;
using ferrowind::Vocabulary;
using ferrowind::VocabularyConfig;
using mf_test::fwConfig;
using mf_test::TempTree;

namespace {

std::string vocabularyFile(const std::string& terms, const std::string& extra = "") {
    return fwConfig("8.1.1", "<Vocabulary id=\"test\"><Name>Test</Name><Comment>c</Comment>" + extra + terms +
                                 "</Vocabulary>");
}

// Opens a vocabulary file written into a temporary tree.
class VocabularyFile {
public:
    explicit VocabularyFile(const std::string& content, const std::string& name = "vocabularies/test.xml")
        : m_file(m_tree.write(name, content)) {
        m_config.setConfigFile(m_file);
        m_config.resetDataDirectory();
    }
    VocabularyConfig& config() { return m_config; }
    const std::string& file() const { return m_file; }
    std::string text() const { return TempTree::read(m_file); }

private:
    TempTree m_tree;
    std::string m_file;
    VocabularyConfig m_config;
};

const Vocabulary::Term& termOf(const Vocabulary& vocabulary, const std::string& id) {
    return vocabulary.getTerm(vocabulary.findTerm(id));
}

}  // namespace

TEST(VocabularyConfig, ReadsTermsFromTheFile) {
    VocabularyFile file(
        vocabularyFile("<Term id=\"t.none\"><Comment>no type</Comment></Term>"
                       "<Term id=\"t.str\"><Type format=\"%s\">String</Type></Term>"
                       "<Term id=\"t.char0\"><Type>char</Type></Term>"
                       "<Term id=\"t.char1\"><Type size=\"0\">char</Type></Term>"
                       "<Term id=\"t.char2\"><Type size=\"abc\">char</Type></Term>"
                       "<Term id=\"t.char3\"><Type size=\"12\">char</Type></Term>"
                       "<Term id=\"t.char4\"><Type size=\"7x\">char</Type></Term>"
                       "<Term id=\"t.int\"><Type size=\"9\">int32</Type></Term>"
                       "<Term id=\"urn:vocab:t#uri\"><Type>uint64</Type></Term>"
                       "<Other id=\"ignored\"/>",
                       "<Locked>true</Locked>"));
    VocabularyConfig& config = file.config();
    config.openConfigFile();
    EXPECT_TRUE(config.isOpen());
    EXPECT_EQ("test", config.getId());
    EXPECT_EQ("Test", config.getName());
    EXPECT_EQ("c", config.getComment());
    EXPECT_TRUE(config.getLocked());

    const Vocabulary& v = config.getVocabulary();
    EXPECT_EQ(9u, v.getLastTermRef());
    EXPECT_EQ(Vocabulary::TYPE_NULL, termOf(v, "t.none").type);
    EXPECT_EQ("no type", termOf(v, "t.none").comment);
    EXPECT_EQ(Vocabulary::TYPE_STRING, termOf(v, "t.str").type);
    EXPECT_EQ("%s", termOf(v, "t.str").format);
    const std::vector<std::pair<std::string, std::uint64_t>> sizes = {
        {"t.char0", 1}, {"t.char1", 1}, {"t.char2", 1}, {"t.char3", 12}, {"t.char4", 7}, {"t.int", 0}};
    for (const auto& [id, size] : sizes) EXPECT_EQ(size, termOf(v, id).size) << id;
    EXPECT_EQ(Vocabulary::TYPE_UINT64, termOf(v, "t.uri").type);

    config.openConfigFile();  // a second open does nothing
    EXPECT_EQ(9u, config.getVocabulary().getLastTermRef());
}

TEST(VocabularyConfig, FilesThatFailToOpen) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<Term id=\"a\"><Type></Type></Term>",
         "Vocabulary configuration has an empty data type for Term: a"},
        {"<Term id=\"a\"><Type> string</Type></Term>", "Could not parse unknown data type:  string"},
        {"<Term id=\"a.b\"><Type>string</Type></Term><Term id=\"a.b\"><Type>int8</Type></Term>",
         "Tried adding a duplicate term to the Vocabulary: a.b"},
        {"<Term id=\"a.b\"><Type>string</Type></Term><Term id=\"urn:vocab:a#b\"><Type>string</Type></Term>",
         "Tried adding a duplicate term to the Vocabulary: urn:vocab:a#b"},
    };
    for (const auto& [terms, message] : cases) {
        VocabularyFile file(vocabularyFile(terms));
        try {
            file.config().openConfigFile();
            ADD_FAILURE() << terms;
        } catch (const ferrowind::Exception& e) {
            EXPECT_EQ(message, std::string(e.what()));
        }
        EXPECT_FALSE(file.config().isOpen());
    }

    VocabularyFile no_term_id(vocabularyFile("<Term><Type>string</Type></Term>"));
    EXPECT_THROW(no_term_id.config().openConfigFile(), Vocabulary::EmptyTermIdException);

    VocabularyFile no_vocabulary(fwConfig("8.1.1", "<Other/>"));
    EXPECT_THROW_MESSAGE(no_vocabulary.config().openConfigFile(),
                         VocabularyConfig::MissingVocabularyException,
                         "Configuration file does not define a Vocabulary: " + no_vocabulary.file());
    VocabularyFile no_id(fwConfig("8.1.1", "<Vocabulary id=\"\"/>"));
    EXPECT_THROW_MESSAGE(
        no_id.config().openConfigFile(), VocabularyConfig::EmptyVocabularyIdException,
        "Vocabulary configuration file does not define a unique identifier: " + no_id.file());
    // A file of an older layout is refused like any configuration document.
    VocabularyFile old(fwConfig("7.0.0", "<Vocabulary id=\"x\"/>"));
    EXPECT_THROW(old.config().openConfigFile(), ConfigManager::ConfigFileVersionException);
}

TEST(VocabularyConfig, ParseConfigAddsAndOptionallyUpdates) {
    const std::string xml =
        "<R><Term id=\"a.x\"><Type>int8</Type></Term><Skip/><Term "
        "id=\"a.y\"><Type>string</Type><Comment>new</Comment>"
        "</Term></R>";
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    xmlNode* list = xmlDocGetRootElement(doc)->children;

    Vocabulary v;
    Vocabulary::Term existing("a.y", Vocabulary::TYPE_STRING);
    existing.comment = "old";
    v.addTerm(existing);
    VocabularyConfig::parseConfig(v, list, false);
    EXPECT_EQ(Vocabulary::TYPE_INT8, termOf(v, "a.x").type);
    EXPECT_EQ("old", termOf(v, "a.y").comment);
    VocabularyConfig::parseConfig(v, list, true);
    EXPECT_EQ("new", termOf(v, "a.y").comment);

    const std::string retyped = "<R><Term id=\"a.x\"><Type>int16</Type></Term></R>";
    xmlDoc* doc2 = xmlReadMemory(retyped.data(), static_cast<int>(retyped.size()), nullptr, nullptr, 0);
    const Vocabulary::TermRef before = v.findTerm("a.x");
    VocabularyConfig::parseConfig(v, xmlDocGetRootElement(doc2)->children, true);
    EXPECT_NE(before, v.findTerm("a.x")) << "a changed type gives a new TermRef";
    EXPECT_EQ(Vocabulary::TYPE_INT16, termOf(v, "a.x").type);

    const std::string no_id = "<R><Term><Type>int16</Type></Term></R>";
    xmlDoc* doc3 = xmlReadMemory(no_id.data(), static_cast<int>(no_id.size()), nullptr, nullptr, 0);
    EXPECT_THROW(VocabularyConfig::parseConfig(v, xmlDocGetRootElement(doc3)->children, true),
                 Vocabulary::EmptyTermIdException);
    xmlFreeDoc(doc);
    xmlFreeDoc(doc2);
    xmlFreeDoc(doc3);
}

TEST(VocabularyConfig, TermChangesReachTheFileAndTheBoundVocabularies) {
    VocabularyFile file(vocabularyFile("<Term id=\"v.first\"><Type>string</Type></Term>"));
    VocabularyConfig& config = file.config();
    config.openConfigFile();

    Vocabulary global;
    Vocabulary::Term predefined("v.first", Vocabulary::TYPE_INT8);
    global.addTerm(predefined);
    config.bind(global);
    EXPECT_EQ(Vocabulary::TYPE_INT8, termOf(global, "v.first").type) << "an existing definition is kept";

    Vocabulary::Term added("urn:vocab:v#code", Vocabulary::TYPE_CHAR);
    added.comment = "a <code> & more";
    config.addTerm(added);
    EXPECT_EQ(Vocabulary::TYPE_CHAR, termOf(global, "v.code").type);
    EXPECT_EQ(1u, termOf(global, "v.code").size);
    EXPECT_NE(std::string::npos, file.text().find("<Term id=\"urn:vocab:v#code\">")) << file.text();
    EXPECT_NE(std::string::npos, file.text().find("<Type size=\"1\">char</Type>"));
    EXPECT_TRUE(TempTree::exists(file.file() + ".bak"));

    Vocabulary::Term changed("urn:vocab:v#code", Vocabulary::TYPE_STRING);
    changed.format = "fmt";
    config.updateTerm(changed);
    EXPECT_EQ(Vocabulary::TYPE_STRING, termOf(global, "v.code").type);
    config.removeTerm("v.first");
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, global.findTerm("v.first"));

    // The saved file reads back with the changes.
    VocabularyConfig reread;
    reread.setConfigFile(file.file());
    reread.openConfigFile();
    const Vocabulary& v = reread.getVocabulary();
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, v.findTerm("v.first"));
    EXPECT_EQ(Vocabulary::TYPE_STRING, termOf(v, "v.code").type);
    EXPECT_EQ("fmt", termOf(v, "v.code").format);
    EXPECT_EQ(0u, termOf(v, "v.code").size) << "the size attribute went with the char type";
    EXPECT_EQ("", termOf(v, "v.code").comment) << "an empty comment is stored as such";

    // Errors: the vocabulary's own, then the document's.
    EXPECT_THROW(config.addTerm(changed), Vocabulary::DuplicateTermException);
    EXPECT_THROW(config.removeTerm("v.none"), Vocabulary::TermNotFoundException);
    EXPECT_TRUE(mftest::throwsMatching<VocabularyConfig::UpdateTermConfigException>(
        [&] { config.updateTerm(Vocabulary::Term("v.code", Vocabulary::TYPE_STRING)); },
        [&](const VocabularyConfig::UpdateTermConfigException& e) {
            // The file names the term in its URI form; the exact id is not there.
            EXPECT_STREQ("Unable to update Term in the Vocabulary configuration file: v.code", e.what());
        }));
}

TEST(VocabularyConfig, UpdateAddsMissingTypeAndCommentElements) {
    VocabularyFile file(vocabularyFile("<Term id=\"n.t\"/>"));
    VocabularyConfig& config = file.config();
    config.openConfigFile();
    Vocabulary::Term term("n.t", Vocabulary::TYPE_INT32);
    term.comment = "now typed";
    config.updateTerm(term);
    EXPECT_NE(std::string::npos, file.text().find("<Type>int32</Type>")) << file.text();
    EXPECT_NE(std::string::npos, file.text().find("<Comment>now typed</Comment>"));
}

TEST(VocabularyConfig, LockedAndUnopenedFilesRefuseChanges) {
    VocabularyFile locked(
        vocabularyFile("<Term id=\"l.t\"><Type>string</Type></Term>", "<Locked>true</Locked>"));
    locked.config().openConfigFile();
    const std::string before = locked.text();
    EXPECT_THROW_MESSAGE(locked.config().addTerm(Vocabulary::Term("l.new", Vocabulary::TYPE_STRING)),
                         VocabularyConfig::VocabularyIsLockedException,
                         "Unable to modify a locked Vocabulary: test");
    EXPECT_THROW(locked.config().removeTerm("l.t"), VocabularyConfig::VocabularyIsLockedException);
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, locked.config().getVocabulary().findTerm("l.new"));
    EXPECT_EQ(before, locked.text());

    VocabularyConfig unopened;
    EXPECT_THROW_MESSAGE(unopened.addTerm(Vocabulary::Term("x.y")), ConfigManager::ConfigNotOpenException,
                         "Configuration file must be opened before making changes: vocabulary.xml");
}

TEST(VocabularyConfig, CreateAndChangeTheVocabularyElement) {
    TempTree tree;
    VocabularyConfig config;
    config.setId("new&id");
    config.setName("Name <1>");
    config.setLocked(true);
    config.setConfigFile(tree.path("user/created.xml"));
    config.createConfigFile();
    EXPECT_TRUE(config.isOpen());
    std::string text = TempTree::read(tree.path("user/created.xml"));
    EXPECT_NE(std::string::npos, text.find("<Vocabulary id=\"new&amp;id\">")) << text;
    EXPECT_NE(std::string::npos, text.find("<Name>Name &lt;1&gt;</Name>"));
    EXPECT_EQ(std::string::npos, text.find("<Comment>")) << "an empty comment is not written";
    EXPECT_NE(std::string::npos, text.find("<Locked>true</Locked>"));

    // setConfig calls only the setters whose value differs; unlocking removes Locked.
    const std::string xml = "<R><Name>Name &lt;1&gt;</Name><Comment>now</Comment></R>";
    xmlDoc* doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, 0);
    config.setConfig(xmlDocGetRootElement(doc)->children);
    xmlFreeDoc(doc);
    EXPECT_FALSE(config.getLocked());
    text = TempTree::read(tree.path("user/created.xml"));
    EXPECT_EQ(std::string::npos, text.find("Locked")) << text;
    EXPECT_NE(std::string::npos, text.find("<Comment>now</Comment>"));

    config.addTerm(Vocabulary::Term("n.t", Vocabulary::TYPE_DATE_TIME));
    VocabularyConfig reread;
    reread.setConfigFile(tree.path("user/created.xml"));
    reread.openConfigFile();
    EXPECT_EQ("new&id", reread.getId());
    EXPECT_EQ("now", reread.getComment());
    EXPECT_FALSE(reread.getLocked());
    EXPECT_EQ(Vocabulary::TYPE_DATE_TIME, termOf(reread.getVocabulary(), "n.t").type);

    std::ostringstream summary;
    reread.writeVocabularyConfigXml(summary);
    EXPECT_EQ("<VocabularyConfig id=\"new&amp;id\">created.xml</VocabularyConfig>", summary.str());

    VocabularyConfig again;
    again.setConfigFile(tree.path("user/created.xml"));
    EXPECT_THROW(again.createConfigFile(), ConfigManager::ConfigFileExistsException);
}

TEST(VocabularyConfig, WritesTermsAsXmlText) {
    Vocabulary v;
    Vocabulary::Term c("w.char", Vocabulary::TYPE_CHAR);
    c.size = 4;
    c.format = "ignored for char";
    Vocabulary::Term s("w.str", Vocabulary::TYPE_STRING);
    Vocabulary::Term f("w.fmt&", Vocabulary::TYPE_DATE_TIME);
    f.format = "%Y<%m";
    f.comment = "when \"it\" happened";
    v.addTerm(c);
    v.addTerm(Vocabulary::Term("w.gone", Vocabulary::TYPE_INT8));
    v.addTerm(s);
    v.addTerm(f);
    v.removeTerm("w.gone");
    std::ostringstream out;
    VocabularyConfig::writeConfig(out, v);
    EXPECT_EQ(
        "\t<Term id=\"w.char\">\n\t\t<Type size=\"4\">char</Type>\n\t</Term>\n"
        "\t<Term id=\"w.str\">\n\t\t<Type>string</Type>\n\t</Term>\n"
        "\t<Term id=\"w.fmt&amp;\">\n\t\t<Type format=\"%Y&lt;%m\">datetime</Type>\n"
        "\t\t<Comment>when &quot;it&quot; happened</Comment>\n\t</Term>\n",
        out.str());
}
