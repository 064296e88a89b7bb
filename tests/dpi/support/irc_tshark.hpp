// Test support: tshark's reading of an IRC capture, one record per message (a frame may carry
// several, which tshark's field output would run together), for the dissector's and the
// handler's tests.
#pragma once

#include "dssl/support/tshark.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace irctest {

struct Message {
    uint16_t clientPort = 0;
    bool fromClient = true;
    std::string command, sender, channels, text;  // channels each followed by ','
    std::string str() const { return command + "|" + sender + "|" + channels + "|" + text; }
};

inline std::string unescapeXml(std::string s) {
    static const std::pair<const char*, const char*> kRefs[] = {
        {"&quot;", "\""}, {"&apos;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
    for (const auto& [from, to] : kRefs)
        for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += std::strlen(to))
            s.replace(at, std::strlen(from), to);
    return s;
}

inline bool isNumeric(const std::string& c) {
    return c.size() == 3 && std::all_of(c.begin(), c.end(), [](char ch) { return std::isdigit(ch) != 0; });
}

// The sender is the prefix's nick or server; channels are the middle parameters that name one
// (and JOIN's trailing one); the text is the trailing parameter of the commands that carry text.
inline std::vector<Message> tsharkMessages(const std::string& capture, uint16_t serverPort = 6667) {
    std::vector<std::pair<uint16_t, bool>> frames;  // per irc frame: client port, from client
    const std::string port = std::to_string(serverPort);
    for (const auto& row : dssltest::tsharkFrames(capture, "irc", {"tcp.srcport", "tcp.dstport"})) {
        const bool fromClient = row[1] == port;
        frames.emplace_back(static_cast<uint16_t>(std::stoi(fromClient ? row[0] : row[1])), fromClient);
    }
    std::istringstream in(dssltest::tsharkRun(
        capture, "-Y irc -T pdml | grep -oE '<packet>|name=\"irc\\.[a-z_.]+\"[^>]* show=\"[^\"]*\"'"));
    static const std::set<std::string> kWithText = {"PRIVMSG", "NOTICE", "TOPIC", "PART",
                                                    "QUIT",    "KICK",   "ERROR"};
    static const std::regex kField(R"(name="irc\.(request|response)(\.[a-z_]+)?"[^>]* show="([^"]*)\")");
    std::vector<Message> out;
    int frame = -1;
    Message cur;
    std::string trailer;
    bool open = false;
    auto flush = [&] {
        if (!open) return;
        if (kWithText.count(cur.command) || isNumeric(cur.command)) cur.text = trailer;
        if (cur.command == "JOIN" && !trailer.empty()) cur.channels += trailer + ",";
        std::tie(cur.clientPort, cur.fromClient) = frames.at(static_cast<size_t>(frame));
        out.push_back(cur);
        cur = Message{};
        trailer.clear();
        open = false;
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line == "<packet>") {
            flush();
            ++frame;
            continue;
        }
        std::smatch f;
        if (!std::regex_search(line, f, kField)) continue;
        const std::string sub = f[2], value = unescapeXml(f[3]);
        if (sub.empty()) {
            flush();
            open = true;
        } else if (sub == ".prefix") {
            cur.sender = value.substr(0, value.find_first_of("!@"));
        } else if (sub == ".command") {
            cur.command = value;
        } else if (sub == ".command_parameter" && !value.empty() && value[0] == '#') {
            cur.channels += value + ",";
        } else if (sub == ".trailer") {
            trailer = value;
        }
    }
    flush();
    return out;
}

}  // namespace irctest
