// Same-run comparison of our DPI engine with nDPI, the classifier a user would otherwise pick.
//
// One capture is loaded into memory (default: the committed test captures merged; or the files
// named on the command line), split into flows by 5-tuple, and replayed in capture order, one
// thread, into each engine in turn. Our engine gets what the DPI plugin hands it: the transport
// payload of each packet that has one (TCP payload in packet order, not reassembled: the captures
// are in order), with DNS attributes registered and every result's attributes read. nDPI gets
// every IP packet of the flow (handshake and bare ACKs included: it tracks TCP itself) with its
// time in milliseconds, through ndpi_detection_process_packet. Neither side pays for a flow
// table: each flow's handle is at hand.
//
// Two figures per engine, in transport payload bytes per CPU second of the thread:
//   classification: every flow fed from its first packet until the engine has classified it
//                   (ours: a protocol path or the offload flag; nDPI: a protocol other than
//                   unknown) or the flow ends;
//   all packets:    every packet of every flow, whatever either engine already decided.
// Flow creation and destruction are timed with the packets. Memory per flow is the heap in use
// (mallinfo2) with many live flows of the mix, fed until classified or fed all their packets,
// divided by them (glibc's heap only: a sanitizer build cannot tell).
//
// Usage: dpi_vs_ndpi [--reps N] [--seconds S] [--flows] [capture.pcap ...]
// Run it pinned: taskset -c 3 dpi_vs_ndpi
#include <dpi/qmdpi.h>
#include <dpi/catalogue.hpp>

#include <malloc.h>
#include <ndpi_api.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dpivs {

struct Flow {
    bool tcp = false, ip6 = false;
    uint8_t client[16] = {}, server[16] = {};
    uint16_t clientPort = 0, serverPort = 0;
};

struct Packet {
    uint32_t flow;
    bool fromClient;
    uint32_t ip, ipLength;  // the IP packet in Capture::bytes
    uint32_t payload, payloadLength;
    timeval time;
    uint64_t ms;
};

struct Capture {
    std::string bytes;
    std::vector<Flow> flows;
    std::vector<Packet> packets;  // capture order, files one after the other
    size_t payloadBytes = 0;
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Adds the TCP and UDP packets of one file; fragments and IPv6 extension headers are skipped.
void load(const std::string& file, Capture& c) {
    char err[PCAP_ERRBUF_SIZE];
    std::unique_ptr<pcap_t, void (*)(pcap_t*)> p(pcap_open_offline(file.c_str(), err), pcap_close);
    if (!p) throw std::runtime_error(err);
    const int link = pcap_datalink(p.get());
    std::map<std::string, uint32_t> index;  // both directions of a 5-tuple share one key
    pcap_pkthdr* h;
    const u_char* d;
    while (pcap_next_ex(p.get(), &h, &d) == 1) {
        size_t at = 0, n = h->caplen;
        uint16_t type = 0;
        if (link == DLT_EN10MB) {
            if (n < 14) continue;
            type = be16(d + 12);
            at = 14;
            while ((type == 0x8100 || type == 0x88a8) && n >= at + 4) {
                type = be16(d + at + 2);
                at += 4;
            }
        } else if (link == DLT_LINUX_SLL) {
            if (n < 16) continue;
            type = be16(d + 14);
            at = 16;
        } else if (link == DLT_RAW || link == 12 || link == 14) {
            type = n && (d[0] >> 4) == 6 ? 0x86dd : 0x0800;
        } else {
            throw std::runtime_error(file + ": unsupported link type");
        }
        const uint8_t* ip = d + at;
        size_t len = n - at, l4 = 0, ipLength = 0;
        uint8_t proto = 0;
        bool ip6 = false;
        if (type == 0x0800 && len >= 20 && (ip[0] >> 4) == 4) {
            ipLength = std::min<size_t>(be16(ip + 2), len);
            l4 = static_cast<size_t>(ip[0] & 0xf) * 4;
            proto = ip[9];
            if (be16(ip + 6) & 0x3fff) continue;  // a fragment
        } else if (type == 0x86dd && len >= 40 && (ip[0] >> 4) == 6) {
            ip6 = true;
            ipLength = std::min<size_t>(40 + be16(ip + 4), len);
            l4 = 40;
            proto = ip[6];
        } else {
            continue;
        }
        if ((proto != 6 && proto != 17) || ipLength < l4 + (proto == 6 ? 20 : 8)) continue;
        const uint8_t* t = ip + l4;
        size_t payload = l4 + (proto == 17 ? 8 : static_cast<size_t>(t[12] >> 4) * 4);
        if (payload > ipLength) continue;

        const size_t alen = ip6 ? 16 : 4;
        const uint8_t* src = ip + (ip6 ? 8 : 12);
        const uint8_t* dst = ip + (ip6 ? 24 : 16);
        std::string a(reinterpret_cast<const char*>(src), alen), b(reinterpret_cast<const char*>(dst), alen);
        a.append(reinterpret_cast<const char*>(t), 2);
        b.append(reinterpret_cast<const char*>(t + 2), 2);
        std::string key = std::string(1, static_cast<char>(proto)) + std::min(a, b) + std::max(a, b);
        auto it = index.find(key);
        if (it == index.end()) {
            it = index.emplace(key, static_cast<uint32_t>(c.flows.size())).first;
            Flow f;
            f.tcp = proto == 6;
            f.ip6 = ip6;
            std::memcpy(f.client, src, alen);
            std::memcpy(f.server, dst, alen);
            f.clientPort = be16(t);
            f.serverPort = be16(t + 2);
            c.flows.push_back(f);
        }
        const Flow& f = c.flows[it->second];
        while (c.bytes.size() % 8) c.bytes.push_back(0);
        Packet k;
        k.flow = it->second;
        k.fromClient = f.clientPort == be16(t) && std::memcmp(f.client, src, alen) == 0;
        k.ip = static_cast<uint32_t>(c.bytes.size());
        k.ipLength = static_cast<uint32_t>(ipLength);
        k.payload = static_cast<uint32_t>(k.ip + payload);
        k.payloadLength = static_cast<uint32_t>(ipLength - payload);
        k.time = {h->ts.tv_sec, h->ts.tv_usec};
        k.ms = static_cast<uint64_t>(h->ts.tv_sec) * 1000 + static_cast<uint64_t>(h->ts.tv_usec) / 1000;
        c.bytes.append(reinterpret_cast<const char*>(ip), ipLength);
        c.packets.push_back(k);
        c.payloadBytes += k.payloadLength;
    }
}

double cpuSeconds() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double heapInUse() { return static_cast<double>(mallinfo2().uordblks); }

// One engine seen through the calls a caller makes: open a flow, feed a packet (true once the
// flow is classified), close the flow, and the name of what it found.
class Engine {
public:
    virtual ~Engine() = default;
    virtual const char* name() const = 0;
    virtual void* open(const Flow& f) = 0;
    virtual bool feed(void* flow, const Packet& p, const uint8_t* bytes) = 0;
    virtual void close(void* flow) = 0;
    virtual std::string found(void* flow) = 0;
};

class Ours : public Engine {
public:
    Ours() {
        if (!m_engine || !m_worker || !m_bundle || qmdpi_bundle_activate(m_bundle) != 0)
            throw std::runtime_error("our engine: set-up failed");
        for (const auto& a : dpi::attributes())
            if (a.protocol == 32 || a.protocol == 0) qmdpi_bundle_attr_register(m_bundle, "dns", a.name);
    }
    ~Ours() override {
        qmdpi_worker_destroy(m_worker);
        qmdpi_bundle_destroy(m_bundle);
        qmdpi_engine_destroy(m_engine);
    }
    const char* name() const override { return "ours"; }
    void* open(const Flow& f) override {
        qmdpi_flow* flow = qmdpi_flow_create(m_worker, f.ip6 ? QMDPI_PROTO_IP6 : QMDPI_PROTO_IP,
                                             f.tcp ? QMDPI_PROTO_TCP : QMDPI_PROTO_UDP, f.client,
                                             f.clientPort, f.server, f.serverPort);
        if (!flow) throw std::runtime_error("our engine: no flow");
        return flow;
    }
    // Empty packets never reach the engine: the session layer keeps them.
    bool feed(void* flow, const Packet& p, const uint8_t* bytes) override {
        if (!p.payloadLength) return false;
        qmdpi_result* r = nullptr;
        qmdpi_worker_pdu_set(m_worker, bytes + p.payload, static_cast<int>(p.payloadLength), &p.time, 0,
                             p.fromClient ? QMDPI_DIR_CTS : QMDPI_DIR_STC, 0);
        qmdpi_worker_process(m_worker, static_cast<qmdpi_flow*>(flow), &r);
        int index = 0, proto, id, len, flags;
        const char* value;
        while (qmdpi_result_attr_getnext_with_index(r, &proto, &index, &id, &value, &len, &flags) == 0)
            m_attributes += static_cast<size_t>(len);
        return qmdpi_result_path_get(r) || (qmdpi_result_flags_get(r) & QMDPI_RFLAG_OFFLOAD);
    }
    void close(void* flow) override { qmdpi_flow_destroy(m_worker, static_cast<qmdpi_flow*>(flow), nullptr); }
    std::string found(void* flow) override {
        qmdpi_result* r = nullptr;
        qmdpi_flow_destroy(m_worker, static_cast<qmdpi_flow*>(flow), &r);
        const qmdpi_path* path = r ? qmdpi_result_path_get(r) : nullptr;
        if (!path) return "unknown";
        std::string out;
        for (int i = 1; i < path->qp_len; ++i) {
            const qmdpi_signature* s = qmdpi_worker_signature_get_byid(m_worker, m_bundle, path->qp_value[i]);
            out += (i > 1 ? ":" : "") + std::string(s ? qmdpi_signature_name_get(s) : "?");
        }
        return out;
    }

private:
    qmdpi_engine* m_engine = qmdpi_engine_create("injection_mode=stream;nb_workers=1;nb_flows=10000000");
    qmdpi_worker* m_worker = qmdpi_worker_create(m_engine);
    qmdpi_bundle* m_bundle = qmdpi_bundle_create_from_file(m_engine, nullptr);
    size_t m_attributes = 0;
};

class Ndpi : public Engine {
public:
    Ndpi()
        : m_module(ndpi_init_detection_module(ndpi_no_prefs)),
          m_size(ndpi_detection_get_sizeof_ndpi_flow_struct()) {
        if (!m_module) throw std::runtime_error("nDPI: ndpi_init_detection_module failed");
        NDPI_PROTOCOL_BITMASK all;
        NDPI_BITMASK_SET_ALL(all);
        ndpi_set_protocol_detection_bitmask2(m_module, &all);
        ndpi_finalize_initialization(m_module);
    }
    ~Ndpi() override { ndpi_exit_detection_module(m_module); }
    const char* name() const override { return "nDPI"; }
    size_t flowStructSize() const { return m_size; }
    void* open(const Flow&) override {
        void* flow = std::calloc(1, m_size);
        if (!flow) throw std::bad_alloc();
        return flow;
    }
    bool feed(void* flow, const Packet& p, const uint8_t* bytes) override {
        ndpi_protocol r =
            ndpi_detection_process_packet(m_module, static_cast<ndpi_flow_struct*>(flow), bytes + p.ip,
                                          static_cast<unsigned short>(p.ipLength), p.ms);
        return r.app_protocol != NDPI_PROTOCOL_UNKNOWN || r.master_protocol != NDPI_PROTOCOL_UNKNOWN;
    }
    void close(void* flow) override {
        ndpi_free_flow_data(static_cast<ndpi_flow_struct*>(flow));
        std::free(flow);
    }
    std::string found(void* flow) override {
        auto* f = static_cast<ndpi_flow_struct*>(flow);
        ndpi_protocol p{f->detected_protocol_stack[1], f->detected_protocol_stack[0],
                        NDPI_PROTOCOL_CATEGORY_UNSPECIFIED};
        char buf[64];
        std::string out = ndpi_protocol2name(m_module, p, buf, sizeof buf);
        close(flow);
        return out;
    }

private:
    ndpi_detection_module_struct* m_module;
    size_t m_size;
};

struct Run {
    double seconds = 0;
    size_t bytes = 0, flows = 0, classified = 0;
};

// One pass over the capture: flows opened at their first packet, closed after their last.
Run pass(Engine& e, const Capture& c, bool untilClassified, std::vector<void*>& live,
         std::vector<uint8_t>& done, const std::vector<uint32_t>& last) {
    Run r;
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    std::fill(live.begin(), live.end(), nullptr);
    std::fill(done.begin(), done.end(), 0);
    double start = cpuSeconds();
    for (uint32_t i = 0; i < c.packets.size(); ++i) {
        const Packet& p = c.packets[i];
        void*& flow = live[p.flow];
        if (!flow) flow = e.open(c.flows[p.flow]);
        if (!(untilClassified && done[p.flow])) {
            r.bytes += p.payloadLength;
            if (e.feed(flow, p, bytes) && !done[p.flow]) done[p.flow] = 1;
        }
        if (last[p.flow] == i) e.close(flow);
    }
    r.seconds = cpuSeconds() - start;
    r.flows = c.flows.size();
    for (uint8_t d : done) r.classified += d;
    return r;
}

struct Figure {
    std::vector<double> mbps, flowsPerSecond;
    size_t bytesPerPass = 0, classified = 0;
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.empty() ? 0 : v[v.size() / 2];
    }
};

Figure measure(Engine& e, const Capture& c, bool untilClassified, int reps, double seconds) {
    std::vector<void*> live(c.flows.size());
    std::vector<uint8_t> done(c.flows.size());
    std::vector<uint32_t> last(c.flows.size());
    for (uint32_t i = 0; i < c.packets.size(); ++i) last[c.packets[i].flow] = i;
    Figure f;
    Run warm = pass(e, c, untilClassified, live, done, last);
    f.bytesPerPass = warm.bytes;
    f.classified = warm.classified;
    for (int rep = 0; rep < reps; ++rep) {
        double cpu = 0;
        size_t bytes = 0, flows = 0;
        while (cpu < seconds) {
            Run r = pass(e, c, untilClassified, live, done, last);
            cpu += r.seconds;
            bytes += r.bytes;
            flows += r.flows;
        }
        f.mbps.push_back(static_cast<double>(bytes) / cpu / 1e6);
        f.flowsPerSecond.push_back(static_cast<double>(flows) / cpu);
    }
    return f;
}

// Heap per live flow: copies of every flow of the mix, each fed its packets (all of them, or
// until it is classified) and kept open.
double memoryPerFlow(Engine& e, const Capture& c, size_t atLeast, bool untilClassified) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.bytes.data());
    size_t copies = (atLeast + c.flows.size() - 1) / c.flows.size();
    std::vector<void*> live;
    live.reserve(copies * c.flows.size());
    auto fill = [&](size_t n) {
        for (size_t k = 0; k < n; ++k) {
            size_t base = live.size();
            for (const Flow& f : c.flows) live.push_back(e.open(f));
            std::vector<uint8_t> done(c.flows.size());
            for (const Packet& p : c.packets)
                if (!(untilClassified && done[p.flow]) && e.feed(live[base + p.flow], p, bytes))
                    done[p.flow] = 1;
        }
    };
    fill(1);  // lazily built tables and caches are not per flow
    for (void* f : live) e.close(f);
    live.clear();
    double before = heapInUse();
    fill(copies);
    double after = heapInUse();
    for (void* f : live) e.close(f);
    return (after - before) / static_cast<double>(live.size());
}

int main(int argc, char** argv) {
    int reps = 3;
    double seconds = 1.0;
    bool listFlows = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--reps" && i + 1 < argc) {
            reps = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--seconds" && i + 1 < argc) {
            seconds = std::atof(argv[++i]);
        } else if (a == "--flows") {
            listFlows = true;
        } else if (a.rfind("--", 0) == 0) {
            std::fprintf(stderr, "usage: dpi_vs_ndpi [--reps N] [--seconds S] [--flows] [capture ...]\n");
            return 1;
        } else {
            files.push_back(a);
        }
    }
    if (files.empty()) {
        for (const char* dir : {MF_SOURCE_DIR "/tests/dpi/captures", MF_SOURCE_DIR "/tests/captures"}) {
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::directory_iterator(dir))
                if (entry.path().extension() == ".pcap") found.push_back(entry.path().string());
            std::sort(found.begin(), found.end());
            files.insert(files.end(), found.begin(), found.end());
        }
    }
    Capture c;
    for (const auto& f : files) load(f, c);
    if (c.flows.empty()) {
        std::fprintf(stderr, "no TCP or UDP flow in the capture\n");
        return 1;
    }
    size_t tcp = 0;
    for (const Flow& f : c.flows) tcp += f.tcp;
    std::printf(
        "capture: %zu files, %zu flows (%zu TCP, %zu UDP), %zu packets, %zu payload bytes, %zu IP bytes\n",
        files.size(), c.flows.size(), tcp, c.flows.size() - tcp, c.packets.size(), c.payloadBytes,
        c.bytes.size());

    Ours ours;
    Ndpi ndpi;
    Engine* engines[] = {&ours, &ndpi};

    // What each engine makes of every flow once it has seen all of it.
    for (Engine* e : engines) {
        std::vector<void*> live;
        for (const Flow& f : c.flows) live.push_back(e->open(f));
        for (const Packet& p : c.packets)
            e->feed(live[p.flow], p, reinterpret_cast<const uint8_t*>(c.bytes.data()));
        std::vector<std::string> names;
        size_t known = 0;
        for (void* f : live) {
            names.push_back(e->found(f));
            known += names.back() != "unknown" && names.back() != "Unknown";
        }
        std::printf("%s: a protocol for %zu of %zu flows\n", e->name(), known, c.flows.size());
        for (size_t i = 0; listFlows && i < names.size(); ++i)
            std::printf("  %s %u>%u %s\n", c.flows[i].tcp ? "tcp" : "udp", c.flows[i].clientPort,
                        c.flows[i].serverPort, names[i].c_str());
    }

    std::printf("single thread, payload MB per CPU second, %d repetitions of >= %.1f s each, median\n", reps,
                seconds);
    const char* titles[] = {"classification (each flow until classified)", "all packets"};
    for (int m = 0; m < 2; ++m) {
        std::printf("%s:\n", titles[m]);
        double median[2], flows[2];
        for (int i = 0; i < 2; ++i) {
            Figure f = measure(*engines[i], c, m == 0, reps, seconds);
            median[i] = Figure::median(f.mbps);
            flows[i] = Figure::median(f.flowsPerSecond);
            std::printf("  %-5s %8.1f MB/s  %9.0f flows/s  (MB/s:", engines[i]->name(), median[i], flows[i]);
            for (double v : f.mbps) std::printf(" %.1f", v);
            std::printf("; %zu payload bytes fed per pass, %zu of %zu flows decided)\n", f.bytesPerPass,
                        f.classified, c.flows.size());
        }
        std::printf("  ratio ours/nDPI: %.2f (MB/s), %.2f (flows/s)\n", median[0] / median[1],
                    flows[0] / flows[1]);
    }

    const size_t kFlows = 20000;
    std::printf(
        "memory per live flow (heap in use over >= %zu open flows; nDPI's flow struct is %zu bytes):\n",
        kFlows, ndpi.flowStructSize());
    for (bool untilClassified : {true, false}) {
        double mine = memoryPerFlow(ours, c, kFlows, untilClassified);
        double theirs = memoryPerFlow(ndpi, c, kFlows, untilClassified);
        if (mine <= 0 || theirs <= 0) {
            std::printf("  not measurable: the heap is not glibc's (a sanitizer build?)\n");
            break;
        }
        std::printf("  %-22s ours %5.0f bytes, nDPI %5.0f bytes, ratio ours/nDPI %.2f\n",
                    untilClassified ? "once classified:" : "after all packets:", mine, theirs, mine / theirs);
    }
    return 0;
}

}  // namespace dpivs

int main(int argc, char** argv) {
    try {
        return dpivs::main(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "dpi_vs_ndpi: %s\n", e.what());
        return 1;
    }
}
