#include "tshark.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

namespace dssltest {
namespace {

namespace fs = std::filesystem;

// Runs a shell command line; stderr is dropped unless the line redirects it itself.
std::string run(const std::string& cmd, bool* ok = nullptr) {
    FILE* f = popen(("exec 2>/dev/null; " + cmd).c_str(), "r");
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

std::string sha256(const std::string& data) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr))
        throw std::runtime_error("sha256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        hex += digits[md[i] >> 4];
        hex += digits[md[i] & 15];
    }
    return hex;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, const std::string& data) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Test processes run side by side: write aside, then rename into place.
    const fs::path tmp = path.string() + "." + std::to_string(::getpid());
    {
        std::ofstream f(tmp, std::ios::binary);
        f << data;
    }
    fs::rename(tmp, path, ec);
    if (ec) fs::remove(tmp, ec);
}

fs::path sourceDir() {
#ifdef MF_SOURCE_DIR
    return fs::weakly_canonical(MF_SOURCE_DIR);
#else
    return {};
#endif
}

fs::path cacheDir() {
#ifdef MF_BINARY_DIR
    return fs::path(MF_BINARY_DIR) / "tshark-cache";
#else
    return {};
#endif
}

// The answers kept with the sources, about the committed captures.
fs::path storeDir() {
    const fs::path src = sourceDir();
    return src.empty() ? fs::path() : src / "tests" / "captures" / "tshark";
}

// "record": ask tshark, and keep its answers about committed captures in the
// store; "check": ask tshark and fail where the store says otherwise.
std::string mode() {
    const char* m = std::getenv("MF_TSHARK_ANSWERS");
    const std::string v = m ? m : "";
    if (!v.empty() && v != "record" && v != "check")
        throw std::runtime_error("MF_TSHARK_ANSWERS is \"record\", \"check\" or unset, not \"" + v + "\"");
    return v;
}

bool isUnder(const fs::path& path, const fs::path& dir) {
    if (dir.empty()) return false;
    const auto rel = path.lexically_relative(dir);
    return !rel.empty() && *rel.begin() != "..";
}

// A capture in the source tree's tests (not one a test wrote into a build folder there).
bool committed(const fs::path& file) {
    const fs::path src = sourceDir();
    if (src.empty()) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    if (ec || !isUnder(real, src / "tests")) return false;
#ifdef MF_BINARY_DIR
    if (isUnder(real, fs::weakly_canonical(MF_BINARY_DIR))) return false;
#endif
    return true;
}

std::string tsharkPath() {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (::access((dir + "/tshark").c_str(), X_OK) == 0) return dir + "/tshark";
    return {};
}

// tshark's first line of "tshark -v". Asking costs as much as a small capture,
// so the build folder keeps it while the program file stays the same one (an
// upgrade replaces the file: new inode and change time).
std::string tsharkVersion() {
    static std::once_flag once;
    static std::string version;
    std::call_once(once, [] {
        struct stat st {};
        const std::string exe = tsharkPath();
        std::string stamp = "-";
        if (!exe.empty() && ::stat(exe.c_str(), &st) == 0)
            stamp = exe + " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_size) + " " +
                    std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
        const fs::path kept = cacheDir().empty() ? fs::path() : cacheDir() / "version";
        // Test processes start side by side: one asks, the others wait for its answer.
        int lock = -1;
        if (!kept.empty()) {
            std::error_code ec;
            fs::create_directories(kept.parent_path(), ec);
            lock = ::open((kept.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (lock >= 0) ::flock(lock, LOCK_EX);
        }
        struct Unlock {
            int fd;
            ~Unlock() {
                if (fd >= 0) ::close(fd);
            }
        } unlock{lock};
        if (!kept.empty()) {
            std::istringstream in(readFile(kept));
            std::string s, v;
            if (std::getline(in, s) && std::getline(in, v) && s == stamp && !v.empty()) {
                version = v;
                return;
            }
        }
        bool ok = false;
        const std::string out = run("tshark -v", &ok);
        version = out.substr(0, out.find('\n'));
        if (!ok || version.empty()) throw std::runtime_error("tshark -v gave no version");
        if (!kept.empty()) writeFile(kept, stamp + "\n" + version + "\n");
    });
    return version;
}

// What an answer depends on: tshark's version, the capture's bytes and the
// exact arguments, with the source tree's place replaced (it differs between
// checkouts) and the bytes of every source file they name (a key file).
std::string answerKey(const std::string& file, const std::string& args) {
    std::string key = "tshark: " + tsharkVersion() + "\ncapture: sha256 " + sha256(readFile(file)) + "\n";
    const std::string src = sourceDir().string() + "/";
    std::string shown = args;
    std::string files;
    for (size_t at = 0; (at = shown.find(src, at)) != std::string::npos;) {
        const size_t end = shown.find_first_of(" '\",:|;)", at);
        const std::string rel = shown.substr(at + src.size(), end - at - src.size());
        shown.replace(at, src.size(), "@SRC@/");
        files += "file: @SRC@/" + rel + " sha256 " + sha256(readFile(src + rel)) + "\n";
    }
    return key + "args: " + shown + "\n" + files;
}

// An answer file: the key, lines starting with '#' that only inform, a blank
// line, then tshark's output as it printed it.
bool readAnswer(const fs::path& path, const std::string& key, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string stored, line;
    while (std::getline(in, line) && !line.empty())
        if (line[0] != '#') stored += line + "\n";
    if (!in || stored != key) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return true;
}

std::string relativeToSource(const std::string& file) {
    std::error_code ec;
    const fs::path real = fs::canonical(file, ec);
    return ec ? file : real.lexically_relative(sourceDir()).string();
}

std::string unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

}  // namespace

bool tsharkAvailable() { return !tsharkPath().empty(); }

std::string tsharkRun(const std::string& file, const std::string& args) {
    const std::string cmd = "tshark -r " + quote(file) + " " + args;
    const std::string how = mode();
    const bool kept = committed(file);
    const std::string key = answerKey(file, args);
    const std::string name = sha256(key).substr(0, 40);
    const fs::path answer = storeDir() / name;
    std::string out;
    if (kept && how.empty() && readAnswer(answer, key, out)) return out;
    // The build folder keeps every answer, also about captures the tests write:
    // every test case may run in its own process, and many ask the same.
    const std::string local_key = key + "path: " + file + "\n";
    const fs::path local =
        cacheDir().empty() ? fs::path() : cacheDir() / (sha256(local_key).substr(0, 40) + ".out");
    if (how.empty() && !local.empty() && readAnswer(local, local_key, out)) return out;
    bool ok = false;
    out = run(cmd, &ok);
    if (!ok) return out;  // never keep the answer of a run that failed
    if (!local.empty()) writeFile(local, local_key + "\n" + out);
    if (!kept) return out;
    if (how == "check") {
        std::string stored;
        if (readAnswer(answer, key, stored) && stored != out) {
            const fs::path fresh =
                (cacheDir().empty() ? fs::temp_directory_path() : cacheDir()) / (name + ".fresh");
            writeFile(fresh, out);
            throw std::runtime_error("tshark now answers otherwise than " + answer.string() +
                                     " (now: " + fresh.string() + "): " + cmd);
        }
    } else if (how == "record") {
        std::string stored;
        if (!readAnswer(answer, key, stored) || stored != out)
            writeFile(answer, key + "# " + relativeToSource(file) + "\n\n" + out);
    }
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
