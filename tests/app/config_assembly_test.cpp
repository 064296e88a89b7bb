// .conf grammar and the sources of the flat configuration, in their order.
#include "app/support/TestFiles.hpp"

#include <marrowfin/ConfigAssembly.hpp>

#include <gtest/gtest.h>

#include <expect_throw.hpp>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace ferrowind::capture;
using ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT;
using ferrowind::CAPTURE_RUN_MODE_MODULAR_INPUT;
using ferrowind::CAPTURE_RUN_MODE_OTHER;

namespace {

struct LineCase {
    std::string line;
    ConfLineKind kind;
    std::string key;
    std::string value;
};

TEST(ConfLine, Grammar) {
    const LineCase cases[] = {
        {"", ConfLineKind::EMPTY, "", ""},
        {" \t \r", ConfLineKind::EMPTY, "", ""},
        {"[marrowfin]", ConfLineKind::STANZA, "", ""},
        {"  [any thing = here]  ", ConfLineKind::STANZA, "", ""},
        {"# port = 1", ConfLineKind::COMMENT, "", ""},
        {"   #comment", ConfLineKind::COMMENT, "", ""},
        {"a=b=c", ConfLineKind::KEY_VALUE, "a=b", "c"},
        {"a = b=c", ConfLineKind::KEY_VALUE, "a", "b=c"},
        {"a==b", ConfLineKind::KEY_VALUE, "a=", "b"},
        {"  port \t=   8889  \r", ConfLineKind::KEY_VALUE, "port", "8889"},
        {"port =", ConfLineKind::KEY_VALUE, "port", ""},
        {"= value", ConfLineKind::KEY_VALUE, "", "value"},
        {"filter = tcp port 80 # not a comment", ConfLineKind::KEY_VALUE, "filter",
         "tcp port 80 # not a comment"},
        {"k\t=\tsome  spaced   value", ConfLineKind::KEY_VALUE, "k", "some  spaced   value"},
        {"plain words", ConfLineKind::INVALID, "", ""},
        {"a b = c", ConfLineKind::INVALID, "", ""},
        {"[unclosed", ConfLineKind::INVALID, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("line: '" + c.line + "'");
        std::string key = "unset";
        std::string value = "unset";
        EXPECT_EQ(parseConfLine(c.line, key, value), c.kind);
        if (c.kind == ConfLineKind::KEY_VALUE) {
            EXPECT_EQ(key, c.key);
            EXPECT_EQ(value, c.value);
        }
    }
}

// An installation: <root>/default and <root>/local.
class ConfLayout : public ::testing::Test {
protected:
    ConfigAssembly assembly(ferrowind::CaptureRunMode mode = CAPTURE_RUN_MODE_OTHER) const {
        return ConfigAssembly(dir.mkdir("default"), mode);
    }

    mftest::TempDir dir;
};

TEST_F(ConfLayout, LocalOverDefaultMarrowfinOverInputsOverridesLast) {
    dir.write("default/inputs.conf", "[marrowfin://x]\nindex = fromInputs\nhost = h0\nmaxFlows = 10\n");
    dir.write("local/inputs.conf", "host = localInputs\n");
    dir.write("default/marrowfin.conf",
              "[marrowfin]\nport = 8889\npingInterval = 5\nmaxFlows = 20\n[other]\npingInterval = 7\n");
    dir.write("local/marrowfin.conf", "[marrowfin]\nport = 9000\n");
    auto a = assembly();
    a.m_config_overrides = {{"maxFlows", "30"}, {"interface", "eth1"}};
    const FlatConfig config = a.assembleFlatConfig();
    EXPECT_EQ(config, (FlatConfig{{"index", "fromInputs"},
                                  {"host", "localInputs"},
                                  {"port", "9000"},
                                  {"pingInterval", "7"},  // the later stanza of one file wins
                                  {"maxFlows", "30"},
                                  {"marrowfincapture.0.interface", "eth1"}}));
}

TEST_F(ConfLayout, InputModuleTakesStdinInsteadOfInputsConf) {
    dir.write("default/inputs.conf", "index = fromInputs\n");
    dir.write("default/marrowfin.conf", "host = fromConf\n");
    std::istringstream stdinText(
        "<input><configuration><stanza name=\"marrowfin://x\">"
        "<param name=\"host\">web01</param><param name=\"index\">main</param>"
        "<param name=\"marrowfin_id\">a&amp;b</param></stanza></configuration></input>");
    std::streambuf* saved = std::cin.rdbuf(stdinText.rdbuf());
    auto a = assembly(CAPTURE_RUN_MODE_MODULAR_INPUT);
    const FlatConfig config = a.assembleFlatConfig();
    std::cin.rdbuf(saved);
    EXPECT_EQ(config, (FlatConfig{{"host", "fromConf"}, {"index", "main"}, {"marrowfin_id", "a&amp;b"}}));
    EXPECT_NE(a.m_modular_input_config.find("web01"), std::string::npos);
}

TEST_F(ConfLayout, BadLineNamesFileAndLineAndKeepsEarlierKeys) {
    const std::string file = dir.write("default/marrowfin.conf", "port = 1\n  plain words  \nmaxFlows = 2\n");
    FlatConfig config;
    EXPECT_THROW_MESSAGE(assembly().getConfigFromConfFiles(config, "marrowfin"), ConfigFileParsingException,
                         "Error parsing " + file + ": Can't parse 'plain words'");
    EXPECT_EQ(config, (FlatConfig{{"port", "1"}}));
}

TEST_F(ConfLayout, MissingFilesReadNothing) {
    FlatConfig config{{"kept", "1"}};
    assembly().getConfigFromConfFiles(config, "inputs");
    EXPECT_EQ(config, (FlatConfig{{"kept", "1"}}));
}

TEST_F(ConfLayout, MemoryTextSkipsBadLines) {
    FlatConfig config;
    assembly().getConfigFromConfMemory(
        config, "netflowElement.0.id = 1\nnot a line\n[s]\nnetflowElement.0.termid = t\n");
    EXPECT_EQ(config, (FlatConfig{{"netflowElement.0.id", "1"}, {"netflowElement.0.termid", "t"}}));
}

TEST(ModularInput, ParamElements) {
    const std::pair<std::string, FlatConfig> cases[] = {
        {"<param name=\"host\">web01</param><param name=\"index\">main</param>",
         {{"host", "web01"}, {"index", "main"}}},
        {"<param name=\"a\">x &amp; y</param>", {{"a", "x &amp; y"}}},
        {"<param name=\"a\"></param>", {{"a", ""}}},
        {"<param name=\"a\">1</param>\n<param name=\"a\">2</param>", {{"a", "2"}}},
        {"<param name=\"a\" >1</param>", {}},         // blank before ">"
        {"<param name=\"a\" x=\"y\">1</param>", {}},  // second attribute
        {"<param  name=\"a\">1</param>", {}},         // two blanks
        {"<param name=\"a\">1<b/></param><param name=\"c\">2</param>", {{"c", "2"}}},
        {"<param name=\"a\">unterminated", {}},
        {"no params at all", {}},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        FlatConfig config;
        ConfigAssembly::parseModularInputConfig(text, config);
        EXPECT_EQ(config, expected);
    }
}

TEST_F(ConfLayout, CommandLineOverrides) {
    auto a = assembly();
    a.m_config_overrides = {{"host", "h1"},   {"index", "i1"},       {"sslVerifyServerCert", "true"},
                            {"port", "9001"}, {"filter", "tcp"},     {"repeat", "1"},
                            {"sysTime", "1"}, {"offline", "f.pcap"}, {"bitsPerSecond", "5"}};
    FlatConfig config;
    a.applyConfigOverridesFromCommandLine(config);
    EXPECT_EQ(config, (FlatConfig{{"host", "h1"},
                                  {"index", "i1"},
                                  {"sslVerifyServerCert", "true"},
                                  {"port", "9001"},
                                  {"marrowfincapture.0.filter", "tcp"}}));

    const std::pair<std::string, std::string> bad[] = {
        {"tcpServer", "Invalid param: tcpServer"},
        {"marrowfincapture", "Invalid param: marrowfincapture"},
        {"processingthreads", "Unknown param: processingthreads"},  // keys match in their exact case
        {"marrowfincapture.0.repeat", "Unknown param: marrowfincapture.0.repeat"},
    };
    for (const auto& [key, message] : bad) {
        a.m_config_overrides = {{"host", "h2"}, {key, "x"}};
        config.clear();
        try {
            a.applyConfigOverridesFromCommandLine(config);
            ADD_FAILURE() << key << " accepted";
        } catch (const ferrowind::Exception& e) {
            EXPECT_EQ(e.what(), message);
        }
        EXPECT_EQ(config.count("host"), 1u) << "overrides before the bad one stay";
    }
}

TEST_F(ConfLayout, TemplateFlagAndTemplatePath) {
    auto a = assembly();
    FlatConfig config{{"configTemplateName", "t1"}};
    a.setProductTemplateEnabledFlag();
    EXPECT_FALSE(a.m_product_template_enabled);
    a.updateConfigTemplatePath(config);
    EXPECT_EQ(config["configTemplateName"], "t1");

    dir.write("local/marrowfin.conf", "[marrowfin]\nconfigTemplateName = \n");
    a.setProductTemplateEnabledFlag();
    EXPECT_FALSE(a.m_product_template_enabled) << "an empty name is no template";

    dir.write("local/marrowfin.conf", "[marrowfin]\nconfigTemplateName = t1\n");
    a.setProductTemplateEnabledFlag();
    EXPECT_TRUE(a.m_product_template_enabled);
    a.updateConfigTemplatePath(config);
    EXPECT_EQ(config["configTemplateName"], (dir.path() / "configs" / "t1").string());
}

TEST_F(ConfLayout, DirectoryNormalisedAndScriptsDirectoryPerMode) {
    const std::string defaultDir = dir.mkdir("default");
    EXPECT_EQ(ConfigAssembly(defaultDir + "/", CAPTURE_RUN_MODE_OTHER).defaultConfigDir(), defaultDir);
    EXPECT_EQ(ConfigAssembly(defaultDir + "/../default", CAPTURE_RUN_MODE_OTHER).defaultConfigDir(),
              defaultDir);
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(ConfigAssembly("default", CAPTURE_RUN_MODE_OTHER).defaultConfigDir(), defaultDir);
    fs::current_path(saved);

    EXPECT_EQ(ConfigAssembly(defaultDir, CAPTURE_RUN_MODE_INDEPENDENT_AGENT).m_scripts_directory,
              (dir.path() / "scripts").string());
    EXPECT_EQ(ConfigAssembly(defaultDir, CAPTURE_RUN_MODE_MODULAR_INPUT).m_scripts_directory,
              dir.path().string());

    const std::string file = dir.write("afile", "");
    const std::string missing = (dir.path() / "missing").string();
    const std::pair<std::string, std::string> bad[] = {{file, file}, {file + "/", file}, {missing, missing}};
    for (const auto& [arg, named] : bad) {
        try {
            ConfigAssembly(arg, CAPTURE_RUN_MODE_OTHER);
            ADD_FAILURE() << arg;
        } catch (const DefaultConfigDirectoryException& e) {
            EXPECT_EQ(e.what(),
                      "Specified default config directory doesn't exist or isn't a directory: " + named);
        }
    }
}

TEST_F(ConfLayout, ConfFilesAsXmlNode) {
    dir.write("default/marrowfin.conf", "port = 8889\ntcpServer.0.port = 80\n");
    dir.write("local/marrowfin.conf", "port = 9000\n");
    EXPECT_EQ(mftest::xmlText(assembly().createXmlConfigNodeFromConfFiles("marrowfin").get()),
              "<FwConfig><Port>9000</Port><TcpServer><Port>80</Port></TcpServer></FwConfig>");
}

TEST(ConvertXml, WritesKnownElementsAsConfLines) {
    mftest::TempDir dir;
    const std::string xml = dir.write("local/marrowfin.xml",
                                      "<?xml version=\"1.0\"?>\n<FwConfig xmlns=\"x\" version=\"8.1.1\">\n"
                                      "  <Port>8890</Port>\n  <DataDirectory>../data</DataDirectory>\n  "
                                      "<UIDirectory>/srv/ui</UIDirectory>\n"
                                      "  <Unknown>1</Unknown>\n  <TarvikIndex>main</TarvikIndex>\n"
                                      "  <TcpServer><Address>10.1.1.1</Address><Port>80</Port></TcpServer>\n"
                                      "  <TcpServer><Port>443</Port></TcpServer>\n"
                                      "  <Extract term=\"http.host\"><Name>n</Name></Extract>\n"
                                      "  <ProcessingThreads></ProcessingThreads>\n</FwConfig>\n");
    const std::string conf = (dir.path() / "local/marrowfin.conf").string();
    ConfigAssembly::convertXmlFileToConfFile(xml, conf);
    EXPECT_EQ(mftest::readFile(conf),
              "[marrowfin]\n"
              "extract.0.name = n\n"
              "index = main\n"
              "port = 8890\n"
              "tcpServer.0.address = 10.1.1.1\n"
              "tcpServer.0.port = 80\n"
              "tcpServer.1.port = 443\n"
              "uiDirectory = /srv/ui\n");
}

TEST(ConvertXml, FailureLeavesTargetUntouched) {
    mftest::TempDir dir;
    const std::string conf = dir.write("local/marrowfin.conf", "port = 1\n");
    const std::pair<std::string, std::string> cases[] = {
        {dir.write("a.xml", "<FwConfig><Port>"), "Unable to read config file: "},
        {dir.write("b.xml", "<Other><Port>1</Port></Other>"),
         "Configuration file is missing the root config element: "},
        {(dir.path() / "missing.xml").string(), "Unable to read config file: "},
    };
    for (const auto& [xml, prefix] : cases) {
        try {
            ConfigAssembly::convertXmlFileToConfFile(xml, conf);
            ADD_FAILURE() << xml;
        } catch (const ferrowind::Exception& e) {
            EXPECT_EQ(e.what(), prefix + xml);
        }
        EXPECT_EQ(mftest::readFile(conf), "port = 1\n");
    }
}

}  // namespace

TEST(ConfKeys, MisspeltAndWronglyCasedKeysAreUnknown) {
    const struct {
        const char* key;
        bool known;
    } cases[] = {
        {"port", true},
        {"processingThreads", true},
        {"index", true},
        {"marrowfincapture.0.interface", true},
        {"marrowfincapture.12.interface", true},
        {"Port", false},
        {"processingthreads", false},
        {"prot", false},
        {"marrowfincapture", false},
        {"marrowfincapture.0.Interface", false},
        {"marrowfincapture.x.interface", false},
        {"marrowfincapture..interface", false},
        {"marrowfincapture.0", false},
        {"port.0.x", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ConfigAssembly::isKnownConfKey(c.key), c.known) << c.key;
}
