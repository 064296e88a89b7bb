// Captured HTTP exchanges from any peer into the standalone HTTP decoder, as
// the flow handler feeds it (pieces of either direction, gaps, the resets after
// each exchange, the close at the end), with extraction rules over every kind
// of source so that decoding, charset conversion and the searches are fuzzed too.
#include <httpprotocol/HTTPProtocol.hpp>

#include <ferrowind/VocabularyManager.hpp>

#include <libxml/parser.h>
#include <log4cplus/logger.h>
#include <log4cplus/nullappender.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

const char* const OPTIONS =
    "<Protocol><MaxRequestContentLength>4096</MaxRequestContentLength>"
    "<MaxResponseContentLength>8192</MaxResponseContentLength><RawRequestHeaders>true</RawRequestHeaders>"
    "<Extract term=\"http.host\"><Source>cs-header</Source><Name>Host</Name></Extract>"
    "<Extract term=\"http.useragent\"><Source>query</Source><Name>id</Name><Match>([0-9]+)</Match>"
    "<Format>$1</Format><MaxExtracts>0</MaxExtracts></Extract>"
    "<Extract term=\"http.cookie\"><Source>cookie</Source><Name>s</Name></Extract>"
    "<Extract "
    "term=\"http.page-title\"><Source>sc-content</Source><Match>(?i)&lt;TITLE&gt;\\s*(.*?)\\s*&lt;/TITLE&gt;"
    "</Match><Format>$1</Format><ContentType>(?i)^text/html</ContentType><MaxSize>64</MaxSize></Extract>"
    "<Extract term=\"http.sc-content\"><Source>sc-content</Source><MaxSize>100</MaxSize></Extract>"
    "<Extract "
    "term=\"http.cs-content\"><Source>cs-raw-content</Source><Match>a*</Match><Format>[$&amp;]</Format>"
    "<MaxExtracts>0</MaxExtracts></Extract>"
    "</Protocol>";

std::shared_ptr<HTTPProtocol> configured() {
    log4cplus::Logger::getRoot().addAppender(log4cplus::SharedAppenderPtr(new log4cplus::NullAppender()));
    log4cplus::Logger::getRoot().setLogLevel(log4cplus::FATAL_LOG_LEVEL);
    const boost::filesystem::path user =
        boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("mf-http-fuzz-%%%%%%%%");
    boost::filesystem::create_directories(user);
    ferrowind::VocabularyManager manager;
    manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", user.string());
    boost::filesystem::remove_all(user);
    static const ferrowind::Vocabulary vocabulary(*manager.getVocabulary());
    xmlDocPtr doc = xmlReadMemory(OPTIONS, static_cast<int>(std::char_traits<char>::length(OPTIONS)), "p.xml",
                                  nullptr, 0);
    auto plugin = std::make_shared<HTTPProtocol>();
    plugin->setConfig(vocabulary, xmlDocGetRootElement(doc)->children);
    xmlFreeDoc(doc);
    std::set<ferrowind::Vocabulary::TermRef> wanted{vocabulary.findTerm("http.event")};
    plugin->setEventTerms(vocabulary, wanted);
    return plugin;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::shared_ptr<HTTPProtocol> prototype = configured();
    auto flow = prototype->clone();
    ferrowind::EventContainer events;
    const auto start = boost::posix_time::ptime(boost::gregorian::date(2026, 1, 1));
    bool parse_error = false;
    // Records: a control byte (bit 7 from the client, bit 6 a gap, bits 0-5 the
    // length minus one, 63 meaning that the next byte holds the length), then the data.
    std::size_t i = 0;
    for (long tick = 0; i < size; ++tick) {
        const std::uint8_t control = data[i++];
        std::size_t length = (control & 0x3f) + 1u;
        if ((control & 0x3f) == 0x3f && i < size) length = 64u + data[i++] * 4u;
        const bool client = control & 0x80;
        const bool gap = control & 0x40;
        const auto t = start + boost::posix_time::microseconds(tick * 100);
        boost::system::error_code ec;
        boost::tribool r = boost::indeterminate;
        // What leaves readNext is caught and logged by the packet processor.
        try {
            if (gap) {
                r = flow->readNext(client, nullptr, length, nullptr, t, t, events, ec);
            } else {
                if (length > size - i) length = size - i;
                const char* bytes = reinterpret_cast<const char*>(data + i);
                i += length;
                // After a parse error only a request line may resume, as the flow handler does it.
                if (parse_error) {
                    if (!flow->checkRecoveryPacket(client, bytes, length)) continue;
                    parse_error = false;
                }
                r = flow->readNext(client, bytes, length, nullptr, t, t, events, ec);
            }
        } catch (const std::exception&) {
        }
        if (r == true) {
            flow->reset();
        } else if (r == false) {
            try {
                flow->close(events, false, false);
            } catch (const std::exception&) {
            }
            flow->reset();
            parse_error = true;
        }
        if (events.size() > 64) events.clear();
    }
    try {
        flow->close(events, true, false);
    } catch (const std::exception&) {
    }
    return 0;
}
