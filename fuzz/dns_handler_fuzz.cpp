// The DNS handler's own reading of raw responses (the TXT strings) on hostile
// input: the message is copied to an exact-size buffer, so any over-read is caught.
#include <qosmos/DnsProtocolHandler.hpp>

#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qosmos::handlers;
    static const ProtocolTermMap map;
    std::vector<char> msg(data, data + size);
    DnsTermExtractor extractor(map);
    ferrowind::EventPtr event;
    ferrowind::EventFactory().create(event, 1);
    extractor.init(event);
    std::uint16_t id = 0, questions = 0, answers = 0;
    const auto len = static_cast<unsigned>(msg.size());
    if (DnsTermExtractor::decodeDNSResponseHeader(msg.data(), len, id, questions, answers))
        extractor.decodeDnsTxtValues(msg.data(), len, questions, answers, 2);
    unsigned length = 0;
    if (!msg.empty()) DnsTermExtractor::skipDNSName(msg.data(), len, length);
    return 0;
}
