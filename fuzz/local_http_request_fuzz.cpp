// Any bytes a local client sends: the web server's request reader, the local
// interface's Host, Origin and session checks in front of it, and the UI's
// file service behind it, as the agent sets them up. The input goes over a
// real loopback connection; no answer may ever carry a file from outside the
// UI directory (a sibling file and a link in the directory point at one).
#include "quiet_logger.hpp"

#include <marrowfin/LocalAccess.hpp>
#include <marrowfin/LoginSessions.hpp>

#include <dozi/http/file_service.hpp>
#include <dozi/http/server.hpp>
#include <dozi/scheduler.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;
using ferrowind::capture::LocalAccess;
using ferrowind::capture::LoginSessions;

constexpr const char* SECRET = "outside-the-ui-directory-9f2c";
constexpr const char* TOKEN = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void writeFile(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

struct Site {
    fs::path root;
    dozi::single_service_scheduler sched;
    dozi::http::server web{sched, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    dozi::plugins::FileService files;
    LoginSessions sessions;
    LocalAccess access{sessions};

    Site() {
        quietFuzzLogger();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        char dir[] = "/tmp/local_http_request_fuzz.XXXXXX";
        if (!mkdtemp(dir)) std::abort();
        root = dir;
        writeFile(root / "secret.txt", SECRET);
        writeFile(root / "uix" / "secret.txt", SECRET);  // a sibling sharing the UI's prefix
        writeFile(root / "ui" / "index.html", "<html>index</html>");
        writeFile(root / "ui" / "sub" / "app.js", "var x = 1;");
        fs::create_symlink(root / "secret.txt", root / "ui" / "link.txt");
        fs::create_directory_symlink(root, root / "ui" / "up");

        sched.set_num_threads(2);
        files.set_resource("");
        files.set_option("directory", (root / "ui").string());
        files.set_option("cache", "1");
        files.start();
        access.configure(TOKEN, true, false);
        access.guard(web);
        web.add_resource(
            "/login", [this](const auto& req, const auto& conn) { access.handleLogin(req, conn); },
            LocalAccess::LOGIN_BODY_MAX);
        web.add_resource(
            "/logout", [this](const auto& req, const auto& conn) { access.handleLogout(req, conn); },
            LocalAccess::LOGIN_BODY_MAX);
        web.add_resource("", std::ref(files));
        web.add_redirect("", "/index.html");
        web.start();
    }
};

Site& site() {
    // left running: the process ends with the fuzzer; only its files go
    static Site* s = [] {
        Site* site = new Site;
        static const fs::path root = site->root;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(root, ec);
        });
        return site;
    }();
    return *s;
}

// Sends the input, closes the writing side and reads every answer until the
// server closes; false when the connection could not be made.
bool exchange(unsigned port, const std::uint8_t* data, std::size_t size, std::string& answer) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // reset on close: a long run must not fill the ports with TIME_WAIT
    linger lg{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    std::size_t sent = 0;
    if (size == 0) ::shutdown(fd, SHUT_WR);
    char buf[4096];
    bool reading = true;
    // The server may answer (and close) before it has read everything.
    while (reading) {
        pollfd p{fd, static_cast<short>(POLLIN | (sent < size ? POLLOUT : 0)), 0};
        if (::poll(&p, 1, 10000) <= 0) break;  // a stall is the server's to end, not ours
        if (p.revents & POLLIN) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            answer.append(buf, static_cast<std::size_t>(n));
        } else if (p.revents & POLLOUT) {
            const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                sent = size;
            } else {
                sent += static_cast<std::size_t>(n);
            }
            if (sent == size) ::shutdown(fd, SHUT_WR);
        } else {
            reading = false;
        }
    }
    ::close(fd);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Site& s = site();
    std::string answer;
    if (!exchange(s.web.get_port(), data, size, answer)) return 0;
    // an error page may echo the request: only a secret the input lacks leaked
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (answer.find(SECRET) != std::string::npos && input.find(SECRET) == std::string_view::npos) {
        std::fprintf(stderr, "a file outside the UI directory was served:\n%s\n", answer.c_str());
        std::abort();
    }
    return 0;
}
