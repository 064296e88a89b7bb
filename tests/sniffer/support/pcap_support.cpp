#include "pcap_support.hpp"

#include <ferrowind/YajlGen.hpp>

#include <libxml/parser.h>
#include <pcap/pcap.h>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace pcaptest {

std::uint64_t pcapJsonNumber(const std::string& json, const std::string& key) {
    boost::smatch m;
    if (!boost::regex_search(json, m, boost::regex("\"" + key + "\":(-?[0-9]+)"))) return ~std::uint64_t{0};
    return boost::lexical_cast<std::int64_t>(m[1].str());
}

std::uint64_t pcapJsonSum(const std::string& json, const std::string& key) {
    const boost::regex number("\"" + key + "\":([0-9]+)");
    std::uint64_t sum = 0;
    for (boost::sregex_iterator it(json.begin(), json.end(), number), end; it != end; ++it)
        sum += std::stoull((*it)[1].str());
    return sum;
}

namespace {
struct ValueText : boost::static_visitor<std::string> {
    std::string operator()(const Blob& b) const { return std::string(b.get(), b.size()); }
    std::string operator()(const boost::posix_time::ptime& t) const {
        return boost::posix_time::to_iso_extended_string(t);
    }
    template <typename T>
    std::string operator()(const T& v) const {
        std::ostringstream out;
        out << v;
        return out.str();
    }
};
}  // namespace

std::string signature(const Event& event) {
    const Vocabulary& v = flowtest::vocabulary();
    std::string text = v.getTerm(event.getType()).id;
    for (auto it = event.begin(); it != event.end(); ++it) {
        const std::string& id = v.getTerm(it->termRef).id;
        if (id == "flow.flow-id") continue;
        text += " " + id + "=" + boost::apply_visitor(ValueText(), it->value);
    }
    return text;
}

std::uint64_t capinfosFrames(const std::string& file) {
    const std::string command = "capinfos -M -c '" + file + "' 2>/dev/null";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    if (!pipe) throw std::runtime_error("capinfos did not run");
    std::array<char, 512> line{};
    std::string out;
    while (fgets(line.data(), line.size(), pipe.get()) != nullptr) out += line.data();
    const auto at = out.find("Number of packets:");
    if (at == std::string::npos) throw std::runtime_error("capinfos output: " + out);
    return std::stoull(out.substr(at + 18));
}

PcapVethInNamespace::PcapVethInNamespace() {
    const unsigned id = static_cast<unsigned>(getpid()) % 100000;
    ns = "mfpcap" + std::to_string(id);
    local = "mfa" + std::to_string(id);
    peer = "mfb" + std::to_string(id);
    const std::string net = "10.77." + std::to_string(id % 250) + ".";
    local_ip = net + "1";
    peer_ip = net + "2";
    ok = sh("ip netns add " + ns) && sh("ip link add " + local + " type veth peer name " + peer) &&
         sh("ip link set " + peer + " netns " + ns) && sh("ip addr add " + local_ip + "/24 dev " + local) &&
         sh("ip link set " + local + " up") && inNs("ip addr add " + peer_ip + "/24 dev " + peer) &&
         inNs("ip link set " + peer + " up");
}

PcapVethInNamespace::~PcapVethInNamespace() {
    sh("ip link del " + local);
    sh("ip netns del " + ns);
}

bool PcapVethInNamespace::sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

bool PcapVethInNamespace::inNs(const std::string& command) const {
    return sh("ip netns exec " + ns + " " + command);
}

bool PcapVethInNamespace::sendFlows(unsigned first_port, unsigned flows, unsigned per_flow,
                                    unsigned bytes) const {
    return inNs("/usr/bin/python3 -c \"import socket\nfor p in range(" + std::to_string(first_port) + "," +
                std::to_string(first_port + flows) + "):\n s=socket.socket(2,2);s.bind(('" + peer_ip +
                "',p))\n for _ in range(" + std::to_string(per_flow) + "): s.sendto(b'x'*" +
                std::to_string(bytes) + ",('" + local_ip + "',9))\n s.close()\"");
}

PcapFixture::PcapFixture()
    : root(boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("mf-pcap-%%%%-%%%%")) {
    registerPcapCaptureStrategies();
    boost::filesystem::create_directories(root / "default");
    boost::filesystem::create_directories(root / "local");
    manager = std::make_unique<ConfigManager>((root / "default" / "marrowfin.xml").string());
    reactor.setId("sniffer");
    reactor.setConfigManager(*manager);
    reactor.setProtocol(std::make_shared<reactortest::ChunkProtocol>());
    reactor.addConnection("test", [this](EventPtr e) {
        if (on_event) on_event(e);
        std::string text = signature(*e);
        std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(text));
    });
}

PcapFixture::~PcapFixture() {
    reactor.stop();
    NetworkCaptureStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
    PacketProcessorStrategy::registerFactory(sniffer::CAPTURE_MODE_PCAP, nullptr);
    boost::system::error_code ec;
    boost::filesystem::remove_all(root, ec);
}

void PcapFixture::configure(const std::string& captures, const std::string& options) {
    // A short idle interval unless the test sets its own.
    const std::string interval = options.find("<PacketProcessingSleepInterval>") == std::string::npos
                                     ? "<PacketProcessingSleepInterval>2000</PacketProcessingSleepInterval>"
                                     : "";
    const std::string text =
        "<Reactor><Workspace>w</Workspace><GenerateFlowEvents>true</GenerateFlowEvents>" + interval +
        captures + options + "</Reactor>";
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, XML_PARSE_NONET),
        xmlFreeDoc);
    if (!doc) throw std::runtime_error("bad test XML");
    xmlNode* element = xmlDocGetRootElement(doc.get());
    if (!m_mode_set) {
        reactor.setMode(element);
        m_mode_set = true;
    }
    reactor.setConfig(flowtest::vocabulary(), element->children);
}

bool PcapFixture::waitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

void PcapFixture::runToEnd() {
    {
        std::lock_guard lock(m_mutex);
        m_events.clear();
    }
    reactor.start();
    if (!waitFor([this] { return !reactor.isRunning(); }))
        throw std::runtime_error("the capture did not end");
}

std::vector<std::string> PcapFixture::signatures() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> sorted = m_events;
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

std::size_t PcapFixture::eventCount() const {
    std::lock_guard lock(m_mutex);
    return m_events.size();
}

std::string PcapFixture::statsJson() const {
    YajlGen gen;
    gen.mapOpen();
    reactor.emitStats(gen);
    gen.mapClose();
    const unsigned char* buffer = nullptr;
    std::size_t length = 0;
    yajl_gen_get_buf(gen.get(), &buffer, &length);
    return std::string(reinterpret_cast<const char*>(buffer), length);
}

std::string PcapFixture::query(const std::vector<std::string>& branches) {
    std::ostringstream out;
    reactor.query(out, branches, {});
    return out.str();
}

PcapNetworkCaptureStrategy& PcapFixture::captureStrategy() const {
    return dynamic_cast<PcapNetworkCaptureStrategy&>(*reactor.getCaptureStrategy());
}

void writePcap(const std::string& path, const std::vector<std::vector<unsigned char>>& frames,
               const std::vector<std::int64_t>& times_us) {
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* dumper = pcap_dump_open(dead, path.c_str());
    if (dumper == nullptr) throw std::runtime_error("cannot write " + path);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        pcap_pkthdr header{};
        const std::int64_t t = i < times_us.size() ? times_us[i] : 1600000000LL * 1000000 + i * 1000000LL;
        header.ts.tv_sec = t / 1000000;
        header.ts.tv_usec = t % 1000000;
        header.caplen = header.len = static_cast<bpf_u_int32>(frames[i].size());
        pcap_dump(reinterpret_cast<u_char*>(dumper), &header, frames[i].data());
    }
    pcap_dump_close(dumper);
    pcap_close(dead);
}

std::vector<std::vector<unsigned char>> readFrames(const std::string& path) {
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    if (pcap == nullptr) throw std::runtime_error(error);
    std::vector<std::vector<unsigned char>> frames;
    pcap_pkthdr* header;
    const u_char* bytes;
    while (pcap_next_ex(pcap, &header, &bytes) == 1) frames.emplace_back(bytes, bytes + header->caplen);
    pcap_close(pcap);
    return frames;
}

}  // namespace pcaptest
