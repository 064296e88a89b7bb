#include "config_app.hpp"

#include <ferrowind/YajlParser.hpp>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace sender_test {

config_app::config_app(const std::string& cert, const std::string& key) {
    port = free_port();
    // Debian's interpreter by path: a version manager's shim first in PATH costs
    // about a CPU second per start.
    std::vector<std::string> argv{"/usr/bin/python3",
                                  std::string(MF_SOURCE_DIR) + "/tests/senders/support/config_app.py",
                                  std::to_string(port), m_dir.path().string()};
    if (!cert.empty()) {
        argv.push_back(cert);
        argv.push_back(key);
    }
    m_process = std::make_unique<child_process>(argv, m_dir.file("server.out"));
    if (!wait_for_port(port))
        throw std::runtime_error("config app did not start: " + read_file(m_dir.file("server.out")));
}

std::string config_app::base(const std::string& path) const {
    std::string name = path;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    for (char& c : name)
        if (c == '/') c = '_';
    return m_dir.file(name.empty() ? "root" : name);
}

void config_app::set(const std::string& path, const std::string& body, int status) {
    write_file(base(path) + ".body", body);
    write_file(base(path) + ".status", std::to_string(status));
}

void config_app::remove(const std::string& path) {
    std::filesystem::remove(base(path) + ".body");
    std::filesystem::remove(base(path) + ".status");
}

void config_app::silence(const std::string& path) { write_file(base(path) + ".silent", ""); }

std::vector<config_app::request> config_app::requests() const {
    std::vector<request> out;
    for (const std::string& line : read_complete_lines(m_dir.file("requests.log"))) {
        ferrowind::YajlParser parser(line);
        request r;
        const char* method[] = {"method", nullptr};
        const char* path[] = {"path", nullptr};
        const char* body[] = {"body", nullptr};
        const char* headers[] = {"headers", nullptr};
        const char* head[] = {"head", nullptr};
        ferrowind::YajlParser::getString(r.method, parser.get(), method);
        ferrowind::YajlParser::getString(r.path, parser.get(), path);
        ferrowind::YajlParser::getString(r.head, parser.get(), head);
        std::string hex;
        ferrowind::YajlParser::getString(hex, parser.get(), body);
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        yajl_val list = yajl_tree_get(parser.get(), headers, yajl_t_array);
        for (std::size_t i = 0; list && i < list->u.array.len; ++i) {
            yajl_val pair = list->u.array.values[i];
            r.headers.emplace_back(YAJL_GET_STRING(pair->u.array.values[0]),
                                   YAJL_GET_STRING(pair->u.array.values[1]));
        }
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace sender_test
