// IRC (protocol 90): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase (attribute "login_server" is kLoginServer).
// Per line (one message) the dissector reports, in this order: the prefix as kSender (a nick,
// without its !user@host) or kServer (a server name), the command as kEvent525 (upper case; a
// numeric reply as its three digits), then what the command's parameters carry: kNickName (NICK,
// and the nick a WHOIS asks for), kLogin and kLoginServer (USER), kChannel (the channel a command
// or message is about), kReceiver (a user a message is sent to; the client a numeric reply is
// for), kChannelName (a channel a numeric reply names), kModeStatus (MODE), kMessage (the text
// of PRIVMSG, NOTICE, TOPIC, PART, QUIT, KICK, ERROR and of numeric replies), then the end mark.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::irc {

inline constexpr int kProtocol = kIrc;

enum Attribute : int {
    kNickName = 1,
    kServer = 2,
    kChannelName = 4,
    kModeStatus = 5,
    kFileId = 6,
    kEvent525 = 525,  // the command
    kFilename = 541,
    kLogin = 550,
    kMessage = 552,
    kReceiver = 585,
    kSender = 600,
    kChannel = 639,
    kLoginServer = 641,
};

}  // namespace dpi::ids::irc
