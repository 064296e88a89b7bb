#include "client_peers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace client_test {

namespace fs = std::filesystem;

temp_dir::temp_dir() {
    std::string tmpl = (fs::temp_directory_path() / "dozi-client-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    m_path = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    fs::remove_all(m_path, ec);
}

namespace {

sockaddr_in loopback(unsigned short port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

int listen_loopback(int backlog, unsigned short& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof(a);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("listen failed");
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connect_loopback(unsigned short port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The program's path: nginx lives in /usr/sbin, which a user's PATH may lack.
std::string find_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string dirs = ::getenv("PATH") ? ::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
    std::size_t pos = 0;
    while (pos <= dirs.size()) {
        std::size_t end = dirs.find(':', pos);
        if (end == std::string::npos) end = dirs.size();
        const std::string candidate = dirs.substr(pos, end - pos) + "/" + name;
        if (end > pos && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        pos = end + 1;
    }
    throw std::runtime_error("program not found: " + name);
}

// Starts a program with stdout and stderr to log. It gets SIGTERM when the
// test process ends, so that a test that aborts leaves no server behind.
pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
    const std::string path = find_program(argv.at(0));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // only async-signal-safe calls until exec
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0) ::_exit(127);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(path.c_str(), args.data());
        ::_exit(127);
    }
    return pid;
}

}  // namespace

unsigned short free_port() {
    // A port the kernel hands out for bind(0) goes back to its pool when we
    // close it, so a test running beside this one could get it too before our
    // server binds it. Random ports below the ephemeral range make that rare.
    static thread_local std::mt19937 gen{std::random_device{}()};
    std::uniform_int_distribution<int> pick(20000, 32000);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const auto port = static_cast<unsigned short>(pick(gen));
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in a = loopback(port);
        const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
        ::close(fd);
        if (free) return port;
    }
    throw std::runtime_error("no free port");
}

bool wait_for_port(unsigned short port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        const int fd = connect_loopback(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> read_complete_lines(const std::string& path) {
    const std::string text = read_file(path);
    std::vector<std::string> out;
    for (std::size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1)
        if (end > begin) out.push_back(text.substr(begin, end - begin));
    return out;
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

int run_program(const std::vector<std::string>& argv, const std::string& log) {
    const pid_t pid = spawn(argv, log);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

child_process::child_process(const std::vector<std::string>& argv, const std::string& log)
    : m_pid(spawn(argv, log)) {}

child_process::~child_process() { stop(); }

void child_process::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 500; ++i) {
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

test_pki::test_pki(const temp_dir& dir) {
    const std::string log = dir.file("openssl.log");
    auto run = [&log](const std::vector<std::string>& args) {
        if (run_program(args, log) != 0) throw std::runtime_error("openssl failed: " + read_file(log));
    };
    const std::vector<std::string> ec_key{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
    auto req = [&](std::vector<std::string> args) {
        std::vector<std::string> all{"openssl", "req"};
        all.insert(all.end(), ec_key.begin(), ec_key.end());
        all.insert(all.end(), args.begin(), args.end());
        run(all);
    };
    ca_cert = dir.file("ca.crt");
    const std::string ca_key = dir.file("ca.key");
    req({"-x509", "-keyout", ca_key, "-out", ca_cert, "-subj", "/CN=marrowfin test CA", "-days", "2"});

    auto issue = [&](const std::string& name, const std::string& san, std::string& cert, std::string& key) {
        key = dir.file(name + ".key");
        cert = dir.file(name + ".crt");
        const std::string csr = dir.file(name + ".csr");
        const std::string ext = dir.file(name + ".ext");
        write_file(ext, "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\n");
        req({"-keyout", key, "-out", csr, "-subj", "/CN=localhost"});
        run({"openssl", "x509", "-req", "-in", csr, "-CA", ca_cert, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext});
    };
    issue("server", "DNS:localhost,IP:127.0.0.1", server_cert, server_key);
    issue("san-other", "DNS:elsewhere.example", san_other_cert, san_other_key);
}

nginx_server::nginx_server(const std::string& extra) : m_pki(m_dir) {
    http_port = free_port();
    https_port = free_port();
    san_other_port = free_port();
    const std::string p = std::to_string(http_port), s = std::to_string(https_port),
                      o = std::to_string(san_other_port);
    std::string conf;
    if (::geteuid() == 0) conf += "user root root;\n";  // workers need the temp directory
    conf += "worker_processes 1;\npid " + m_dir.file("nginx.pid") +
            ";\nerror_log stderr warn;\n"
            "daemon off;\nevents { worker_connections 64; }\nhttp {\n"
            "  client_body_temp_path " +
            m_dir.file("body") +
            ";\n"
            "  proxy_temp_path " +
            m_dir.file("proxy") +
            ";\n"
            "  fastcgi_temp_path " +
            m_dir.file("fastcgi") +
            ";\n"
            "  uwsgi_temp_path " +
            m_dir.file("uwsgi") +
            ";\n"
            "  scgi_temp_path " +
            m_dir.file("scgi") +
            ";\n"
            "  log_format conn '$connection $connection_requests $scheme $request_method $request_uri "
            "$status $http_content_length $ssl_server_name';\n"
            "  access_log " +
            m_dir.file("access.log") +
            " conn;\n"
            "  keepalive_timeout 30s;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            p +
            ";\n"
            "    listen 127.0.0.1:" +
            s +
            " ssl;\n"
            "    ssl_certificate " +
            m_pki.server_cert +
            ";\n"
            "    ssl_certificate_key " +
            m_pki.server_key +
            ";\n"
            "    location = /redirect { return 302 https://elsewhere.example:8443/target?x=1; }\n"
            "    location = /close { keepalive_timeout 0; return 200 \"bye\\n\"; }\n"
            "    location = /gzip { gzip on; gzip_min_length 0; gzip_types text/plain; default_type "
            "text/plain; return 200 \"zipped zipped zipped zipped\\n\"; }\n"
            "    location / { default_type text/plain; return 200 \"hello\\n\"; }\n" +
            extra +
            "  }\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            o +
            " ssl;\n"
            "    ssl_certificate " +
            m_pki.san_other_cert +
            ";\n"
            "    ssl_certificate_key " +
            m_pki.san_other_key +
            ";\n"
            "    location / { return 200 \"other\\n\"; }\n"
            "  }\n"
            "}\n";
    write_file(m_dir.file("nginx.conf"), conf);
    m_process = std::make_unique<child_process>(
        std::vector<std::string>{"nginx", "-p", m_dir.path().string(), "-c", m_dir.file("nginx.conf")},
        m_dir.file("nginx.out"));
    if (!wait_for_port(http_port) || !wait_for_port(https_port) || !wait_for_port(san_other_port))
        throw std::runtime_error("nginx did not start: " + read_file(m_dir.file("nginx.out")));
}

std::vector<std::vector<std::string>> nginx_server::access_log(std::size_t lines) const {
    std::vector<std::vector<std::string>> out;
    for (int i = 0; i < 250; ++i) {
        out.clear();
        for (const std::string& line : read_complete_lines(m_dir.file("access.log"))) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string w; words >> w;) fields.push_back(w);
            out.push_back(fields);
        }
        if (out.size() >= lines) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
}

tinyproxy_server::tinyproxy_server(const std::string& basic_auth) {
    port = free_port();
    write_file(m_dir.file("tinyproxy.conf"),
               "Port " + std::to_string(port) +
                   "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                   "Allow 127.0.0.1\nLogLevel Info\n" +
                   (basic_auth.empty() ? std::string() : "BasicAuth " + basic_auth + "\n"));
    m_process = std::make_unique<child_process>(
        std::vector<std::string>{"tinyproxy", "-d", "-c", m_dir.file("tinyproxy.conf")},
        m_dir.file("tinyproxy.log"));
    if (!wait_for_port(port)) throw std::runtime_error("tinyproxy did not start: " + log());
}

silent_server::silent_server(int backlog) : m_backlog(backlog) { m_fd = listen_loopback(backlog, port); }

silent_server::~silent_server() {
    for (int fd : m_clients) ::close(fd);
    ::close(m_fd);
}

void silent_server::fill_backlog() {
    // Linux queues backlog + 1 connections; the kernel drops later SYNs
    for (int i = 0; i <= m_backlog; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0) throw std::runtime_error("cannot fill backlog");
        m_clients.push_back(fd);
    }
}

scripted_server::scripted_server(std::vector<std::string> responses) : m_responses(std::move(responses)) {
    m_fd = listen_loopback(1, port);
    m_thread = std::thread([this] {
        const int c = ::accept(m_fd, nullptr, nullptr);
        if (c < 0) return;
        std::string pending;
        for (const auto& response : m_responses) {
            std::size_t end;
            while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
                char buf[4096];
                const ssize_t n = ::read(c, buf, sizeof(buf));
                if (n <= 0) {
                    ::close(c);
                    return;
                }
                pending.append(buf, static_cast<std::size_t>(n));
            }
            m_requests.push_back(pending.substr(0, end + 4));
            pending.erase(0, end + 4);
            ::send(c, response.data(), response.size(), MSG_NOSIGNAL);
        }
        ::close(c);
    });
}

scripted_server::~scripted_server() {
    ::shutdown(m_fd, SHUT_RDWR);
    if (m_thread.joinable()) m_thread.join();
    ::close(m_fd);
}

std::vector<std::string> scripted_server::requests() {
    if (m_thread.joinable()) m_thread.join();
    return m_requests;
}

}  // namespace client_test
