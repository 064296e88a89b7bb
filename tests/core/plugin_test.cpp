#include <ferrowind/Codec.hpp>
#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Service.hpp>

#include "core/support/LogCapture.hpp"
#include "core/support/RulesFixture.hpp"

#include <dozi/error.hpp>
#include <dozi/http/server.hpp>
#include <dozi/plugin.hpp>
#include <dozi/scheduler.hpp>

#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <expect_throw.hpp>
#include <memory>
#include <string>

using namespace ferrowind;

namespace {

// A protocol that resolves a configured term, as the real parsers do.
class TestProtocol : public Protocol {
public:
    static int s_destroyed;
    ~TestProtocol() override { ++s_destroyed; }
    void setConfig(const Vocabulary& vocabulary, xmlNode* config) override {
        Protocol::setConfig(vocabulary, config);
        std::string term;
        if (ConfigManager::getConfigOption("Term", term, config)) m_term = findTerm(vocabulary, term);
    }
    void reset() override {}
    ProtocolPtr clone() const override { return std::make_shared<TestProtocol>(); }
    void close(EventContainer&, bool, bool) override {}
    boost::tribool readNext(bool, const char*, std::size_t, void*, boost::posix_time::ptime,
                            boost::posix_time::ptime, EventContainer&, boost::system::error_code&) override {
        return boost::indeterminate;
    }
    const char* protocolName() const override { return "test"; }

    Vocabulary::TermRef m_term = 0;
};
int TestProtocol::s_destroyed = 0;

class TestCodec : public Codec {
public:
    CodecPtr clone() const override { return std::make_shared<TestCodec>(); }
    bool read(EventPtr&) override { return false; }
    bool write(const EventPtr&) override { return false; }
};

// Answers each path below its resource with one of the error replies.
class TestService : public Service {
public:
    TestService() : Service("stream.TestService") {}
    void operator()(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) override {
        std::vector<std::string> branches;
        splitPathBranches(branches, request->get_resource());
        const std::string what = branches.empty() ? "" : branches[0];
        if (what == "bad") {
            handleBadRequest(request, conn, "bad <thing>");
        } else if (what == "forbidden") {
            handleForbiddenRequest(request, conn, "no entry");
        } else if (what == "method") {
            handleMethodNotAllowed(request, conn, "GET, POST");
        } else if (what == "error") {
            handleServerError(request, conn, "it broke");
        } else if (what == "redirect") {
            handleRedirect(request, conn, "/elsewhere");
        } else {
            handleNotFoundRequest(request, conn);
        }
    }
};

}  // namespace

extern "C" Protocol* dozi_create_TestProtocol() { return new TestProtocol; }
extern "C" void dozi_destroy_TestProtocol(Protocol* p) { delete p; }
DOZI_REGISTER_STATIC_PLUGIN(TestProtocol);

namespace {

class PluginTest : public testing::Test {
protected:
    xmlNode* children(const std::string& inner) {
        const std::string text = "<Plugin>" + inner + "</Plugin>";
        m_doc.reset(
            xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NOBLANKS));
        return xmlDocGetRootElement(m_doc.get())->children;
    }

    Vocabulary vocabulary = testsupport::makeRulesVocabulary();
    std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> m_doc{nullptr, xmlFreeDoc};
};

}  // namespace

TEST_F(PluginTest, CreatedByTypeNameAndConfiguredFromXml) {
    TestProtocol::s_destroyed = 0;
    {
        dozi::plugin_instance_ptr<Protocol> holder;
        holder.create("TestProtocol");
        holder->setId("proto-1");
        holder->setConfig(vocabulary,
                          children("<Name>HTTP</Name><Comment>c</Comment><Term>urn:vocab:t#string</Term>"));
        EXPECT_EQ("proto-1", holder->getId());
        EXPECT_EQ("HTTP", holder->getName());
        EXPECT_EQ("c", holder->getComment());
        EXPECT_EQ(vocabulary.findTerm("t.string"), static_cast<TestProtocol&>(*holder).m_term);

        // A later configuration without Name or Comment clears both.
        holder->setConfig(vocabulary, children("<Other/>"));
        EXPECT_EQ("", holder->getName());
        EXPECT_EQ("", holder->getComment());

        EXPECT_THROW_MESSAGE(holder->setConfig(vocabulary, children("<Term>urn:vocab:t#nothing</Term>")),
                             Protocol::UnknownTermException,
                             "Protocol configuration references an unknown term: urn:vocab:t#nothing");

        ProtocolPtr out = std::make_shared<TestProtocol>();
        const Protocol* before = out.get();
        EXPECT_FALSE(holder->getProtocolPlugin(out, "other"));
        EXPECT_EQ(before, out.get());
        EXPECT_FALSE(holder->hasProtocolPlugin("other"));
    }
    EXPECT_EQ(2, TestProtocol::s_destroyed);  // the holder's instance (through its destroy entry) and `out`

    dozi::plugin_instance_ptr<Protocol> unknown;
    EXPECT_THROW(unknown.create("NoSuchProtocol"), dozi::error::plugin_not_found);
}

TEST_F(PluginTest, CodecEventType) {
    TestCodec codec;
    codec.setConfig(vocabulary, children("<Name>n</Name>"));
    EXPECT_EQ(0u, codec.getEventType());
    ASSERT_TRUE(codec.getVocabulary());
    EXPECT_EQ(vocabulary.getLastTermRef(), codec.getVocabulary()->getLastTermRef());

    codec.setConfig(vocabulary, children("<EventType>urn:vocab:t#event</EventType>"));
    EXPECT_EQ(vocabulary.findTerm("t.event"), codec.getEventType());

    EXPECT_THROW_MESSAGE(codec.setConfig(vocabulary, children("<EventType>t.string</EventType>")),
                         Codec::NotAnObjectException,
                         "Codec configuration defines a non-object event type: t.string");
    EXPECT_EQ(vocabulary.findTerm("t.string"), codec.getEventType());

    EXPECT_THROW_MESSAGE(codec.setConfig(vocabulary, children("<EventType>t.nothing</EventType>")),
                         Codec::UnknownTermException,
                         "Codec configuration references an unknown event type: t.nothing");
    EXPECT_EQ(0u, codec.getEventType());

    // A new vocabulary is copied; the event type is not resolved again.
    Vocabulary bigger = vocabulary;
    bigger.addTerm(Vocabulary::Term("t.more", Vocabulary::TYPE_STRING));
    codec.updateVocabulary(bigger);
    EXPECT_EQ(bigger.getLastTermRef(), codec.getVocabulary()->getLastTermRef());
    EXPECT_THROW(codec.rdbuf_safe(), Codec::InitException);
}

TEST_F(PluginTest, ServiceConfigurationAndPathBranches) {
    TestService service;
    service.setId("svc");
    service.setConfig(vocabulary, children("<Resource>/keystore/</Resource><Server>main</Server>"));
    EXPECT_EQ("/keystore", service.get_resource());
    EXPECT_EQ("main", service.getServerId());

    service.setConfig(vocabulary, children("<Resource>/</Resource>"));  // the server id is kept
    EXPECT_EQ("", service.get_resource());
    EXPECT_EQ("main", service.getServerId());

    TestService fresh;
    fresh.setId("fresh");
    EXPECT_TRUE(mftest::throwsWithMessage<Service::EmptyServiceResourceException>(
        [&] {
            fresh.setConfig(vocabulary,
                            children("<Name>x</Name>"));  // no Server either: Resource is checked first
        },
        "Service configuration does not define a resource: fresh"));
    EXPECT_THROW_MESSAGE(fresh.setConfig(vocabulary, children("<Resource>/streams</Resource>")),
                         Service::ServerIdOfServiceUnspecifiedException,
                         "Service configuration includes a Service without a Server identifier: fresh");
    EXPECT_EQ("/streams", fresh.get_resource());
    EXPECT_THROW_MESSAGE(fresh.getConfig(), Service::MissingConfigException,
                         "Service missing configuration: fresh");

    const std::pair<const char*, std::vector<std::string>> paths[] = {
        {"/streams", {}},
        {"/streams/a/b", {"a", "b"}},
        {"/streams/a/", {"a"}},
        {"/streams/a%20b", {"a b"}},
        {"/streams/a//b", {"a", "b"}},
        {"/streams//a", {"", "a"}},
    };
    for (const auto& [path, expected] : paths) {
        std::vector<std::string> branches{"old"};
        fresh.splitPathBranches(branches, path);
        EXPECT_EQ(expected, branches) << path;
    }
    EXPECT_FALSE(fresh.accessAllowed(nullptr, "/streams"));
    EXPECT_EQ("", fresh.getPermissionType());
}

namespace {

// Sends one raw request over loopback and returns the whole response.
std::string httpExchange(unsigned short port, const std::string& request) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    boost::asio::write(socket, boost::asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    boost::asio::read(socket, boost::asio::dynamic_buffer(response), ec);
    return response;
}

}  // namespace

TEST_F(PluginTest, ServiceErrorRepliesOnTheHttpServer) {
    TestService service;
    service.setConfig(vocabulary, children("<Resource>/svc</Resource><Server>s</Server>"));
    dozi::single_service_scheduler scheduler;
    scheduler.set_num_threads(1);
    dozi::http::server server(scheduler,
                              boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    server.add_resource(service.get_resource(),
                        [&](const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) {
                            service(request, conn);
                        });
    server.start();
    const auto port = static_cast<unsigned short>(server.get_port());
    testsupport::LogCapture log("stream.TestService");

    const auto get = [&](const std::string& path, const std::string& method = "GET") {
        return httpExchange(
            port, method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n");
    };
    const auto status = [](const std::string& response) { return response.substr(0, response.find("\r\n")); };
    const auto body = [](const std::string& response) {
        return response.substr(response.find("\r\n\r\n") + 4);
    };

    std::string response = get("/svc/bad");
    EXPECT_EQ("HTTP/1.1 400 Bad Request", status(response));
    EXPECT_EQ(std::string::npos, response.find("bad <thing>"));  // the message is only logged

    response = get("/svc/forbidden");
    EXPECT_EQ("HTTP/1.1 403 Forbidden", status(response));
    EXPECT_NE(std::string::npos, body(response).find("no entry"));

    response = get("/svc/nothing/here");
    EXPECT_EQ("HTTP/1.1 404 Not Found", status(response));

    response = get("/svc/method", "DELETE");
    EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", status(response));
    EXPECT_NE(std::string::npos, response.find("\r\nAllow: GET, POST\r\n"));

    response = get("/svc/error");
    EXPECT_EQ("HTTP/1.1 500 Internal Server Error", status(response));
    EXPECT_NE(std::string::npos, body(response).find("it broke"));

    response = get("/svc/redirect");
    EXPECT_EQ("HTTP/1.1 302 Found", status(response));
    EXPECT_NE(std::string::npos, response.find("\r\nLocation: /elsewhere\r\n"));
    EXPECT_EQ(Service::getRedirectBody(), body(response));
    EXPECT_EQ(276u, Service::getRedirectBody().size());
    EXPECT_EQ(
        0u, Service::getRedirectBody().find(
                " <!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"\"http://www.w3.org/TR/"));

    server.stop(true);
    scheduler.shutdown();
    EXPECT_EQ((std::vector<std::string>{"ERROR bad <thing>", "ERROR no entry (user: none)",
                                        "ERROR The requested URL was not found: /svc/nothing/here",
                                        "ERROR Method DELETE not allowed for requested URL: /svc/method",
                                        "ERROR it broke"}),
              log.lines());
}
