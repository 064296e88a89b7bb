#include <ferrowind/ConfigFileUpdater.hpp>
#include <ferrowind/ConfigManager.hpp>

#include "support/temp_tree.hpp"

#include <gtest/gtest.h>

#include <libxml/parser.h>

#include <sys/stat.h>
#include <expect_throw.hpp>

using ferrowind::ConfigFileUpdater;
using ferrowind::ConfigManager;
using mf_test::fwConfig;
using mf_test::TempTree;

namespace {

struct FileStamp {
    ino_t inode;
    std::string content;
};

FileStamp stamp(const std::string& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return {st.st_ino, TempTree::read(file)};
}

// The root of the file as read back, for checks on its content.
class Parsed {
public:
    explicit Parsed(const std::string& file)
        : m_doc(xmlReadFile(file.c_str(), nullptr, XML_PARSE_NOBLANKS)) {}
    ~Parsed() { xmlFreeDoc(m_doc); }
    xmlNode* root() const { return xmlDocGetRootElement(m_doc); }
    std::string version() const { return ConfigManager::getAttribute("version", root()); }
    std::string xml() const {
        std::ostringstream out;
        ConfigManager::writeConfigXML(out, root()->children, true);
        return out.str();
    }

private:
    xmlDoc* m_doc;
};

}  // namespace

TEST(ConfigFileUpdater, CurrentAndMissingFilesAreLeftAlone) {
    TempTree tree;
    // No local copy: a default copy is never upgraded.
    const std::string def = tree.write("A/etc/default/streams.xml", fwConfig("5.0.0", "<S/>"));
    ConfigFileUpdater::checkAndUpgrade(def, "FwConfig");
    EXPECT_EQ(fwConfig("5.0.0", "<S/>"), TempTree::read(def));
    ConfigFileUpdater::checkAndUpgrade(tree.path("nothing/x.xml"), "FwConfig");

    for (const std::string version : {"8.1.1", "tests", "8.1.4", "8.1.0"}) {
        const std::string file = tree.write("cur/" + version + ".xml", fwConfig(version, "<S/>"));
        const FileStamp before = stamp(file);
        ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
        const FileStamp after = stamp(file);
        EXPECT_EQ(before.inode, after.inode) << version << ": the file must not be rewritten";
        EXPECT_EQ(before.content, after.content) << version;
    }
    // 8.1.4 keeps its text and opens as current.
    ConfigManager manager(tree.path("cur/8.1.4.xml"));
    manager.openConfigFile();
}

TEST(ConfigFileUpdater, TheWholeChainFrom50StampsEveryStepAndKeepsTheContent) {
    TempTree tree;
    const std::string body = "<Stream id=\"s\"><Name>clickstream.status</Name><Plugin>x</Plugin></Stream>";
    const std::string def = tree.write("A/etc/default/streams.xml", fwConfig("5.0.0", body));
    const std::string local = tree.write("A/etc/local/streams.xml", fwConfig("5.0.0", body));
    ConfigFileUpdater::checkAndUpgrade(def, "FwConfig");  // works on the local copy
    Parsed parsed(local);
    EXPECT_EQ("8.1.1", parsed.version());
    EXPECT_EQ(body, parsed.xml()) << "no per-file step applies to this name";
    EXPECT_EQ(fwConfig("5.0.0", body), TempTree::read(def));
    EXPECT_EQ((std::vector<std::string>{"streams.xml"}), TempTree::list(tree.path("A/etc/local")));

    // Every level in between is a valid start.
    for (const std::string version : {"5.1.3", "6.0.0", "6.7.0", "7.0.0", "7.4.2", "8.0.0"}) {
        const std::string file = tree.write("mid/" + version + ".xml", fwConfig(version, "<S/>"));
        ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
        EXPECT_EQ("8.1.1", Parsed(file).version()) << version;
    }
}

TEST(ConfigFileUpdater, VersionErrors) {
    TempTree tree;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"8.2.0", "Unable to perform downgrades"},
        {"9.0.0", "Unable to perform downgrades"},
        {"-1.0.0", "Unable to perform downgrades"},
        {"5.5.0", "Version not supported: 5.5.0"},
        {"4.0.0", "Version not supported: 4.0.0"},
        {"8.1", "Version number is in incorrect format: 8.1"},
        {"8.100.0", "Version number is in incorrect format: 8.100.0"},
        {"8", "Version number is in incorrect format: 8"},
        {"x.1.0", "Unable to parse the version number string: x.1.0"},
        {"8..0", "Unable to parse the version number string: 8..0"},
        {" 8.1.0", "Unable to parse the version number string:  8.1.0"},
    };
    for (const auto& [version, message] : cases) {
        const std::string file = tree.write("v/x.xml", fwConfig(version, "<S/>"));
        try {
            ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
            ADD_FAILURE() << version;
        } catch (const ferrowind::Exception& e) {
            EXPECT_EQ(message, std::string(e.what())) << version;
        }
        EXPECT_EQ(fwConfig(version, "<S/>"), TempTree::read(file));
    }

    const std::string no_version = tree.write("n/x.xml", "<FwConfig><S/></FwConfig>");
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::checkAndUpgrade(no_version, "FwConfig"),
                         ConfigFileUpdater::ConfigFileVersionException,
                         "Incompatible configuration file: " + no_version);
    const std::string wrong_root = tree.write("r/x.xml", "<Other version=\"5.0.0\"/>");
    EXPECT_THROW(ConfigFileUpdater::checkAndUpgrade(wrong_root, "FwConfig"),
                 ConfigFileUpdater::MissingRootElementException);
    const std::string broken = tree.write("b/x.xml", "<FwConfig");
    EXPECT_THROW(ConfigFileUpdater::checkAndUpgrade(broken, "FwConfig"),
                 ConfigFileUpdater::ReadConfigException);
}

TEST(ConfigFileUpdater, VersionLevels) {
    ConfigFileUpdater updater;
    EXPECT_EQ(801, updater.getTargetLevel());
    EXPECT_EQ(0, updater.getCurrentLevel());
    EXPECT_EQ(801, updater.extractVersionLevel("tests"));
    EXPECT_EQ(500, updater.extractVersionLevel("5.0.0"));
    EXPECT_EQ(607, updater.extractVersionLevel("6.7.x"));
    EXPECT_EQ(801, updater.extractVersionLevel("+8.01."));
}

TEST(ConfigFileUpdater, TermLookupTable) {
    ferrowind::ConfigFileUpdater51x60x plain;
    const auto& table = plain.getTermLookupTable();
    EXPECT_EQ(201u, table.size());
    std::map<std::string, int> per_vocabulary;
    for (const auto& [old_id, new_id] : table) ++per_vocabulary[new_id.substr(0, new_id.find('.'))];
    EXPECT_EQ(135, per_vocabulary["http"]);
    EXPECT_EQ(51, per_vocabulary["flow"]);
    EXPECT_EQ(15, per_vocabulary["time"]);

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"clickstream#c-ip", "flow.c-ip"},
        {"urn:vocab:clickstream#c-ip", "flow.c-ip"},
        {"clickstream.http-event", "http.event"},
        {"clickstream#http-event", "http.event"},
        {"clickstream.robot", "http.robot"},
        {"clickstream.data-center-time", "flow.data-center-time"},
        {"urn:vocab:clickstream#epoch-time", "time.epoch-time"},
        {"clickstream.unknown", ""},
        {"http.status", ""},
        {"requests:clickstream.status$", ""},  // forms of replay queries only in that file
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(expected, plain.getUpdatedTerm(value)) << value;

    ferrowind::ReplayQueriesConfigFileUpdater51x60x replay;
    const std::vector<std::pair<std::string, std::string>> replay_cases = {
        {"requests:clickstream.status$", "requests:http.status$"},
        {".+:clickstream#c-ip", ".+:flow.c-ip"},
        {"requests:.+:clickstream.host$", ".+:http.host$"},  // the later prefix replaces the first
        {"clickstream.status$x", ""},
        {"clickstream.status", "http.status"},
    };
    for (const auto& [value, expected] : replay_cases)
        EXPECT_EQ(expected, replay.getUpdatedTerm(value)) << value;
}

TEST(ConfigFileUpdater, ProtocolsFrom50) {
    TempTree tree;
    const std::string file = tree.write(
        "etc/local/protocols.xml",
        fwConfig(
            "5.0.0",
            "<Protocol id=\"p1\"><Name>HTTP (no content)</Name><EventType>clickstream.http-event</EventType>"
            "<Extract term=\"clickstream.page-title\">t</Extract><Extract "
            "term=\"urn:vocab:clickstream#host\">"
            "h</Extract></Protocol>"
            "<Protocol "
            "id=\"p2\"><Name>Other</Name><EventType>x</EventType><Term>clickstream#c-ip</Term></Protocol>"));
    ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
    Parsed parsed(file);
    EXPECT_EQ("8.1.1", parsed.version());
    EXPECT_EQ(
        "<Protocol id=\"p1\"><Name>HTTP (no content)</Name><Extract term=\"http.host\">h</Extract>"
        "<MaxRequestContentLength>1024</MaxRequestContentLength><MaxResponseContentLength>10240</"
        "MaxResponseContentLength>"
        "<RawRequestHeaders>false</RawRequestHeaders><RawResponseHeaders>false</RawResponseHeaders>"
        "<AllowSearchingContentForCharset>true</AllowSearchingContentForCharset>"
        "<AllowUtf8Conversion>false</AllowUtf8Conversion></Protocol>"
        "<Protocol id=\"p2\"><Name>Other</Name><Term>flow.c-ip</Term></Protocol>",
        parsed.xml());
}

TEST(ConfigFileUpdater, AFailedFirstStepLeavesTheFileAsItWas) {
    TempTree tree;
    const std::string original =
        fwConfig("5.0.0",
                 "<Protocol id=\"p1\"><Name>A</Name><EventType>e</EventType></Protocol><Protocol "
                 "id=\"p2\"><Name>B</Name></Protocol>");
    const std::string file = tree.write("etc/local/protocols.xml", original);
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::checkAndUpgrade(file, "FwConfig"),
                         ConfigFileUpdater::XMLNodeNotFound, "Unable to find xml node: EventType");
    EXPECT_EQ(original, TempTree::read(file));
    EXPECT_EQ((std::vector<std::string>{"protocols.xml"}), TempTree::list(tree.path("etc/local")));
}

TEST(ConfigFileUpdater, AFailureHalfWayKeepsTheStepsBeforeIt) {
    TempTree tree;
    // Both per-file names in the path: 5.0 takes the services step, 5.1 the
    // reactors step, which finds no Reactor element.
    const std::string file =
        tree.write("reactors.xml.d/services.xml",
                   fwConfig("5.0.0",
                            "<Server id=\"main-server\"><DoziService id=\"ui-service\"><Option "
                            "name=\"directory\">./ui</Option>"
                            "</DoziService><Service "
                            "id=\"config-service\"><UIDirectory>./ui</UIDirectory></Service></Server>"));
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::checkAndUpgrade(file, "FwConfig"),
                         ConfigFileUpdater::XMLNodeNotFound, "Unable to find xml node: Reactor");
    Parsed parsed(file);
    EXPECT_EQ("5.1.0", parsed.version());
    EXPECT_EQ(
        "<Server id=\"main-server\"><DoziService id=\"ui-service\"><Option name=\"directory\">../ui</Option>"
        "</DoziService><Service id=\"config-service\"><UIDirectory>../ui</UIDirectory></Service></Server>",
        parsed.xml());
    EXPECT_EQ((std::vector<std::string>{"services.xml"}), TempTree::list(tree.path("reactors.xml.d")));
}

TEST(ConfigFileUpdater, ServicesKeepAnotherUiDirectory) {
    TempTree tree;
    const std::string body =
        "<Server id=\"main-server\"><DoziService id=\"ui-service\"><Option "
        "name=\"directory\">/srv/ui</Option>"
        "</DoziService><Service id=\"config-service\"><UIDirectory>ui</UIDirectory></Service></Server>";
    const std::string file = tree.write("local/services.xml", fwConfig("5.0.0", body));
    ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
    Parsed parsed(file);
    EXPECT_EQ("8.1.1", parsed.version());
    EXPECT_EQ(body, parsed.xml());

    const std::string missing =
        tree.write("m/services.xml", fwConfig("5.0.0", "<Server id=\"main-server\"/>"));
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::checkAndUpgrade(missing, "FwConfig"),
                         ConfigFileUpdater::XMLNodeNotFound, "Unable to find xml node: DoziService");
}

TEST(ConfigFileUpdater, CodecsFrom50) {
    TempTree tree;
    const std::string file = tree.write(
        "local/codecs.xml",
        fwConfig(
            "5.0.0",
            "<Codec id=\"c0\"><Plugin>LogCodec</Plugin><Field term=\"clickstream.time\">t</Field></Codec>"
            "<Codec id=\"c1\"><Plugin>JSONCodec</Plugin><Field term=\"clickstream.date\">d</Field>"
            "<Field term=\"clickstream.time\">t</Field><Field "
            "term=\"clickstream#referer\">r</Field></Codec>"));
    ConfigFileUpdater::checkAndUpgrade(file, "FwConfig");
    Parsed parsed(file);
    EXPECT_EQ("8.1.1", parsed.version());
    EXPECT_EQ(
        "<Codec id=\"c0\"><Plugin>LogCodec</Plugin><Field term=\"time.time\">t</Field></Codec>"
        "<Codec id=\"c1\"><Plugin>JSONCodec</Plugin><Field term=\"http.referer\">r</Field>"
        "<Field term=\"flow.c-port\">client_port</Field><Field term=\"flow.s-port\">server_port</Field>"
        "<Field term=\"time.date-time\">timestamp</Field></Codec>",
        parsed.xml());

    const std::string incomplete = tree.write(
        "x/codecs.xml",
        fwConfig("5.0.0",
                 "<Codec id=\"c\"><Plugin>JSONCodec</Plugin><Field term=\"clickstream.time\"/></Codec>"));
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::checkAndUpgrade(incomplete, "FwConfig"),
                         ConfigFileUpdater::XMLNodeNotFound, "Unable to find xml node");
}

TEST(ConfigFileUpdater, TermRenamingInReactorsAndReplayQueries) {
    TempTree tree;
    const std::string reactors = tree.write(
        "local/reactors.xml",
        fwConfig("5.1.0",
                 "<Workspace>clickstream.host</Workspace>"
                 "<Reactor id=\"r\"><Comparison><Term>urn:vocab:clickstream#c-ip</Term><Type>equals</Type>"
                 "<Value>clickstream.s-ip</Value></Comparison></Reactor><Connection "
                 "from=\"clickstream.status\"/>"));
    ConfigFileUpdater::checkAndUpgrade(reactors, "FwConfig");
    EXPECT_EQ(
        "<Workspace>clickstream.host</Workspace>"
        "<Reactor "
        "id=\"r\"><Comparison><Term>flow.c-ip</Term><Type>equals</Type><Value>flow.s-ip</Value></Comparison>"
        "</Reactor><Connection from=\"http.status\"/>",
        Parsed(reactors).xml())
        << "renaming starts at the first Reactor element";

    const std::string replay = tree.write("local/ReplayQueries.xml",
                                          fwConfig("5.1.0",
                                                   "<Replay id=\"1\"><Q>clickstream.status</Q></Replay>"
                                                   "<Replay id=\"0\"><Q>requests:clickstream.status$</Q><Q "
                                                   "q=\".+:clickstream#uri-stem\"/></Replay>"));
    ConfigFileUpdater::checkAndUpgrade(replay, "FwConfig");
    Parsed parsed(replay);
    EXPECT_EQ("8.1.1", parsed.version());
    EXPECT_EQ(
        "<Replay id=\"1\"><Q>clickstream.status</Q></Replay>"
        "<Replay id=\"0\"><Q>requests:http.status$</Q><Q q=\".+:http.uri-stem\"/></Replay>",
        parsed.xml());

    const std::string no_start = tree.write("y/protocols.xml", fwConfig("5.1.0", "<Codec/>"));
    EXPECT_THROW(ConfigFileUpdater::checkAndUpgrade(no_start, "FwConfig"),
                 ConfigFileUpdater::XMLNodeNotFound);
    EXPECT_EQ(fwConfig("5.1.0", "<Codec/>"), TempTree::read(no_start));
}

TEST(ConfigFileUpdater, NodeEditing) {
    const std::string text = "<R><A k=\"1\">a</A><A k=\"2\">b</A></R>";
    xmlDoc* doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0);
    ASSERT_NE(nullptr, doc);
    xmlNode* root = xmlDocGetRootElement(doc);
    ConfigFileUpdater::addNewNode(root, "B", "x&y", "t", "v");
    ConfigFileUpdater::addNewNode(root, "C", "");
    ConfigFileUpdater::modifyNodeValue(root, "A", "b", "c<d");
    ConfigFileUpdater::modifyNodeProp(root, "A", "k", "1", "9");
    ConfigFileUpdater::removeExistingNode(root, "C");
    std::ostringstream out;
    ConfigManager::writeConfigXML(out, root, false);
    EXPECT_EQ("<R><A k=\"9\">a</A><A k=\"2\">c&lt;d</A><B t=\"v\">x&amp;y</B></R>", out.str());

    EXPECT_THROW(ConfigFileUpdater::removeExistingNode(root, "C"), ConfigFileUpdater::XMLNodeNotFound);
    EXPECT_THROW(ConfigFileUpdater::removeExistingNode(nullptr), ConfigFileUpdater::XMLNodeNotFound);
    EXPECT_THROW(ConfigFileUpdater::modifyNodeValue(root, "A", "zz", "v"),
                 ConfigFileUpdater::XMLNodeNotFound);
    EXPECT_THROW_MESSAGE(ConfigFileUpdater::modifyNodeProp(root, "A", "k", "7", "8"),
                         ConfigFileUpdater::XMLNodeNotFound, "Unable to find xml node: A");
    xmlFreeDoc(doc);
}
