#include <marrowfin/streams/StreamService.hpp>

#include <ferrowind/EventStream.hpp>
#include <ferrowind/EventValidator.hpp>
#include <ferrowind/RegexBudget.hpp>
#include <ferrowind/Version.hpp>
#include <ferrowind/VocabularyConfig.hpp>

#include <dozi/http/response_writer.hpp>
#include <dozi/http/types.hpp>
#include <dozi/tcp/connection.hpp>

#include <openssl/crypto.h>
#include <yajl/yajl_gen.h>
#include <zlib.h>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/lexical_cast/try_lexical_convert.hpp>

#include <sstream>

const char* const StreamService::JSON_CONTENT_TYPE = "application/json";
const char* const StreamService::FORWARDING_KEY_REFUSAL =
    "Event batches need the forwarding key of this installation";

namespace {

// The body as the codec reads it: in place, or inflated a block at a time,
// so a small body that inflates to much never lies in memory whole. A gzip
// body is inflated once without keeping anything first, so one that is
// damaged, cut short or past MAX_INFLATED_BYTES is refused before any
// event is made.
class BatchInput : public std::streambuf {
public:
    BatchInput(std::string_view body, bool gzip, const std::string& id) : m_id(id), m_gzip(gzip) {
        char* begin = const_cast<char*>(body.data());
        if (!gzip) {
            if (body.size() > StreamService::MAX_INFLATED_BYTES)
                throw StreamService::PayloadTooLargeException(id);
            setg(begin, begin, begin + body.size());
            return;
        }
        try {
            start(body);
            while (underflow() != traits_type::eof()) setg(m_block, m_block, m_block);
            inflateEnd(&m_zs);
            m_ended = false;
            m_total = 0;
            start(body);
        } catch (...) {
            inflateEnd(&m_zs);
            throw;
        }
    }
    ~BatchInput() override {
        if (m_gzip) inflateEnd(&m_zs);
    }
    BatchInput(const BatchInput&) = delete;
    BatchInput& operator=(const BatchInput&) = delete;

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        if (!m_gzip || m_ended) return traits_type::eof();
        while (!m_ended) {
            m_zs.next_out = reinterpret_cast<Bytef*>(m_block);
            m_zs.avail_out = sizeof m_block;
            const int rc = inflate(&m_zs, Z_NO_FLUSH);
            const std::size_t got = sizeof m_block - m_zs.avail_out;
            if (rc == Z_STREAM_END) {
                m_ended = true;
            } else if (rc == Z_BUF_ERROR && m_zs.avail_in == 0) {
                throw StreamService::GzipException("incomplete data");
            } else if (rc != Z_OK) {
                throw StreamService::GzipException(m_zs.msg ? m_zs.msg : "data error");
            }
            m_total += got;
            if (m_total > StreamService::MAX_INFLATED_BYTES)
                throw StreamService::PayloadTooLargeException(m_id);
            if (got != 0) {
                setg(m_block, m_block, m_block + got);
                return traits_type::to_int_type(*gptr());
            }
        }
        return traits_type::eof();
    }

private:
    void start(std::string_view body) {
        m_zs = z_stream{};
        if (inflateInit2(&m_zs, 15 + 16) != Z_OK) throw StreamService::GzipException("inflateInit2");
        m_zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
        m_zs.avail_in = static_cast<uInt>(body.size());
        setg(m_block, m_block, m_block);
    }

    const std::string& m_id;
    const bool m_gzip;
    bool m_ended = false;
    z_stream m_zs{};
    std::uint64_t m_total = 0;
    char m_block[4096];
};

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
    BatchInput input(body, boost::contains(request.get_header("Content-Encoding"), "gzip"), m_id);
    std::vector<ferrowind::EventPtr> events;
    {
        ferrowind::EventStream codec;
        codec.updateVocabulary(vocabulary);
        codec.setReadValueBudget(MAX_BATCH_VALUES);
        codec.init(&input);
        try {
            // The codec stops alike at the end and at what it cannot read:
            // only input that ends between two events is a whole batch.
            while (input.sgetc() != std::streambuf::traits_type::eof()) {
                ferrowind::EventPtr event;
                if (!codec.read(event)) throw UndecodableBatchException(m_id);
                if (events.size() == MAX_BATCH_EVENTS)
                    throw PayloadTooLargeException("Event batch holds too many events: ", m_id);
                cleanseText(vocabulary, *event);
                events.push_back(std::move(event));
            }
        } catch (const ferrowind::EventStream::ReadLimitException&) {
            codec.init(nullptr);
            throw PayloadTooLargeException("Event batch holds too many values: ", m_id);
        } catch (const ferrowind::Event::TermTypeNotSerializableException&) {
            codec.init(nullptr);
            throw UndecodableBatchException(m_id);
        } catch (...) {
            codec.init(nullptr);
            throw;
        }
        codec.init(nullptr);
    }
    const std::string& expected = request.get_header("X-Events");
    if (!expected.empty()) {
        long long n = -1;
        if (!boost::conversion::try_lexical_convert(expected, n) || n < 0 ||
            static_cast<unsigned long long>(n) != events.size())
            throw EventParsingException(m_id);
    }
    std::lock_guard lock(m_mutex);
    if (!m_processor) return 0;
    if (!events.empty()) {
        // One budget for the regular expressions that every event of the batch meets.
        const ferrowind::RegexBudget::Scope regexBudget(ferrowind::RegexBudget::PER_BATCH);
        m_processor(events);
    }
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
    auto copy = ferrowind::shareVocabulary(vocabulary);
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

void StreamService::setForwardingKey(std::string key) {
    std::lock_guard lock(m_mutex);
    m_forwarding_key = std::move(key);
}

bool StreamService::presentsForwardingKey(const dozi::http::request& request, const std::string& key) {
    if (key.empty()) return false;
    std::string_view presented = request.get_header(dozi::http::types::HEADER_AUTHORIZATION);
    const std::string_view scheme = FORWARDING_AUTH_SCHEME;
    if (presented.size() <= scheme.size() || !boost::algorithm::istarts_with(presented, scheme) ||
        presented[scheme.size()] != ' ')
        return false;
    presented.remove_prefix(scheme.size());
    while (!presented.empty() && presented.front() == ' ') presented.remove_prefix(1);
    while (!presented.empty() && presented.back() == ' ') presented.remove_suffix(1);
    return presented.size() == key.size() && CRYPTO_memcmp(presented.data(), key.data(), key.size()) == 0;
}

bool StreamService::postAuthorized(const dozi::http::request& request) const {
    std::lock_guard lock(m_mutex);
    return presentsForwardingKey(request, m_forwarding_key);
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
                if (!postAuthorized(*request))
                    return handleForbiddenRequest(request, conn, FORWARDING_KEY_REFUSAL);
                // Decoded without the service lock: other requests go on meanwhile.
                const auto refuse = [&](unsigned code, const char* reason, const std::string& text) {
                    response.set_status_code(code);
                    response.set_status_message(reason);
                    response.add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_TEXT);
                    writer->write(text);
                    writer->send();
                };
                try {
                    stream->process(*getVocabulary(), *request);
                } catch (const PayloadTooLargeException& e) {
                    return refuse(413, "Payload Too Large", e.what());
                } catch (const BadBatchException& e) {
                    return refuse(types::RESPONSE_CODE_BAD_REQUEST, types::RESPONSE_MESSAGE_BAD_REQUEST,
                                  e.what());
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
