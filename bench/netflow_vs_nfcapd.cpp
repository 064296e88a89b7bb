// Same-run comparison with nfdump's collector: the same NetFlow v5, v9 and
// IPFIX datagrams are replayed over loopback UDP to the agent's collector
// (one receiver, one decoder thread, events handed to a counting output) and
// to nfcapd, in turn, and each side's records/s is printed with the ratio.
//
// The sender never outruns the receiver's socket buffer: it reads the
// socket's queue from /proc/net/udp and waits while it is half full, so both
// sides are measured at the rate they drain. Nothing is lost silently: every
// run compares the records the collector made (events; nfcapd: the flows of
// its file, by nfdump -I) with the records sent, and shows the socket's drops.
// A run is timed from the first data datagram to the last record handled
// (the agent: last event delivered; nfcapd: its socket queue emptied).
//
// Usage: netflow_vs_nfcapd [--records N] [--rounds R] [--only agent|nfcapd]
// (best of R rounds; records/s over the wall clock, per CPU second of the
// collector, and per CPU second of its busiest thread: the agent's decoder)
// Run it pinned like the other benchmarks: taskset -c 2-7 netflow_vs_nfcapd
#include "shipped_vocabulary.hpp"

#include <netflow/NetflowManager.hpp>

#include <libxml/parser.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace nfvs {

using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kSocketBuffer = 1048576;  // the collector's largest receive buffer
constexpr std::size_t kPool = 256;                // distinct datagrams per format

struct Out {
    std::vector<unsigned char> b;
    Out& u8(unsigned v) {
        b.push_back(static_cast<unsigned char>(v));
        return *this;
    }
    Out& u16(unsigned v) { return u8(v >> 8).u8(v); }
    Out& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xffff); }
    Out& u64(std::uint64_t v) {
        return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v));
    }
};

void put32(unsigned char* p, std::uint32_t v) {
    const std::uint32_t be = htonl(v);
    std::memcpy(p, &be, 4);
}

// One export format: a template datagram (none for v5), a pool of data
// datagrams, the records each holds and where its sequence number lies.
struct Format {
    std::string name;
    std::vector<unsigned char> templates;
    std::vector<std::vector<unsigned char>> data;
    unsigned recordsPerDatagram = 0;
    std::size_t sequenceOffset = 0;
    bool sequenceCountsRecords = false;  // v5 and IPFIX count records, v9 datagrams
};

std::uint32_t address(std::size_t datagram, unsigned record) {
    return 0x0a000000u | static_cast<std::uint32_t>(datagram << 8) | (record + 1);
}

Format v5(std::uint32_t now) {
    Format f{"NetFlow v5", {}, {}, 30, 16, true};
    for (std::size_t d = 0; d < kPool; ++d) {
        Out o;
        o.u16(5).u16(f.recordsPerDatagram).u32(100000).u32(now).u32(0).u32(0).u16(0).u16(0);
        for (unsigned i = 0; i < f.recordsPerDatagram; ++i) {
            o.u32(address(d, i)).u32(0xc0a80001).u32(0).u16(1).u16(2).u32(10 + i).u32(1500 + i);
            o.u32(90000).u32(99000).u16(40000 + i).u16(443).u8(0).u8(0x1b).u8(6).u8(0);
            o.u16(0).u16(0).u8(24).u8(24).u16(0);
        }
        f.data.push_back(std::move(o.b));
    }
    return f;
}

// softflowd's v9 layout: addresses, up-times, 32-bit counters, ports, protocol.
Format v9(std::uint32_t now) {
    Format f{"NetFlow v9", {}, {}, 30, 12, false};
    const unsigned fields[][2] = {{8, 4},  {12, 4}, {22, 4}, {21, 4}, {1, 4}, {2, 4}, {10, 4},
                                  {14, 4}, {7, 2},  {11, 2}, {4, 1},  {6, 1}, {5, 1}};
    Out t;
    t.u16(9).u16(1).u32(100000).u32(now).u32(0).u32(0);
    t.u16(0).u16(4 + 4 + 4 * std::size(fields)).u16(1024).u16(std::size(fields));
    for (const auto& field : fields) t.u16(field[0]).u16(field[1]);
    f.templates = std::move(t.b);
    for (std::size_t d = 0; d < kPool; ++d) {
        Out o;
        o.u16(9).u16(f.recordsPerDatagram).u32(100000).u32(now).u32(0).u32(0);
        o.u16(1024).u16(4 + f.recordsPerDatagram * 39);
        for (unsigned i = 0; i < f.recordsPerDatagram; ++i) {
            o.u32(address(d, i)).u32(0xc0a80001).u32(90000).u32(99000).u32(1500 + i).u32(10 + i);
            o.u32(1).u32(2).u16(40000 + i).u16(443).u8(6).u8(0x1b).u8(0);
        }
        f.data.push_back(std::move(o.b));
    }
    return f;
}

// pmacctd's IPFIX layout: absolute millisecond times, 64-bit counters.
Format ipfix(std::uint32_t now) {
    Format f{"IPFIX", {}, {}, 25, 8, true};
    const unsigned fields[][2] = {{153, 8}, {152, 8}, {1, 8}, {2, 8},  {60, 1}, {10, 4}, {14, 4}, {61, 1},
                                  {8, 4},   {12, 4},  {7, 2}, {11, 2}, {5, 1},  {6, 1},  {4, 1}};
    Out t;
    t.u16(10).u16(0).u32(now).u32(0).u32(0);
    t.u16(2).u16(4 + 4 + 4 * std::size(fields)).u16(1024).u16(std::size(fields));
    for (const auto& field : fields) t.u16(field[0]).u16(field[1]);
    t.b[2] = static_cast<unsigned char>(t.b.size() >> 8), t.b[3] = static_cast<unsigned char>(t.b.size());
    f.templates = std::move(t.b);
    const std::uint64_t ms = static_cast<std::uint64_t>(now) * 1000;
    for (std::size_t d = 0; d < kPool; ++d) {
        Out o;
        o.u16(10).u16(0).u32(now).u32(0).u32(0);
        o.u16(1024).u16(4 + f.recordsPerDatagram * 57);
        for (unsigned i = 0; i < f.recordsPerDatagram; ++i) {
            o.u64(ms - 1000).u64(ms - 9000).u64(1500 + i).u64(10 + i).u8(4).u32(1).u32(2).u8(0);
            o.u32(address(d, i)).u32(0xc0a80001).u16(40000 + i).u16(443).u8(0).u8(0x1b).u8(6);
        }
        o.b[2] = static_cast<unsigned char>(o.b.size() >> 8), o.b[3] = static_cast<unsigned char>(o.b.size());
        f.data.push_back(std::move(o.b));
    }
    return f;
}

// The receive queue (bytes) and drops of the UDP socket bound to 127.0.0.1:port.
struct SocketState {
    std::uint64_t queued = 0, drops = 0;
    bool found = false;
};
SocketState socketState(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    SocketState s;
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string sl, loc, rem, st, queues, tr, retr, uid, timeout, inode, ref, pointer;
        std::uint64_t drops = 0;
        l >> sl >> loc >> rem >> st >> queues >> tr >> retr >> uid >> timeout >> inode >> ref >> pointer >>
            drops;
        if (loc != local) continue;
        s.found = true;
        s.queued += std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
        s.drops += drops;
    }
    return s;
}

struct Sender {
    int fd = -1;
    explicit Sender(std::uint16_t port) {
        fd = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            std::perror("sender socket");
            std::exit(2);
        }
    }
    ~Sender() { ::close(fd); }
    void send(const std::vector<unsigned char>& d) const {
        while (::send(fd, d.data(), d.size(), 0) < 0 && errno == EINTR) {
        }
    }
};

struct Result {
    double seconds = 0, cpuSeconds = 0, threadCpuSeconds = 0;
    std::uint64_t sent = 0, made = 0, drops = 0;
    double rate() const { return seconds > 0 ? static_cast<double>(made) / seconds : 0; }
    double cpuRate() const { return cpuSeconds > 0 ? static_cast<double>(made) / cpuSeconds : 0; }
    // Per CPU second of the collector's busiest thread (the agent's decoder thread).
    double threadRate() const {
        return threadCpuSeconds > 0 ? static_cast<double>(made) / threadCpuSeconds : 0;
    }
};

double cpuOf(int who) {
    rusage u{};
    ::getrusage(who, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system time (seconds) from a /proc stat file.
double cpuOfStat(const std::string& path) {
    std::ifstream in(path);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto paren = stat.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(stat.substr(paren + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state … cmajflt
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double cpuOfProcess(pid_t pid) { return cpuOfStat("/proc/" + std::to_string(pid) + "/stat"); }

// Each thread's CPU seconds, by thread id.
std::map<std::string, double> cpuOfThreads(pid_t pid) {
    std::map<std::string, double> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        out[task.path().filename().string()] = cpuOfStat((task.path() / "stat").string());
    return out;
}

// The CPU seconds the busiest thread (other than `except`) used between the snapshots.
double busiest(const std::map<std::string, double>& before, const std::map<std::string, double>& after,
               const std::string& except = "") {
    double most = 0;
    for (const auto& [tid, cpu] : after) {
        if (tid == except) continue;
        const auto was = before.find(tid);
        most = std::max(most, cpu - (was == before.end() ? 0 : was->second));
    }
    return most;
}

// Sends `datagrams` data datagrams, waiting while `busy` says the target's
// backlog is full; returns the time of the first data datagram.
template <typename Busy>
Clock::time_point replay(Format& f, std::uint16_t port, std::uint64_t datagrams, std::uint64_t& sent_records,
                         Busy busy) {
    Sender sender(port);
    if (!f.templates.empty()) {
        sender.send(f.templates);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    std::uint32_t sequence = 0;
    const Clock::time_point start = Clock::now();
    for (std::uint64_t n = 0; n < datagrams; ++n) {
        // Reading /proc/net/udp walks every UDP hash bucket: not too often.
        if (n % 32 == 0) {
            while (busy()) std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
        std::vector<unsigned char>& d = f.data[n % f.data.size()];
        put32(d.data() + f.sequenceOffset, sequence);
        sequence += f.sequenceCountsRecords ? f.recordsPerDatagram : 1;
        sender.send(d);
        sent_records += f.recordsPerDatagram;
    }
    return start;
}

bool socketHalfFull(std::uint16_t port) { return socketState(port).queued > kSocketBuffer / 2; }

Result runAgent(Format& f, std::uint64_t datagrams) {
    NetflowManager manager;
    manager.setId("netflow-vs-nfcapd");
    std::atomic<std::uint64_t> events{0};
    manager.addConnection("count",
                          [&](ferrowind::EventPtr) { events.fetch_add(1, std::memory_order_relaxed); });
    const std::string config =
        "<Netflow><NetflowReceiver><NetflowReceiverPort>0</NetflowReceiverPort>"
        "<NetflowReceiverAddress>127.0.0.1</NetflowReceiverAddress><NetflowDecoder>netflow</NetflowDecoder>"
        "<NetflowDecodingThreads>1</NetflowDecodingThreads><NetflowReceiverBufferSize>" +
        std::to_string(kSocketBuffer) + "</NetflowReceiverBufferSize></NetflowReceiver></Netflow>";
    xmlDoc* doc = xmlReadMemory(config.data(), static_cast<int>(config.size()), "x", nullptr, 0);
    manager.setConfig(benchsupport::shippedVocabulary(), xmlDocGetRootElement(doc)->children);
    manager.start();
    const std::uint16_t port = manager.receivers().at(0)->getListener()->getLocalPort();

    Result r;
    // The collector's CPU: the process's, less this (sending) thread's.
    const double cpu0 = cpuOf(RUSAGE_SELF) - cpuOf(RUSAGE_THREAD);
    const auto threads0 = cpuOfThreads(::getpid());
    const std::uint64_t before = events.load();  // options/template records: none here
    const std::uint64_t drops0 = socketState(port).drops;
    // The agent's backlog is its socket and its decoder queue: at most 256
    // datagrams in flight (about nfcapd's backlog, its half-full socket) keep
    // the decoder busy and fit the socket even when the receiver stalls.
    const std::uint64_t inFlight = 256ull * f.recordsPerDatagram;
    std::uint64_t checks = 0;
    const Clock::time_point start = replay(f, port, datagrams, r.sent, [&] {
        return r.sent - (events.load(std::memory_order_relaxed) - before) > inFlight ||
               (++checks % 2 == 0 && socketHalfFull(port));
    });
    Clock::time_point last = Clock::now();
    std::uint64_t seen = events.load() - before;
    // Done when every record is an event, or nothing moved for 2 s.
    while (seen < r.sent && Clock::now() - last < std::chrono::seconds(2)) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        const std::uint64_t now = events.load() - before;
        if (now != seen) seen = now, last = Clock::now();
    }
    r.seconds = std::chrono::duration<double>(last - start).count();
    r.cpuSeconds = cpuOf(RUSAGE_SELF) - cpuOf(RUSAGE_THREAD) - cpu0;
    r.threadCpuSeconds = busiest(threads0, cpuOfThreads(::getpid()), std::to_string(::getpid()));
    r.made = seen;
    r.drops = socketState(port).drops - drops0;
    manager.stop();
    xmlFreeDoc(doc);
    return r;
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// nfdump -I's flow count of a collector's folder.
std::uint64_t nfdumpFlows(const std::filesystem::path& dir) {
    std::uint64_t flows = 0;
    if (FILE* p = ::popen(("nfdump -R '" + dir.string() + "' -I 2>/dev/null").c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p))
            if (std::strncmp(line, "Flows: ", 7) == 0) flows = std::strtoull(line + 7, nullptr, 10);
        ::pclose(p);
    }
    return flows;
}

Result runNfcapd(Format& f, std::uint64_t datagrams, const std::filesystem::path& dir) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::uint16_t port = freePort();
    const pid_t pid = spawn({"nfcapd", "-b", "127.0.0.1", "-p", std::to_string(port), "-B",
                             std::to_string(kSocketBuffer), "-t", "3600", "-w", dir.string()});
    if (pid <= 0) {
        std::cerr << "nfcapd did not start\n";
        std::exit(2);
    }
    for (int i = 0; i < 200 && !socketState(port).found; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    Result r;
    const double cpu0 = cpuOfProcess(pid);
    const auto threads0 = cpuOfThreads(pid);
    const std::uint64_t drops0 = socketState(port).drops;
    const Clock::time_point start = replay(f, port, datagrams, r.sent, [&] { return socketHalfFull(port); });
    while (socketState(port).queued != 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    r.cpuSeconds = cpuOfProcess(pid) - cpu0;
    r.threadCpuSeconds = busiest(threads0, cpuOfThreads(pid));
    r.drops = socketState(port).drops - drops0;
    ::kill(pid, SIGTERM);  // nfcapd writes its file as it ends
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.made = nfdumpFlows(dir);
    std::filesystem::remove_all(dir);
    return r;
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace nfvs

int main(int argc, char** argv) {
    using namespace nfvs;
    std::uint64_t records = 3000000;
    int rounds = 3;
    std::string only;  // "agent" or "nfcapd": one side alone, to profile it
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--records")
            records = std::stoull(argv[i + 1]);
        else if (a == "--rounds")
            rounds = std::stoi(argv[i + 1]);
        else if (a == "--only")
            only = argv[i + 1];
    }
    if (!have("nfcapd") || !have("nfdump")) {
        std::cerr << "nfcapd and nfdump (package nfdump) are needed\n";
        return 2;
    }
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    Format formats[] = {v5(now), v9(now), ipfix(now)};
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("netflow-vs-nfcapd-" + std::to_string(::getpid()));
    bool complete = true;
    const auto line = [&](const std::string& who, const Result& r) {
        const bool whole = r.made == r.sent;
        complete = complete && whole;
        std::printf(
            "  %-7s %9.0f rec/s  %9.0f rec/CPU-s  %9.0f rec/thread-CPU-s  %9llu of %9llu records  "
            "socket drops %llu%s\n",
            who.c_str(), r.rate(), r.cpuRate(), r.threadRate(), static_cast<unsigned long long>(r.made),
            static_cast<unsigned long long>(r.sent), static_cast<unsigned long long>(r.drops),
            whole ? "" : "  LOST RECORDS");
    };
    std::vector<std::string> summary;
    for (Format& f : formats) {
        const std::uint64_t datagrams = (records + f.recordsPerDatagram - 1) / f.recordsPerDatagram;
        struct Best {
            double rate = 0, cpuRate = 0, threadRate = 0;
            void keep(const Result& r) {
                if (r.made != r.sent) return;  // a run that lost records does not count
                rate = std::max(rate, r.rate());
                cpuRate = std::max(cpuRate, r.cpuRate());
                threadRate = std::max(threadRate, r.threadRate());
            }
        } agent, nfcapd;
        std::printf("%s, %u records a datagram, %llu datagrams a run\n", f.name.c_str(), f.recordsPerDatagram,
                    static_cast<unsigned long long>(datagrams));
        for (int round = 0; round < rounds; ++round) {
            if (only != "nfcapd") {
                const Result a = runAgent(f, datagrams);
                line("agent", a);
                agent.keep(a);
            }
            if (only != "agent") {
                const Result n = runNfcapd(f, datagrams, dir);
                line("nfcapd", n);
                nfcapd.keep(n);
            }
        }
        const auto ratio = [](double x, double y) { return y > 0 ? x / y : 0; };
        char row[200];
        std::snprintf(row, sizeof row, "%-11s %-14s %10.0f %10.0f %6.2f", f.name.c_str(), "wall", agent.rate,
                      nfcapd.rate, ratio(agent.rate, nfcapd.rate));
        summary.push_back(row);
        std::snprintf(row, sizeof row, "%-11s %-14s %10.0f %10.0f %6.2f", "", "CPU", agent.cpuRate,
                      nfcapd.cpuRate, ratio(agent.cpuRate, nfcapd.cpuRate));
        summary.push_back(row);
        std::snprintf(row, sizeof row, "%-11s %-14s %10.0f %10.0f %6.2f", "", "busiest thread",
                      agent.threadRate, nfcapd.threadRate, ratio(agent.threadRate, nfcapd.threadRate));
        summary.push_back(row);
    }
    std::printf(
        "\nrecords/s, best of %d rounds (runs that lost records do not count): over the wall clock,\n"
        "per CPU second of the collector, per CPU second of its busiest thread\n%-11s %-14s %10s %10s %6s\n",
        rounds, "format", "measure", "agent", "nfcapd", "ratio");
    for (const std::string& row : summary) std::printf("%s\n", row.c_str());
    return complete ? 0 : 1;
}
