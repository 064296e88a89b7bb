#include <ferrowind/ConfigManager.hpp>

#include "support/LogCapture.hpp"
#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <expect_throw.hpp>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

using ferrowind::ConfigManager;
using mf_test::fwConfig;
using mf_test::TempTree;

namespace {

// Owns a parsed buffer; gives the first child of the root as the option list.
class XmlFixture {
public:
    explicit XmlFixture(const std::string& xml)
        : m_doc(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                              XML_PARSE_NOBLANKS)) {}
    ~XmlFixture() { xmlFreeDoc(m_doc); }
    xmlNode* root() const { return xmlDocGetRootElement(m_doc); }
    xmlNode* options() const { return root()->children; }

private:
    xmlDoc* m_doc;
};

// A manager that shows its root and records the plugin elements handed to it.
class TestManager : public ConfigManager {
public:
    using ConfigManager::ConfigManager;
    std::vector<std::pair<std::string, std::string>> plugins;
    xmlNode* root() const { return getConfigNode(); }

protected:
    void addPluginNoLock(const std::string& id, const std::string& type, xmlNode*) override {
        plugins.emplace_back(id, type);
    }
};

std::string versionOf(const std::string& file) {
    xmlDoc* doc = xmlReadFile(file.c_str(), nullptr, 0);
    std::string v = ConfigManager::getAttribute("version", xmlDocGetRootElement(doc));
    xmlFreeDoc(doc);
    return v;
}

}  // namespace

TEST(ConfigManagerPaths, LocalAndDefaultCopies) {
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        // file, local copy, default copy
        {"x.xml", "x.xml", "x.xml"},
        {"A/conf/x.xml", "A/conf/x.xml", "A/conf/x.xml"},
        {"A/etc/x.xml", "A/etc/local/x.xml", "A/etc/default/x.xml"},
        {"A/etc/default/x.xml", "A/etc/local/x.xml", "A/etc/default/x.xml"},
        {"A/etc/local/x.xml", "A/etc/local/x.xml", "A/etc/default/x.xml"},
        {"/opt/agent/default/marrowfin.conf", "/opt/agent/local/marrowfin.conf",
         "/opt/agent/default/marrowfin.conf"},
        // Names compare as whole components.
        {"A/mydefault/x.xml", "A/mydefault/x.xml", "A/mydefault/x.xml"},
    };
    for (const auto& [file, local, def] : cases) {
        EXPECT_EQ(local, ConfigManager::getLocalConfigFile(file)) << file;
        EXPECT_EQ(def, ConfigManager::getDefaultConfigFile(file)) << file;
    }
}

TEST(ConfigManagerPaths, RelativePathsResolveAgainstTheFileOrDataDirectory) {
    TempTree tree;
    const std::string base = tree.path("A/etc/local/p.xml");
    EXPECT_EQ("/abs/path", ConfigManager::resolveRelativePath(base, "/abs/path"));
    EXPECT_EQ(tree.path("A/etc/data"), ConfigManager::resolveRelativePath(base, "../data"));

    // A relative base is completed against the working directory.
    const std::string cwd = boost::filesystem::current_path().string();
    EXPECT_EQ(cwd + "/etc/x", ConfigManager::resolveRelativePath("etc/local/p.xml", "../x"));

    const std::string file = tree.write("A/etc/default/p.xml", fwConfig("8.1.1", ""));
    ConfigManager manager(file);  // an existing file sets the data directory
    EXPECT_EQ(tree.path("A/etc/default"), manager.getDataDirectory());
    EXPECT_EQ(tree.path("A/etc/local"), manager.resolveRelativeLocalPath("./"));
    EXPECT_EQ(tree.path("A/etc/default/logs/x.log"), manager.resolveRelativeDataPath("logs/x.log"));
    EXPECT_EQ(tree.path("A/etc/local/y.conf"), manager.resolveRelativeLocalPath("y.conf"));
    EXPECT_EQ(tree.path("A/etc/default/y.conf"), manager.resolveRelativeDefaultPath("y.conf"));
    EXPECT_EQ("/d/x", manager.resolveRelativeDataPath("/d/x"));

    ConfigManager missing(tree.path("A/etc/default/none.xml"));
    EXPECT_TRUE(missing.getDataDirectory().empty());
}

TEST(ConfigManagerPaths, VerifyDirectory) {
    TempTree tree;
    tree.write("A/etc/default/p.xml", fwConfig("8.1.1", ""));
    tree.write("A/etc/afile", "x");
    boost::filesystem::create_directories(tree.path("A/etc/data"));
    ConfigManager manager(tree.path("A/etc/default/p.xml"));

    std::string dir = "../data";
    manager.verifyDirectory("DataDirectory", dir);
    EXPECT_EQ(tree.path("A/etc/data"), dir);

    dir = "../nothing";
    EXPECT_THROW_MESSAGE(manager.verifyDirectory("DataDirectory", dir),
                         ConfigManager::DirectoryNotFoundException,
                         "Configuration directory DataDirectory not found: " + tree.path("A/etc/nothing"));
    dir = "../afile";
    EXPECT_THROW_MESSAGE(manager.verifyDirectory("UIDirectory", dir), ConfigManager::NotADirectoryException,
                         "Configuration UIDirectory is not a directory: " + tree.path("A/etc/afile"));
}

TEST(ConfigManagerPaths, GeneratedFileNamesAreAbsoluteUuids) {
    TempTree tree;
    ConfigManager manager("x.xml");
    const std::string name = manager.createFilename(tree.path("vocab"));
    const std::string base = boost::filesystem::path(name).filename().string();
    EXPECT_EQ(tree.path("vocab"), boost::filesystem::path(name).parent_path().string());
    ASSERT_EQ(40u, base.size());
    EXPECT_EQ(".xml", base.substr(36));
    EXPECT_EQ('4', base[14]);
    EXPECT_NE(manager.createUUID(), manager.createUUID());
}

TEST(ConfigManagerOpen, LocalCopyTakesPrecedenceWithWarning) {
    TempTree tree;
    const std::string def = tree.write("A/etc/default/x.xml", fwConfig("8.1.1", "<Which>default</Which>"));
    const std::string local = tree.write("A/etc/local/x.xml", fwConfig("8.1.1", "<Which>local</Which>"));
    testsupport::LogCapture log("stream.ConfigManager");

    TestManager manager(def);
    manager.openConfigFile();
    std::string which;
    EXPECT_TRUE(ConfigManager::getConfigOption("Which", which, manager.root()->children));
    EXPECT_EQ("local", which);
    EXPECT_TRUE(log.contains("Ignoring " + def + " because " + local + " takes precedence."));
    // The manager still names the file it was given until it saves.
    EXPECT_EQ(def, manager.getConfigFile());
    EXPECT_THROW(manager.openConfigFile(), ConfigManager::ConfigAlreadyOpenException);
}

TEST(ConfigManagerOpen, FallsBackToTheDefaultCopyAndNamesTheMissingFile) {
    TempTree tree;
    tree.write("A/etc/default/x.xml", fwConfig("8.1.1", "<Which>default</Which>"));
    testsupport::LogCapture log("stream.ConfigManager");
    ConfigManager via_etc(tree.path("A/etc/x.xml"));
    via_etc.openConfigFile();
    std::ostringstream out;
    via_etc.writeConfigXML(out);
    EXPECT_NE(std::string::npos, out.str().find("default"));
    EXPECT_TRUE(log.lines().empty());

    ConfigManager missing(tree.path("A/etc/default/y.xml"));
    EXPECT_THROW_MESSAGE(missing.openConfigFile(), ConfigManager::MissingConfigFileException,
                         "Unable to find configuration file: " + tree.path("A/etc/default/y.xml"));
}

TEST(ConfigManagerOpen, VersionAcceptance) {
    TempTree tree;
    const std::vector<std::pair<std::string, bool>> cases = {
        {"8.1.1", true},  {"tests", true},   {"8.1.0", true}, {"8.1.7", true},  {"8.1.beta", true},
        {"8.0.0", false}, {"8.10.0", false}, {"8.1", false},  {"9.1.1", false}, {"", false},
    };
    int n = 0;
    for (const auto& [version, accepted] : cases) {
        const std::string file =
            tree.write("c" + std::to_string(n++) + "/x.xml", fwConfig(version, "<A>1</A>"));
        ConfigManager manager(file);
        if (!accepted) {
            try {
                manager.openConfigFile();
                ADD_FAILURE() << version;
            } catch (const ConfigManager::ConfigFileVersionException& e) {
                EXPECT_EQ("Incompatible configuration file (run pupgrade.py): " + file,
                          std::string(e.what()));
            }
            continue;
        }
        manager.openConfigFile();
        std::ostringstream out;
        manager.writeConfigXML(out);
        const std::string expected = version == "tests" ? "tests" : "8.1.1";
        EXPECT_NE(std::string::npos, out.str().find("version=\"" + expected + "\"")) << version;
        // Rewritten in memory only, until the next save.
        EXPECT_EQ(version, versionOf(file));
    }

    const std::string no_version = tree.write("nv/x.xml", "<FwConfig><A/></FwConfig>");
    ConfigManager nv(no_version);
    EXPECT_THROW(nv.openConfigFile(), ConfigManager::ConfigFileVersionException);
}

TEST(ConfigManagerOpen, BadDocuments) {
    TempTree tree;
    const std::string broken = tree.write("b/x.xml", "<FwConfig version=\"8.1.1\"><A></FwConfig>");
    const std::string wrong_root = tree.write("r/x.xml", "<Other version=\"8.1.1\"/>");
    ConfigManager b(broken);
    EXPECT_THROW_MESSAGE(b.openConfigFile(), ConfigManager::ReadConfigException,
                         "Unable to read config file: " + broken);
    ConfigManager r(wrong_root);
    EXPECT_THROW_MESSAGE(r.openConfigFile(), ConfigManager::MissingRootElementException,
                         "Configuration file is missing the root config element: " + wrong_root);
    // A failed open leaves the manager closed: it may try again.
    EXPECT_FALSE(r.configIsOpen());
}

TEST(ConfigManagerSave, WritesTheLocalCopyWithBackupAndNeverTheDefault) {
    TempTree tree;
    const std::string original = fwConfig("8.1.0", "<Port>8889</Port>");
    const std::string def = tree.write("A/etc/default/x.xml", original);
    const std::string local = tree.path("A/etc/local/x.xml");
    ::chmod(def.c_str(), 0444);

    TestManager manager(def);
    manager.openConfigFile();
    manager.saveConfigFile();
    EXPECT_EQ(local, manager.getConfigFile());
    EXPECT_EQ(original, TempTree::read(def));
    EXPECT_EQ("8.1.1", versionOf(local));
    EXPECT_FALSE(TempTree::exists(local + ".bak"));

    const std::string first_save = TempTree::read(local);

    // Changes stay in memory until saved; the next save backs up the old file.
    ::chmod(local.c_str(), 0640);
    ASSERT_TRUE(ConfigManager::updateConfigOption("Port", "9000", manager.root()));
    EXPECT_EQ(first_save, TempTree::read(local));
    manager.saveConfigFile();
    EXPECT_EQ(first_save, TempTree::read(local + ".bak"));
    EXPECT_NE(std::string::npos, TempTree::read(local).find("<Port>9000</Port>"));
    struct stat st {};
    ASSERT_EQ(0, ::stat(local.c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777) << "a rewrite keeps the file's permissions";
    // Nothing but the file and its backup is left behind.
    EXPECT_EQ((std::vector<std::string>{"x.xml", "x.xml.bak"}), TempTree::list(tree.path("A/etc/local")));
}

TEST(ConfigManagerSave, CreateConfigFile) {
    TempTree tree;
    const std::string def = tree.write("A/etc/default/x.xml", fwConfig("8.1.1", ""));
    ConfigManager existing(def);
    EXPECT_THROW_MESSAGE(existing.createConfigFile(), ConfigManager::ConfigFileExistsException,
                         "Configuration file already exists: " + def);
    EXPECT_FALSE(TempTree::exists(tree.path("A/etc/local/x.xml")));

    const std::string fresh = tree.path("B/etc/default/new.xml");
    ConfigManager created(fresh);
    created.createConfigFile();
    EXPECT_TRUE(created.configIsOpen());
    EXPECT_EQ(tree.path("B/etc/local/new.xml"), created.getConfigFile());
    const std::string text = TempTree::read(created.getConfigFile());
    EXPECT_NE(std::string::npos, text.find("<FwConfig xmlns=\"" + ConfigManager::CONFIG_NAMESPACE_URL +
                                           "\" version=\"8.1.1\"/>"))
        << text;
    EXPECT_THROW(created.createConfigFile(), ConfigManager::ConfigAlreadyOpenException);

    // It reads back as a current document.
    ConfigManager reread(created.getConfigFile());
    reread.openConfigFile();
}

TEST(ConfigManagerSave, AFailedWriteLeavesNothingHalfWritten) {
    TempTree tree;
    const std::string file = tree.write("A/etc/local/x.xml", fwConfig("8.1.1", "<Port>1</Port>"));
    // The rename cannot replace a directory: the write fails after the
    // temporary file was written, which must not stay behind.
    const std::string blocked = tree.path("A/etc/local/dir.xml");
    boost::filesystem::create_directories(blocked + "/inner");
    ConfigManager manager(file);
    manager.openConfigFile();
    manager.setConfigFile(blocked);
    EXPECT_THROW_MESSAGE(manager.saveConfigFile(), ConfigManager::WriteConfigException,
                         "Unable to write config to file: " + blocked);
    EXPECT_TRUE(boost::filesystem::is_directory(blocked + "/inner"));
    EXPECT_EQ((std::vector<std::string>{"dir.xml", "x.xml"}), TempTree::list(tree.path("A/etc/local")));

    ConfigManager closed(tree.path("A/etc/local/closed.xml"));
    EXPECT_THROW(closed.saveConfigFile(), ConfigManager::WriteConfigException);
}

TEST(ConfigManagerSave, RemoveConfigFileKeepsABackup) {
    TempTree tree;
    const std::string file = tree.write("v/x.xml", fwConfig("8.1.1", ""));
    ConfigManager manager(file);
    manager.removeConfigFile();
    EXPECT_FALSE(TempTree::exists(file));
    EXPECT_EQ(fwConfig("8.1.1", ""), TempTree::read(file + ".bak"));
}

TEST(ConfigManagerOptions, TextOptions) {
    XmlFixture xml("<R><Empty/><Name>abc</Name><Deep><X>a</X><Y>b</Y></Deep><Name>second</Name></R>");
    std::string value = "preset";
    EXPECT_FALSE(ConfigManager::getConfigOption("Missing", value, xml.options()));
    EXPECT_EQ("", value);
    value = "preset";
    EXPECT_FALSE(ConfigManager::getConfigOption("Empty", value, xml.options()));
    EXPECT_EQ("", value);
    EXPECT_TRUE(ConfigManager::getConfigOption("Name", value, xml.options()));
    EXPECT_EQ("abc", value);
    EXPECT_TRUE(ConfigManager::getConfigOption("Deep", value, xml.options()));
    EXPECT_EQ("ab", value) << "all text below the element";

    value = "preset";
    EXPECT_FALSE(ConfigManager::getConfigOptionEmptyOk("Missing", value, xml.options()));
    EXPECT_EQ("preset", value);
    EXPECT_TRUE(ConfigManager::getConfigOptionEmptyOk("Empty", value, xml.options()));
    EXPECT_EQ("", value);
}

TEST(ConfigManagerOptions, BooleanOptionsFollowLexicalCast) {
    const std::vector<std::pair<std::string, int>> cases = {
        // text, expected (1 true, 0 false, -1 throws)
        {"1", 1},   {"+1", 1},    {"01", 1},     {"0001", 1}, {"0", 0},    {"-0", 0},
        {"00", 0},  {"000", 0},   {"+0", 0},     {"-1", -1},  {"-01", -1}, {"2", -1},
        {"10", -1}, {"true", -1}, {"false", -1}, {"yes", -1}, {" 1", -1},  {"1 ", -1},
    };
    for (const auto& [text, expected] : cases) {
        XmlFixture xml("<R><Flag>" + text + "</Flag></R>");
        bool value = true;
        if (expected < 0) {
            EXPECT_THROW(ConfigManager::getConfigOption("Flag", value, xml.options()),
                         boost::bad_lexical_cast)
                << "'" << text << "'";
        } else {
            EXPECT_TRUE(ConfigManager::getConfigOption("Flag", value, xml.options()));
            EXPECT_EQ(expected == 1, value) << "'" << text << "'";
        }
    }
    XmlFixture unset("<R><Flag/></R>");
    bool keep = true;
    EXPECT_FALSE(ConfigManager::getConfigOption("Flag", keep, unset.options()));
    EXPECT_FALSE(ConfigManager::getConfigOption("Other", keep, unset.options()));
    EXPECT_TRUE(keep) << "a default set before the call survives";
}

TEST(ConfigManagerOptions, UnsignedOptionsFitTheirTypeAndWrapANegativeSign) {
    const auto read = [](const std::string& text, auto value) {
        XmlFixture xml("<R><N>" + text + "</N></R>");
        ConfigManager::getConfigOption("N", value, xml.options());
        return value;
    };
    EXPECT_EQ(65535u, read("65535", static_cast<unsigned short>(0)));
    EXPECT_THROW(read("65536", static_cast<unsigned short>(0)), boost::bad_lexical_cast);
    EXPECT_EQ(4294967295u, read("-1", 0u));
    EXPECT_EQ(1u, read("-4294967295", 0u));
    EXPECT_EQ(5u, read("+5", 0u));
    EXPECT_THROW(read("4294967296", 0u), boost::bad_lexical_cast);
    EXPECT_EQ(18446744073709551615ul, read("18446744073709551615", 0ul));
    EXPECT_EQ(18446744073709551615ul, read("-1", 0ul));
    EXPECT_THROW(read("18446744073709551616", 0ul), boost::bad_lexical_cast);
    EXPECT_THROW(read("12abc", 0u), boost::bad_lexical_cast);
    EXPECT_THROW(read("1 2", 0u), boost::bad_lexical_cast);
    EXPECT_EQ(7u, read("", 7u)) << "empty means not set";
}

TEST(ConfigManagerOptions, UpdateConfigOption) {
    XmlFixture xml("<R><Keep>k</Keep><Gone>g</Gone></R>");
    xmlNode* root = xml.root();
    EXPECT_TRUE(ConfigManager::updateConfigOption("Gone", "", root));
    EXPECT_TRUE(ConfigManager::updateConfigOption("Never", "", root));
    const std::string tricky = "a<b&c>\"d'&amp;";
    EXPECT_TRUE(ConfigManager::updateConfigOption("Keep", tricky, root));
    EXPECT_TRUE(ConfigManager::updateConfigOption("New", tricky, root));
    std::string value;
    EXPECT_FALSE(ConfigManager::getConfigOption("Gone", value, root->children));
    EXPECT_FALSE(ConfigManager::getConfigOption("Never", value, root->children));
    EXPECT_TRUE(ConfigManager::getConfigOption("Keep", value, root->children));
    EXPECT_EQ(tricky, value);
    EXPECT_TRUE(ConfigManager::getConfigOption("New", value, root->children));
    EXPECT_EQ(tricky, value);
}

TEST(ConfigManagerNodes, Lookups) {
    XmlFixture xml(
        "<R><!-- c --><A id=\"1\">x</A><B id=\"2\" k=\"v\">y</B><A id=\"3\">z<C>w</C></A><A id=\"\"/></R>");
    xmlNode* first = xml.options();
    EXPECT_EQ("1", ConfigManager::getAttribute("id", ConfigManager::findConfigNodeByName("A", first)));
    EXPECT_EQ("3",
              ConfigManager::getAttribute("id", ConfigManager::findConfigNodeByContent("A", "zw", first)));
    EXPECT_EQ(nullptr, ConfigManager::findConfigNodeByContent("A", "z", first));
    EXPECT_EQ("y", ConfigManager::getContent(ConfigManager::findConfigNodeByAttr("B", "k", "v", first)));
    EXPECT_EQ(nullptr, ConfigManager::findConfigNodeByAttr("A", "k", "v", first));
    EXPECT_EQ(nullptr, ConfigManager::findConfigNodeByName("C", first)) << "lookups never descend";
    EXPECT_EQ("", ConfigManager::getContent(nullptr));
    EXPECT_EQ("", ConfigManager::getAttribute("missing", first->next));

    std::string id = "old";
    EXPECT_TRUE(ConfigManager::getNodeId(ConfigManager::findConfigNodeByName("A", first), id));
    EXPECT_EQ("1", id);
    xmlNode* last = xml.root()->last;
    EXPECT_FALSE(ConfigManager::getNodeId(last, id));
    EXPECT_EQ("", id);
}

TEST(ConfigManagerNodes, IsConfigValuePresent) {
    XmlFixture xml(
        "<R><Term>http.status</Term><Field term=\"flow.c-ip\" "
        "other=\"dns.query\"/><G><Term>x.y</Term></G></R>");
    xmlNode* n = xml.options();
    EXPECT_TRUE(ConfigManager::isConfigValuePresent({"x.y"}, n, "Term", ""));
    EXPECT_TRUE(ConfigManager::isConfigValuePresent({"http.status"}, n, "", ""));
    EXPECT_FALSE(ConfigManager::isConfigValuePresent({"http.status"}, n, "Field", ""));
    EXPECT_TRUE(ConfigManager::isConfigValuePresent({"flow.c-ip"}, n, "", "term"));
    EXPECT_FALSE(ConfigManager::isConfigValuePresent({"dns.query"}, n, "", "term"));
    EXPECT_TRUE(ConfigManager::isConfigValuePresent({"dns.query", "none"}, n, "", ""));
    EXPECT_FALSE(ConfigManager::isConfigValuePresent({"none"}, n, "", ""));
}

TEST(ConfigManagerXml, WriteConfigXml) {
    XmlFixture xml("<R><A k=\"a&amp;b\" j=\"&lt;\"><!-- hidden --><B/>t&amp;x</A><C>2</C></R>");
    std::ostringstream siblings;
    ConfigManager::writeConfigXML(siblings, xml.options(), true);
    EXPECT_EQ("<A k=\"a&amp;b\" j=\"&lt;\"><B/>t&amp;x</A><C>2</C>", siblings.str());
    std::ostringstream one;
    ConfigManager::writeConfigXML(one, xml.options(), false);
    EXPECT_EQ("<A k=\"a&amp;b\" j=\"&lt;\"><B/>t&amp;x</A>", one.str());

    // Text that is not well-formed UTF-8, and control characters, become U+FFFD.
    XmlFixture utf("<R><T>ok \xC3\xA9</T></R>");
    xmlNodeSetContent(utf.options(), reinterpret_cast<const xmlChar*>("a\x01z"));
    std::ostringstream cleaned;
    ConfigManager::writeConfigXML(cleaned, utf.root(), false);
    EXPECT_EQ("<R><T>a\xEF\xBF\xBDz</T></R>", cleaned.str());

    std::ostringstream lines;
    ConfigManager::writeBeginFwConfigXML(lines);
    ConfigManager::writeEndFwConfigXML(lines);
    ConfigManager::writeBeginFwStatsXML(lines);
    ConfigManager::writeEndFwStatsXML(lines);
    const std::string ns = ConfigManager::CONFIG_NAMESPACE_URL;
    EXPECT_EQ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FwConfig xmlns=\"" + ns +
                  "\" version=\"8.1.1\">\n</FwConfig>\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<FwStats "
                  "xmlns=\"" +
                  ns + "\">\n</FwStats>\n",
              lines.str());
    EXPECT_NE(std::string::npos, ns.find("/ferrowind/config"));
}

TEST(ConfigManagerXml, CreateResourceConfig) {
    const auto parse = [](const std::string& text) {
        return ConfigManager::createResourceConfig("Vocabulary", text.data(), text.size());
    };
    xmlNode* in_root = parse("<FwConfig><Other/><Vocabulary><Name>n</Name></Vocabulary></FwConfig>");
    ASSERT_NE(nullptr, in_root);
    std::string name;
    EXPECT_TRUE(ConfigManager::getConfigOption("Name", name, in_root));
    EXPECT_EQ("n", name);
    xmlFreeNodeList(in_root);

    xmlNode* alone = parse("<Vocabulary><Comment>c</Comment></Vocabulary>");
    ASSERT_NE(nullptr, alone);
    xmlFreeNodeList(alone);
    xmlNode* dozi = parse("<DoziConfig><Vocabulary><Name>d</Name></Vocabulary></DoziConfig>");
    ASSERT_NE(nullptr, dozi);
    xmlFreeNodeList(dozi);
    EXPECT_EQ(nullptr, parse("<Vocabulary/>"));

    EXPECT_THROW(ConfigManager::createResourceConfig("Vocabulary", nullptr, 4),
                 ConfigManager::BadXMLBufferException);
    EXPECT_THROW_MESSAGE(ConfigManager::createResourceConfig("Vocabulary", "x", 0),
                         ConfigManager::BadXMLBufferException,
                         "NULL buffer pointer or buffer length is zero");
    EXPECT_THROW_MESSAGE(parse("<Vocabulary>"), ConfigManager::XMLBufferParsingException,
                         "Unable to parse buffer: <Vocabulary>");
    EXPECT_THROW_MESSAGE(parse("<FwConfig><Other/></FwConfig>"),
                         ConfigManager::MissingResourceElementException,
                         "Could not find element for specified resource: Vocabulary");
}

TEST(ConfigManagerPlugins, OpenStopsAtTheFirstPluginWithoutId) {
    TempTree tree;
    const std::string file = tree.write(
        "p/protocols.xml",
        fwConfig("8.1.1",
                 "<Protocol id=\"a\"><Plugin>HTTPProtocol</Plugin></Protocol><Codec id=\"x\"/>"
                 "<Protocol "
                 "id=\"b\"><Plugin>L3ProtocolProxy</Plugin></Protocol><Protocol><Plugin>X</Plugin></Protocol>"
                 "<Protocol id=\"c\"><Plugin>Y</Plugin></Protocol>"));
    TestManager recorder(file);
    EXPECT_THROW_MESSAGE(recorder.openPluginConfig("Protocol"), ConfigManager::EmptyPluginIdException,
                         "Configuration file includes a plug-in with an empty identifier: " + file);
    EXPECT_EQ(
        (std::vector<std::pair<std::string, std::string>>{{"a", "HTTPProtocol"}, {"b", "L3ProtocolProxy"}}),
        recorder.plugins);

    const std::string no_type =
        tree.write("q/protocols.xml", fwConfig("8.1.1", "<Protocol id=\"a\"><Name>n</Name></Protocol>"));
    TestManager bad(no_type);
    EXPECT_THROW_MESSAGE(bad.openPluginConfig("Protocol"), ConfigManager::EmptyPluginElementException,
                         "Plug-in configuration does not contain a \"plugin\" element: a");
}

TEST(ConfigManagerPlugins, AddSetAndRemoveSaveAtOnce) {
    TempTree tree;
    const std::string def = tree.write("A/etc/default/codecs.xml", fwConfig("8.1.1", ""));
    const std::string local = tree.path("A/etc/local/codecs.xml");
    TestManager manager(def);
    manager.openPluginConfig("Codec");

    XmlFixture config(
        "<FwConfig xmlns=\"urn:x\"><Plugin>Ignored</Plugin><Name>n</Name><Field "
        "term=\"t\">v</Field></FwConfig>");
    manager.addPluginConfig("Codec", "c1", "JSONCodec", config.options());
    std::string saved = TempTree::read(local);
    EXPECT_NE(std::string::npos, saved.find("<Plugin>JSONCodec</Plugin>")) << saved;
    EXPECT_EQ(std::string::npos, saved.find("Ignored"));
    EXPECT_NE(std::string::npos, saved.find("<Field term=\"t\">v</Field>"));
    EXPECT_EQ(std::string::npos, saved.find("urn:x")) << "copied nodes lose their namespace";

    XmlFixture replacement("<R><Name>m</Name></R>");
    manager.setPluginConfig("Codec", "c1", replacement.options());
    saved = TempTree::read(local);
    EXPECT_NE(std::string::npos, saved.find("<Plugin>JSONCodec</Plugin>"));
    EXPECT_NE(std::string::npos, saved.find("<Name>m</Name>"));
    EXPECT_EQ(std::string::npos, saved.find("Field"));

    EXPECT_THROW(manager.setPluginConfig("Codec", "none", nullptr),
                 ConfigManager::UpdatePluginConfigException);
    EXPECT_THROW(manager.removePluginConfig("Codec", "none"), ConfigManager::RemovePluginConfigException);
    manager.removePluginConfig("Codec", "c1");
    EXPECT_EQ(std::string::npos, TempTree::read(local).find("c1"));
    EXPECT_TRUE(TempTree::exists(local + ".bak"));

    // The saved document opens again as current.
    TestManager reread(def);
    reread.openPluginConfig("Codec");
    EXPECT_TRUE(reread.plugins.empty());
}

TEST(ConfigManagerPlugins, CopyingAConfigurationList) {
    XmlFixture target("<R><Codec/></R>");
    xmlNode* element = target.options();
    XmlFixture only_plugin("<R><Plugin>X</Plugin></R>");
    EXPECT_TRUE(ConfigManager::setPluginConfig(element, only_plugin.options()));
    EXPECT_EQ(nullptr, element->children);

    // Namespaced children whose declaration is dropped keep no dangling reference.
    XmlFixture ns("<p:R xmlns:p=\"urn:p\"><p:A><p:B p:k=\"1\">x</p:B></p:A><Plugin>Y</Plugin></p:R>");
    EXPECT_TRUE(ConfigManager::setPluginConfig(element, ns.options()));
    std::ostringstream out;
    ConfigManager::writeConfigXML(out, element, false);
    EXPECT_EQ("<Codec><A><B k=\"1\">x</B></A></Codec>", out.str());
}

namespace {

// Runs `body` in a forked child and returns its exit status (the parent keeps
// its identity whatever the child does).
int inChild(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int rc = 99;
        try {
            rc = body();
        } catch (...) {
            rc = 98;
        }
        ::_exit(rc);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(ConfigManagerIdentity, RunsAsTheConfiguredUserAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempTree tree;
    const std::string ok =
        tree.write("ok/x.xml", fwConfig("8.1.1", "<User>nobody</User><Group>nogroup</Group>"));
    EXPECT_EQ(0, inChild([&] {
                  testsupport::LogCapture log("stream.ConfigManager");
                  ConfigManager manager(ok);
                  manager.openConfigFile();
                  manager.runAsUserGroup();
                  if (::geteuid() != 65534 || ::getegid() != 65534) return 1;
                  if (!log.contains("Running as group nogroup (65534)") ||
                      !log.contains("Running as user nobody (65534)"))
                      return 2;
                  return 0;
              }));
    EXPECT_EQ(0u, ::geteuid());
}

TEST(ConfigManagerIdentity, AnIdentityThatCannotBeAppliedStopsTheCaller) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    TempTree tree;
    const std::string bad_user =
        tree.write("u/x.xml", fwConfig("8.1.1", "<User>no-such-user-mf</User><Group>nogroup</Group>"));
    const std::string bad_group =
        tree.write("g/x.xml", fwConfig("8.1.1", "<User>nobody</User><Group>no-such-group-mf</Group>"));
    EXPECT_EQ(0, inChild([&] {
                  testsupport::LogCapture log("stream.ConfigManager");
                  ConfigManager manager(bad_user);
                  manager.openConfigFile();
                  try {
                      manager.runAsUserGroup();
                      return 1;
                  } catch (const ConfigManager::RunAsUserGroupException& e) {
                      if (std::string(e.what()) != "Unable to run as user no-such-user-mf (-1)") return 2;
                  }
                  if (!log.contains("Unable to run as user no-such-user-mf (-1)")) return 3;
                  return ::geteuid() == 0 ? 0 : 4;
              }));
    EXPECT_EQ(0, inChild([&] {
                  ConfigManager manager(bad_group);
                  manager.openConfigFile();
                  try {
                      manager.runAsUserGroup();
                      return 1;
                  } catch (const ConfigManager::RunAsUserGroupException& e) {
                      if (std::string(e.what()) != "Unable to run as group no-such-group-mf (-1)") return 2;
                  }
                  // The user is not switched once the group failed.
                  return ::geteuid() == 0 ? 0 : 3;
              }));
}
