// Test support of the flow code: the shipped vocabulary, a stand-in protocol
// that makes one event per chunk, and a capture replay that runs a
// FlowHandler per session the way a packet processor does.
#pragma once

#include <ferrowind/FlowHandler.hpp>
#include <ferrowind/Protocol.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace flowtest {

using namespace ferrowind;

// The shipped vocabularies (etc/vocabularies) plus the stand-in's terms:
// "test.chunk-event" (object) and "test.dir" (uint32).
const Vocabulary& vocabulary();
const FlowTerms& terms();
Vocabulary::TermRef term(const std::string& id);

// Configures a protocol plugin as the controller does: its options as the elements of a
// <Protocol> block (e.g. "<MaxRequestContentLength>10</MaxRequestContentLength>"), then the
// event terms the streams want.
void configure(Protocol& plugin, const std::string& options, const std::set<std::string>& wanted);

std::string sourceFile(const std::string& relative);

// What the stand-in saw, shared by a prototype and all its clones.
struct StubLog {
    struct Chunk {
        int instance;
        bool from_client;
        bool gap;
        std::string bytes;  // empty for a gap
    };
    std::vector<Chunk> chunks;
    std::vector<std::string> headers;  // "instance:req|resp:name=value", then "instance:finish"
    std::vector<std::string> calls;    // "instance:close", "instance:reset", "instance:recover"
    int next_instance = 0;
};

// One event of type "test.chunk-event" per chunk (with "test.dir" 1 or 2).
// Answers false for a chunk that starts with fail_prefix, true for one that
// ends with done_suffix, indeterminate otherwise; resumes after an error on a
// chunk that starts with recover_prefix.
class StubProtocol : public Protocol {
public:
    explicit StubProtocol(std::shared_ptr<StubLog> log) : m_log(std::move(log)) {}

    void reset() override { m_log->calls.push_back(std::to_string(m_instance) + ":reset"); }
    ProtocolPtr clone() const override;
    void close(EventContainer& events, bool client_reset, bool server_reset) override;
    boost::tribool readNext(bool request, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime first_time, boost::posix_time::ptime last_time,
                            EventContainer& events, boost::system::error_code& ec) override;
    void setHeader(bool request, const std::string& name, const std::string& value) override;
    void finishHeaderParsing(bool request, boost::system::error_code& ec) override;
    bool checkRecoveryPacket(bool request, const char* data, std::size_t length) override;
    const char* protocolName() const override { return name.c_str(); }
    unsigned getMaxFieldSize() override { return max_field_size; }
    std::string getProtocolStack() const override { return "eth.ip.tcp.stub"; }

    std::string name;
    std::string fail_prefix = "FAIL";
    std::string done_suffix = "\n\n";
    std::string recover_prefix = "RECOVER";
    unsigned max_field_size = 1000;
    int m_instance = -1;  // -1 the prototype

private:
    std::shared_ptr<StubLog> m_log;
};

struct ReplayedFlow {
    int type = 0;  // session type at the end
    std::string flow_id, bucket;
    EventPtr flow_event;                   // the summary, built as the processor does
    std::vector<EventPtr> events;          // the protocol's events, with the processor's three terms
    std::unique_ptr<FlowHandler> handler;  // kept for inspection (session gone)
};

struct FlowReplayOptions {
    std::vector<std::string> ssl_keys;
    std::vector<uint16_t> vxlan_ports;
    bool spdy = false;
    bool extract = false;
    std::shared_ptr<StubLog> log = std::make_shared<StubLog>();
    std::string protocol_name;
};

std::vector<ReplayedFlow> replayFlows(const std::string& path, const FlowReplayOptions& options = {});

// First value of a term as text, for assertions; "" when absent.
std::string text(const Event& event, const std::string& term_id);
unsigned u32(const Event& event, const std::string& term_id);
unsigned long u64(const Event& event, const std::string& term_id);
std::vector<std::string> texts(const Event& event, const std::string& term_id);
std::vector<unsigned> u32s(const Event& event, const std::string& term_id);

}  // namespace flowtest
