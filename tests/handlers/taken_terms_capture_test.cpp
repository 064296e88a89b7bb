// HTTP and DNS events built with only the terms that some stream takes: every taken term holds
// the values it holds when every term is built, whatever the handlers read back from their own
// events on the way (the status, a body's coding and type, the query behind GET form data).
#include "qosmos/support/l3_support.hpp"

#include <ferrowind/FlowTerms.hpp>

#include <gtest/gtest.h>
#include <every_term_taken.hpp>

namespace {

using namespace l3test;
using ferrowind::FlowTerms;

std::set<Vocabulary::TermRef> refsOf(const std::vector<std::string>& ids) {
    std::set<Vocabulary::TermRef> refs;
    for (const auto& id : ids) refs.insert(term(id));
    return refs;
}

// The taken terms' values of each event, in the order the events were made.
std::vector<std::string> takenValues(const std::vector<EventPtr>& events,
                                     const std::vector<std::string>& taken) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        std::string block;
        for (const auto& id : taken)
            for (const auto& v : texts(*e, id)) block += id + "=" + v + "\n";
        out.push_back(block);
    }
    return out;
}

struct Case {
    std::string capture;
    std::string type;
    std::vector<std::string> taken;
    std::string leftOut;  // built with every term, gone with only the taken ones
};

}  // namespace

TEST(TakenTermsCaptureTest, EventsHoldTheTakenTermsAsWithEveryTermBuilt) {
    const std::vector<std::string> http = {"http.event",
                                           "http.uri",
                                           "http.form-data",
                                           "http.c-ip",
                                           "flow.c-port",
                                           "flow.cs-send-time",
                                           "flow.request-status",
                                           "flow.response-status",
                                           "http.sc-content-md5-hash",
                                           "http.cs-content-length",
                                           "time.response-end-time"};
    const std::vector<std::string> dns = {"dns.event",         "dns.query", "dns.host-addr", "dns.reply-code",
                                          "dns.response-time", "flow.c-ip", "flow.s-port"};
    const Case cases[] = {
        {"tests/http/http_python.pcap", "http.event", http, "http.method"},
        {"tests/http/http_nginx.pcap", "http.event", http, "http.useragent"},
        {"tests/http/http_lossy.pcap", "http.event", http, "time.request-start-time"},
        {"tests/dpi/captures/dns_dnsmasq.pcap", "dns.event", dns, "dns.ttl"},
        {"tests/dpi/captures/dns_tcp_lossy.pcap", "dns.event", dns, "dns.transaction-id"},
    };
    const EveryTermTakenAfter restore(vocabulary());
    const std::set<Vocabulary::TermRef>& every = restore.every();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture);
        const std::set<std::string> wanted(c.taken.begin(), c.taken.end());
        const auto events = [&](const std::set<Vocabulary::TermRef>& used) {
            FlowTerms::setUsedTerms(vocabulary(), used);
            auto proxy = makeProxy(wanted);
            proxy->setProcessorCount(2);
            return ofType(replay(sourceFile(c.capture), proxy).events, c.type);
        };
        const auto all = events(every);
        const auto some = events(refsOf(c.taken));
        ASSERT_FALSE(all.empty());
        ASSERT_EQ(all.size(), some.size());
        EXPECT_EQ(takenValues(all, c.taken), takenValues(some, c.taken));
        bool built = false;
        for (std::size_t i = 0; i < all.size(); ++i) {
            built |= all[i]->isDefined(term(c.leftOut));
            EXPECT_FALSE(some[i]->isDefined(term(c.leftOut))) << i;
        }
        EXPECT_TRUE(built) << c.leftOut;
    }
}
