// What the command line leaves in MainConfig, -s arguments and the template line.
#include "app/support/TestFiles.hpp"

#include <marrowfin/MainConfig.hpp>

#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <vector>

namespace fs = std::filesystem;
using ferrowind::capture::StreamServerConfig;
using mftest::readFile;

namespace {

// An independent agent (agent/bin/marrowfin beside agent/default/marrowfin.conf)
// and an add-on (app/linux/bin/marrowfin with app/default/marrowfin.conf).
class Layouts : public ::testing::Test {
protected:
    Layouts() {
        dir.write("agent/default/marrowfin.conf", "[marrowfin]\n");
        dir.write("app/default/marrowfin.conf", "[marrowfin]\n");
    }
    std::string agent() const { return (dir.path() / "agent/bin/marrowfin").string(); }
    std::string addon() const { return (dir.path() / "app/linux/bin/marrowfin").string(); }

    int parse(MainConfig& config, const std::string& program, std::vector<std::string> args) const {
        config.detectIndependentAgent(program);
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& arg : args) argv.push_back(arg.data());
        return config.parseArgs(static_cast<int>(argv.size()), argv.data());
    }

    mftest::TempDir dir;
};

TEST_F(Layouts, InputModuleModeChoice) {
    struct Case {
        bool independent;
        std::vector<std::string> args;
        bool modularInput;
    };
    const Case cases[] = {
        {false, {}, true},
        {false, {"-v"}, false},
        {false, {"--modinput"}, true},
        {false, {"--validate-arguments"}, true},
        {true, {}, false},
        {true, {"--modinput"}, false},
        {true, {"--validate-arguments"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args) + (c.independent ? " agent" : " add-on"));
        MainConfig config;
        ASSERT_EQ(parse(config, c.independent ? agent() : addon(), c.args), 0);
        EXPECT_EQ(config.m_independent_agent, c.independent);
        EXPECT_EQ(static_cast<bool>(config.m_modular_input), c.modularInput);
        EXPECT_EQ(config.m_config_dir, c.independent ? (dir.path() / "agent/default").string()
                                                     : (dir.path() / "app/default/").string());
        EXPECT_EQ(config.m_bin_dir, fs::path(c.independent ? agent() : addon()).parent_path().string());
    }
}

TEST_F(Layouts, OptionValues) {
    const std::string pcap = dir.write("in/a.pcap", "");
    const std::string pcapDir = dir.mkdir("in/dir");
    const std::string pem = dir.write("in/key.pem", "");
    const fs::path saved = fs::current_path();
    fs::current_path(dir.path() / "in");
    MainConfig config;
    const int result = parse(config, addon(),
                             {"-Dx",
                              "-v",
                              "--repeat",
                              "--systimeX",
                              "-b",
                              "10737418240",
                              "-s",
                              "HTTPS://Web01.Example:9000",
                              "-s",
                              "h2",
                              "--afteringest",
                              "move",
                              "-r",
                              "a.pcap",
                              "./dir/../a.pcap",
                              "--pcapdir",
                              "dir/",
                              "--afteringest",
                              "move",
                              "sub",
                              "--index",
                              "first",
                              "--index",
                              "main",
                              "--processingThreads",
                              "-v",
                              "--addsslkey",
                              "k1",
                              "key.pem",
                              "-pw-",
                              "--iflist",
                              "--deletesslkey",
                              "k2"});
    fs::current_path(saved);
    ASSERT_EQ(result, 0);
    EXPECT_TRUE(config.m_daemon);
    EXPECT_TRUE(config.m_verbose);
    EXPECT_TRUE(config.m_repeat);
    EXPECT_TRUE(config.m_systime);
    EXPECT_EQ(config.m_bits_per_second, "10737418240");
    ASSERT_EQ(config.m_stream_servers.size(), 2u);
    EXPECT_EQ(config.m_stream_servers[0].m_arg, "HTTPS://Web01.Example:9000");
    EXPECT_EQ(config.m_stream_servers[0].m_host, "web01.example");
    EXPECT_EQ(config.m_stream_servers[0].m_port, 9000);
    EXPECT_TRUE(config.m_stream_servers[0].m_https);
    EXPECT_EQ(config.m_stream_servers[1].m_host, "h2");
    EXPECT_EQ(config.m_pcap_files, (std::vector<std::string>{pcap, pcap}));
    EXPECT_EQ(config.m_pcap_dirs, (std::vector<std::string>{pcapDir}));
    EXPECT_EQ(config.m_after_ingest, "move sub");
    EXPECT_EQ(config.m_config_overrides,
              (std::map<std::string, std::string>{{"index", "main"}, {"processingThreads", "-v"}}));
    EXPECT_TRUE(config.m_addsslkey);
    EXPECT_EQ(config.m_pem_file, pem);
    EXPECT_EQ(config.m_password, "-pw-");
    EXPECT_TRUE(config.m_iflist);
    EXPECT_TRUE(config.m_deletesslkey);
    EXPECT_EQ(config.m_key_name, "k2");
    EXPECT_FALSE(static_cast<bool>(config.m_modular_input));
}

TEST_F(Layouts, InstallationOwnerFromPermissionsScript) {
    EXPECT_EQ(MainConfig::getDefaultConfFileOwner(agent()), -1);
    const std::string script = dir.write("agent/scripts/set_permissions.sh", "#!/bin/sh\n");
    if (::chown(script.c_str(), 4321, static_cast<gid_t>(-1)) != 0)
        GTEST_SKIP() << "needs root to hand the file over";
    EXPECT_EQ(MainConfig::getDefaultConfFileOwner(agent()), 4321);
    fs::remove(script);
    dir.mkdir("agent/scripts/set_permissions.sh");
    EXPECT_EQ(MainConfig::getDefaultConfFileOwner(agent()), -1) << "only a regular file counts";
}

TEST_F(Layouts, AfterIngestMoveTakesOnlyAPlainWord) {
    const std::string pcap = dir.write("a.pcap", "");
    MainConfig first;
    ASSERT_EQ(parse(first, addon(), {"--afteringest", "move", "-r", pcap}), 0);
    EXPECT_EQ(first.m_after_ingest, "move");
    EXPECT_EQ(first.m_pcap_files.size(), 1u);
    MainConfig last;
    ASSERT_EQ(parse(last, addon(), {"--afteringest", "move"}), 0);
    EXPECT_EQ(last.m_after_ingest, "move");
}

TEST_F(Layouts, TemplateOption) {
    MainConfig activate;
    ASSERT_EQ(parse(activate, agent(), {"-c", "-v"}), 0);
    EXPECT_TRUE(activate.m_activate_template);
    EXPECT_EQ(activate.m_template_name, "-v");
    EXPECT_FALSE(activate.m_verbose);
    MainConfig deactivate;
    ASSERT_EQ(parse(deactivate, agent(), {"-v", "-c"}), 0);
    EXPECT_TRUE(deactivate.m_deactivate_template);
    EXPECT_FALSE(deactivate.m_activate_template);
}

TEST_F(Layouts, BitRateLimits) {
    const std::pair<std::string, int> cases[] = {
        {"0", 0}, {"10737418240", 0}, {"10737418241", -2}, {"-1", -2}, {"fast", -2}, {"", -2}, {"1e3", -2}};
    for (const auto& [value, expected] : cases) {
        MainConfig config;
        testing::internal::CaptureStderr();
        EXPECT_EQ(parse(config, agent(), {"-b", value}), expected) << value;
        testing::internal::GetCapturedStderr();
    }
}

TEST(StreamServerConfig, Parse) {
    struct Case {
        std::string arg;
        bool valid;
        std::string host;
        int port;
        bool https;
    };
    const Case cases[] = {
        {"HTTPS://Web01:9000", true, "web01", 9000, true},
        {"http://Host", true, "host", 8889, false},
        {"10.0.0.1:65535", true, "10.0.0.1", 65535, false},
        {"Https://h", true, "h", 8889, true},
        {"ftp://h", false, "", 0, false},  // "ftp" becomes the host, "//h" no port
        {"h:abc", false, "", 0, false},
        {"h:", false, "", 0, false},
        {"h:-1", false, "", 0, false},
        {"h:+80", false, "", 0, false},
        {"h:65536", false, "", 0, false},
        {"h:80:81", false, "", 0, false},
        {":80", false, "", 0, false},
        {"https://", false, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arg);
        StreamServerConfig server;
        ASSERT_EQ(server.parse(c.arg), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(server.m_arg, c.arg);
        EXPECT_EQ(server.m_host, c.host);
        EXPECT_EQ(server.m_port, c.port);
        EXPECT_EQ(server.m_https, c.https);
    }
}

TEST(TemplateLine, RewritesTheLocalFileWithoutGrowingIt) {
    mftest::TempDir dir;
    fs::path file = dir.path() / "local/marrowfin.conf";

    EXPECT_TRUE(MainConfig::updateConfigurationFile(file, "")) << "nothing to deactivate";
    EXPECT_FALSE(fs::exists(file));

    ASSERT_TRUE(MainConfig::updateConfigurationFile(file, "t1"));
    EXPECT_EQ(readFile(file), "[marrowfin]\nconfigTemplateName = t1\n");

    dir.write("local/marrowfin.conf", "[marrowfin]\nport = 9000\nconfigTemplateName=old\t\nmaxFlows = 3");
    ASSERT_TRUE(MainConfig::updateConfigurationFile(file, "t2"));
    ASSERT_TRUE(MainConfig::updateConfigurationFile(file, "t2"));
    EXPECT_EQ(readFile(file), "[marrowfin]\nport = 9000\nconfigTemplateName = t2\nmaxFlows = 3\n");

    ASSERT_TRUE(MainConfig::updateConfigurationFile(file, ""));
    EXPECT_EQ(readFile(file), "[marrowfin]\nport = 9000\nmaxFlows = 3\n");
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));

    // "=" with nothing after it on the line: the next line is not part of the setting.
    dir.write("local/marrowfin.conf", "configTemplateName =\nport = 1\n");
    ASSERT_TRUE(MainConfig::updateConfigurationFile(file, "t3"));
    EXPECT_EQ(readFile(file), "configTemplateName = t3\nport = 1\n");
}

TEST(TemplateLine, SafeNames) {
    for (const char* name : {"t1", "-v", "my template", "a.b", "..a"})
        EXPECT_TRUE(MainConfig::isSafeTemplateName(name)) << name;
    for (const char* name : {"", ".", "..", "../x", "a/b", "/abs", "a\nb", "a\rb", "t1\n"})
        EXPECT_FALSE(MainConfig::isSafeTemplateName(name)) << name;
}

}  // namespace
