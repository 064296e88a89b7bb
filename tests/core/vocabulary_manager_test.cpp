#include <ferrowind/VocabularyManager.hpp>

#include "support/LogCapture.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <expect_throw.hpp>
#include <filesystem>
#include <sstream>

using ferrowind::Vocabulary;
using ferrowind::VocabularyConfig;
using ferrowind::VocabularyManager;
using mf_test::fwConfig;
using mf_test::TempTree;

namespace {

std::string vocabulary(const std::string& id, const std::string& terms, const std::string& version = "8.1.1",
                       const std::string& extra = "") {
    return fwConfig(
        version, "<Vocabulary id=\"" + id + "\"><Name>" + id + "</Name>" + extra + terms + "</Vocabulary>");
}

std::string term(const std::string& id, const std::string& type) {
    return "<Term id=\"" + id + "\"><Type>" + type + "</Type></Term>";
}

std::vector<std::string> xmlFiles(const std::string& dir) {
    std::vector<std::string> names;
    for (const std::string& name : TempTree::list(dir)) {
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".xml") == 0) names.push_back(name);
    }
    return names;
}

Vocabulary::DataType typeOf(const Vocabulary& v, const std::string& id) {
    return v.getTerm(v.findTerm(id)).type;
}

// A shipped ("default") and a user ("local") vocabulary directory.
class VocabularyTree : public ::testing::Test {
protected:
    std::string global() const { return m_tree.path("default/vocabularies"); }
    std::string user() const { return m_tree.path("local/vocabularies"); }
    std::string writeGlobal(const std::string& name, const std::string& content) {
        return m_tree.write("default/vocabularies/" + name, content);
    }
    std::string writeUser(const std::string& name, const std::string& content) {
        return m_tree.write("local/vocabularies/" + name, content);
    }

    TempTree m_tree;
};

}  // namespace

TEST_F(VocabularyTree, LoadsOnlyVisibleXmlFilesOfBothDirectories) {
    writeGlobal("flow.xml", vocabulary("flow", term("flow.c-ip", "string") + term("flow.bytes", "uint64")));
    writeGlobal("UPPER.XML", vocabulary("upper", term("upper.t", "string")));
    writeGlobal(".hidden.xml", vocabulary("hidden", term("hidden.t", "string")));
    writeGlobal("other.txt", vocabulary("txt", term("txt.t", "string")));
    writeGlobal("sub.xml/inner.xml", vocabulary("sub", term("sub.t", "string")));
    writeUser("mine.xml", vocabulary("mine", term("mine.t", "int8")));
    boost::filesystem::create_symlink(m_tree.path("elsewhere.xml"), global() + "/link.xml");
    m_tree.write("elsewhere.xml", vocabulary("linked", term("linked.t", "int16")));

    testsupport::LogCapture log("stream.VocabularyManager");
    VocabularyManager manager;
    int signals = 0;
    boost::signals2::scoped_connection connection = manager.registerForUpdates([&] { ++signals; });
    manager.loadVocabularies(global(), user());
    EXPECT_EQ(1, signals);
    EXPECT_TRUE(log.contains("Loaded global Vocabularies in : " + global()));
    EXPECT_TRUE(log.contains("Loaded user defined Vocabularies in : " + user()));

    const VocabularyManager::VocabularyPtr v = manager.getVocabulary();
    for (const std::string id : {"flow.c-ip", "flow.bytes", "mine.t", "linked.t"}) {
        EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, v->findTerm(id)) << id;
    }
    for (const std::string id : {"upper.t", "hidden.t", "txt.t", "sub.t"}) {
        EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, v->findTerm(id)) << id;
    }
    EXPECT_EQ(4u, v->getLastTermRef());

    // A second load changes nothing and raises nothing.
    writeGlobal("late.xml", vocabulary("late", term("late.t", "string")));
    manager.loadVocabularies(global(), user());
    EXPECT_EQ(1, signals);
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, manager.getVocabulary()->findTerm("late.t"));
}

TEST_F(VocabularyTree, TheFirstDefinitionOfATermWins) {
    writeGlobal("a.xml", vocabulary("shared", term("s.one", "string")));
    writeGlobal("b.xml", vocabulary("shared", term("s.one", "int8") + term("s.two", "int8")));
    writeGlobal("g.xml", vocabulary("g", term("both.t", "string")));
    writeUser("u.xml", vocabulary("u", term("both.t", "uint32") + term("urn:vocab:u#only", "double")));

    VocabularyManager manager;
    manager.loadVocabularies(global(), user());
    const VocabularyManager::VocabularyPtr v = manager.getVocabulary();
    EXPECT_EQ(Vocabulary::TYPE_STRING, typeOf(*v, "both.t")) << "the global file comes first";
    EXPECT_EQ(Vocabulary::TYPE_DOUBLE, typeOf(*v, "u.only"));
    // Only one file is kept under the id "shared", but both files' terms are there.
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, v->findTerm("s.one"));
    EXPECT_EQ(Vocabulary::TYPE_INT8, typeOf(*v, "s.two"));
    std::ostringstream summary;
    manager.writeConfigXML(summary);
    const std::string text = summary.str();
    const std::size_t first = text.find("<VocabularyConfig id=\"shared\">");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, text.find("<VocabularyConfig id=\"shared\">", first + 1));
    const std::string kept = text.substr(first, text.find('\n', first) - first);
    const Vocabulary::DataType one_type = typeOf(*v, "s.one");
    EXPECT_EQ(kept.find("a.xml") != std::string::npos ? Vocabulary::TYPE_STRING : Vocabulary::TYPE_INT8,
              one_type)
        << "the kept file is the first one listed, whose terms came first";
}

TEST_F(VocabularyTree, ConsumersGetRenumberedCopies) {
    writeGlobal("g.xml",
                vocabulary("g", term("g.a", "string") + term("g.b", "string") + term("g.c", "string")));
    VocabularyManager manager;
    manager.loadVocabularies(global(), user());
    const VocabularyManager::VocabularyPtr first = manager.getVocabulary();
    const VocabularyManager::VocabularyPtr second = manager.getVocabulary();
    EXPECT_NE(first.get(), second.get());
    first->removeTerm("g.b");
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, second->findTerm("g.b")) << "copies are independent";
    const Vocabulary copy(*first);
    EXPECT_EQ(2u, copy.findTerm("g.c"));
}

TEST_F(VocabularyTree, MissingDirectories) {
    VocabularyManager manager;
    EXPECT_THROW_MESSAGE(manager.loadVocabularies(global(), user()),
                         VocabularyManager::VocabularyPathIsNotaDirectoryException,
                         "Vocabulary path is not a valid file system directory: " + global());
    // The paths stay set: the manager does not load a second time.
    EXPECT_EQ(user(), manager.getUserVocabularyPath());

    writeGlobal("g.xml", vocabulary("g", term("g.a", "string")));
    VocabularyManager no_user_dir;
    no_user_dir.loadVocabularies(global(), user());
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, no_user_dir.getVocabulary()->findTerm("g.a"));

    // A broken file fails the load.
    writeUser("bad.xml", vocabulary("bad", term("bad.t", "varchar")));
    VocabularyManager broken;
    EXPECT_THROW(broken.loadVocabularies(global(), user()), Vocabulary::UnknownDataTypeException);
}

// The shipped files are parsed side by side but taken in directory order: the
// first that fails stops the loading with its own error and parser message,
// after the files listed before it, as if each were read in turn.
TEST_F(VocabularyTree, AShippedFileThatFailsStopsTheLoadingInItsTurn) {
    for (int i = 0; i < 8; ++i) {
        const std::string id = "v" + std::to_string(i);
        writeGlobal(id + ".xml", vocabulary(id, term(id + ".t", "string")));
    }
    std::vector<std::string> listed;
    for (const auto& entry : std::filesystem::directory_iterator(global()))
        listed.push_back(entry.path().filename().string());
    ASSERT_EQ(8u, listed.size());
    const std::string unreadable = writeGlobal(listed[2], "<broken");
    writeGlobal(listed[5], "<also-broken");
    writeGlobal(listed[6], vocabulary("typed", term("typed.t", "varchar")));

    VocabularyManager manager;
    testing::internal::CaptureStderr();
    EXPECT_THROW_MESSAGE(manager.loadVocabularies(global(), user()),
                         ferrowind::ConfigManager::ReadConfigException,
                         "Unable to read config file: " + unreadable);
    const std::string messages = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, messages.find(unreadable)) << messages;
    EXPECT_EQ(std::string::npos, messages.find(listed[5])) << "files after the failing one are not reported";
    std::ostringstream summary;
    manager.writeConfigXML(summary);
    for (std::size_t i = 0; i < listed.size(); ++i)
        EXPECT_EQ(i < 2, summary.str().find(listed[i]) != std::string::npos) << listed[i];
}

TEST_F(VocabularyTree, UserFilesAreUpgradedButShippedOnesAreNot) {
    const std::string old_user = writeUser("old.xml", vocabulary("old", term("old.t", "string"), "6.2.0"));
    writeGlobal("g.xml", vocabulary("g", term("g.a", "string")));
    VocabularyManager manager;
    manager.loadVocabularies(global(), user());
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, manager.getVocabulary()->findTerm("old.t"));
    EXPECT_NE(std::string::npos, TempTree::read(old_user).find("version=\"8.1.1\""));

    writeGlobal("old.xml", vocabulary("oldg", term("oldg.t", "string"), "6.2.0"));
    VocabularyManager refused;
    EXPECT_THROW(refused.loadVocabularies(global(), user()),
                 ferrowind::ConfigManager::ConfigFileVersionException);
}

TEST_F(VocabularyTree, AddAndRemoveVocabularies) {
    writeGlobal("g.xml", vocabulary("g", term("g.a", "string"), "8.1.1", "<Locked>true</Locked>"));
    VocabularyManager manager;
    EXPECT_THROW(manager.addVocabulary("early", "n", "c"),
                 VocabularyManager::VocabularyManagerNotInitializedException);
    EXPECT_THROW(manager.removeVocabulary("g"), VocabularyManager::VocabularyManagerNotInitializedException);
    manager.loadVocabularies(global(), user());

    int signals = 0;
    boost::signals2::scoped_connection connection = manager.registerForUpdates([&] {
        ++signals;
        // Slots may take a copy: the manager's lock is not held here.
        manager.getVocabulary();
    });
    manager.addVocabulary("mine", "My terms", "about <mine>");
    EXPECT_EQ(1, signals);
    ASSERT_TRUE(TempTree::exists(user()));
    const std::vector<std::string> files = xmlFiles(user());
    ASSERT_EQ(1u, files.size());
    EXPECT_EQ(40u, files[0].size()) << "a generated identifier followed by .xml";
    const std::string file = user() + "/" + files[0];
    EXPECT_NE(std::string::npos, TempTree::read(file).find("<Comment>about &lt;mine&gt;</Comment>"));

    EXPECT_THROW_MESSAGE(manager.addVocabulary("mine", "again", ""),
                         VocabularyManager::DuplicateVocabularyException,
                         "Vocabulary has already been loaded: mine");
    EXPECT_EQ(1u, xmlFiles(user()).size());

    std::ostringstream one;
    EXPECT_TRUE(manager.writeConfigXML(one, "mine"));
    EXPECT_EQ(0u, one.str().find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FwConfig"));
    EXPECT_NE(std::string::npos, one.str().find("<Vocabulary id=\"mine\"><Name>My terms</Name>"));
    std::ostringstream none;
    EXPECT_FALSE(manager.writeConfigXML(none, "nothing"));
    EXPECT_EQ("", none.str());

    // From an XML buffer: name and comment of its Vocabulary element.
    const std::string buffer =
        "<FwConfig><Vocabulary><Name>Buffered</Name><Term "
        "id=\"ignored.t\"><Type>string</Type></Term></Vocabulary>"
        "</FwConfig>";
    manager.addVocabulary("buffered", buffer.data(), buffer.size());
    EXPECT_EQ(2, signals);
    EXPECT_EQ(Vocabulary::UNDEFINED_TERM_REF, manager.getVocabulary()->findTerm("ignored.t"));

    EXPECT_THROW_MESSAGE(manager.removeVocabulary("g"), VocabularyConfig::VocabularyIsLockedException,
                         "Unable to modify a locked Vocabulary: g");
    EXPECT_TRUE(TempTree::exists(global() + "/g.xml"));
    EXPECT_THROW(manager.removeVocabulary("nothing"), VocabularyManager::VocabularyNotFoundException);

    manager.removeVocabulary("mine");
    EXPECT_EQ(3, signals);
    EXPECT_FALSE(TempTree::exists(file));
    EXPECT_TRUE(TempTree::exists(file + ".bak"));
    EXPECT_NE(Vocabulary::UNDEFINED_TERM_REF, manager.getVocabulary()->findTerm("g.a"));

    // A new manager finds the vocabulary that is left.
    VocabularyManager reloaded;
    reloaded.loadVocabularies(global(), user());
    std::ostringstream summary;
    reloaded.writeConfigXML(summary);
    EXPECT_NE(std::string::npos, summary.str().find("<VocabularyConfig id=\"buffered\">"));
    EXPECT_EQ(std::string::npos, summary.str().find("\"mine\""));
    EXPECT_NE(std::string::npos, summary.str().find("<VocabularyPath>" + user() + "</VocabularyPath>\n"));
}

TEST_F(VocabularyTree, RemovedVocabulariesKeepTheirTermsInTheGlobalVocabulary) {
    writeGlobal("g.xml", vocabulary("g", term("g.a", "string")));
    writeUser("u.xml", vocabulary("u", term("u.t", "int8")));
    VocabularyManager manager;
    manager.loadVocabularies(global(), user());
    manager.removeVocabulary("u");
    EXPECT_EQ(Vocabulary::TYPE_INT8, typeOf(*manager.getVocabulary(), "u.t"));
}

TEST_F(VocabularyTree, WritesTermsOfTheGlobalVocabulary) {
    writeGlobal("g.xml", vocabulary("g", term("g.a", "string") + term("g.b", "char")));
    VocabularyManager manager;
    manager.loadVocabularies(global(), user());
    std::ostringstream all;
    manager.writeTermConfigXML(all);
    EXPECT_NE(
        std::string::npos,
        all.str().find("\t<Term id=\"g.a\">\n\t\t<Type>string</Type>\n\t</Term>\n"
                       "\t<Term id=\"g.b\">\n\t\t<Type size=\"1\">char</Type>\n\t</Term>\n</FwConfig>\n"));
    std::ostringstream one;
    EXPECT_TRUE(manager.writeTermConfigXML(one, "urn:vocab:g#b"));
    EXPECT_NE(std::string::npos, one.str().find("<Term id=\"g.b\">"));
    EXPECT_EQ(std::string::npos, one.str().find("g.a"));
    std::ostringstream none;
    EXPECT_FALSE(manager.writeTermConfigXML(none, "g.none"));
    EXPECT_EQ("", none.str());
    EXPECT_EQ("Vocabularies", manager.getPermissionType());
}

// The vocabularies shipped in etc/ (installed as default/vocabularies) hold
// every term the framework looks up, with the type the code stores.
TEST(ShippedVocabularies, LoadAndDefineTheFrameworkTerms) {
    TempTree tree;
    VocabularyManager manager;
    manager.loadVocabularies(
        std::string(MF_SOURCE_DIR) + "/etc/" + VocabularyManager::VOCABULARIES_DIRECTORY_NAME,
        tree.path("local/vocabularies"));
    const VocabularyManager::VocabularyPtr v = manager.getVocabulary();
    const std::vector<std::pair<std::string, Vocabulary::DataType>> required = {
        {"flow.hostname", Vocabulary::TYPE_STRING},
        {"flow.tcp-event", Vocabulary::TYPE_OBJECT},
        {"flow.udp-event", Vocabulary::TYPE_OBJECT},
        {"flow.ip-event", Vocabulary::TYPE_OBJECT},
        {"flow.request-extracted-file", Vocabulary::TYPE_BLOB},
        {"flow.response-extracted-file", Vocabulary::TYPE_BLOB},
        {"netflow.event", Vocabulary::TYPE_OBJECT},
        {"sflow.event", Vocabulary::TYPE_OBJECT},
        {"http.cs-content", Vocabulary::TYPE_BLOB},
        {"http.sc-content", Vocabulary::TYPE_BLOB},
    };
    for (const auto& [id, type] : required) {
        ASSERT_NE(Vocabulary::UNDEFINED_TERM_REF, v->findTerm(id)) << id;
        EXPECT_EQ(type, typeOf(*v, id)) << id;
    }
    // Shipped vocabularies cannot be removed through the manager.
    EXPECT_THROW(manager.removeVocabulary("flow"), VocabularyConfig::VocabularyIsLockedException);
}
