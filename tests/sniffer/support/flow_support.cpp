#include "flow_support.hpp"

#include "dssl/support/feed.hpp"

#include <ferrowind/VocabularyManager.hpp>

#include <dssl/capenv.h>
#include <dssl/DsslPktBuilder.hpp>

#include <pcap/pcap.h>

#include <libxml/parser.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cstdio>
#include <sstream>
#include <stdexcept>

namespace flowtest {

void configure(Protocol& plugin, const std::string& options, const std::set<std::string>& wanted) {
    const std::string xml = "<Protocol>" + options + "</Protocol>";
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "p.xml", nullptr, 0);
    try {
        plugin.setConfig(vocabulary(), xmlDocGetRootElement(doc)->children);
    } catch (...) {
        xmlFreeDoc(doc);
        throw;
    }
    xmlFreeDoc(doc);
    std::set<Vocabulary::TermRef> refs;
    for (const std::string& id : wanted) refs.insert(term(id));
    plugin.setEventTerms(vocabulary(), refs);
}

std::string sourceFile(const std::string& relative) { return std::string(MF_SOURCE_DIR) + "/" + relative; }

const Vocabulary& vocabulary() {
    static const Vocabulary vocab = [] {
        const boost::filesystem::path user = boost::filesystem::temp_directory_path() /
                                             boost::filesystem::unique_path("mf-flow-vocab-%%%%%%%%");
        boost::filesystem::create_directories(user);
        VocabularyManager manager;
        manager.loadVocabularies(sourceFile("etc/vocabularies"), user.string());
        boost::filesystem::remove_all(user);
        Vocabulary v(*manager.getVocabulary());
        v.addTerm(Vocabulary::Term("test.chunk-event", Vocabulary::TYPE_OBJECT));
        v.addTerm(Vocabulary::Term("test.dir", Vocabulary::TYPE_UINT32));
        return v;
    }();
    return vocab;
}

const FlowTerms& terms() {
    static const FlowTerms loaded = [] {
        FlowTerms t;
        t.loadTerms(vocabulary());
        return t;
    }();
    return loaded;
}

Vocabulary::TermRef term(const std::string& id) {
    const Vocabulary::TermRef ref = vocabulary().findTerm(id);
    if (ref == Vocabulary::UNDEFINED_TERM_REF) throw std::runtime_error("no term " + id);
    return ref;
}

// ---------------------------------------------------------------------------
// Stand-in protocol

ProtocolPtr StubProtocol::clone() const {
    auto copy = std::make_shared<StubProtocol>(m_log);
    copy->name = name;
    copy->fail_prefix = fail_prefix;
    copy->done_suffix = done_suffix;
    copy->recover_prefix = recover_prefix;
    copy->max_field_size = max_field_size;
    copy->m_instance = m_log->next_instance++;
    return copy;
}

void StubProtocol::close(EventContainer&, bool client_reset, bool server_reset) {
    m_log->calls.push_back(std::to_string(m_instance) + ":close" + (client_reset ? ":crst" : "") +
                           (server_reset ? ":srst" : ""));
}

boost::tribool StubProtocol::readNext(bool request, const char* data, std::size_t length, void*,
                                      boost::posix_time::ptime, boost::posix_time::ptime,
                                      EventContainer& events, boost::system::error_code& ec) {
    const std::string bytes = data ? std::string(data, length) : std::string();
    m_log->chunks.push_back({m_instance, request, data == nullptr, bytes});
    EventPtr event;
    EventFactory().create(event, term("test.chunk-event"));
    event->insert(term("test.dir"), request ? 1u : 2u);
    events.push_back(event);
    if (data && bytes.rfind(fail_prefix, 0) == 0) {
        ec = boost::system::errc::make_error_code(boost::system::errc::bad_message);
        return false;
    }
    if (data && bytes.size() >= done_suffix.size() &&
        bytes.compare(bytes.size() - done_suffix.size(), done_suffix.size(), done_suffix) == 0)
        return true;
    return boost::indeterminate;
}

void StubProtocol::setHeader(bool request, const std::string& header, const std::string& value) {
    m_log->headers.push_back(std::to_string(m_instance) + (request ? ":req:" : ":resp:") + header + "=" +
                             value);
}

void StubProtocol::finishHeaderParsing(bool, boost::system::error_code&) {
    m_log->headers.push_back(std::to_string(m_instance) + ":finish");
}

bool StubProtocol::checkRecoveryPacket(bool, const char* data, std::size_t length) {
    const bool ok = std::string(data, length).rfind(recover_prefix, 0) == 0;
    if (ok) m_log->calls.push_back(std::to_string(m_instance) + ":recover");
    return ok;
}

// ---------------------------------------------------------------------------
// Capture replay, doing what a packet processor does with its flow handlers

namespace {

struct Replay {
    FlowHandler::Settings settings;
    std::vector<std::unique_ptr<ReplayedFlow>> flows;
};

Replay* g_replay = nullptr;  // one replay at a time, on one thread

void stampEvents(ReplayedFlow& flow, EventContainer& events) {
    const FlowTerms& t = terms();
    for (EventPtr& e : events) {
        e->setString(t.m_flow_flow_id, flow.handler->flowId());
        e->setString(t.m_flow_protocol_stack, flow.handler->protocol()->getProtocolStack());
        e->setString(t.m_flow_capture_bucket_date, flow.handler->captureBucket());
        flow.events.push_back(e);
    }
    events.clear();
}

void onPacket(void* user, NM_PacketDir dir, const DSSL_Pkt* pkt) {
    static_cast<ReplayedFlow*>(user)->handler->updateFlowStats(dir, pkt);
}

void onData(NM_PacketDir dir, void* user, u_char* data, uint32_t len, DSSL_Pkt* pkt) {
    auto* flow = static_cast<ReplayedFlow*>(user);
    if (data && pkt && flow->handler->captureBucket().empty()) flow->handler->setCaptureBucket(pkt);
    EventContainer events;
    flow->handler->processData(events, dir, data, len, pkt);
    stampEvents(*flow, events);
}

void onError(void*, int) {}

int onMissing(NM_PacketDir dir, void* user, uint32_t, uint32_t len) {
    onData(dir, user, nullptr, len, nullptr);
    return 1;
}

void onSession(CapEnv*, TcpSession* s, char event) {
    if (event == SESSION_EVENT_NEW) {
        auto flow = std::make_unique<ReplayedFlow>();
        flow->handler = std::make_unique<FlowHandler>(g_replay->settings, *s);
        SessionSetCallback(s, onData, onError, flow.get());
        SessionSetMissingPacketCallback(s, onMissing, 100, 5);
        SessionSetPacketCallback(s, onPacket);
        g_replay->flows.push_back(std::move(flow));
        return;
    }
    if (event != SESSION_EVENT_CLOSED || !SessionGetUserData(s)) return;
    auto* flow = static_cast<ReplayedFlow*>(SessionGetUserData(s));
    EventContainer events;
    flow->handler->close(events);
    stampEvents(*flow, events);
    const FlowTerms& t = terms();
    EventFactory().create(flow->flow_event,
                          s->type == SESSION_TYPE_UDP ? t.m_flow_udp_event : t.m_flow_tcp_event);
    flow->flow_event->setString(t.m_flow_capture_bucket_date, flow->handler->captureBucket());
    flow->handler->generateEvent(*flow->flow_event);
    flow->type = s->type;
    flow->flow_id = flow->handler->flowId();
    flow->bucket = flow->handler->captureBucket();
    SessionUnsetData(s);
}

}  // namespace

std::vector<ReplayedFlow> replayFlows(const std::string& path, const FlowReplayOptions& options) {
    const dssltest::PcapHandle pcap = dssltest::openCapture(path);
    Replay replay;
    auto prototype = std::make_shared<StubProtocol>(options.log);
    prototype->name = options.protocol_name;
    replay.settings.terms = &terms();
    replay.settings.protocol = prototype;
    replay.settings.spdy_decoder = options.spdy;
    replay.settings.extract_request = replay.settings.extract_response = options.extract;
    g_replay = &replay;

    CapEnv* env = dssltest::createReplayEnv(options.ssl_keys);
    CapEnvSetSessionCallback(env, onSession, nullptr);
    DsslPktBuilder builder;
    dssltest::setVxlanPorts(builder, options.vxlan_ports);
    dssltest::feedCapture(pcap.get(), env, builder, "replay");
    CapEnvDestroy(env);  // closes the sessions still open
    g_replay = nullptr;
    std::vector<ReplayedFlow> out;
    for (auto& f : replay.flows) out.push_back(std::move(*f));
    return out;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

std::string valueText(const ParameterValue& v) {
    if (const Blob* b = boost::get<Blob>(&v)) return std::string(b->get(), b->size());
    if (const unsigned* u = boost::get<unsigned>(&v)) return std::to_string(*u);
    if (const unsigned long* ul = boost::get<unsigned long>(&v)) return std::to_string(*ul);
    if (const int* i = boost::get<int>(&v)) return std::to_string(*i);
    if (const double* d = boost::get<double>(&v)) {
        std::ostringstream s;
        s << *d;
        return s.str();
    }
    if (const boost::posix_time::ptime* t = boost::get<boost::posix_time::ptime>(&v))
        return boost::posix_time::to_iso_extended_string(*t);
    return "?";
}

}  // namespace

std::vector<std::string> texts(const Event& event, const std::string& term_id) {
    std::vector<std::string> out;
    const auto range = event.equal_range(term(term_id));
    for (auto it = range.first; it != range.second; ++it) out.push_back(valueText(it->value));
    return out;
}

std::string text(const Event& event, const std::string& term_id) {
    const auto all = texts(event, term_id);
    return all.empty() ? std::string() : all.front();
}

std::vector<unsigned> u32s(const Event& event, const std::string& term_id) {
    std::vector<unsigned> out;
    const auto range = event.equal_range(term(term_id));
    for (auto it = range.first; it != range.second; ++it) out.push_back(boost::get<unsigned>(it->value));
    return out;
}

unsigned u32(const Event& event, const std::string& term_id) {
    const auto all = u32s(event, term_id);
    if (all.empty()) throw std::runtime_error("no value of " + term_id);
    return all.front();
}

unsigned long u64(const Event& event, const std::string& term_id) {
    const auto range = event.equal_range(term(term_id));
    if (range.first == range.second) throw std::runtime_error("no value of " + term_id);
    return boost::get<unsigned long>(range.first->value);
}

}  // namespace flowtest
