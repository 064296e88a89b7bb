// The JSON answers of the configuration application, as the event-collector
// sender reads them: the ping, the indexers, the capture addresses and the
// stream list. Each must be taken or refused with an exception.
#include "quiet_logger.hpp"

#include <marrowfin/senders/TarvikSenderHTTPEventCollector.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

namespace {

using namespace ferrowind;

// New indexers restart the sender: here that must not start real senders.
class FuzzSender : public TarvikSenderHTTPEventCollector {
public:
    FuzzSender() : TarvikSenderHTTPEventCollector(1, false) {}
    void start() override {}
    void stop() override {}
};

const Vocabulary& shippedVocabulary() {
    static const Vocabulary vocabulary = [] {
        VocabularyManager manager;
        manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", "/nonexistent");
        return Vocabulary(*manager.getVocabulary());
    }();
    return vocabulary;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static const bool quiet = [] {
        quietFuzzLogger();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    // byte 0: which answer; the rest is its body
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    FuzzSender sender;
    try {
        switch (data[0] & 3) {
            case 0: {
                std::string id, key, date;
                unsigned char protocol = 0;
                sender.parsePingResponse(body, id, key, date, protocol);
                break;
            }
            case 1:
                // twice: the same body again is no change
                if (sender.updateIndexers(body)) sender.updateIndexers(body);
                break;
            case 2: {
                std::string filter;
                sender.parseCaptureFilterConfig(body, filter);
                break;
            }
            case 3: {
                YajlParser parser(body);
                if (!YAJL_IS_ARRAY(parser.get())) break;
                StreamCollection streams;
                sender.parseStreamConfig(parser.get(), shippedVocabulary(), streams);
                break;
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
