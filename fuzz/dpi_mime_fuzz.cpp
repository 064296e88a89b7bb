// The mail dissectors' MIME reader on hostile input: the input is a message, cut into lines at
// every LF; a first byte with bit 0 set ends it as cut short.
#include "../dpi/src/protocols/mime.hpp"

#include <dpi/ids/smtp.hpp>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using namespace dpi::ids::smtp;

class Sink final : public dpi::AttrSink {
public:
    bool wants(int) const override { return true; }
    void add(int, const void* value, uint32_t length, unsigned) override {
        const auto* p = static_cast<const uint8_t*>(value);
        for (uint32_t i = 0; i < length; ++i) m_sum += p[i];
    }
    bool wantsFor(int, int) const override { return false; }
    void addFor(int, int, const void*, uint32_t, unsigned) override { std::abort(); }
    void malformed() override {}
    unsigned m_sum = 0;
};

const dpi::mime::Ids kIds = {kHeaderRaw,
                             kSubject,
                             kMessageId,
                             kDate,
                             kSender,
                             kReceiver,
                             kReplyTo,
                             kXmailer,
                             kUserAgent,
                             kMimeType,
                             kContentTransferEncoding,
                             kContentBody,
                             kAttachType,
                             kAttachFilename,
                             kAttachDisposition,
                             kAttachTransferEncoding,
                             kAttachContent,
                             kAttachContentDecoded,
                             kAttachSize,
                             kAttachSizeDecoded,
                             kAttachEnd};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!size) return 0;
    const bool whole = !(data[0] & 1);
    Sink sink;
    dpi::mime::Parser parser(kIds);
    parser.begin();
    std::vector<uint8_t> line;
    for (size_t at = 1; at < size;) {
        const void* lf = std::memchr(data + at, '\n', size - at);
        size_t end = lf ? static_cast<size_t>(static_cast<const uint8_t*>(lf) - data) : size;
        size_t n = end - at;
        if (n && data[at + n - 1] == '\r') --n;
        line.assign(data + at, data + at + n);  // an exact-size copy catches any over-read
        parser.line(line.data(), line.size(), sink);
        at = end + 1;
    }
    parser.end(sink, whole);
    return 0;
}
