#include <marrowfin/streams/StreamService.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/EventValidator.hpp>
#include <ferrowind/Version.hpp>
#include <ferrowind/VocabularyConfig.hpp>

#include <dozi/http/response_writer.hpp>
#include <dozi/http/types.hpp>
#include <dozi/tcp/connection.hpp>

#include <yajl/yajl_gen.h>
#include <zlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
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

void StreamService::addPacketStream(const std::string& id,
                                    const std::shared_ptr<ferrowind::PacketStream>& stream) {
    if (!stream) return;
    // Built before the lock: the copy never shares the sender's counters.
    auto copy = std::make_shared<ferrowind::PacketStream>();
    stream->copyLimitsTo(*copy);
    stream->cloneStreamConfig(*copy);
    std::lock_guard lock(m_mutex);
    m_packet_streams[id] = std::move(copy);
}

void StreamService::addPacketStreams(const PacketStreamMap& streams) {
    for (const auto& [id, stream] : streams) addPacketStream(id, stream);
}

void StreamService::updatePacketStreams(const PacketStreamMap& streams) {
    {
        std::lock_guard lock(m_mutex);
        m_packet_streams.clear();
    }
    addPacketStreams(streams);
}

std::vector<std::string> StreamService::getPacketStreamIds() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, stream] : m_packet_streams) ids.push_back(id);
    return ids;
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

// ---- HTTP resource ----

const char* const StreamService::DEFAULT_CONFIG_FILE = "streams.xml";
const char* const StreamService::VOCABULARY_ELEMENT_NAME = "Vocabulary";

StreamService::StreamService()
    : ferrowind::Service("stream.StreamService"),
      ferrowind::ConfigManager(DEFAULT_CONFIG_FILE),
      m_last_updated(boost::posix_time::microsec_clock::universal_time()) {}

StreamService::~StreamService() = default;

void StreamService::setAllowedPostAddresses(std::set<boost::asio::ip::address> addresses) {
    std::lock_guard lock(m_mutex);
    m_allowed_post_addresses = std::move(addresses);
}

void StreamService::setLastUpdated(const boost::posix_time::ptime& time) {
    std::lock_guard lock(m_mutex);
    m_last_updated = time;
}

bool StreamService::postAllowed(const dozi::tcp::connection_ptr& conn) const {
    const boost::asio::ip::address peer = conn->get_remote_ip();
    if (peer.is_loopback()) return true;
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) {
        const auto v4 = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, peer.to_v6());
        if (v4.is_loopback()) return true;
    }
    std::lock_guard lock(m_mutex);
    return m_allowed_post_addresses.count(peer) != 0;
}

void StreamService::operator()(const dozi::http::request_ptr& request,
                               const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    splitPathBranches(branches, request->get_resource());
    while (!branches.empty() && branches.back().empty()) branches.pop_back();
    try {
        handleRequest(request, conn, branches);
    } catch (const std::exception& e) {
        handleServerError(request, conn, e.what());
    }
}

void StreamService::handleRequest(const dozi::http::request_ptr& request,
                                  const dozi::tcp::connection_ptr& conn,
                                  const std::vector<std::string>& branches) {
    using types = dozi::http::types;
    auto writer = dozi::http::response_writer::create(conn, *request);
    auto& response = writer->get_response();
    const bool json = request->get_header("Accept").find("json") != std::string::npos;
    const std::string& method = request->get_method();
    const bool get = method == types::REQUEST_METHOD_GET;
    std::ostringstream body;
    auto notOpen = [&] { throw ConfigNotOpenException(DEFAULT_CONFIG_FILE); };

    if (branches.empty()) {
        if (method == types::REQUEST_METHOD_POST) notOpen();
        if (!get) return handleMethodNotAllowed(request, conn, "GET, POST");
        ferrowind::YajlGen gen;
        ferrowind::YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
        std::vector<StreamPtr> streams;
        std::vector<std::shared_ptr<ferrowind::PacketStream>> packetStreams;
        {
            std::lock_guard lock(m_mutex);
            for (const auto& [id, stream] : m_streams) streams.push_back(stream);
            for (const auto& [id, stream] : m_packet_streams) packetStreams.push_back(stream);
        }
        for (const auto& stream : streams) stream->emitConfig(gen);
        // a sending instance builds packet streams that only save packets from these
        for (const auto& stream : packetStreams) stream->emitConfig(gen, true);
        ferrowind::YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
        const unsigned char* buf = nullptr;
        std::size_t len = 0;
        yajl_gen_get_buf(gen.get(), &buf, &len);
        body.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(len));
        response.add_header(types::HEADER_CONTENT_TYPE, JSON_CONTENT_TYPE);
    } else if (branches.size() == 1 && branches[0] == "ping") {
        if (!get) return handleMethodNotAllowed(request, conn, "GET");
        boost::posix_time::ptime updated;
        {
            std::lock_guard lock(m_mutex);
            updated = m_last_updated;
        }
        const auto epoch = boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1));
        const std::string n = std::to_string((updated - epoch).total_microseconds());
        if (json) {
            response.add_header(types::HEADER_CONTENT_TYPE, JSON_CONTENT_TYPE);
            ferrowind::YajlGen gen;
            ferrowind::YajlGen::validateStatus(gen.mapOpen());
            gen.jsonEmit("version", ferrowind::MARROWFIN_VERSION);
            gen.jsonEmit("build", ferrowind::MARROWFIN_BUILD);
            gen.jsonEmit("protocol", static_cast<int>(ferrowind::EventStream::PROTOCOL_VERSION));
            gen.jsonEmit("dateLastUpdated", n);
            ferrowind::YajlGen::validateStatus(gen.mapClose());
            const unsigned char* buf = nullptr;
            std::size_t len = 0;
            yajl_gen_get_buf(gen.get(), &buf, &len);
            body.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(len));
        } else {
            response.add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_XML);
            ConfigManager::writeBeginFwStatsXML(body);
            body << "<Version>" << ferrowind::MARROWFIN_VERSION << "</Version>\n";
            body << "<Build>" << ferrowind::MARROWFIN_BUILD << "</Build>\n";
            body << "<Protocol>" << static_cast<int>(ferrowind::EventStream::PROTOCOL_VERSION)
                 << "</Protocol>\n";
            body << "<dateLastUpdated>" << n << "</dateLastUpdated>\n";
            ConfigManager::writeEndFwStatsXML(body);
        }
    } else if (branches.size() == 1 && branches[0] == "vocab") {
        if (!get) return handleMethodNotAllowed(request, conn, "GET");
        const auto vocabulary = getVocabulary();
        ConfigManager::writeBeginFwConfigXML(body);
        body << "<" << VOCABULARY_ELEMENT_NAME << ">\n";
        ferrowind::VocabularyConfig::writeConfig(body, *vocabulary);
        body << "</" << VOCABULARY_ELEMENT_NAME << ">\n";
        ConfigManager::writeEndFwConfigXML(body);
    } else {
        const StreamPtr stream = findStream(branches[0]);
        if (!stream) return handleNotFoundRequest(request, conn);
        if (branches.size() == 1) {
            if (get) {
                ferrowind::YajlGen gen;
                stream->emitConfig(gen);
                const unsigned char* buf = nullptr;
                std::size_t len = 0;
                yajl_gen_get_buf(gen.get(), &buf, &len);
                body.write(reinterpret_cast<const char*>(buf), static_cast<std::streamsize>(len));
                response.add_header(types::HEADER_CONTENT_TYPE, JSON_CONTENT_TYPE);
            } else if (method == types::REQUEST_METHOD_POST) {
                if (!postAllowed(conn))
                    return handleForbiddenRequest(request, conn,
                                                  "Event batches are not accepted from this address");
                // Decoded without the service lock: other requests go on meanwhile.
                try {
                    stream->process(*getVocabulary(), *request);
                } catch (const PayloadTooLargeException& e) {
                    response.set_status_code(413);
                    response.set_status_message("Payload Too Large");
                    writer->write(std::string(e.what()));
                    writer->send();
                    return;
                }
                response.set_status_code(types::RESPONSE_CODE_ACCEPTED);
                response.set_status_message(types::RESPONSE_MESSAGE_ACCEPTED);
            } else if (method == types::REQUEST_METHOD_PUT || method == types::REQUEST_METHOD_DELETE) {
                notOpen();
            } else {
                return handleMethodNotAllowed(request, conn, "GET, POST, PUT, DELETE");
            }
        } else if (branches[1] == "move") {
            if (method == types::REQUEST_METHOD_PUT) notOpen();
            return handleMethodNotAllowed(request, conn, "PUT");
        } else if (branches[1] == "protocol") {
            if (!get) return handleMethodNotAllowed(request, conn, "GET");
            return handleNotFoundRequest(request, conn);
        } else {
            return handleNotFoundRequest(request, conn);
        }
    }
    writer->write(body.str());
    writer->send();
}
