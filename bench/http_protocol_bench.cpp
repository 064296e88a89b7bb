// The standalone HTTP decoder on the reassembled streams of the HTTP capture
// fixtures (tests/http/, nginx and Python's http.server merged), fed piece by
// piece as the flow handler feeds it on one processing thread: exchanges/s and
// MB/s with no extraction rule and with five (header, query, cookie, response
// header and a search over the response body).
#include "http_fixture_streams.hpp"

#include <httpprotocol/HTTPProtocol.hpp>

#include <ferrowind/VocabularyManager.hpp>

#include <benchmark/benchmark.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <libxml/parser.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using bench_http::Piece;
using bench_http::Stream;
using bench_http::streams;

const ferrowind::Vocabulary& vocabulary() {
    static const ferrowind::Vocabulary v = [] {
        log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
        const boost::filesystem::path user = boost::filesystem::temp_directory_path() /
                                             boost::filesystem::unique_path("mf-http-bench-%%%%%%%%");
        boost::filesystem::create_directories(user);
        ferrowind::VocabularyManager manager;
        manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", user.string());
        boost::filesystem::remove_all(user);
        return ferrowind::Vocabulary(*manager.getVocabulary());
    }();
    return v;
}

std::shared_ptr<HTTPProtocol> plugin(const std::string& options) {
    const std::string xml = "<Protocol>" + options + "</Protocol>";
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "p.xml", nullptr, 0);
    auto p = std::make_shared<HTTPProtocol>();
    p->setConfig(vocabulary(), xmlDocGetRootElement(doc)->children);
    xmlFreeDoc(doc);
    p->setEventTerms(vocabulary(), {vocabulary().findTerm("http.event")});
    return p;
}

const char* const FIVE_RULES =
    "<Extract term=\"http.host\"><Source>cs-header</Source><Name>Host</Name></Extract>"
    "<Extract term=\"http.useragent\"><Source>query</Source><Name>q</Name></Extract>"
    "<Extract term=\"http.cookie\"><Source>cs-cookie</Source><Name>session</Name></Extract>"
    "<Extract term=\"http.location\"><Source>sc-header</Source><Name>Location</Name></Extract>"
    "<Extract term=\"http.page-title\"><Source>sc-content</Source>"
    "<Match>(?i)&lt;TITLE&gt;\\s*(.*?)\\s*&lt;/TITLE&gt;</Match><Format>$1</Format>"
    "<ContentType>(?i)^(text/html|application/xhtml)</ContentType><MaxSize>10240</MaxSize></Extract>";

void run(benchmark::State& state, const std::string& options) {
    const auto prototype = plugin(options);
    const auto t = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    std::size_t bytes = 0, exchanges = 0;
    for (auto _ : state) {
        for (const Stream& s : streams()) {
            auto flow = prototype->clone();
            ferrowind::EventContainer events;
            boost::system::error_code ec;
            for (const Piece& piece : s) {
                bytes += piece.data.size();
                const boost::tribool r = flow->readNext(piece.fromClient, piece.data.data(),
                                                        piece.data.size(), nullptr, t, t, events, ec);
                if (r == true || r == false) flow->reset();
            }
            flow->close(events, false, false);
            exchanges += events.size();
            benchmark::DoNotOptimize(events.data());
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    state.counters["exchanges/s"] =
        benchmark::Counter(static_cast<double>(exchanges), benchmark::Counter::kIsRate);
}

void BM_HttpProtocolNoRules(benchmark::State& state) { run(state, ""); }
void BM_HttpProtocolFiveRules(benchmark::State& state) { run(state, FIVE_RULES); }

}  // namespace

BENCHMARK(BM_HttpProtocolNoRules);
BENCHMARK(BM_HttpProtocolFiveRules);
