// Test support of the standalone HTTP decoder: a plugin configured from XML
// option elements with the shipped vocabulary, and a flow fed by hand.
#pragma once

#include "sniffer/support/flow_support.hpp"

#include <httpprotocol/HTTPProtocol.hpp>

#include <boost/date_time/posix_time/posix_time.hpp>

#include <memory>
#include <set>
#include <string>

namespace httptest {

using namespace ferrowind;
using flowtest::term;
using flowtest::text;
using flowtest::texts;
using flowtest::u32s;
using flowtest::vocabulary;

inline const std::set<std::string> kEventOnly = {"http.event"};

// The options are XML elements such as "<MaxRequestContentLength>10</MaxRequestContentLength>".
inline std::shared_ptr<HTTPProtocol> makePlugin(const std::string& options = "",
                                                const std::set<std::string>& wanted = kEventOnly) {
    auto plugin = std::make_shared<HTTPProtocol>();
    plugin->setId("HTTPProtocol");
    flowtest::configure(*plugin, options, wanted);
    return plugin;
}

inline boost::posix_time::ptime at(long micros) {
    return boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1)) +
           boost::posix_time::microseconds(micros);
}

// One flow's clone, fed chunk by chunk as the flow handler feeds it.
struct Flow {
    explicit Flow(const std::shared_ptr<HTTPProtocol>& prototype)
        : protocol(std::static_pointer_cast<HTTPProtocol>(prototype->clone())) {}
    boost::tribool send(bool client, const std::string& bytes, long micros) {
        boost::system::error_code ec;
        const boost::tribool r = protocol->readNext(client, bytes.data(), bytes.size(), nullptr, at(micros),
                                                    at(micros), events, ec);
        if (r == true) protocol->reset();
        return r;
    }
    boost::tribool gap(bool client, std::size_t length, long micros) {
        boost::system::error_code ec;
        const boost::tribool r =
            protocol->readNext(client, nullptr, length, nullptr, at(micros), at(micros), events, ec);
        if (r == true) protocol->reset();
        return r;
    }
    void close(bool canceled = false, bool refused = false) { protocol->close(events, canceled, refused); }

    std::shared_ptr<HTTPProtocol> protocol;
    EventContainer events;
};

}  // namespace httptest
