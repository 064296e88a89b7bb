#include "http_test_support.hpp"

#include <dozi/hash_map.hpp>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

extern char** environ;

namespace dozi_test {

int run_program(const std::vector<std::string>& argv, std::string* output, std::string* error_output) {
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    if (rc != 0) {
        ::close(out_pipe[0]);
        ::close(err_pipe[0]);
        throw std::runtime_error("cannot run " + argv[0]);
    }
    std::string out, err;
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    while (open_fds > 0) {
        if (::poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[8192];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? out : err).append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (output) *output = std::move(out);
    if (error_output) *error_output = std::move(err);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string curl_result::header(const std::string& name) const {
    std::size_t pos = 0;
    while (pos < headers.size()) {
        std::size_t end = headers.find("\r\n", pos);
        if (end == std::string::npos) end = headers.size();
        std::string line = headers.substr(pos, end - pos);
        pos = end + 2;
        std::size_t colon = line.find(':');
        if (colon != std::string::npos && dozi::iequal_to()(line.substr(0, colon), name)) {
            std::size_t v = line.find_first_not_of(' ', colon + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
    }
    return std::string();
}

curl_result curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--max-time", "20"};
    argv.insert(argv.end(), args.begin(), args.end());
    curl_result result;
    std::string out;
    result.exit_code = run_program(argv, &out, &result.stderr_text);
    // skip interim (1xx) responses; with several URLs the last response counts
    std::size_t pos = 0;
    for (;;) {
        std::size_t head_end = out.find("\r\n\r\n", pos);
        if (out.compare(pos, 5, "HTTP/") != 0 || head_end == std::string::npos) break;
        unsigned status = static_cast<unsigned>(std::stoul(out.substr(out.find(' ', pos) + 1, 3)));
        result.status = status;
        result.headers = out.substr(pos, head_end + 2 - pos);
        pos = head_end + 4;
        if (status >= 200) {
            result.body = out.substr(pos);
            break;
        }
    }
    return result;
}

scratch_dir::scratch_dir(const std::string& name) {
    m_path =
        std::filesystem::path(MF_BINARY_DIR) / "test-scratch" / (name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(m_path);
    std::filesystem::create_directories(m_path);
}

scratch_dir::~scratch_dir() {
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

std::filesystem::path scratch_dir::write(const std::string& relative, const std::string& content) const {
    std::filesystem::path file = m_path / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    return file;
}

std::filesystem::path make_self_signed_pem(const scratch_dir& dir) {
    const auto key = dir.path() / "key.pem";
    const auto cert = dir.path() / "cert.pem";
    std::string err;
    int rc = run_program({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                          "-out", cert.string(), "-days", "2", "-subj", "/CN=localhost", "-addext",
                          "subjectAltName=DNS:localhost,IP:127.0.0.1"},
                         nullptr, &err);
    if (rc != 0) throw std::runtime_error("openssl failed: " + err);
    std::ifstream k(key), c(cert);
    std::string pem((std::istreambuf_iterator<char>(k)), {});
    pem.append((std::istreambuf_iterator<char>(c)), {});
    return dir.write("server.pem", pem);
}

}  // namespace dozi_test
