// FTP control channel: the server's "220" greeting naming FTP, or a client command that only FTP
// has. USER and PASS are POP3's too, so they only keep the probe waiting.
// The dissector reads command lines and replies (RFC 959: a multi-line reply opens with "NNN-"
// and ends with a line "NNN "), the data ports the commands and replies name, and the time from
// a transfer's start reply to its end. After AUTH TLS is accepted the rest is not readable.
//
// Each data port a command or reply names is announced to the engine (PORT, EPRT: on the
// client's address; 227, 229: on the control connection's server address, the one a 227 names
// being left aside), with a note the next transfer command (RETR, STOR, STOU, APPE, LIST, NLST,
// MLSD) fills in. The data connection to that port is then this protocol's: at its end it reports
// the command and file name of its transfer, the control connection, the bytes it carried and
// the time from its first byte to its last.
#include "probe_text.hpp"

#include <dpi/ids/ftp.hpp>
#include <dpi/stream.hpp>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

namespace dpi::ftp {

using namespace ids::ftp;

namespace {

constexpr uint32_t kMaxLine = 2048;

// What a control connection tells its data connection; the two may be dissected on different
// threads.
struct Transfer {
    std::mutex mutex;
    std::string method, argument;  // the transfer command; empty until it is sent
    std::string parent;            // the control connection
};

struct FtpState {
    LineSplitter lines[2] = {LineSplitter(kMaxLine), LineSplitter(kMaxLine)};  // client, server
    int replyCode = 0;       // of the multi-line reply under way; 0 between replies
    bool greeted = false;    // the first reply is over
    bool askedSize = false;  // the last command was SIZE
    bool askedAuth = false;  // the last command was AUTH
    bool transferring = false;
    bool encrypted = false;
    timeval transferStart{};
    Expecter* expecter = nullptr;         // during a dissect call
    std::shared_ptr<Transfer> announced;  // the data port announced last, awaiting its command
    // A data connection: its transfer, the bytes it carried, its first and last byte's time.
    std::shared_ptr<Transfer> transfer;
    uint64_t bytes = 0;
    timeval first{}, last{};
    bool data = false, carried = false;
};

void init(void* state) { new (state) FtpState; }

void release(void* state) { static_cast<FtpState*>(state)->~FtpState(); }

bool equalsUpper(const uint8_t* p, size_t n, const char* word) {
    size_t w = std::strlen(word);
    if (n != w) return false;
    for (size_t i = 0; i < n; ++i)
        if (probe_text::upper(p[i]) != static_cast<uint8_t>(word[i])) return false;
    return true;
}

// The decimal number at the start of `text`; false when there is none or it is too large.
bool number(const uint8_t* p, size_t n, uint64_t& out) {
    out = 0;
    size_t i = 0;
    for (; i < n && i < 19 && p[i] >= '0' && p[i] <= '9'; ++i) out = out * 10 + (p[i] - '0');
    return i > 0 && (i == n || p[i] < '0' || p[i] > '9');
}

// The port of "h1,h2,h3,h4,p1,p2" (PORT, and inside a 227 reply's text).
bool hostPort(const uint8_t* p, size_t n, uint16_t& port) {
    unsigned part[6] = {}, k = 0;
    bool digit = false;
    for (size_t i = 0; i < n && k < 6; ++i) {
        if (p[i] >= '0' && p[i] <= '9') {
            part[k] = part[k] * 10 + (p[i] - '0');
            if (part[k] > 255) return false;
            digit = true;
        } else if (p[i] == ',' && digit) {
            ++k, digit = false;
        } else if (digit || k) {
            break;
        }
    }
    if (k != 5 || !digit) return false;
    port = static_cast<uint16_t>(part[4] << 8 | part[5]);
    return true;
}

// The port of "<d>proto<d>addr<d>port<d>" (EPRT, and inside a 229 reply's text's parentheses).
bool extendedPort(const uint8_t* p, size_t n, uint16_t& port) {
    if (n < 4) return false;
    uint8_t d = p[0];
    size_t fields = 0, start = 0;
    for (size_t i = 1; i < n; ++i) {
        if (p[i] != d) continue;
        if (++fields == 3) {
            uint64_t v = 0;
            if (!number(p + start, i - start, v) || v == 0 || v > 0xffff) return false;
            port = static_cast<uint16_t>(v);
            return true;
        }
        start = i + 1;
    }
    return false;
}

void announce(FtpState& s, bool serverListens, uint16_t port) {
    s.announced.reset();
    if (!s.expecter) return;
    try {
        s.announced = std::make_shared<Transfer>();
        char parent[128];
        s.announced->parent.assign(parent, s.expecter->describeFlow(parent, sizeof parent));
        s.expecter->expect(serverListens, port, s.announced);
    } catch (const std::exception&) {
        s.announced.reset();
    }
}

void nameTransfer(FtpState& s, const uint8_t* verb, size_t verbLength, const uint8_t* arg, size_t argLength) {
    if (!s.announced) return;
    {
        std::lock_guard<std::mutex> lock(s.announced->mutex);
        try {
            s.announced->method.clear();
            for (size_t i = 0; i < verbLength; ++i)
                s.announced->method += static_cast<char>(probe_text::upper(verb[i]));
            s.announced->argument.assign(reinterpret_cast<const char*>(arg), argLength);
        } catch (const std::exception&) {
            s.announced->method.clear();
        }
    }
    s.announced.reset();
}

bool isTransfer(const uint8_t* p, size_t verb) {
    for (const char* w : {"RETR", "STOR", "STOU", "APPE", "LIST", "NLST", "MLSD"})
        if (equalsUpper(p, verb, w)) return true;
    return false;
}

void durationSince(const timeval& from, const timeval& now, AttrSink& sink) {
    int64_t us = (int64_t{now.tv_sec} - from.tv_sec) * 1000000 + (now.tv_usec - from.tv_usec);
    if (us < 0) return;
    int64_t value[2] = {us / 1000000, us % 1000000};
    sink.add(kTransferDuration, value, sizeof value);
}

void command(FtpState& s, Line line, AttrSink& sink) {
    const uint8_t* p = line.data;
    size_t n = line.size, verb = 0;
    while (verb < n && p[verb] != ' ') ++verb;
    if (verb == 0 || verb > 8) {
        sink.malformed();
        return;
    }
    for (size_t i = 0; i < verb; ++i)
        if (probe_text::upper(p[i]) < 'A' || probe_text::upper(p[i]) > 'Z') {
            sink.malformed();
            return;
        }
    const uint8_t* arg = verb < n ? p + verb + 1 : p + n;
    size_t argLen = verb < n ? n - verb - 1 : 0;
    sink.bytes(kMethod, p, verb);
    if (argLen) sink.bytes(kMethodParameter, arg, argLen);
    s.askedSize = equalsUpper(p, verb, "SIZE");
    s.askedAuth = equalsUpper(p, verb, "AUTH");
    uint16_t port = 0;
    uint64_t offset = 0;
    if (equalsUpper(p, verb, "USER")) {
        sink.bytes(kLogin, arg, argLen);
    } else if (equalsUpper(p, verb, "PASS")) {
        if (sink.wants(kPassword)) sink.bytes(kPassword, arg, argLen);
    } else if (equalsUpper(p, verb, "PORT") && hostPort(arg, argLen, port)) {
        sink.u16(kDataPort, port);
        announce(s, false, port);
    } else if (equalsUpper(p, verb, "EPRT") && extendedPort(arg, argLen, port)) {
        sink.u16(kDataPort, port);
        announce(s, false, port);
    } else if (equalsUpper(p, verb, "RETR") && argLen) {
        sink.bytes(kLoadway, "download", 8);
        sink.bytes(kFilename, arg, argLen);
    } else if ((equalsUpper(p, verb, "STOR") || equalsUpper(p, verb, "STOU") ||
                equalsUpper(p, verb, "APPE")) &&
               argLen) {
        sink.bytes(kLoadway, "upload", 6);
        sink.bytes(kFilename, arg, argLen);
    } else if (equalsUpper(p, verb, "REST") && number(arg, argLen, offset)) {
        sink.add(kOffset, &offset, sizeof offset);
    } else if (equalsUpper(p, verb, "TYPE") && argLen) {
        sink.bytes(kContentType, arg, argLen);
    }
    if (isTransfer(p, verb)) nameTransfer(s, p, verb, arg, argLen);
    sink.end();
}

// What the final line of a reply names.
void replyEnd(FtpState& s, int code, const uint8_t* text, size_t n, const timeval& now, AttrSink& sink) {
    sink.u32(kReplyCode, static_cast<uint32_t>(code));
    uint16_t port = 0;
    uint64_t size = 0;
    if (code == 227) {
        const uint8_t* open = static_cast<const uint8_t*>(std::memchr(text, '(', n));
        size_t at = open ? static_cast<size_t>(open - text) + 1 : 0;
        while (!open && at < n && (text[at] < '0' || text[at] > '9')) ++at;  // "227 Entering ... h1,h2,..."
        if (hostPort(text + at, n - at, port)) {
            sink.u16(kDataPort, port);
            announce(s, true, port);
        }
    } else if (code == 229) {
        const uint8_t* open = static_cast<const uint8_t*>(std::memchr(text, '(', n));
        size_t at = open ? static_cast<size_t>(open - text) + 1 : n;
        if (extendedPort(text + at, n - at, port)) {
            sink.u16(kDataPort, port);
            announce(s, true, port);
        }
    } else if (code == 213 && s.askedSize && number(text, n, size)) {
        sink.add(kFilesize, &size, sizeof size);
    } else if (code == 125 || code == 150) {
        s.transferring = true;
        s.transferStart = now;
    } else if (s.transferring && code >= 200) {
        s.transferring = false;
        if (code == 226 || code == 250) durationSince(s.transferStart, now, sink);
    }
    if (code == 234 && s.askedAuth) s.encrypted = true;
    if (code >= 200 || code < 100) s.askedSize = s.askedAuth = false;
    sink.end();
}

bool codeAt(const uint8_t* p, size_t n, int& code) {
    if (n < 3) return false;
    for (int i = 0; i < 3; ++i)
        if (p[i] < '0' || p[i] > '9') return false;
    if (n > 3 && p[3] != ' ' && p[3] != '-') return false;
    code = (p[0] - '0') * 100 + (p[1] - '0') * 10 + (p[2] - '0');
    return code >= 100;
}

void reply(FtpState& s, Line line, const timeval& now, AttrSink& sink) {
    const uint8_t* p = line.data;
    size_t n = line.size;
    int code = 0;
    bool coded = codeAt(p, n, code);
    if (!s.replyCode && !coded) {
        sink.malformed();
        return;
    }
    // Inside a multi-line reply only "NNN " with its opening code ends it; other lines are text.
    bool last = coded && (n == 3 || p[3] == ' ') && (!s.replyCode || code == s.replyCode);
    bool opens = !s.replyCode && coded && n > 3 && p[3] == '-';
    const uint8_t* text = p;
    size_t len = n;
    if (coded && (last || opens || code == s.replyCode)) text += n > 3 ? 4 : 3, len -= n > 3 ? 4 : 3;
    sink.bytes(kReplyContent, text, len);
    if (!s.greeted) sink.bytes(kGreetingMessage, text, len);
    if (opens) {
        s.replyCode = code;
        return;
    }
    if (!last) return;
    s.replyCode = 0;
    s.greeted = true;
    replyEnd(s, code, text, len, now, sink);
}

using probe_text::kLineLimit;

ProbeVerdict clientCommands(const Packet& p) {
    Reader rest = p.reader();
    size_t pos = 0;
    for (int lines = 0; lines < 4 && pos < p.size && pos < kLineLimit; ++lines) {
        ProbeVerdict v = probe_text::startsWithAny(
            rest,
            {"FEAT\r", "SYST\r", "PWD\r", "EPSV", "PASV", "AUTH TLS", "AUTH SSL", "TYPE ", "OPTS ", "CWD "},
            true);
        if (v != ProbeVerdict::no) return v;
        if (probe_text::startsWithAny(rest, {"USER ", "PASS ", "ACCT "}, true) == ProbeVerdict::no)
            return ProbeVerdict::no;
        long line = probe_text::lineLength(rest);
        if (line < 0) return rest.remaining() < kLineLimit ? ProbeVerdict::more : ProbeVerdict::no;
        size_t before = rest.remaining();
        rest = probe_text::afterLine(rest, line);
        pos += before - rest.remaining();
    }
    return ProbeVerdict::more;
}

ProbeVerdict probe(const Packet& p) {
    if (p.fromClient) return clientCommands(p);
    ProbeVerdict code = probe_text::replyCode(p, "220");
    if (code != ProbeVerdict::yes) return code;
    long line = probe_text::lineLength(p);
    if (line < 0 && p.size < kLineLimit) return ProbeVerdict::more;
    size_t n = line < 0 ? kLineLimit : static_cast<size_t>(line);
    Reader r = p.reader();
    if (!probe_text::printable(r, n) || probe_text::containsUpper(r, n, "SMTP")) return ProbeVerdict::no;
    return probe_text::containsUpper(r, n, "FTP") ? ProbeVerdict::yes : ProbeVerdict::more;
}

// A data connection only counts its bytes and times until it ends.
DissectStatus dataPiece(FtpState& s, const Packet& p) {
    if (!p.size) return DissectStatus::more;
    if (!s.carried) s.first = p.time;
    s.carried = true;
    s.last = p.time;
    s.bytes += p.size;
    return DissectStatus::more;
}

void dataEnd(FtpState& s, AttrSink& sink) {
    std::string method, argument, parent;
    if (s.transfer) {
        std::lock_guard<std::mutex> lock(s.transfer->mutex);
        try {
            method = s.transfer->method;
            argument = s.transfer->argument;
            parent = s.transfer->parent;
        } catch (const std::exception&) {
            method.clear();
        }
    }
    if (!method.empty()) {
        sink.bytes(kMethod, method.data(), method.size());
        if (method == "RETR")
            sink.bytes(kLoadway, "download", 8);
        else if (method == "STOR" || method == "STOU" || method == "APPE")
            sink.bytes(kLoadway, "upload", 6);
        if (!argument.empty()) sink.bytes(kFilename, argument.data(), argument.size());
    }
    if (!parent.empty()) sink.bytes(kInherentParent, parent.data(), parent.size());
    sink.add(kFilesize, &s.bytes, sizeof s.bytes);
    if (s.carried) durationSince(s.first, s.last, sink);
    sink.end();
}

void expected(void* state, std::shared_ptr<void> note) {
    auto& s = *static_cast<FtpState*>(state);
    s.data = true;
    s.transfer = std::static_pointer_cast<Transfer>(std::move(note));
}

DissectStatus dissect(void* state, const Packet& p, AttrSink& sink) {
    auto& s = *static_cast<FtpState*>(state);
    if (s.data) return dataPiece(s, p);
    s.expecter = p.expecter;
    if (p.fromClient)
        s.lines[0].feed(p.data, p.size, sink, [&](Line line) { command(s, line, sink); });
    else
        s.lines[1].feed(p.data, p.size, sink, [&](Line line) {
            if (!s.encrypted) reply(s, line, p.time, sink);
        });
    s.expecter = nullptr;
    return s.encrypted ? DissectStatus::done : DissectStatus::more;
}

// Lines resume after the next line end; a reply the hole cut is forgotten, as is a transfer whose
// end may have been lost. A data connection counts the lost bytes as carried.
DissectStatus gap(void* state, bool fromClient, size_t missing, AttrSink& sink) {
    auto& s = *static_cast<FtpState*>(state);
    if (s.data) {
        s.bytes += missing;  // the transfer's size counts what was lost
        return DissectStatus::more;
    }
    s.lines[fromClient ? 0 : 1].gap(sink);
    if (!fromClient) s.replyCode = 0, s.transferring = false;
    return DissectStatus::more;
}

// A line the flow's end cut short is counted.
void finish(void* state, AttrSink& sink) {
    auto& s = *static_cast<FtpState*>(state);
    if (s.data) return dataEnd(s, sink);
    s.lines[0].finish(sink, [&](Line line) { command(s, line, sink); });
    s.lines[1].finish(sink, [&](Line line) { reply(s, line, timeval{}, sink); });
}

}  // namespace

ProtocolDef definition() {
    return {.id = kProtocol,
            .name = "ftp",
            .transports = kTcp,
            .ports = {21},
            .probe = probe,
            .stateSize = sizeof(FtpState),
            .init = init,
            .dissect = dissect,
            .release = release,
            .gap = gap,
            .finish = finish,
            .expected = expected};
}

}  // namespace dpi::ftp
