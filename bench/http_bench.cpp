// HTTP on one worker: the dissector alone, and dissection with the handler building one
// http.event per transaction (bodies not kept; then with an MD5 of every body), on the curl
// against nginx and http.server captures of tests/http/ merged many times.
#include <benchmark/benchmark.h>
#include <dpi/qmdpi.h>

#include <qosmos/HttpProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <ferrowind/VocabularyManager.hpp>

#include <boost/filesystem.hpp>

#include <dpi/catalogue.hpp>

#include "capture_flows.hpp"

namespace http_bench {

using bench_flows::CapturedFlow;
using qosmos::handlers::HttpProtocolHandler;

const std::vector<CapturedFlow>& httpFlows() {
    static const std::vector<CapturedFlow> flows = [] {
        std::vector<CapturedFlow> out;
        for (const char* f : {"http_nginx.pcap", "http_python.pcap"})
            bench_flows::readFlows(MF_SOURCE_DIR "/tests/http/" + std::string(f), out);
        return out;
    }();
    return flows;
}

struct Engine {
    qmdpi_engine* engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=100000");
    qmdpi_worker* worker = qmdpi_worker_create(engine);
    qmdpi_bundle* bundle = qmdpi_bundle_create_from_file(engine, nullptr);
    // As the handler registers them: the body only when something reads it.
    explicit Engine(bool body) {
        qmdpi_bundle_activate(bundle);
        for (int id : HttpProtocolHandler::registeredAttributes()) {
            if (id == 530 && !body) continue;
            const dpi::AttrEntry* a = dpi::findAttr(67, id);
            if (!a) a = dpi::findAttr(0, id);
            if (a) qmdpi_bundle_attr_register(bundle, "http", a->name);
        }
    }
    ~Engine() {
        qmdpi_worker_destroy(worker);
        qmdpi_bundle_destroy(bundle);
        qmdpi_engine_destroy(engine);
    }
    qmdpi_flow* create(const CapturedFlow& f) {
        static const uint8_t a[4] = {10, 0, 0, 1}, b[4] = {10, 0, 0, 2};
        return qmdpi_flow_create(worker, QMDPI_PROTO_IP, QMDPI_PROTO_TCP, a, f.clientPort, b, f.serverPort);
    }
};

// Hands every attribute of a result to the handler as the DPI plugin does.
size_t dispatch(qmdpi_result* r, HttpProtocolHandler& h, ferrowind::EventContainer& events,
                FlowPacketContext& ctx, const ferrowind::FlowTerms& terms) {
    const unsigned dir = qmdpi_result_flags_get(r) >> QMDPI_RFLAG_DIR_SHIFT & 3;
    int index = 0, proto, id, len, flags;
    const char* value;
    size_t n = 0;
    QosmosAttrInfo attr;
    while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &len, &flags) == 0) {
        attr.protoId = proto;
        attr.attrId = id;
        attr.value = value;
        attr.valueLen = len;
        attr.flags = flags;
        attr.direction = dir == 3 ? ((flags & QMDPI_AFLAG_DIR_HINT) ? 1 : 2) : static_cast<int>(dir);
        const dpi::AttrEntry* a = dpi::findAttr(proto, id);
        attr.dataType = static_cast<std::uint8_t>(a ? a->type : 0);
        h.processQosmosEvent(events, ctx, terms, &attr);
        ++n;
    }
    return n;
}

// The shipped vocabulary.
const ferrowind::Vocabulary& vocabulary() {
    static const ferrowind::Vocabulary v = [] {
        const auto user =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("mf-%%%%%%%%");
        boost::filesystem::create_directories(user);
        ferrowind::VocabularyManager manager;
        manager.loadVocabularies(MF_SOURCE_DIR "/etc/vocabularies", user.string());
        boost::filesystem::remove_all(user);
        return ferrowind::Vocabulary(*manager.getVocabulary());
    }();
    return v;
}

void run(benchmark::State& state, bool events, bool md5) {
    const auto& flows = httpFlows();
    Engine e(md5);
    ferrowind::FlowTerms terms;
    terms.loadTerms(vocabulary());
    std::set<ferrowind::Vocabulary::TermRef> wanted = {vocabulary().findTerm("http.event")};
    if (md5) wanted.insert(vocabulary().findTerm("http.sc-content-md5-hash"));
    if (md5) wanted.insert(vocabulary().findTerm("http.cs-content-md5-hash"));
    if (events) {
        HttpProtocolHandler::setVocabulary(vocabulary());
        HttpProtocolHandler::setEventTerms(vocabulary(), wanted);
    }
    ferrowind::EventFactory factory;
    ferrowind::EventContainer out;
    size_t bytes = 0, made = 0;
    for (auto _ : state) {
        for (const auto& f : flows) {
            qmdpi_flow* flow = e.create(f);
            HttpProtocolHandler h;
            h.setEventFactory(&factory);
            FlowPacketContext ctx;
            for (const auto& p : f.pieces) {
                qmdpi_result* r = nullptr;
                qmdpi_worker_pdu_set(e.worker, p.data.data(), static_cast<int>(p.data.size()), nullptr, 0,
                                     p.fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
                qmdpi_worker_process(e.worker, flow, &r);
                if (events) dispatch(r, h, out, ctx, terms);
                bytes += p.data.size();
            }
            qmdpi_result* last = nullptr;
            qmdpi_flow_destroy(e.worker, flow, &last);
            if (events) {
                dispatch(last, h, out, ctx, terms);
                h.finishAllEvents(out, ctx, terms);
            }
            made += out.size();
            out.clear();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["events"] = benchmark::Counter(static_cast<double>(made), benchmark::Counter::kIsRate);
}

void BM_HttpDissect(benchmark::State& state) { run(state, false, false); }
void BM_HttpEvents(benchmark::State& state) { run(state, true, false); }
void BM_HttpEventsWithMd5(benchmark::State& state) { run(state, true, true); }
BENCHMARK(BM_HttpDissect);
BENCHMARK(BM_HttpEvents);
BENCHMARK(BM_HttpEventsWithMd5);

}  // namespace http_bench
