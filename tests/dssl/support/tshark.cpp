#include "tshark.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

namespace dssltest {
namespace {

std::string run(const std::string& cmd, bool* ok = nullptr) {
    FILE* f = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!f) throw std::runtime_error("cannot run " + cmd);
    std::string out;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    const int status = pclose(f);
    if (ok) *ok = status == 0;
    return out;
}

std::string quote(const std::string& s) { return "'" + s + "'"; }

std::string statKey(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "-";
    return std::to_string(st.st_size) + "." + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

std::filesystem::path cacheDir() {
#ifdef MF_BINARY_DIR
    return std::filesystem::path(MF_BINARY_DIR) / "tshark-cache";
#else
    return {};
#endif
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

bool tsharkAvailable() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (::access((dir + "/tshark").c_str(), X_OK) == 0) return true;
    return false;
}

std::string tsharkRun(const std::string& file, const std::string& args) {
    const std::string cmd = "tshark -r " + quote(file) + " " + args;
    const std::filesystem::path dir = cacheDir();
    if (dir.empty()) return run(cmd);
    const std::string key = cmd + "\n" + statKey(file) + "\n" + statKey("/usr/bin/tshark");
    const std::filesystem::path entry = dir / (std::to_string(std::hash<std::string>{}(key)) + ".out");
    {
        std::ifstream in(entry, std::ios::binary);
        std::string stored_key;
        if (in && std::getline(in, stored_key, '\0') && stored_key == key)
            return std::string(std::istreambuf_iterator<char>(in), {});
    }
    bool ok = false;
    const std::string out = run(cmd, &ok);
    if (!ok) return out;  // never keep the answer of a run that failed
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    // Test processes run side by side: write aside, then rename into place.
    const std::filesystem::path tmp = entry.string() + "." + std::to_string(::getpid());
    {
        std::ofstream f(tmp, std::ios::binary);
        f << key << '\0' << out;
    }
    std::filesystem::rename(tmp, entry, ec);
    if (ec) std::filesystem::remove(tmp, ec);
    return out;
}

std::vector<std::vector<std::string>> tsharkFrames(const std::string& file, const std::string& filter,
                                                   const std::vector<std::string>& fields, char occurrence) {
    std::string args = std::string("-T fields -E separator=/t -E occurrence=") + occurrence;
    if (!filter.empty()) args += " -Y " + quote(filter);
    for (const auto& f : fields) args += " -e " + f;
    std::istringstream in(tsharkRun(file, args));
    std::vector<std::vector<std::string>> out;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> row;
        std::istringstream l(line);
        std::string v;
        while (std::getline(l, v, '\t')) row.push_back(v);
        row.resize(fields.size());
        out.push_back(std::move(row));
    }
    return out;
}

std::vector<TsharkConv> tsharkConv(const std::string& file, const std::string& kind) {
    std::istringstream in(tsharkRun(file, "-q -z conv," + kind));
    std::vector<TsharkConv> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("<->") == std::string::npos) continue;
        std::istringstream l(line);
        TsharkConv c;
        std::string arrow, n1, u1, n2, u2;
        l >> c.a >> arrow >> c.b >> c.frames_ba >> n1 >> u1 >> c.frames_ab >> n2 >> u2;
        c.bytes_ba = n1 + " " + u1;
        c.bytes_ab = n2 + " " + u2;
        out.push_back(c);
    }
    return out;
}

TsharkFollow tsharkFollow(const std::string& file, int stream) {
    std::istringstream in(tsharkRun(file, "-q -z follow,tcp,raw," + std::to_string(stream)));
    TsharkFollow f;
    std::string line;
    bool data = false;
    while (std::getline(in, line)) {
        if (line.rfind("Node 0: ", 0) == 0) f.node0 = line.substr(8);
        if (line.rfind("Node 1: ", 0) == 0) {
            f.node1 = line.substr(8);
            data = true;
            continue;
        }
        if (!data || line.empty()) continue;
        if (line[0] == '=') break;
        if (line[0] == '\t')
            f.data1 += unhex(line.substr(1));
        else
            f.data0 += unhex(line);
    }
    return f;
}

int tsharkTcpStreamCount(const std::string& file) {
    std::istringstream in(tsharkRun(file, "-Y tcp -T fields -e tcp.stream"));
    std::set<std::string> ids;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) ids.insert(line);
    return static_cast<int>(ids.size());
}

std::map<std::string, uint64_t> tsharkBytesPerDirection(const std::string& file, const std::string& filter,
                                                        const std::string& proto) {
    std::istringstream in(tsharkRun(file, "-Y " + quote(filter) +
                                              " -T fields -E separator=' ' -e ip.src -e " + proto +
                                              ".srcport -e ip.dst -e " + proto + ".dstport -e frame.len"));
    std::map<std::string, uint64_t> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream l(line);
        std::string src, sport, dst, dport;
        uint64_t len = 0;
        // With encapsulation the inner header is listed last.
        std::vector<std::string> f;
        std::string w;
        while (l >> w) f.push_back(w);
        if (f.size() < 5) continue;
        auto last = [&](const std::string& v) { return v.substr(v.rfind(',') + 1); };
        src = last(f[0]);
        sport = last(f[1]);
        dst = last(f[2]);
        dport = last(f[3]);
        len = std::stoull(f[4]);
        out[src + ":" + sport + ">" + dst + ":" + dport] += len;
    }
    return out;
}

int tsharkCount(const std::string& file, const std::string& filter) {
    std::istringstream in(tsharkRun(file, "-Y " + quote(filter) + " -T fields -e frame.number"));
    int n = 0;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty()) ++n;
    return n;
}

bool sizeMatches(const std::string& printed, uint64_t bytes) {
    std::istringstream l(printed);
    double value = 0;
    std::string unit;
    l >> value >> unit;
    if (unit == "bytes") return static_cast<uint64_t>(value) == bytes;
    double scale = unit == "kB" ? 1e3 : unit == "MB" ? 1e6 : unit == "GB" ? 1e9 : 0;
    if (scale == 0) return false;
    double x = static_cast<double>(bytes) / scale;
    return x >= value - 1 && x <= value + 1;
}

}  // namespace dssltest
