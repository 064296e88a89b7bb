// Event batches that other instances post to the stream service: plain or
// gzip, with or without an announced count. Whatever the body, a batch is
// delivered whole or refused with one of the service's own errors, within
// the batch bounds.
#include <marrowfin/streams/StreamService.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ferrowind::Vocabulary;

// One term "t.<type name>" of every data type, as the codec's seeds use them.
const Vocabulary& fuzzVocabulary() {
    static const Vocabulary vocabulary = [] {
        Vocabulary v;
        for (int type = Vocabulary::TYPE_NULL; type <= Vocabulary::TYPE_OBJECT; ++type) {
            const auto data_type = static_cast<Vocabulary::DataType>(type);
            Vocabulary::Term term("t." + Vocabulary::getDataTypeAsString(data_type), data_type);
            if (data_type == Vocabulary::TYPE_CHAR) term.size = 4;
            v.addTerm(term);
        }
        return v;
    }();
    return vocabulary;
}

}  // namespace

// The first byte: bit 0 marks the body as gzip, bit 1 announces a count
// (the second byte), bit 2 announces a wrong one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static StreamService::Stream& stream = *new StreamService::Stream("capture");
    static std::size_t delivered = 0;
    stream.setEventsProcessor([](const std::vector<ferrowind::EventPtr>& events) {
        if (events.empty() || events.size() > StreamService::MAX_BATCH_EVENTS) std::abort();
        delivered = events.size();
    });
    dozi::http::request request("/streams/capture");
    request.set_method("POST");
    if (data[0] & 1) request.add_header("Content-Encoding", "gzip");
    if (data[0] & 2) request.add_header("X-Events", std::to_string(data[1] + ((data[0] & 4) ? 1 : 0)));
    request.set_content(std::string(reinterpret_cast<const char*>(data + 2), size - 2));
    delivered = 0;
    try {
        const std::size_t n = stream.process(fuzzVocabulary(), request);
        if (n != delivered) std::abort();
        // An empty body is taken at once, whatever it announces.
        if ((data[0] & 2) && size > 2 && n != static_cast<std::size_t>(data[1] + ((data[0] & 4) ? 1 : 0)))
            std::abort();
    } catch (const StreamService::BadBatchException&) {
        if (delivered != 0) std::abort();
    } catch (const StreamService::PayloadTooLargeException&) {
        if (delivered != 0) std::abort();
    }
    return 0;
}
