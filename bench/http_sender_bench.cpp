// HTTP request sender: requests/s and MB/s to a local nginx with 1 and 10
// connections, and the failover file's write and replay rates.
#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <benchmark/benchmark.h>
#include <libxml/tree.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using ferrowind::HTTPRequestSender;

constexpr std::size_t BODY_SIZE = 4096;
constexpr int BATCH = 2000;

unsigned short benchFreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool benchPortOpen(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    ::close(fd);
    return ok;
}

// nginx on loopback answering every POST with 200, for the life of the process.
struct BenchNginx {
    BenchNginx() {
        char tmpl[] = "/tmp/mf-sender-bench-XXXXXX";
        dir = ::mkdtemp(tmpl);
        port = benchFreePort();
        std::ofstream conf(dir + "/nginx.conf");
        if (::geteuid() == 0) conf << "user root root;\n";
        conf << "worker_processes 2;\npid " << dir << "/nginx.pid;\nerror_log stderr crit;\ndaemon off;\n"
             << "events { worker_connections 256; }\nhttp {\n  access_log off;\n"
             << "  client_body_temp_path " << dir << "/body;\n  client_body_buffer_size 64k;\n"
             << "  keepalive_requests 100000;\n"
             << "  server { listen 127.0.0.1:" << port << "; location / { return 200 \"ok\\n\"; } }\n}\n";
        conf.close();
        pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            ::execl("/usr/sbin/nginx", "nginx", "-p", dir.c_str(), "-c", (dir + "/nginx.conf").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 500 && !benchPortOpen(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ~BenchNginx() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string dir;
    unsigned short port = 0;
    pid_t pid = -1;
};

BenchNginx& benchNginx() {
    static BenchNginx nginx;
    return nginx;
}

struct BenchOptions {
    explicit BenchOptions(std::initializer_list<std::pair<const char*, std::string>> values) {
        doc = xmlNewDoc(BAD_CAST "1.0");
        root = xmlNewNode(nullptr, BAD_CAST "Options");
        xmlDocSetRootElement(doc, root);
        for (const auto& [k, v] : values) xmlNewTextChild(root, nullptr, BAD_CAST k, BAD_CAST v.c_str());
    }
    ~BenchOptions() { xmlFreeDoc(doc); }
    xmlDocPtr doc;
    xmlNode* root;
};

dozi::http::request_ptr benchRequest() {
    auto r = std::make_shared<dozi::http::request>("/services/collector");
    r->set_method("POST");
    r->set_content(std::string(BODY_SIZE, 'e'));
    return r;
}

std::uint64_t benchSent(const HTTPRequestSender& s) {
    HTTPRequestSender::Stats st;
    s.getStats(st);
    return st.requestsSent;
}

void BM_PostToNginx(benchmark::State& state) {
    auto& nginx = benchNginx();
    const std::string dir = nginx.dir + "/data-post";
    BenchOptions o{{"NumConnections", std::to_string(state.range(0))}, {"MaxQueueSize", "0"}};
    HTTPRequestSender s(dir, "127.0.0.1", nginx.port, false, o.root->children);
    std::uint64_t target = 0;
    for (auto _ : state) {
        for (int i = 0; i < BATCH; ++i) s.send(benchRequest());
        target += BATCH;
        while (benchSent(s) < target) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(target));
    state.SetBytesProcessed(static_cast<std::int64_t>(target * BODY_SIZE));
}
BENCHMARK(BM_PostToNginx)
    ->Arg(1)
    ->Arg(10)
    ->ArgName("connections")
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Collector away: every request goes to the failover file.
void BM_FailoverWrite(benchmark::State& state) {
    const std::string dir = benchNginx().dir + "/data-write";
    const unsigned short closed = benchFreePort();
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        BenchOptions o{{"NumConnections", "1"}, {"MaxQueueSize", "0"}, {"RecoveryInterval", "3600"}};
        auto s = std::make_unique<HTTPRequestSender>(dir, "127.0.0.1", closed, false, o.root->children);
        s->send(benchRequest());  // fails the connection over
        while (s->getConnectionStatus(0) != HTTPRequestSender::STATUS_FAILOVER || s->getNumQueued() != 0)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const std::uint64_t before = s->getFailoverFileSize();
        state.ResumeTiming();
        for (int i = 0; i < BATCH; ++i) s->send(benchRequest());
        while (s->getNumQueued() != 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        bytes += s->getFailoverFileSize() - before;
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FailoverWrite)->Unit(benchmark::kMillisecond)->UseRealTime();

// A stored log replayed to nginx by a new sender.
void BM_FailoverReplay(benchmark::State& state) {
    auto& nginx = benchNginx();
    const std::string dir = nginx.dir + "/data-replay";
    std::uint64_t bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            std::ofstream log(dir + "/con0.log", std::ios::binary);
            for (int i = 0; i < BATCH; ++i) {
                boost::system::error_code ec;
                benchRequest()->write(log, ec);
            }
        }
        bytes += fs::file_size(dir + "/con0.log");
        state.ResumeTiming();
        BenchOptions o{{"NumConnections", "1"}};
        auto s = std::make_unique<HTTPRequestSender>(dir, "127.0.0.1", nginx.port, false, o.root->children);
        while (fs::exists(dir + "/con0.log")) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.PauseTiming();
        s.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_FailoverReplay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
