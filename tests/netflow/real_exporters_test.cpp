// Exports of real exporters (softflowd and pmacctd's NetFlow probe replaying
// committed captures as NetFlow v5, v9 and IPFIX; pmacctd's sFlow probe) reach the collector and,
// through a UDP tee, nfdump's collectors nfcapd and sfcapd: every record nfdump
// shows becomes one event with the same addresses, ports, protocol, packets,
// octets, TCP flags, start and end.
#include "flow_test_support.hpp"

#include "dssl/support/tshark.hpp"

#include <netflow/NetflowManager.hpp>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

using namespace flowtest;
using boost::asio::ip::udp;

extern char** environ;

namespace real_exporters_test {

bool haveProgram(const std::string& name) {
    for (const char* dir : {"/usr/sbin/", "/usr/bin/"})
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
    return false;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& log = "/dev/null") {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Waits for the child, at most `seconds`; kills it when it does not end.
int waitChild(pid_t pid, int seconds) {
    int status = 0;
    for (int i = 0; i < seconds * 100; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::string output(const std::string& cmd) {
    std::string out;
    if (FILE* f = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
        ::pclose(f);
    }
    return out;
}

// Waits until a UDP socket is bound to 127.0.0.1:port (a collector started
// beside the test), at most 10 s.
void waitUdpBound(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream table("/proc/net/udp");
        const std::string text((std::istreambuf_iterator<char>(table)), std::istreambuf_iterator<char>());
        if (text.find(local) != std::string::npos) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Waits until the socket bound to 127.0.0.1:port has read every datagram
// queued for it: a collector ended while some still wait in its socket would
// lose them.
void waitUdpRead(std::uint16_t port) {
    char local[16];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    for (int i = 0; i < 1000; ++i) {
        std::ifstream table("/proc/net/udp");
        bool queued = false;
        for (std::string line; std::getline(table, line);) {
            // "sl local_address rem_address st tx_queue:rx_queue ..."
            std::istringstream fields(line);
            std::string sl, address, remote, state, queues;
            fields >> sl >> address >> remote >> state >> queues;
            const auto colon = queues.find(':');
            if (address == local && colon != std::string::npos &&
                std::stoul(queues.substr(colon + 1), nullptr, 16) != 0)
                queued = true;
        }
        if (!queued) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::uint16_t freeUdpPort() {
    boost::asio::io_context io;
    udp::socket s(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    return s.local_endpoint().port();
}

std::uint32_t be32At(const std::string& d, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
           static_cast<unsigned char>(d[at + 3]);
}
void addBe32At(std::string& d, std::size_t at, std::uint32_t delta) {
    const std::uint32_t v = be32At(d, at) + delta;  // modulo 2^32, as the exporter's clock
    for (int i = 0; i < 4; ++i) d[at + i] = static_cast<char>(v >> (24 - 8 * i));
}

// Moves the up-times of NetFlow v5 and v9 datagrams: each header's up-time
// becomes `uptime` and its records' first and last up-times move by as much,
// so every record keeps its times while its up-times lie around a 32-bit wrap.
class UptimeMover {
public:
    explicit UptimeMover(std::uint32_t uptime) : m_uptime(uptime) {}
    void operator()(std::string& d) {
        if (d.size() < 24) return;
        const unsigned version = static_cast<unsigned char>(d[0]) << 8 | static_cast<unsigned char>(d[1]);
        const std::uint32_t delta = m_uptime - be32At(d, 4);
        addBe32At(d, 4, delta);
        if (version == 5) {
            for (std::size_t r = 24; r + 48 <= d.size(); r += 48) {
                addBe32At(d, r + 24, delta);
                addBe32At(d, r + 28, delta);
            }
            return;
        }
        if (version != 9) return;
        for (std::size_t set = 20; set + 4 <= d.size();) {
            const unsigned id =
                static_cast<unsigned char>(d[set]) << 8 | static_cast<unsigned char>(d[set + 1]);
            const std::size_t length =
                static_cast<unsigned char>(d[set + 2]) << 8 | static_cast<unsigned char>(d[set + 3]);
            if (length < 4 || set + length > d.size()) return;
            const std::size_t end = set + length;
            auto u16 = [&](std::size_t at) {
                return static_cast<unsigned>(static_cast<unsigned char>(d[at]) << 8 |
                                             static_cast<unsigned char>(d[at + 1]));
            };
            if (id == 0) {
                for (std::size_t t = set + 4; t + 4 <= end;) {
                    auto& fields = m_templates[u16(t)];
                    fields.clear();
                    const unsigned count = u16(t + 2);
                    t += 4;
                    for (unsigned i = 0; i < count && t + 4 <= end; ++i, t += 4)
                        fields.emplace_back(u16(t), u16(t + 2));
                }
            } else if (id >= 256 && m_templates.count(id) != 0) {
                const auto& fields = m_templates[id];
                std::size_t size = 0;
                for (const auto& f : fields) size += f.second;
                for (std::size_t r = set + 4; size != 0 && r + size <= end; r += size)
                    for (std::size_t at = r; const auto& [type, len] : fields) {
                        if ((type == 21 || type == 22) && len == 4) addBe32At(d, at, delta);
                        at += len;
                    }
            }
            set = end;
        }
    }

private:
    std::uint32_t m_uptime;
    std::map<unsigned, std::vector<std::pair<unsigned, unsigned>>> m_templates;
};

// Renames one element of the IPFIX templates: the records' values stay where
// they are and are read as the other element.
class IpfixTemplateElementRenamer {
public:
    IpfixTemplateElementRenamer(unsigned from, unsigned to) : m_from(from), m_to(to) {}
    void operator()(std::string& d) const {
        auto u16 = [&](std::size_t at) {
            return static_cast<unsigned>(static_cast<unsigned char>(d[at]) << 8 |
                                         static_cast<unsigned char>(d[at + 1]));
        };
        if (d.size() < 16 || u16(0) != 10) return;
        for (std::size_t set = 16; set + 4 <= d.size();) {
            const std::size_t length = u16(set + 2);
            if (length < 4 || set + length > d.size()) return;
            if (u16(set) == 2) {
                for (std::size_t t = set + 4; t + 4 <= set + length;) {
                    const unsigned count = u16(t + 2);
                    t += 4;
                    for (unsigned i = 0; i < count && t + 4 <= set + length; ++i) {
                        const unsigned id = u16(t);
                        if (id == m_from) {
                            d[t] = static_cast<char>(m_to >> 8);
                            d[t + 1] = static_cast<char>(m_to);
                        }
                        t += (id & 0x8000) ? 8 : 4;
                    }
                }
            }
            set += length;
        }
    }

private:
    unsigned m_from, m_to;
};

// Copies every datagram it receives to each of the targets, changed by
// `change` when given.
class UdpTee {
public:
    explicit UdpTee(std::vector<std::uint16_t> targets, std::function<void(std::string&)> change = {})
        : m_socket(m_io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
          m_targets(std::move(targets)),
          m_change(std::move(change)) {
        m_socket.non_blocking(true);
        m_thread = std::thread([this] { run(); });
    }
    ~UdpTee() {
        m_stop = true;
        m_thread.join();
    }
    std::uint16_t port() const { return m_socket.local_endpoint().port(); }
    int datagrams() const { return m_datagrams; }
    // Returns once the thread has found its socket empty after this call: on
    // loopback a datagram is queued before its sender's call returns, so all
    // an exporter that has ended sent has then been passed on.
    void drain() const {
        const std::uint64_t seen = m_idle;
        while (m_idle < seen + 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The datagrams passed on so far, in arrival order.
    std::vector<std::string> kept() {
        std::lock_guard<std::mutex> lock(m_kept_mutex);
        return m_kept;
    }

private:
    void run() {
        std::vector<char> buffer(65536);
        while (!m_stop) {
            boost::system::error_code ec;
            udp::endpoint from;
            const std::size_t n = m_socket.receive_from(boost::asio::buffer(buffer), from, 0, ec);
            if (ec) {
                ++m_idle;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            std::string datagram(buffer.data(), n);
            if (m_change) m_change(datagram);
            {
                std::lock_guard<std::mutex> lock(m_kept_mutex);
                m_kept.push_back(datagram);
            }
            ++m_datagrams;
            for (std::uint16_t target : m_targets)
                m_socket.send_to(boost::asio::buffer(datagram),
                                 udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), target), 0, ec);
        }
    }

    boost::asio::io_context m_io;
    udp::socket m_socket;
    std::vector<std::uint16_t> m_targets;
    std::function<void(std::string&)> m_change;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_datagrams{0};
    std::atomic<std::uint64_t> m_idle{0};
    std::mutex m_kept_mutex;
    std::vector<std::string> m_kept;
    std::thread m_thread;
};

// The collector with one receiver on loopback, keeping what it delivers.
struct Collected {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<ferrowind::EventPtr> events;
};

struct Collector {
    Vocabulary vocab = makeVocabulary();
    NetflowManager manager;
    Collected collected;

    explicit Collector(const std::string& decoder) {
        addTsharkTerms(vocab);
        manager.setId("real-exporters");
        manager.addConnection("sink", [this](ferrowind::EventPtr e) {
            std::lock_guard<std::mutex> lock(collected.mutex);
            collected.events.push_back(e);
            collected.cv.notify_all();
        });
        XmlDoc doc(
            "<Netflow><NetflowReceiver><NetflowReceiverPort>0</NetflowReceiverPort>"
            "<NetflowReceiverAddress>127.0.0.1</NetflowReceiverAddress><NetflowDecoder>" +
            decoder + "</NetflowDecoder></NetflowReceiver></Netflow>");
        manager.setConfig(vocab, doc.first());
        manager.start();
    }
    std::uint16_t port() { return manager.receivers().at(0)->getListener()->getLocalPort(); }
    // Waits until `enough` holds for the events delivered so far, at most 20 s.
    template <typename Enough>
    void waitFor(Enough enough) {
        std::unique_lock<std::mutex> lock(collected.mutex);
        collected.cv.wait_for(lock, std::chrono::seconds(20), [&] { return enough(collected.events); });
    }
};

// nfdump's flag letters, high bit first.
unsigned flagBits(const std::string& letters) {
    static const std::string order = "CEUAPRSF";
    unsigned bits = 0;
    for (std::size_t i = 0; i < letters.size() && i < order.size(); ++i)
        if (letters[i] == order[i]) bits |= 0x80u >> i;
    return bits;
}

std::string trimmed(const std::string& s) {
    const auto b = s.find_first_not_of(' '), e = s.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

// One record as "src dst sport dport proto packets octets flags" (ICMP: no ports;
// exporters put the type and code there).
std::string recordKey(const std::string& src, const std::string& dst, const std::string& sport,
                      const std::string& dport, const std::string& proto, const std::string& packets,
                      const std::string& octets, unsigned flags) {
    std::ostringstream key;
    key << src << ' ' << dst << ' ';
    if (proto != "1") key << sport << ' ' << dport << ' ';
    key << proto << ' ' << packets << ' ' << octets << ' ' << flags;
    return key.str();
}

// nfdump's rows of a collector's folder, each split at "|" and trimmed.
std::vector<std::vector<std::string>> nfdumpRows(const std::filesystem::path& folder,
                                                 const std::string& format, std::size_t fields) {
    std::istringstream rows(output("nfdump -R '" + folder.string() + "' -q -N -o 'fmt:" + format + "'"));
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(rows, line)) {
        std::vector<std::string> f;
        std::istringstream l(line);
        std::string v;
        while (std::getline(l, v, '|')) f.push_back(trimmed(v));
        if (f.size() == fields) out.push_back(std::move(f));
    }
    return out;
}

std::string protocolNumber(const std::string& name) {
    return name == "TCP" ? "6" : name == "UDP" ? "17" : name == "ICMP" ? "1" : name;
}

long long epochMs(const boost::posix_time::ptime& t) {
    return (t - boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1))).total_milliseconds();
}

// Where a case's expected start and end come from: nfdump's own view of the
// record, or the capture's first and last frame of the direction (nfdump
// places softflowd's v9 and IPFIX up-times a 32-bit wrap late).
enum class TimeOracle { Nfdump, Capture };

struct ExportCase {
    const char* exporter;  // "softflowd" or "pmacctd"
    const char* capture;
    int version;
    TimeOracle oracle;
    long long toleranceMs;  // how far the event's times may lie from the oracle's
    // When set, every datagram's header up-time is moved there (its records'
    // up-times with it): exports of an exporter whose clock wraps.
    std::optional<std::uint32_t> uptimeAt = std::nullopt;
};

// Replaying a file, softflowd stamps a v9 header with the clock's whole
// seconds and measures the up-times from another reading of the clock: the
// times come out up to a second early, and further by the time between the
// two readings, which grows to milliseconds when the machine is busy. The
// mistakes this is about are a wrap (49.7 days) or a wrong unit or sign.
constexpr long long SOFTFLOWD_V9_TOLERANCE_MS = 1100;

// Runs pmacctd with the configuration, its output to `log`; returns its exit
// status. Under load the core can see its probe's pipe close before its own
// orderly end and exit with 1; the probe, which said it shut down on request,
// has exported everything by then.
int runPmacctd(const std::string& config, const std::string& log) {
    const pid_t pmacctd = spawn({"pmacctd", "-f", config}, log);
    const int status = pmacctd > 0 ? waitChild(pmacctd, 60) : -1;
    if (status > 0 &&
        output("cat '" + log + "'").find("probe ): Shutting down on user request") != std::string::npos)
        return 0;
    return status;
}

// Replays the capture through the exporter to the port; returns its exit status.
int runExporter(const ExportCase& c, const std::string& capture, const std::filesystem::path& dir,
                std::uint16_t port, const std::string& pmacctdOptions = "") {
    const std::string target = "127.0.0.1:" + std::to_string(port);
    if (std::string(c.exporter) == "pmacctd") {
        // The NetFlow probe exports every flow when the file ends.
        const std::string config = (dir / "pmacctd.conf").string();
        {
            std::ofstream out(config);
            out << "daemonize: false\npcap_savefile: " << capture
                << "\nplugins: nfprobe\nnfprobe_receiver: " << target << "\nnfprobe_version: " << c.version
                << "\n"
                << pmacctdOptions;
        }
        return runPmacctd(config, (dir / "exporter.log").string());
    }
    const std::string ctl = (dir / "softflowd.ctl").string();
    const pid_t softflowd = spawn({"softflowd", "-r", capture, "-v", std::to_string(c.version), "-n", target,
                                   "-d", "-p", (dir / "softflowd.pid").string(), "-c", ctl},
                                  (dir / "exporter.log").string());
    if (softflowd <= 0) return -1;
    // Replaying a file, softflowd first waits for a client on its control
    // socket; once one came it reads the file, exports every flow at its
    // end and exits.
    int status = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    auto asked = std::chrono::steady_clock::time_point();
    while (std::chrono::steady_clock::now() < end) {
        const auto now = std::chrono::steady_clock::now();
        if (now - asked >= std::chrono::milliseconds(500) && std::filesystem::exists(ctl)) {
            output("softflowctl -c '" + ctl + "' statistics");
            asked = now;
        }
        if (::waitpid(softflowd, &status, WNOHANG) == softflowd) return status;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return waitChild(softflowd, 1);
}

// pmacctd's sFlow probe samples every frame of the capture to the port.
int runSflowProbe(const std::string& capture, const std::filesystem::path& dir, std::uint16_t port) {
    const std::string config = (dir / "pmacctd.conf").string();
    {
        std::ofstream out(config);
        out << "daemonize: false\npcap_savefile: " << capture
            << "\nplugins: sfprobe\nsfprobe_receiver: 127.0.0.1:" << port
            << "\nsfprobe_agentip: 127.0.0.1\nsampling_rate: 1\n";
    }
    return runPmacctd(config, (dir / "exporter.log").string());
}

long long nfdumpMs(const std::string& text) {  // "2026-12-17 10:42:25.429"
    return epochMs(boost::posix_time::time_from_string(text));
}

class RealExporters : public ::testing::TestWithParam<ExportCase> {};

}  // namespace real_exporters_test

using real_exporters_test::ExportCase;
using real_exporters_test::RealExporters;
using real_exporters_test::SOFTFLOWD_V9_TOLERANCE_MS;
using real_exporters_test::TimeOracle;

TEST_P(RealExporters, EveryRecordNfdumpShowsIsOneEvent) {
    namespace rt = real_exporters_test;
    const ExportCase& c = GetParam();
    std::vector<std::string> programs = {c.exporter, "nfcapd", "nfdump"};
    if (std::string(c.exporter) == "softflowd") programs.push_back("softflowctl");
    for (const std::string& program : programs)
        if (!rt::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    const std::string capture = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/" + c.capture;
    const std::filesystem::path dir =
        std::filesystem::path(MF_BINARY_DIR) / "real-exporters" /
        (std::string(c.exporter) + "-" + c.capture + "-v" + std::to_string(c.version) + "-" +
         std::to_string(c.uptimeAt.value_or(0)) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "nfcapd");

    rt::Collector collector("netflow");
    const Vocabulary& vocab = collector.vocab;
    const std::uint16_t ours = collector.port();

    const std::uint16_t nfcapd_port = rt::freeUdpPort();
    const pid_t nfcapd = rt::spawn(
        {"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(nfcapd_port), "-w", (dir / "nfcapd").string()});
    ASSERT_GT(nfcapd, 0);
    rt::waitUdpBound(nfcapd_port);
    {
        rt::UdpTee tee({ours, nfcapd_port},
                       c.uptimeAt ? std::function<void(std::string&)>(rt::UptimeMover(*c.uptimeAt))
                                  : std::function<void(std::string&)>());
        EXPECT_EQ(0, rt::runExporter(c, capture, dir, tee.port()))
            << rt::output("cat '" + (dir / "exporter.log").string() + "'");
        tee.drain();  // the last datagrams pass the tee
        EXPECT_GT(tee.datagrams(), 0);
    }
    rt::waitUdpRead(nfcapd_port);
    ::kill(nfcapd, SIGTERM);  // writes its file
    rt::waitChild(nfcapd, 30);

    std::map<std::string, std::pair<long long, long long>> times;  // "src sport dst dport" -> first, last
    std::multiset<std::string> expected;
    for (const auto& f : rt::nfdumpRows(dir / "nfcapd", "%sa|%da|%sp|%dp|%pr|%flg|%pkt|%byt|%ts|%te", 10)) {
        expected.insert(
            rt::recordKey(f[0], f[1], f[2], f[3], rt::protocolNumber(f[4]), f[6], f[7], rt::flagBits(f[5])));
        if (c.oracle == TimeOracle::Nfdump)
            times[f[0] + " " + f[2] + " " + f[1] + " " + f[3]] = {rt::nfdumpMs(f[8]), rt::nfdumpMs(f[9])};
    }
    ASSERT_FALSE(expected.empty()) << "nfdump shows no record";
    std::map<std::string, std::pair<long long, long long>> nfdumpTimes;
    for (const auto& f : rt::nfdumpRows(dir / "nfcapd", "%sa|%da|%sp|%dp|%ts|%te", 6))
        nfdumpTimes[f[0] + " " + f[2] + " " + f[1] + " " + f[3]] = {rt::nfdumpMs(f[4]), rt::nfdumpMs(f[5])};
    if (c.oracle == TimeOracle::Capture) {
        for (const auto& f : dssltest::tsharkFrames(capture, "",
                                                    {"frame.time_epoch", "ip.src", "ip.dst", "tcp.srcport",
                                                     "tcp.dstport", "udp.srcport", "udp.dstport"},
                                                    'f')) {
            const std::string sport = f[3].empty() ? (f[5].empty() ? "0" : f[5]) : f[3];
            const std::string dport = f[4].empty() ? (f[6].empty() ? "0" : f[6]) : f[4];
            const long long ms = static_cast<long long>(std::stod(f[0]) * 1000);
            const std::string key = f[1] + " " + sport + " " + f[2] + " " + dport;
            auto [it, added] = times.emplace(key, std::make_pair(ms, ms));
            if (!added) it->second.second = ms;
        }
    }

    collector.waitFor([&](const auto& events) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                   return value(vocab, e, "flow.c-ip") != "<none>";
               }) >= static_cast<std::ptrdiff_t>(expected.size());
    });
    collector.manager.stop();
    // v5 records carry totals; v9 and IPFIX the elements of the template.
    const char* packets = c.version == 5 ? "flow.packets" : "netflow.cs-packets";
    const char* octets = c.version == 5 ? "netflow.bytes" : "netflow.cs-bytes";
    std::multiset<std::string> got;
    for (const ferrowind::EventPtr& e : collector.collected.events) {
        if (value(vocab, e, "flow.c-ip") == "<none>") continue;  // options records
        const std::string src = value(vocab, e, "flow.c-ip"), dst = value(vocab, e, "flow.s-ip");
        const std::string sport = value(vocab, e, "flow.c-port"), dport = value(vocab, e, "flow.s-port");
        const std::string proto = value(vocab, e, "ip.protoid");
        got.insert(
            rt::recordKey(src, dst, sport, dport, proto, value(vocab, e, packets), value(vocab, e, octets),
                          static_cast<unsigned>(std::stoul("0" + value(vocab, e, "netflow.tcp-flags")))));
        if (proto == "1") continue;  // the ports hold the ICMP type and code
        const auto when = times.find(src + " " + sport + " " + dst + " " + dport);
        ASSERT_NE(times.end(), when) << src << ":" << sport << " > " << dst << ":" << dport;
        EXPECT_NEAR(when->second.first, rt::epochMs(timeOf(vocab, e, "time.iso8601")), c.toleranceMs);
        EXPECT_NEAR(when->second.second, rt::epochMs(timeOf(vocab, e, "time.end-time")), c.toleranceMs);
        // nfdump reads v5 up-times around the wrap the same way.
        if (c.uptimeAt && c.version == 5) {
            const auto theirs = nfdumpTimes.find(src + " " + sport + " " + dst + " " + dport);
            ASSERT_NE(nfdumpTimes.end(), theirs);
            EXPECT_NEAR(theirs->second.first, rt::epochMs(timeOf(vocab, e, "time.iso8601")), 1);
            EXPECT_NEAR(theirs->second.second, rt::epochMs(timeOf(vocab, e, "time.end-time")), 1);
        }
    }
    EXPECT_EQ(expected, got);
    std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(
    Exporters, RealExporters,
    ::testing::Values(
        ExportCase{"softflowd", "http.pcap", 5, TimeOracle::Capture, 1},
        ExportCase{"softflowd", "http.pcap", 9, TimeOracle::Capture, SOFTFLOWD_V9_TOLERANCE_MS},
        ExportCase{"softflowd", "http.pcap", 10, TimeOracle::Capture, 1},
        ExportCase{"softflowd", "dns.pcap", 5, TimeOracle::Capture, 1},
        ExportCase{"softflowd", "dns.pcap", 9, TimeOracle::Capture, SOFTFLOWD_V9_TOLERANCE_MS},
        ExportCase{"softflowd", "dns.pcap", 10, TimeOracle::Capture, 1},
        ExportCase{"softflowd", "ping.pcap", 9, TimeOracle::Capture, SOFTFLOWD_V9_TOLERANCE_MS},
        // Up-times at and just past the 32-bit wrap: an up-time of 0, records
        // below the wrap.
        ExportCase{"softflowd", "http.pcap", 5, TimeOracle::Capture, 1, 0},
        ExportCase{"softflowd", "http.pcap", 9, TimeOracle::Capture, SOFTFLOWD_V9_TOLERANCE_MS, 0},
        ExportCase{"softflowd", "dns.pcap", 5, TimeOracle::Capture, 1, 1500},
        ExportCase{"softflowd", "dns.pcap", 9, TimeOracle::Capture, SOFTFLOWD_V9_TOLERANCE_MS, 1500},
        ExportCase{"pmacctd", "http.pcap", 5, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "http.pcap", 9, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "http.pcap", 10, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "dns.pcap", 5, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "dns.pcap", 9, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "dns.pcap", 10, TimeOracle::Nfdump, 1},
        ExportCase{"pmacctd", "ping.pcap", 10, TimeOracle::Nfdump, 1}),
    [](const auto& info) {
        std::string n = info.param.capture;
        return std::string(info.param.exporter) + "_" + n.substr(0, n.find('.')) + "_v" +
               std::to_string(info.param.version) +
               (info.param.uptimeAt ? "_uptime" + std::to_string(*info.param.uptimeAt) : "");
    });

// IPFIX carries ICMP type and code as one value, type x 256 + code
// (icmpTypeCodeIPv4): the type term gets the type and icmp.code the code.
// pmacctd exports the pings' type and code as that value in the destination
// port; its templates name element 32 instead.
TEST(RealIpfixExporter, IcmpTypeAndCodeAreSeparateValues) {
    namespace rt = real_exporters_test;
    if (!rt::haveProgram("pmacctd")) GTEST_SKIP() << "pmacctd is not installed";
    const std::string capture = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/ping.pcap";
    const std::filesystem::path dir =
        std::filesystem::path(MF_BINARY_DIR) / "real-exporters" / ("icmp-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    // One flow each way: the requests and the replies.
    std::set<std::string> expected;
    for (const auto& f :
         dssltest::tsharkFrames(capture, "icmp", {"ip.src", "ip.dst", "icmp.type", "icmp.code"}))
        expected.insert(f[0] + " " + f[1] + " " + f[2] + " " + f[3]);
    ASSERT_EQ(2u, expected.size());

    rt::Collector collector("netflow");
    const Vocabulary& vocab = collector.vocab;
    {
        rt::UdpTee tee({collector.port()}, rt::IpfixTemplateElementRenamer(11, 32));
        const ExportCase c{"pmacctd", "ping.pcap", 10, TimeOracle::Nfdump, 1};
        EXPECT_EQ(0, rt::runExporter(c, capture, dir, tee.port()));
        tee.drain();
    }
    collector.waitFor([&](const auto& events) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                   return value(vocab, e, "flow.c-ip") != "<none>";
               }) >= static_cast<std::ptrdiff_t>(expected.size());
    });
    collector.manager.stop();
    std::set<std::string> got;
    for (const ferrowind::EventPtr& e : collector.collected.events) {
        if (value(vocab, e, "flow.c-ip") == "<none>") continue;
        got.insert(value(vocab, e, "flow.c-ip") + " " + value(vocab, e, "flow.s-ip") + " " +
                   value(vocab, e, "netflow.icmp-type") + " " + value(vocab, e, "icmp.code"));
    }
    EXPECT_EQ(expected, got);
    std::filesystem::remove_all(dir);
}

// A sampled fragment that is not a datagram's first holds no transport header:
// the samples of the 4000-byte pings' fragments have ICMP type and code only
// where tshark reads them, in the first fragment.
TEST(RealSflowExporter, LaterFragmentsHaveNoTransportValues) {
    namespace rt = real_exporters_test;
    if (!rt::haveProgram("pmacctd")) GTEST_SKIP() << "pmacctd is not installed";
    const std::string capture = std::string(MF_SOURCE_DIR) + "/tests/captures/frag.pcap";
    const std::filesystem::path dir = std::filesystem::path(MF_BINARY_DIR) / "real-exporters" /
                                      ("sflow-frag-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::multiset<std::string> expected;
    // Each fragment on its own, as the probe samples it.
    std::istringstream rows(dssltest::tsharkRun(
        capture, "-o ip.defragment:FALSE -T fields -e ip.src -e ip.dst -e ip.frag_offset -e icmp.type"));
    for (std::string line; std::getline(rows, line);) {
        std::istringstream f(line);
        std::string src, dst, offset, type;
        f >> src >> dst >> offset >> type;
        expected.insert(src + " " + dst + " " + (offset == "0" ? type : "<none>"));
    }
    ASSERT_NE(expected.count("10.77.0.1 10.77.0.2 <none>") + expected.count("10.77.0.2 10.77.0.1 <none>"),
              0u);

    rt::Collector collector("sflow");
    const Vocabulary& vocab = collector.vocab;
    {
        rt::UdpTee tee({collector.port()});
        EXPECT_EQ(0, rt::runSflowProbe(capture, dir, tee.port()));
        tee.drain();
    }
    collector.waitFor([&](const auto& events) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                   return value(vocab, e, "flow.c-ip") != "<none>";
               }) >= static_cast<std::ptrdiff_t>(expected.size());
    });
    collector.manager.stop();
    std::multiset<std::string> got;
    for (const ferrowind::EventPtr& e : collector.collected.events) {
        if (value(vocab, e, "flow.c-ip") == "<none>") continue;
        EXPECT_EQ("<none>", value(vocab, e, "flow.c-port"));
        got.insert(value(vocab, e, "flow.c-ip") + " " + value(vocab, e, "flow.s-ip") + " " +
                   value(vocab, e, "icmp.type"));
    }
    EXPECT_EQ(expected, got);
    std::filesystem::remove_all(dir);
}

// pmacctd's sFlow probe samples every packet of a capture: one sampled header
// per frame, whose event has the frame's addresses, ports, protocol and TCP
// flags as sfcapd shows them.
TEST(RealSflowExporter, EverySampledFrameIsOneEvent) {
    namespace rt = real_exporters_test;
    for (const char* program : {"pmacctd", "sfcapd", "nfdump"})
        if (!rt::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    const std::string capture = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/dns.pcap";
    const std::filesystem::path dir =
        std::filesystem::path(MF_BINARY_DIR) / "real-exporters" / ("sflow-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "sfcapd");

    rt::Collector collector("sflow");
    const Vocabulary& vocab = collector.vocab;
    const std::uint16_t ours = collector.port();
    const std::uint16_t sfcapd_port = rt::freeUdpPort();
    const pid_t sfcapd = rt::spawn(
        {"sfcapd", "-b", "127.0.0.1", "-p", std::to_string(sfcapd_port), "-w", (dir / "sfcapd").string()});
    ASSERT_GT(sfcapd, 0);
    rt::waitUdpBound(sfcapd_port);
    {
        rt::UdpTee tee({ours, sfcapd_port});
        EXPECT_EQ(0, rt::runSflowProbe(capture, dir, tee.port()));
        tee.drain();
        EXPECT_GT(tee.datagrams(), 0);
    }
    rt::waitUdpRead(sfcapd_port);
    ::kill(sfcapd, SIGTERM);
    rt::waitChild(sfcapd, 30);

    std::multiset<std::string> expected;
    for (const auto& f : rt::nfdumpRows(dir / "sfcapd", "%sa|%da|%sp|%dp|%pr|%flg", 6))
        expected.insert(
            rt::recordKey(f[0], f[1], f[2], f[3], rt::protocolNumber(f[4]), "1", "-", rt::flagBits(f[5])));
    ASSERT_EQ(dssltest::tsharkFrames(capture, "", {"frame.number"}).size(), expected.size())
        << "one sample per frame";
    collector.waitFor([&](const auto& events) {
        return std::count_if(events.begin(), events.end(), [&](const auto& e) {
                   return value(vocab, e, "flow.c-ip") != "<none>";
               }) >= static_cast<std::ptrdiff_t>(expected.size());
    });
    collector.manager.stop();
    std::multiset<std::string> got;
    for (const ferrowind::EventPtr& e : collector.collected.events) {
        if (value(vocab, e, "flow.c-ip") == "<none>") continue;  // the sample's other records
        got.insert(rt::recordKey(
            value(vocab, e, "flow.c-ip"), value(vocab, e, "flow.s-ip"), value(vocab, e, "flow.c-port"),
            value(vocab, e, "flow.s-port"), value(vocab, e, "ip.protoid"), "1", "-",
            static_cast<unsigned>(std::stoul("0" + value(vocab, e, "netflow.tcp-flags")))));
    }
    EXPECT_EQ(expected, got);
    std::filesystem::remove_all(dir);
}

namespace real_exporters_test {

struct OracleCase {
    const char* exporter;
    const char* capture;
    int version;              // 5, 9 or 10; 0: pmacctd's sFlow probe
    const char* mustCompare;  // terms that must meet a tshark field, blank-separated
    const char* pmacctdOptions = "";
};

class TsharkOracle : public ::testing::TestWithParam<OracleCase> {};

}  // namespace real_exporters_test

using real_exporters_test::OracleCase;
using real_exporters_test::TsharkOracle;

// The values nfdump does not show (interfaces, ToS, direction, IP version, end
// reason, header sequence, up-time and domain, the options records' sampling
// and interface name; sFlow's agent, sample header and sampled frame): tshark
// dissects the very datagrams the collector got, and each record it shows is
// the next event, with the same value for every field tshark shows.
TEST_P(TsharkOracle, EveryDissectedRecordIsTheNextEventWithTheSameValues) {
    namespace rt = real_exporters_test;
    const OracleCase& c = GetParam();
    const bool sflow = c.version == 0;
    std::vector<std::string> programs = {c.exporter, "tshark"};
    if (std::string(c.exporter) == "softflowd") programs.push_back("softflowctl");
    for (const std::string& program : programs)
        if (!rt::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    const std::string capture = std::string(MF_SOURCE_DIR) + "/tests/dssl/captures/" + c.capture;
    const std::filesystem::path dir = std::filesystem::path(MF_BINARY_DIR) / "real-exporters" /
                                      ("tshark-" + std::string(c.exporter) + "-" + c.capture + "-v" +
                                       std::to_string(c.version) + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);

    rt::Collector collector(sflow ? "sflow" : "netflow");
    const Vocabulary& vocab = collector.vocab;
    std::vector<std::string> datagrams;
    {
        rt::UdpTee tee({collector.port()});
        const int status =
            sflow ? rt::runSflowProbe(capture, dir, tee.port())
                  : rt::runExporter({c.exporter, c.capture, c.version, rt::TimeOracle::Nfdump, 0}, capture,
                                    dir, tee.port(), c.pmacctdOptions);
        EXPECT_EQ(0, status) << rt::output("cat '" + (dir / "exporter.log").string() + "'");
        tee.drain();  // the last datagrams pass the tee
        datagrams = tee.kept();
    }
    ASSERT_FALSE(datagrams.empty());
    const std::string pcap = (dir / "export.pcap").string();
    writeUdpPcap(pcap, datagrams, collector.port());
    const std::vector<TsharkRecord> records =
        tsharkRecords(pcap, sflow ? "sflow" : "cflow", collector.port());
    ASSERT_FALSE(records.empty()) << "tshark shows no record";

    collector.waitFor([&](const auto& events) { return events.size() >= records.size(); });
    collector.manager.stop();
    const auto& events = collector.collected.events;
    ASSERT_EQ(records.size(), events.size());
    TsharkComparison comparison;
    for (std::size_t i = 0; i < records.size(); ++i)
        compareWithTshark(vocab, events[i], records[i], comparison);
    std::string mismatches;
    for (const std::string& m : comparison.mismatches) mismatches += m + "\n";
    EXPECT_TRUE(comparison.mismatches.empty()) << mismatches;
    std::istringstream terms(c.mustCompare);
    std::string term;
    while (terms >> term) EXPECT_EQ(1u, comparison.compared.count(term)) << term << " was never compared";
    std::filesystem::remove_all(dir);
}

namespace {
constexpr const char* kNetflowTerms =
    "flow.c-ip flow.c-port ip.protoid ip.tos netflow.tcp-flags netflow.input-snmpidx netflow.output-snmpidx "
    "flow.direction ip.version netflow.flow-sequence netflow.observationDomainId netflow.exporter-time "
    "netflow.cs-bytes netflow.cs-packets";
constexpr const char* kSflowTerms =
    "sflow.version sflow.flow-sequence netflow.exporterIPAddress sflow.sampling-rate sflow.sample-pool "
    "sflow.dropped-pkts netflow.input-snmpidx netflow.output-snmpidx sflow.header-protocol "
    "sflow.frame-length "
    "sflow.stripped-octets netflow.src-vlan netflow.dest-vlan flow.c-ip flow.s-ip ip.tos ip.packet-len "
    "ip.protoid flow.c-port flow.s-port";
}  // namespace

INSTANTIATE_TEST_SUITE_P(
    Exporters, TsharkOracle,
    ::testing::Values(
        OracleCase{"softflowd", "http.pcap", 10,
                   "flow.c-ip ip.tos netflow.tcp-flags netflow.input-snmpidx flow.direction ip.version "
                   "flow.end-reason netflow.flow-sequence netflow.observationDomainId netflow.if-name "
                   "netflow.samplingPacketInterval netflow.selectorAlgorithm netflow.meteringProcessId"},
        OracleCase{"softflowd", "dns.pcap", 10,
                   "flow.c-ip flow.c-port ip.tos flow.end-reason netflow.if-name"},
        OracleCase{"pmacctd", "http.pcap", 9, kNetflowTerms},
        OracleCase{"pmacctd", "dns.pcap", 10, kNetflowTerms},
        // Sampling: an options record describes the sampler, and each flow names it.
        OracleCase{"pmacctd", "dns.pcap", 9,
                   "netflow.selectorId netflow.selectorAlgorithm netflow.samplingPacketInterval flow.c-ip",
                   "sampling_rate: 2\n"},
        OracleCase{"pmacctd", "dns.pcap", 0, kSflowTerms},
        OracleCase{"pmacctd", "http.pcap", 0, "netflow.tcp-flags flow.c-port sflow.sample-pool"}),
    [](const auto& info) {
        std::string n = info.param.capture;
        return std::string(info.param.exporter) + "_" + n.substr(0, n.find('.')) +
               (info.param.version ? "_v" + std::to_string(info.param.version) : std::string("_sflow")) +
               (*info.param.pmacctdOptions ? "_sampled" : "");
    });
