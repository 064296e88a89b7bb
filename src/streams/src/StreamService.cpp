#include <marrowfin/streams/StreamService.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/EventValidator.hpp>

#include <yajl/yajl_gen.h>
#include <zlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>

#include <sstream>

const char* const StreamService::JSON_CONTENT_TYPE = "application/json";

namespace {

// Inflates a gzip body, refusing one that grows past the bound.
std::string inflateBatch(std::string_view body, const std::string& id) {
    z_stream zs{};
    if (inflateInit2(&zs, 15 + 16) != Z_OK) throw StreamService::GzipException("inflateInit2");
    std::string out;
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    zs.avail_in = static_cast<uInt>(body.size());
    char block[4096];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = reinterpret_cast<Bytef*>(block);
        zs.avail_out = sizeof block;
        rc = inflate(&zs, Z_NO_FLUSH);
        out.append(block, sizeof block - zs.avail_out);
        if (out.size() > StreamService::MAX_INFLATED_BYTES) {
            inflateEnd(&zs);
            throw StreamService::PayloadTooLargeException(id);
        }
        if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // cut short
    }
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) throw StreamService::GzipException(zs.msg ? zs.msg : "incomplete data");
    return out;
}

// Text values that are not well-formed UTF-8 are replaced by their cleansed form.
void cleanseText(const ferrowind::Vocabulary& vocabulary, ferrowind::Event& event) {
    using Event = ferrowind::Event;
    bool dirty = false;
    for (const auto& node : event) {
        const auto* blob = boost::get<Event::BlobType>(&node.value);
        if (!blob || !ferrowind::Vocabulary::isTextType(vocabulary.getTerm(node.termRef).type)) continue;
        if (!ferrowind::EventValidator::isValidUTF8(blob->get(), blob->size())) {
            dirty = true;
            break;
        }
    }
    if (!dirty) return;
    std::vector<std::pair<Event::TermRef, Event::ParameterValue>> values;
    for (const auto& node : event) values.emplace_back(node.termRef, node.value);
    event.clear();
    for (auto& [ref, value] : values) {
        const auto* blob = boost::get<Event::BlobType>(&value);
        if (blob && ferrowind::Vocabulary::isTextType(vocabulary.getTerm(ref).type)) {
            event.insert(ref, event.make_utf8_blob(blob->get(), blob->size()));
            continue;
        }
        boost::apply_visitor([&, r = ref](const auto& v) { event.insert(r, v); }, value);
    }
}

}  // namespace

void StreamService::Stream::setEventsProcessor(EventsProcessor processor) {
    std::lock_guard lock(m_mutex);
    m_processor = std::move(processor);
}

std::size_t StreamService::Stream::process(const ferrowind::Vocabulary& vocabulary,
                                           const dozi::http::request& request) {
    const std::string_view body = request.get_content_view();
    if (body.empty()) return 0;
    std::string data = boost::contains(request.get_header("Content-Encoding"), "gzip")
                           ? inflateBatch(body, m_id)
                           : std::string(body);
    std::stringbuf buffer(std::move(data));
    ferrowind::EventStream codec;
    codec.updateVocabulary(vocabulary);
    codec.init(&buffer);
    std::vector<ferrowind::EventPtr> events;
    for (;;) {
        ferrowind::EventPtr event;
        if (!codec.read(event)) break;
        cleanseText(vocabulary, *event);
        events.push_back(event);
    }
    codec.init(nullptr);
    const std::string& expected = request.get_header("X-Events");
    if (!expected.empty()) {
        const long long n = boost::lexical_cast<long long>(expected);
        if (n < 0 || static_cast<unsigned long long>(n) != events.size()) throw EventParsingException(m_id);
    }
    std::lock_guard lock(m_mutex);
    if (!m_processor) return 0;
    if (!events.empty()) m_processor(events);
    ++m_requests;
    m_events += events.size();
    m_bytes += body.size();
    return events.size();
}

void StreamService::Stream::emitConfig(ferrowind::YajlGen& gen) {
    std::lock_guard lock(m_mutex);
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("id", m_id);
    gen.jsonEmit("name", m_name);
    gen.jsonEmit("streamType", "binary");
    gen.jsonEmit("extras");
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("interval", 1);
    gen.jsonEmit("max", 100);
    gen.jsonEmit("compressed");
    ferrowind::YajlGen::validateStatus(yajl_gen_bool(gen.get(), m_compressed ? 1 : 0));
    gen.jsonEmit("numBytes", static_cast<long long>(m_bytes));
    gen.jsonEmit("numEvents", static_cast<long long>(m_events));
    gen.jsonEmit("numRequests", static_cast<long long>(m_requests));
    ferrowind::YajlGen::validateStatus(gen.mapClose());
    ferrowind::YajlGen::validateStatus(gen.mapClose());
}

std::uint64_t StreamService::Stream::getRequestCount() const {
    std::lock_guard lock(m_mutex);
    return m_requests;
}
std::uint64_t StreamService::Stream::getEventCount() const {
    std::lock_guard lock(m_mutex);
    return m_events;
}
std::uint64_t StreamService::Stream::getByteCount() const {
    std::lock_guard lock(m_mutex);
    return m_bytes;
}

void StreamService::addCallbackStream(const std::string& id, EventsProcessor processor) {
    auto stream = std::make_shared<Stream>(id);
    stream->setEventsProcessor(std::move(processor));
    std::lock_guard lock(m_mutex);
    m_streams[id] = stream;
}

void StreamService::removeCallbackStream(const std::string& id) {
    std::lock_guard lock(m_mutex);
    m_streams.erase(id);
}

void StreamService::updateVocabulary(const ferrowind::Vocabulary& vocabulary) {
    auto copy = std::make_shared<const ferrowind::Vocabulary>(vocabulary);
    std::lock_guard lock(m_mutex);
    m_vocabulary = std::move(copy);
}

StreamService::StreamPtr StreamService::findStream(const std::string& id) const {
    std::lock_guard lock(m_mutex);
    auto it = m_streams.find(id);
    return it == m_streams.end() ? nullptr : it->second;
}

std::shared_ptr<const ferrowind::Vocabulary> StreamService::getVocabulary() const {
    std::lock_guard lock(m_mutex);
    return m_vocabulary;
}
