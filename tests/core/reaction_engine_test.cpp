#include <ferrowind/ReactionEngine.hpp>

#include "support/LogCapture.hpp"
#include "support/ReactionPlugins.hpp"

#include <gtest/gtest.h>

#include <thread>

#include <libxml/xmlmemory.h>
#if defined(__SANITIZE_ADDRESS__)
#define MF_TEST_LSAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MF_TEST_LSAN 1
#endif
#endif
#ifdef MF_TEST_LSAN
#include <sanitizer/lsan_interface.h>
#endif
#include <expect_throw.hpp>

#include <atomic>
#include <cstdlib>
#include <sstream>

using ferrowind::EventPtr;
using ferrowind::ReactionEngine;
using ferrowind::Reactor;
using mf_test::TempTree;
using reaction_support::XmlConfig;

namespace reaction_engine_test {

std::string reactorXml(const std::string& id, const std::string& workspace, const std::string& extra = "") {
    return "<Reactor id=\"" + id + "\"><Plugin>EngineTestReactor</Plugin><Workspace>" + workspace +
           "</Workspace>" + extra + "</Reactor>";
}

std::string connectionXml(const std::string& id, const std::string& body) {
    return "<Connection id=\"" + id + "\">" + body + "</Connection>";
}

// Two workspaces; r1 runs, r2 does not say, r3 (other workspace) runs; r1 -> r2.
const std::string kNetwork =
    "<Workspace id=\"ws1\"><Name>one</Name></Workspace>"
    "<Workspace id=\"ws2\"><Name>two</Name></Workspace>" +
    reactorXml("r1", "ws1", "<Running>true</Running>") + reactorXml("r2", "ws1") +
    reactorXml("r3", "ws2", "<Running>true</Running>") +
    connectionXml("c1", "<Type>reactor</Type><From>r1</From><To>r2</To>");

class ReactionEngineTest : public ::testing::Test, public reaction_support::VocabularyTree {
protected:
    ReactionEngineTest()
        : m_codecs(m_vocab_mgr), m_protocols(m_vocab_mgr), m_engine(m_vocab_mgr, m_codecs, m_protocols) {
        m_engine.setConfigFile(file());
    }
    std::string file() const { return m_tree.path("reactors.xml"); }
    void open(const std::string& body) {
        m_tree.write("reactors.xml", mf_test::fwConfig("8.1.1", body));
        m_engine.openConfigFile();
    }
    Reactor* reactor(const std::string& id) {
        return m_engine.addTempConnectionIn(id, "probe-" + id, "probe", {});
    }
    EventPtr event() {
        EventPtr e;
        m_event_factory.create(e, 1);
        return e;
    }

    ferrowind::CodecFactory m_codecs;
    ferrowind::ProtocolFactory m_protocols;
    ReactionEngine m_engine;
    ferrowind::EventFactory m_event_factory;
};

}  // namespace reaction_engine_test

using reaction_engine_test::connectionXml;
using reaction_engine_test::kNetwork;
using reaction_engine_test::ReactionEngineTest;
using reaction_engine_test::reactorXml;

TEST_F(ReactionEngineTest, LoadsTheNetworkStartsReactorsAndDeliversThroughConnections) {
    testsupport::LogCapture log("stream.ReactionEngine");
    open(kNetwork);
    EXPECT_TRUE(m_engine.isRunning());
    EXPECT_TRUE(log.contains("INFO Loaded Reactor configuration file: " + file()));
    EXPECT_TRUE(log.contains("INFO Starting the ReactionEngine"));
    Reactor* r1 = reactor("r1");
    Reactor* r2 = reactor("r2");
    EXPECT_TRUE(r1->isRunning());
    EXPECT_FALSE(r2->isRunning());
    EXPECT_TRUE(reactor("r3")->isRunning());

    std::vector<EventPtr> seen;
    m_engine.addTempConnectionOut("r2", "out", "collector", [&](EventPtr e) { seen.push_back(e); });
    (*r1)(event());
    EXPECT_TRUE(seen.empty());  // r2 is stopped
    m_engine.startReactor("r2");
    {
        // The document now says r2 runs.
        ReactionEngine reloaded(m_vocab_mgr, m_codecs, m_protocols);
        reloaded.setConfigFile(file());
        reloaded.openConfigFile();
        EXPECT_TRUE(reloaded.addTempConnectionIn("r2", "x", "y", {})->isRunning());
    }
    (*r1)(event());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0]);

    std::ostringstream connections;
    m_engine.writeConnectionsXML(connections, "r2");
    EXPECT_NE(
        connections.str().find("\t<Connection id=\"c1\">\n\t\t<Type>reactor</Type>\n\t\t<From>r1</From>\n"
                               "\t\t<To>r2</To>\n\t</Connection>\n"),
        std::string::npos);
    EXPECT_NE(connections.str().find("<Type>output</Type>\n\t\t<From>r2</From>\n\t\t<To>collector</To>"),
              std::string::npos);
    EXPECT_NE(connections.str().find("<Type>input</Type>\n\t\t<From>probe</From>\n\t\t<To>r2</To>"),
              std::string::npos);

    std::ostringstream stats;
    m_engine.writeStatsXML(stats);
    EXPECT_NE(stats.str().find("<Reactor id=\"r1\">\n<Running>true</Running>\n<EventsIn>2</EventsIn>\n"),
              std::string::npos);
    EXPECT_NE(stats.str().find("\t<TotalOps>3</TotalOps>\n\t<EventsQueued>0</EventsQueued>\n</FwStats>"),
              std::string::npos);

    std::ostringstream limited;
    EXPECT_TRUE(m_engine.writeWorkspaceLimitedConfigXML(limited, "ws1"));
    EXPECT_NE(limited.str().find("<Reactor id=\"r2\">"), std::string::npos);
    EXPECT_NE(limited.str().find("<Connection id=\"c1\">"), std::string::npos);
    EXPECT_EQ(limited.str().find("<Reactor id=\"r3\">"), std::string::npos);
    std::ostringstream none;
    EXPECT_FALSE(m_engine.writeWorkspaceLimitedConfigXML(none, "nope"));
    EXPECT_TRUE(none.str().empty());

    // Stopping ends the temporary connections: the output handler hears an empty event.
    m_engine.stop();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_FALSE(seen[1]);
    EXPECT_FALSE(r1->isRunning());
    std::ostringstream after;
    m_engine.writeConnectionsXML(after, "");
    EXPECT_EQ(after.str().find("collector"), std::string::npos);
    // A new start restarts what the document says should run.
    m_engine.start();
    EXPECT_TRUE(r1->isRunning());
    EXPECT_TRUE(reactor("r2")->isRunning());
}

TEST_F(ReactionEngineTest, ChangesAreWrittenBackAndSurviveAReload) {
    open("<Workspace id=\"ws1\"/>");
    XmlConfig config("<Plugin>EngineTestReactor</Plugin><Workspace>ws1</Workspace><Running>true</Running>");
    const std::string a = m_engine.addReactor(config.get());
    const std::string b = m_engine.addReactor(config.get());
    EXPECT_TRUE(reactor(a)->isRunning());
    XmlConfig ends("<From>" + a + "</From><To>" + b + "</To>");
    const std::string c = m_engine.addReactorConnection(ends.get());
    XmlConfig location("<X>10</X><Y>20</Y><Proxy_X_1>5</Proxy_X_1><Other>no</Other>");
    m_engine.setReactorLocation(a, location.get());
    const std::string body = "<Workspace><Name>named</Name><Comment>c</Comment></Workspace>";
    const std::string ws = m_engine.addWorkspace(body.data(), body.size());
    EXPECT_TRUE(m_engine.hasWorkspace(ws));

    ReactionEngine reloaded(m_vocab_mgr, m_codecs, m_protocols);
    reloaded.setConfigFile(file());
    reloaded.openConfigFile();
    std::ostringstream out;
    reloaded.writeConnectionsXML(out, c);
    EXPECT_NE(out.str().find("<From>" + a + "</From>"), std::string::npos);
    std::ostringstream doc;
    reloaded.writeConfigXML(doc);
    EXPECT_NE(doc.str().find("<X>10</X><Y>20</Y><Proxy_X_1>5</Proxy_X_1>"), std::string::npos);
    EXPECT_EQ(doc.str().find("<Other>"), std::string::npos);
    EXPECT_NE(doc.str().find("<Name>named</Name><Comment>c</Comment>"), std::string::npos);

    m_engine.removeReactorConnection(c);
    EXPECT_EQ(TempTree::read(file()).find("<Connection"), std::string::npos);
    EXPECT_THROW_MESSAGE(m_engine.removeWorkspace("ws1"), ReactionEngine::RemoveNonEmptyWorkspaceException,
                         "The Workspace specified for removal was not empty: ws1");
    m_engine.removeReactorsFromWorkspace("ws1");
    m_engine.removeWorkspace("ws1");
    EXPECT_FALSE(m_engine.hasWorkspace("ws1"));
    EXPECT_EQ(TempTree::read(file()).find("<Reactor"), std::string::npos);
}

TEST_F(ReactionEngineTest, RemovingAReactorEndsItsConnectionsAndTellsTemporaryOnes) {
    open(kNetwork);
    int removed_out = 0;
    m_engine.addTempConnectionOut("r1", "out", "collector", [&](EventPtr e) { removed_out += e ? 0 : 1; });
    // An input connection without a removed handler must not stop the removal part-way.
    m_engine.addTempConnectionIn("r1", "in", "feeder", {});
    m_engine.removeReactor("r1");
    EXPECT_EQ(removed_out, 1);
    EXPECT_THROW(reactor("r1"), ReactionEngine::ReactorNotFoundException);
    std::ostringstream out;
    m_engine.writeConnectionsXML(out, "");
    EXPECT_EQ(out.str().find("<Connection"), std::string::npos);
    EXPECT_EQ(TempTree::read(file()).find("r1"), std::string::npos);
    // The remaining reactor has lost its incoming connection only.
    m_engine.addReactorConnection("r3", "r2");

    testsupport::LogCapture log("stream.ReactionEngine");
    m_engine.removeTempConnection("nope");
    EXPECT_TRUE(log.contains("ERROR Could not find temporary Reactor connection to remove: nope"));
}

TEST_F(ReactionEngineTest, BadDocumentsFailToOpenAndKeepWhatWasMade) {
    const struct {
        std::string connection;
        std::string message;
    } cases[] = {
        {connectionXml("", "<Type>reactor</Type><From>r1</From><To>r2</To>"),
         "Configuration file includes a connection with an empty identifier: "},
        {connectionXml("c", "<From>r1</From><To>r2</To>"), "Bad connection type in configuration file: c"},
        {connectionXml("c", "<Type>input</Type><From>r1</From><To>r2</To>"),
         "Bad connection type in configuration file: c"},
        {connectionXml("c", "<Type>reactor</Type><To>r2</To>"),
         "Reactor configuration has a connection with empty From element: c"},
        {connectionXml("c", "<Type>reactor</Type><From>r1</From>"),
         "Reactor configuration has a connection with empty To element: c"},
        {connectionXml("c", "<Type>reactor</Type><From>r1</From><To>zz</To>"),
         "No reactors found for identifier: zz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connection);
        TempTree tree;
        tree.write("reactors.xml",
                   mf_test::fwConfig("8.1.1", reactorXml("r1", "w") + reactorXml("r2", "w") + c.connection));
        ReactionEngine engine(m_vocab_mgr, m_codecs, m_protocols);
        engine.setConfigFile(tree.path("reactors.xml"));
        std::string message = c.message;
        if (message.back() == ' ') message += tree.path("reactors.xml");
        EXPECT_TRUE(mftest::throwsMatching<ferrowind::Exception>(
            [&] { engine.openConfigFile(); },
            [&](const auto& e) { EXPECT_EQ(std::string(e.what()), message); }));
        EXPECT_FALSE(engine.isRunning());
        engine.openConfigFile();  // open already: nothing
        EXPECT_FALSE(engine.isRunning());
        engine.start();
        EXPECT_TRUE(engine.isRunning());
        EXPECT_NE(engine.addTempConnectionIn("r2", "x", "y", {}), nullptr);
    }
}

TEST_F(ReactionEngineTest, ErrorsOfEachOperationNameTheirCause) {
    using E = ReactionEngine;
    XmlConfig no_ws("<Plugin>EngineTestReactor</Plugin>");
    XmlConfig empty_ends("<From>r1</From>");
    EXPECT_THROW(m_engine.addReactorConnection("r1", "r2"), ferrowind::ConfigManager::ConfigNotOpenException);
    EXPECT_THROW_MESSAGE(m_engine.start(), E::NotConfiguredException,
                         "Configuration file must be opened before starting");
    open(kNetwork);
    EXPECT_THROW_MESSAGE(m_engine.setReactorConfig("nope", no_ws.get()), E::ReactorNotFoundException,
                         "No reactors found for identifier: nope");
    EXPECT_THROW_MESSAGE(m_engine.clearReactorStats("nope"), E::ReactorNotFoundException,
                         "No reactors found for identifier: nope");
    EXPECT_THROW_MESSAGE(m_engine.removeReactorConnection("nope"), E::ConnectionNotFoundException,
                         "No connections found for identifier: nope");
    EXPECT_THROW_MESSAGE(m_engine.removeWorkspace("nope"), E::WorkspaceNotFoundException,
                         "No Workspace found for identifier: nope");
    EXPECT_THROW_MESSAGE(m_engine.addReactorConnection(empty_ends.get()), E::BadConnectionConfigException,
                         "New Reactor connection configuration is invalid");
    const std::string bare = "<Workspace/>";
    EXPECT_THROW_MESSAGE(m_engine.addWorkspace(bare.data(), bare.size()), E::BadWorkspaceConfigException,
                         "New Reactor Workspace configuration is invalid");
    EXPECT_TRUE(mftest::throwsMatching<E::PluginException>(
        [&] { m_engine.addReactor(no_ws.get()); },
        [](const auto& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Reactor configuration missing required "
                                                  "Workspace parameter: ",
                                                  0),
                      0u);
        }));
    EXPECT_THROW_MESSAGE(m_engine.addReactorConnection("r1", "r2"), Reactor::AlreadyConnectedException,
                         "Reactor is already connected: r2");
    std::ostringstream out;
    EXPECT_THROW(m_engine.writeConnectionsXML(out, "nope"), E::ConnectionNotFoundException);
    EXPECT_NE(out.str().find("<FwConfig"), std::string::npos);  // the root's start is already out

    // The restart walk stops at the first reactor that fails to start.
    TempTree tree;
    tree.write(
        "reactors.xml",
        mf_test::fwConfig("8.1.1", reactorXml("a", "w", "<Running>true</Running><FailStart>1</FailStart>") +
                                       reactorXml("b", "w", "<Running>true</Running>")));
    ReactionEngine engine(m_vocab_mgr, m_codecs, m_protocols);
    engine.setConfigFile(tree.path("reactors.xml"));
    testsupport::LogCapture log("stream.ReactionEngine");
    engine.openConfigFile();
    EXPECT_TRUE(engine.isRunning());
    EXPECT_TRUE(log.contains("ERROR start failed: a"));
    EXPECT_FALSE(engine.addTempConnectionIn("b", "x", "y", {})->isRunning());
}

TEST_F(ReactionEngineTest, PermissionsLimitRestrictedHoldersToTheirWorkspaces) {
    open(kNetwork);
    XmlConfig unrestricted("<Unrestricted>true</Unrestricted>");
    XmlConfig ws1("<Workspace>ws1</Workspace>");
    XmlConfig sniffer("<Plugin>SnifferReactor</Plugin><Workspace>ws1</Workspace>");
    XmlConfig in_ws1("<Plugin>EngineTestReactor</Plugin><Workspace>ws1</Workspace>");
    XmlConfig in_ws2("<Plugin>EngineTestReactor</Plugin><Workspace>ws2</Workspace>");
    XmlConfig no_ws("<Plugin>EngineTestReactor</Plugin>");
    XmlConfig conn12("<From>r1</From><To>r2</To>");
    XmlConfig conn13("<From>r1</From><To>r3</To>");
    XmlConfig conn_bad("<From>r1</From><To>zz</To>");
    xmlNode* P = ws1.root();

    EXPECT_TRUE(m_engine.creationAllowed(unrestricted.root(), sniffer.get()));
    EXPECT_FALSE(m_engine.creationAllowed(P, sniffer.get()));
    EXPECT_TRUE(m_engine.creationAllowed(P, in_ws1.get()));
    EXPECT_FALSE(m_engine.creationAllowed(P, in_ws2.get()));
    EXPECT_THROW(m_engine.creationAllowed(P, no_ws.get()), Reactor::MissingWorkspaceException);
    EXPECT_TRUE(m_engine.creationAllowed(P, conn12.get()));
    EXPECT_FALSE(m_engine.creationAllowed(P, conn13.get()));
    EXPECT_THROW(m_engine.creationAllowed(P, conn_bad.get()), ReactionEngine::ReactorNotFoundException);

    EXPECT_TRUE(m_engine.updateAllowed(P, "r1", in_ws1.get()));
    EXPECT_FALSE(m_engine.updateAllowed(P, "r1", in_ws2.get()));
    EXPECT_FALSE(m_engine.updateAllowed(P, "r3", in_ws1.get()));
    EXPECT_TRUE(m_engine.updateAllowed(P, "ws1", nullptr));
    EXPECT_FALSE(m_engine.updateAllowed(P, "ws2", nullptr));

    EXPECT_TRUE(m_engine.removalAllowed(P, "r2"));
    EXPECT_FALSE(m_engine.removalAllowed(P, "r3"));
    EXPECT_TRUE(m_engine.removalAllowed(P, "c1"));
    EXPECT_FALSE(m_engine.removalAllowed(P, "nothing"));

    EXPECT_TRUE(m_engine.accessAllowed(P, ""));
    EXPECT_TRUE(m_engine.accessAllowed(P, "r1"));
    EXPECT_FALSE(m_engine.accessAllowed(P, "r3"));
    EXPECT_THROW(m_engine.accessAllowed(P, "zz"), ReactionEngine::ReactorNotFoundException);

    EXPECT_FALSE(m_engine.creationAllowed(nullptr, in_ws1.get()));
    EXPECT_FALSE(m_engine.updateAllowed(nullptr, "r1", in_ws1.get()));
    EXPECT_FALSE(m_engine.removalAllowed(nullptr, "r1"));
    EXPECT_FALSE(m_engine.accessAllowed(nullptr, ""));
    EXPECT_EQ(m_engine.getPermissionType(), "Reactors");
}

namespace reaction_engine_test {

// Makes the n-th libxml2 allocation of this thread from now fail (while in
// scope), to reach the engine's answers to a document step that cannot be
// done. Other threads' allocations neither fail nor count.
std::atomic<int> g_allocations_before_failure{-1};
std::thread::id g_failing_thread;
void* failingXmlMalloc(std::size_t size) {
    if (std::this_thread::get_id() == g_failing_thread && g_allocations_before_failure.load() >= 0 &&
        g_allocations_before_failure.fetch_sub(1) == 0)
        return nullptr;
    return std::malloc(size);
}
class FailXmlAllocation {
public:
    explicit FailXmlAllocation(int n) {
        xmlMemGet(&m_free, &m_malloc, &m_realloc, &m_strdup);
        g_failing_thread = std::this_thread::get_id();
#ifdef MF_TEST_LSAN
        // libxml2 leaks the part of a node list it was copying when an
        // allocation fails (xmlCopyNodeList): not ours to report.
        __lsan_disable();
#endif
        xmlMemSetup(m_free, failingXmlMalloc, m_realloc, m_strdup);
        g_allocations_before_failure = n - 1;
    }
    ~FailXmlAllocation() {
        g_allocations_before_failure = -1;
        xmlMemSetup(m_free, m_malloc, m_realloc, m_strdup);
#ifdef MF_TEST_LSAN
        __lsan_enable();
#endif
    }

private:
    xmlFreeFunc m_free;
    xmlMallocFunc m_malloc;
    xmlReallocFunc m_realloc;
    xmlStrdupFunc m_strdup;
};

// Whether failing one of the first 200 libxml2 allocations of `step` makes it
// throw E with a message that begins with `prefix`; `prepare` makes a fresh
// target for each attempt (its result is handed to `step`).
template <class E, class Prepare, class Step>
bool someAllocationFailureThrows(Prepare prepare, Step step, const std::string& prefix) {
    for (int n = 1; n <= 200; ++n) {
        auto target = prepare();
        try {
            FailXmlAllocation fail(n);
            step(target);
        } catch (const E& e) {
            if (std::string(e.what()).rfind(prefix, 0) == 0) return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace reaction_engine_test

TEST_F(ReactionEngineTest, DocumentStepsThatCannotBeDoneAreReported) {
    using reaction_engine_test::someAllocationFailureThrows;
    open(kNetwork);
    // A temporary output keyed like a reactor is no configured connection.
    m_engine.addTempConnectionOut("r1", "r3", "collector", [](EventPtr) {});
    EXPECT_THROW_MESSAGE(m_engine.removeReactorConnection("r1", "r3"),
                         ReactionEngine::RemoveConnectionConfigException,
                         "Unable to remove a Connection from the Reactor configuration file: r1 -> r3");

    const std::string name = "<Workspace><Name>n</Name></Workspace>";
    EXPECT_TRUE(someAllocationFailureThrows<ReactionEngine::AddWorkspaceConfigException>(
        [] { return 0; }, [&](int) { m_engine.addWorkspace(name.data(), name.size()); },
        "Unable to add a Workspace to the Reactor configuration file"));
    XmlConfig stopped("<Plugin>EngineTestReactor</Plugin><Workspace>ws1</Workspace>");
    const auto newReactor = [&] { return m_engine.addReactor(stopped.get()); };
    EXPECT_TRUE(someAllocationFailureThrows<ReactionEngine::AddConnectionConfigException>(
        newReactor, [&](const std::string& id) { m_engine.addReactorConnection("r2", id); },
        "Unable to add a Connection to the Reactor configuration file: r2 -> "));
    // Each attempt gets a new workspace or reactor in the place of the last
    // one, so the document walk before the step stays the same length.
    std::string workspace, reactor;
    const auto freshWorkspace = [&] {
        if (!workspace.empty()) m_engine.removeWorkspace(workspace);
        return workspace = m_engine.addWorkspace(name.data(), name.size());
    };
    const auto freshReactor = [&] {
        if (!reactor.empty()) m_engine.removeReactor(reactor);
        return reactor = m_engine.addReactor(stopped.get());
    };
    // A new workspace has no comment yet: setting one makes a new element.
    const std::string commented = "<Workspace><Name>m</Name><Comment>c</Comment></Workspace>";
    EXPECT_TRUE(someAllocationFailureThrows<ReactionEngine::SetWorkspaceConfigException>(
        freshWorkspace,
        [&](const std::string& id) { m_engine.setWorkspaceConfig(id, commented.data(), commented.size()); },
        "Error setting the configuration for a Workspace"));
    // Nor has a new reactor a place: its coordinates are new elements.
    XmlConfig location("<X>10</X><Y>20</Y>");
    EXPECT_TRUE(someAllocationFailureThrows<ReactionEngine::UpdateConfigOptionException>(
        freshReactor, [&](const std::string& id) { m_engine.setReactorLocation(id, location.get()); },
        "updateConfigOption failed for Reactor with identifier "));
}
