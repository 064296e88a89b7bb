// Real peers for the HTTP client tests: nginx and tinyproxy run as child
// processes with their own configuration in a temporary directory, a test CA
// made with the openssl command, and loopback sockets that misbehave.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace client_test {

class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::filesystem::path& path() const { return m_path; }
    std::string file(const std::string& name) const { return (m_path / name).string(); }

private:
    std::filesystem::path m_path;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short free_port();
// Waits until something accepts connections on 127.0.0.1:port.
bool wait_for_port(unsigned short port, std::chrono::milliseconds limit = std::chrono::seconds(10));
std::string read_file(const std::string& path);
// The non-empty lines of a file another process is appending to: a last line
// without its newline is still being written and is left out.
std::vector<std::string> read_complete_lines(const std::string& path);
void write_file(const std::string& path, const std::string& text);
// Runs a program to its end with output to log; returns its exit status.
int run_program(const std::vector<std::string>& argv, const std::string& log);

// A program running for the life of the object; stopped with SIGTERM.
class child_process {
public:
    child_process(const std::vector<std::string>& argv, const std::string& log);
    ~child_process();
    child_process(const child_process&) = delete;
    child_process& operator=(const child_process&) = delete;
    void stop();

private:
    pid_t m_pid = -1;
};

// Test CA and certificates signed by it, made with the openssl command.
struct test_pki {
    explicit test_pki(const temp_dir& dir);
    std::string ca_cert;
    // CN=localhost, alternative names DNS:localhost and IP:127.0.0.1
    std::string server_cert, server_key;
    // CN=localhost but only DNS:elsewhere.example as alternative name
    std::string san_other_cert, san_other_key;
};

// nginx on loopback: plain HTTP, HTTPS with the localhost certificate, and
// HTTPS with the elsewhere.example certificate. Locations: "/" answers 200
// "hello\n", "/redirect" a 302 to https://elsewhere.example:8443/target?x=1,
// "/close" answers with Connection: close, "/gzip" a chunked gzip body.
// The access log has one line per request: "$connection $connection_requests
// $scheme $request_method $request_uri $status $http_content_length $ssl_server_name"
// ("-" for an empty field).
class nginx_server {
public:
    // extra: more directives inside the first server block (locations)
    explicit nginx_server(const std::string& extra = {});
    unsigned short http_port = 0, https_port = 0, san_other_port = 0;
    std::string ca_file() const { return m_pki.ca_cert; }
    // The log's lines once it holds at least `lines` of them (nginx logs a
    // request just after answering it).
    std::vector<std::vector<std::string>> access_log(std::size_t lines) const;

private:
    temp_dir m_dir;
    test_pki m_pki;
    std::unique_ptr<child_process> m_process;
};

// tinyproxy on loopback, allowing CONNECT to every port.
class tinyproxy_server {
public:
    // with credentials, every request without them gets 407
    explicit tinyproxy_server(const std::string& basic_auth = {});
    unsigned short port = 0;
    std::string log() const { return read_file(m_dir.file("tinyproxy.log")); }

private:
    temp_dir m_dir;
    std::unique_ptr<child_process> m_process;
};

// Listens on loopback and never accepts: connects succeed (the kernel
// completes them), nothing is ever answered. With a full backlog
// (fill_backlog) further connect attempts hang instead.
class silent_server {
public:
    explicit silent_server(int backlog = 8);
    ~silent_server();
    unsigned short port = 0;
    void fill_backlog();

private:
    int m_fd = -1;
    int m_backlog;
    std::vector<int> m_clients;
};

// Accepts one connection and answers each request with the next canned
// response (a request is read up to its blank line; bodies are not read);
// closes after the last one.
class scripted_server {
public:
    explicit scripted_server(std::vector<std::string> responses);
    ~scripted_server();
    unsigned short port = 0;
    // Requests as received, once the connection has ended.
    std::vector<std::string> requests();

private:
    int m_fd = -1;
    std::vector<std::string> m_responses;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace client_test
