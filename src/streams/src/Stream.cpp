#include <marrowfin/streams/Stream.hpp>

#include <ferrowind/RegexBudget.hpp>

#include <ferrowind/YajlParser.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <chrono>

namespace ferrowind {

const char* const Stream::STREAM_COLON_STR = "stream:";
const char* const Stream::RESOURCE_STREAMS = "/streams";

const char* const Stream::Field::TRANSFORMATION_STR = "transformation";
const char* const Stream::Field::TRANSFORMATION_TYPE_STR = "type";
const char* const Stream::Field::TRANSFORMATION_VALUE_STR = "value";
const char* const Stream::Field::TRANSFORMATION_FORMAT_STR = "format";
const char* const Stream::Field::TRANSFORMATION_HASH_EXTRACTIONS_STR = "hashExtracted";
const char* const Stream::Field::TRANSFORMATION_HASH_EXTRACTIONS_SALT_STR = "hashExtractedSalt";
const char* const Stream::Field::TRANSFORMATION_HASH_EXTRACTIONS_OFFSET_STR = "hashExtractedOffset";
const char* const Stream::Field::TRANSFORMATION_HASH_EXTRACTIONS_LEN_STR = "hashExtractedLength";
const char* const Stream::Field::TRANSFORMATION_HASH_OFFSET_STR = "hashOffset";
const char* const Stream::Field::TRANSFORMATION_HASH_LEN_STR = "hashLen";
const char* const Stream::Field::TRANSFORMATION_HASH_SALT_STR = "hashSalt";
const char* const Stream::Field::REGEX_STR = "regex";
const char* const Stream::Field::MD5_HASH_STR = "md5_hash";
const char* const Stream::Field::SHA512_HASH_STR = "sha512_hash";
const char* const Stream::Field::HEX_STR = "hex";

namespace {

// How often a failing stream writes its error to the log (the count keeps
// every failure).
constexpr std::int64_t STREAM_ERROR_LOG_INTERVAL_US = 10'000'000;

std::int64_t streamNowMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const boost::posix_time::ptime& streamEpoch() {
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch;
}

yajl_val streamMember(yajl_val object, const char* key) {
    const char* path[] = {key, nullptr};
    return yajl_tree_get(object, path, yajl_t_any);
}

std::string streamString(yajl_val object, const char* key) {
    const char* path[] = {key, nullptr};
    std::string out;
    YajlParser::getString(out, object, path);
    return out;
}

std::string streamExtrasString(yajl_val object, const char* key) {
    const char* path[] = {"extras", key, nullptr};
    std::string out;
    YajlParser::getString(out, object, path);
    return out;
}

template <typename T>
T streamIntOr(yajl_val object, const char** path, T fallback) {
    try {
        return static_cast<T>(YajlParser::getInt(object, path));
    } catch (const YajlParser::JSONParseException&) {
        return fallback;
    }
}

bool streamBoolOr(yajl_val object, const char** path, bool fallback) {
    try {
        return YajlParser::getBool(object, path);
    } catch (const YajlParser::JSONParseException&) {
        return fallback;
    }
}

void streamEmitKey(YajlGen& gen, const char* key) {
    YajlGen::validateStatus(yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(key),
                                            std::char_traits<char>::length(key)));
}

void streamEmitBool(YajlGen& gen, const char* key, bool value) {
    streamEmitKey(gen, key);
    YajlGen::validateStatus(yajl_gen_bool(gen.get(), value ? 1 : 0));
}

void streamEmitUInt(YajlGen& gen, const char* key, std::uint64_t value) {
    streamEmitKey(gen, key);
    const std::string text = std::to_string(value);
    YajlGen::validateStatus(yajl_gen_number(gen.get(), text.data(), text.size()));
}

// Offset of a hash transformation: missing gives 0.
std::uint64_t streamHashOffset(yajl_val object, const char* key, std::uint64_t full_length) {
    const yajl_val value = streamMember(object, key);
    if (!value) return 0;
    if (!YAJL_IS_INTEGER(value))
        throw Stream::ContentExtractionException("transformation.hashOffset must be an integer.");
    const long long offset = YAJL_GET_INTEGER(value);
    if (offset < 0)
        throw Stream::ContentExtractionException("transformation.hashOffset must be non-negative.");
    if (static_cast<std::uint64_t>(offset) >= full_length) {
        throw Stream::ContentExtractionException("transformation.hashOffset must be < " +
                                                 std::to_string(full_length));
    }
    return static_cast<std::uint64_t>(offset);
}

// Length of a hash transformation: missing gives the rest after the offset.
std::uint64_t streamHashLength(yajl_val object, const char* key, std::uint64_t full_length,
                               std::uint64_t offset) {
    const yajl_val value = streamMember(object, key);
    if (!value) return full_length - offset;
    if (!YAJL_IS_INTEGER(value))
        throw Stream::ContentExtractionException("transformation.hashLen must be an integer.");
    const long long length = YAJL_GET_INTEGER(value);
    if (length <= 0) throw Stream::ContentExtractionException("transformation.hashLen must be positive.");
    if (static_cast<std::uint64_t>(length) > full_length) {
        throw Stream::ContentExtractionException("transformation.hashLen must be <= " +
                                                 std::to_string(full_length));
    }
    return static_cast<std::uint64_t>(length);
}

std::string streamHashSalt(yajl_val object) {
    const yajl_val value = streamMember(object, Stream::Field::TRANSFORMATION_HASH_SALT_STR);
    if (!value) return std::string();
    if (!YAJL_IS_STRING(value))
        throw Stream::ContentExtractionException("transformation.hashSalt must be a string.");
    std::string salt = YAJL_GET_STRING(value);
    if (salt.size() > Stream::_Transformation::FULL_HASH_SALT_LENGTH) {
        throw Stream::ContentExtractionException(
            "transformation.hashSalt must be < " +
            std::to_string(Stream::_Transformation::FULL_HASH_SALT_LENGTH));
    }
    return salt;
}

bool streamIsNumberType(Vocabulary::DataType type) {
    return type >= Vocabulary::TYPE_INT8 && type <= Vocabulary::TYPE_LONG_DOUBLE;
}

bool streamIsTimeType(Vocabulary::DataType type) {
    return type == Vocabulary::TYPE_DATE_TIME || type == Vocabulary::TYPE_DATE ||
           type == Vocabulary::TYPE_TIME;
}

}  // namespace

Stream::Stream() : m_logger(log4cplus::Logger::getInstance("stream.Stream")) {
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    prepareDocument();
    prepareEnvelope();
}

Stream::~Stream() = default;

bool Stream::Field::check() {
    const Vocabulary::DataType type = m_term.type;
    if (type == Vocabulary::TYPE_NULL || type == Vocabulary::TYPE_OBJECT) return false;
    if (m_transformation) {
        if (!Vocabulary::isTextType(type)) {
            throw ContentExtractionException("term type not allowed for content extraction: " + m_term.id);
        }
        switch (m_transformation->m_type) {
            case REGEX:
                try {
                    m_transformation->m_regex.assign(m_transformation->m_value, boost::regex::perl);
                } catch (const boost::regex_error& e) {
                    throw ContentExtractionException(
                        "invalid content extraction regex: " + m_transformation->m_value + " -- " + e.what());
                }
                break;
            case MD5_HASH:
            case SHA512_HASH:
            case HEX:
                break;
            default:
                throw ContentExtractionException(
                    "unknown transformation type: valid types are regex, md5_hash, sha512_hash, or hex");
        }
        return true;
    }
    if (m_agg_type == AGGREGATED && streamIsTimeType(type)) return false;
    return streamIsNumberType(type) || streamIsTimeType(type) || Vocabulary::isTextType(type);
}

void Stream::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    // Also after a failure: the document follows whatever fields were read.
    try {
        parseStreamConfig(config, vocabulary);
    } catch (...) {
        prepareDocument();
        prepareEnvelope();
        throw;
    }
    prepareDocument();
    prepareEnvelope();
}

void Stream::parseStreamConfig(yajl_val config, const Vocabulary& vocabulary) {
    if (!YAJL_IS_OBJECT(config)) throw YajlParser::JSONParseException();

    m_time_term = vocabulary.getTerm(vocabulary.findTerm("time.iso8601"));
    m_end_time_term = vocabulary.getTerm(vocabulary.findTerm("time.end-time"));
    m_terms.insert(m_time_term.ref);
    m_terms.insert(m_end_time_term.ref);
    m_file_server_id_ref = vocabulary.findTerm("flow.file-server-id");
    m_flow_id_ref = vocabulary.findTerm("flow.flow-id");
    m_capture_bucket_date_ref = vocabulary.findTerm("flow.capture-bucket-date");
    m_request_file_term = vocabulary.getTerm(vocabulary.findTerm("flow.request-extracted-file"));
    m_response_file_term = vocabulary.getTerm(vocabulary.findTerm("flow.response-extracted-file"));
    m_cs_packets_ref = vocabulary.findTerm("flow.cs-packets");
    m_sc_packets_ref = vocabulary.findTerm("flow.sc-packets");

    m_id = streamString(config, "id");
    if (m_id.empty()) throw YajlParser::JSONParseException();

    const char* interval_path[] = {"extras", "interval", nullptr};
    m_interval = streamIntOr<std::uint16_t>(config, interval_path, DEFAULT_CACHE_INTERVAL);
    if (m_interval == 0) m_interval = DEFAULT_CACHE_INTERVAL;
    const char* compressed_path[] = {"extras", "compressed", nullptr};
    m_compressed = streamBoolOr(config, compressed_path, DEFAULT_COMPRESSED);
    const char* max_path[] = {"extras", "max", nullptr};
    m_max = streamIntOr<std::uint64_t>(config, max_path, DEFAULT_CACHE_MAX);

    const std::string event_type = streamExtrasString(config, "eventType");
    if (!event_type.empty()) {
        const Vocabulary::TermRef ref = vocabulary.findTerm(event_type);
        if (ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(event_type, true);
        m_event_type_term = vocabulary.getTerm(ref);
        m_terms.insert(ref);
    } else {
        m_event_type_term = vocabulary.getTerm(Vocabulary::UNDEFINED_TERM_REF);
    }

    m_index = streamString(config, "index");
    m_source = streamString(config, "source");
    if (m_source.empty()) m_source = STREAM_COLON_STR + m_id;
    m_sourcetype = streamString(config, "sourcetype");
    if (m_sourcetype.empty()) {
        const std::string::size_type dot = m_event_type_term.id.find('.');
        if (m_event_type_term.ref != Vocabulary::UNDEFINED_TERM_REF && dot != std::string::npos) {
            m_sourcetype = STREAM_COLON_STR + m_event_type_term.id.substr(0, dot);
        } else {
            m_sourcetype = STREAM_COLON_STR + std::string(getType());
        }
    }
    const char* expiration_path[] = {"expirationDate", nullptr};
    m_expiration_date = streamIntOr<std::int64_t>(config, expiration_path, 0);
    const char* stats_only_path[] = {"statsOnly", nullptr};
    m_stats_only = streamBoolOr(config, stats_only_path, false);

    m_key_fields.clear();
    m_value_fields.clear();
    m_content_fields.clear();
    m_md5_hash_terms.clear();
    m_sha512_hash_terms.clear();

    const yajl_val fields = streamMember(config, "fields");
    if (YAJL_IS_ARRAY(fields)) {
        for (std::size_t i = 0; i < fields->u.array.len; ++i)
            parseField(fields->u.array.values[i], vocabulary);
    }

    if (m_key_fields.empty() && m_value_fields.empty() && m_content_fields.empty()) {
        for (Vocabulary::TermRef ref = 0; ref <= vocabulary.getLastTermRef(); ++ref) {
            if (vocabulary.getTerm(ref).type != Vocabulary::TYPE_OBJECT) m_terms.insert(ref);
        }
    }

    const yajl_val filters = streamMember(config, "filters");
    if (YAJL_IS_OBJECT(filters)) {
        m_filter.parseConfig(filters, vocabulary);
        for (const Comparison& comparison : m_filter.getComparisons())
            m_terms.insert(comparison.getTermRef());
    }

    const std::pair<const char*, Vocabulary::TermRef*> byte_terms[] = {
        {"flow.cs-bytes", &m_cs_bytes_ref}, {"flow.sc-bytes", &m_sc_bytes_ref}, {"flow.bytes", &m_bytes_ref}};
    for (const auto& [id, ref] : byte_terms) {
        *ref = vocabulary.findTerm(id);
        if (*ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(id);
    }
}

void Stream::parseField(yajl_val element, const Vocabulary& vocabulary) {
    const char* enabled_path[] = {"enabled", nullptr};
    if (!streamBoolOr(element, enabled_path, true)) return;

    auto field = std::make_shared<Field>();
    field->m_name = streamString(element, "name");
    if (field->m_name.empty()) throw YajlParser::JSONParseException();
    // The event time is always written under that name.
    if (field->m_name == "timestamp") return;

    const std::string term_id = streamString(element, "term");
    const Vocabulary::TermRef term_ref = vocabulary.findTerm(term_id);
    if (term_ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(term_id);
    field->m_term = vocabulary.getTerm(term_ref);
    if (term_id == "flow.request-extracted-file") m_request_file_extraction = true;
    if (term_id == "flow.response-extracted-file") m_response_file_extraction = true;
    m_terms.insert(term_ref);

    const yajl_val agg_type = streamMember(element, "aggType");
    if (!agg_type) {
        field->m_agg_type = VALUE;
    } else if (YAJL_IS_STRING(agg_type)) {
        const std::string text = YAJL_GET_STRING(agg_type);
        if (text == "key") {
            field->m_agg_type = KEY;
        } else if (text == "value") {
            field->m_agg_type = VALUE;
        } else if (text == "sum") {
            LOG4CPLUS_WARN(m_logger,
                           "Received configuration data from an older version of Ondrell App (legacy "
                           "aggregation model); consider upgrading");
            field->m_agg_type = AGGREGATED;
            field->m_agg_functions.assign(1, "sum");
        } else {
            throw AggTypeException(text);
        }
    } else if (YAJL_IS_ARRAY(agg_type)) {
        field->m_agg_type = AGGREGATED;
        const char* path[] = {"aggType", nullptr};
        YajlParser::getStringArray(field->m_agg_functions, element, path);
    } else {
        throw AggTypeException("Must be a string or an array");
    }

    const yajl_val transformation = streamMember(element, Field::TRANSFORMATION_STR);
    if (YAJL_IS_OBJECT(transformation)) parseTransformation(transformation, *field, vocabulary);

    const char* list_path[] = {"isList", nullptr};
    field->m_is_list = streamBoolOr(element, list_path, false);

    if (!field->check()) {
        if (field->m_agg_type == AGGREGATED)
            throw AggTypeException("Term " + field->m_term.id + " can't be aggregated.");
        throw Exception("Term " + field->m_term.id + " is not a valid field term.");
    }
    if (field->m_transformation) {
        m_content_fields.push_back(field);
    } else if (field->m_agg_type == KEY) {
        m_key_fields.push_back(field);
    } else {
        m_value_fields.push_back(field);
    }
}

void Stream::parseTransformation(yajl_val object, Field& field, const Vocabulary& vocabulary) {
    auto transformation = std::make_shared<_Transformation>();
    const std::string type = streamString(object, Field::TRANSFORMATION_TYPE_STR);
    std::uint64_t full_length = 0;
    if (type == Field::REGEX_STR) {
        transformation->m_type = REGEX;
        transformation->m_value = streamString(object, Field::TRANSFORMATION_VALUE_STR);
        if (transformation->m_value.empty()) throw YajlParser::JSONParseException();
        transformation->m_format = streamString(object, Field::TRANSFORMATION_FORMAT_STR);
        const char* hash_path[] = {Field::TRANSFORMATION_HASH_EXTRACTIONS_STR, nullptr};
        transformation->m_hash_extracted = streamBoolOr(object, hash_path, false);
        if (transformation->m_hash_extracted) {
            full_length = _Transformation::FULL_SHA512_HASH_LEN;
            transformation->m_salt = streamString(object, Field::TRANSFORMATION_HASH_EXTRACTIONS_SALT_STR);
            transformation->m_hash_offset =
                streamHashOffset(object, Field::TRANSFORMATION_HASH_EXTRACTIONS_OFFSET_STR, full_length);
            transformation->m_hash_len =
                streamHashLength(object, Field::TRANSFORMATION_HASH_EXTRACTIONS_LEN_STR, full_length,
                                 transformation->m_hash_offset);
        }
    } else if (type == Field::MD5_HASH_STR || type == Field::SHA512_HASH_STR) {
        const bool md5 = type == Field::MD5_HASH_STR;
        transformation->m_type = md5 ? MD5_HASH : SHA512_HASH;
        full_length = md5 ? _Transformation::FULL_MD5_HASH_LEN : _Transformation::FULL_SHA512_HASH_LEN;
        transformation->m_hash_offset =
            streamHashOffset(object, Field::TRANSFORMATION_HASH_OFFSET_STR, full_length);
        transformation->m_hash_len = streamHashLength(object, Field::TRANSFORMATION_HASH_LEN_STR, full_length,
                                                      transformation->m_hash_offset);
        transformation->m_salt = streamHashSalt(object);
        if (transformation->m_hash_offset + transformation->m_hash_len > full_length) {
            throw ContentExtractionException(
                "transformation.hashOffset + transformation.hashLen must be <= " +
                std::to_string(full_length));
        }
        // A producer may deliver the digest itself under a companion term.
        const Vocabulary::TermRef companion =
            vocabulary.findTerm(field.m_term.id + (md5 ? "-md5-hash" : "-sha512-hash"));
        if (companion != Vocabulary::UNDEFINED_TERM_REF) {
            m_terms.insert(companion);
            (md5 ? m_md5_hash_terms : m_sha512_hash_terms)[field.m_term.ref] = companion;
        }
    } else if (type == Field::HEX_STR) {
        transformation->m_type = HEX;
    } else {
        throw ContentExtractionException("invalid transformation type: \"" + type +
                                         "\" -- valid types are regex, md5_hash, or hex");
    }
    field.m_transformation = transformation;
}

std::size_t Stream::pop(SerializedEvents& out) {
    if (m_max != 1) return flushCache(out);
    setLastFlush(boost::posix_time::microsec_clock::universal_time());
    return 0;
}

std::size_t Stream::popAll(SerializedEvents& out) { return pop(out); }

std::size_t Stream::process(const EventPtr&, SerializedEvents&) { return 0; }

std::string Stream::generateResource() const { return std::string(RESOURCE_STREAMS) + "/" + m_id; }

std::int64_t Stream::getExpirationTime() const { return m_expiration_date; }

bool Stream::hasExpired(const long& now) const {
    const std::int64_t expiration = getExpirationTime();
    return expiration != 0 && now >= expiration;
}

std::size_t Stream::flushCache(SerializedEvents&) { return 0; }

void Stream::cloneStreamConfig(Stream& other) const {
    other.m_id = m_id;
    other.m_index = m_index;
    other.m_source = m_source;
    other.m_sourcetype = m_sourcetype;
    other.m_stats_only = m_stats_only;
    other.m_http_input_format = m_http_input_format;
    other.m_expiration_date = m_expiration_date;
    other.m_key_fields = m_key_fields;
    other.m_value_fields = m_value_fields;
    other.m_filter = m_filter;
    other.m_interval = m_interval;
    other.m_max = m_max;
    other.m_compressed = m_compressed;
    other.m_event_type_term = m_event_type_term;
    other.prepareDocument();
    other.prepareEnvelope();
}

void Stream::collectAllTerms(std::set<unsigned long>& terms) const {
    terms.insert(m_terms.begin(), m_terms.end());
}

boost::posix_time::ptime Stream::getLastFlush() const {
    return streamEpoch() + boost::posix_time::microseconds(m_last_flush_us.load(std::memory_order_relaxed));
}

void Stream::setLastFlush(const boost::posix_time::ptime& time) {
    m_last_flush_us.store((time - streamEpoch()).total_microseconds(), std::memory_order_relaxed);
}

// ---- filter --------------------------------------------------------------

bool Stream::evaluateComparison(const Comparison& comparison, const Event& event) const {
    const Comparison::ComparisonType type = comparison.getType();
    if ((type == Comparison::TYPE_IS_DEFINED || type == Comparison::TYPE_IS_NOT_DEFINED) &&
        comparison.getTermRef() == event.getType()) {
        return type == Comparison::TYPE_IS_DEFINED;
    }
    return comparison.evaluateRange(event.equal_range(comparison.getTermRef()));
}

bool Stream::matches(const EventPtr& event) const {
    const Vocabulary::TermRef event_type = getEventTermType();
    if (event_type != Vocabulary::UNDEFINED_TERM_REF && event->getType() != event_type) return false;
    const std::vector<Comparison>& comparisons = m_filter.getComparisons();
    if (comparisons.empty()) return true;
    const bool match_all = m_filter.getMatchAllComparisons();
    for (const Comparison& comparison : comparisons) {
        if (!comparison.isEnabled()) continue;
        bool passed = false;
        try {
            passed = evaluateComparison(comparison, *event);
        } catch (const Comparison::RegexFailure& e) {
            // Passed over for this event only: crafted text must not switch
            // the rule off for the events that follow.
            reportError("regular expression search failed", e.what());
            continue;
        }
        if (passed != match_all) return passed;
    }
    return match_all;
}

std::size_t Stream::offerTaken(const EventPtr& event, SerializedEvents& out) {
    // The filters' and extractions' regular expressions share one budget per event.
    const RegexBudget::Scope regexBudget(RegexBudget::PER_EVENT);
    try {
        if (!matches(event)) return 0;
    } catch (const std::exception& e) {
        reportError("filter failed", e.what());
        return 0;
    }
    std::size_t handed_out = 0;
    offeredBytes().event = nullptr;
    try {
        handed_out = process(event, out);
    } catch (const std::exception& e) {
        reportError("event processing failed", e.what());
    }
    try {
        updateStats(event);
    } catch (const std::exception& e) {
        reportError("statistics update failed", e.what());
    }
    return handed_out;
}

void Stream::reportError(const char* action, const char* what) const {
    m_errors.fetch_add(1, std::memory_order_relaxed);
    const std::int64_t now = streamNowMicros();
    std::int64_t last = m_last_error_log_us.load(std::memory_order_relaxed);
    if (last != 0 && now - last < STREAM_ERROR_LOG_INTERVAL_US) {
        m_errors_unlogged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    // One thread wins the slot; the others count their failure as unlogged.
    if (!m_last_error_log_us.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        m_errors_unlogged.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    const std::uint64_t suppressed = m_errors_unlogged.exchange(0, std::memory_order_relaxed);
    LOG4CPLUS_ERROR(m_logger, "Stream " << m_id << ": " << action << ": " << what << " (" << suppressed
                                        << " more errors since the last report)");
}

// ---- statistics ------------------------------------------------------------

void Stream::updateStats(const EventPtr& event) {
    static constexpr std::size_t DELTA_OF[OfferedBytes::TERMS] = {DELTA_BYTES_IN, DELTA_BYTES_OUT,
                                                                  DELTA_BYTES};
    const std::array<Vocabulary::TermRef, OfferedBytes::TERMS> refs = {m_cs_bytes_ref, m_sc_bytes_ref,
                                                                       m_bytes_ref};
    // The document's walk of this event may have found the counts already
    // (for these terms): then they are not searched again.
    OfferedBytes& note = offeredBytes();
    const bool noted = note.event == event.get() && note.stream == this && note.refs == refs;
    note.event = nullptr;
    for (std::size_t k = 0; k < OfferedBytes::TERMS; ++k) {
        std::uint64_t value = 0;
        if (noted) {
            if (note.has[k]) value = note.values[k];
        } else {
            const Event::ValuesRange range = event->equal_range(refs[k]);
            if (range.first != range.second) value = boost::get<unsigned long>(range.first->value);
        }
        if (value != 0) m_deltas.add(DELTA_OF[k], value);
    }
    m_deltas.add(DELTA_EVENTS);
}

void Stream::emitStats(YajlGen& gen, bool reset) {
    std::atomic<std::uint64_t>* const totals[] = {&m_bytes_in_total, &m_bytes_out_total, &m_bytes_total,
                                                  &m_raw_bytes_total, &m_events_total};
    std::uint64_t taken[5];
    std::uint64_t total_values[5];
    for (int i = 0; i < 5; ++i) {
        if (reset) {
            taken[i] = m_deltas.take(static_cast<std::size_t>(i));
            total_values[i] = totals[i]->fetch_add(taken[i], std::memory_order_relaxed) + taken[i];
        } else {
            taken[i] = m_deltas.sum(static_cast<std::size_t>(i));
            total_values[i] = totals[i]->load(std::memory_order_relaxed);
        }
    }
    static const char* const TOTAL_NAMES[] = {"bytes_in", "bytes_out", "bytes", "raw_bytes", "events"};
    static const char* const DELTA_NAMES[] = {"delta_bytes_in", "delta_bytes_out", "delta_bytes",
                                              "delta_raw_bytes", "delta_events"};
    YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("id", m_id);
    for (int i = 0; i < 5; ++i) streamEmitUInt(gen, TOTAL_NAMES[i], total_values[i]);
    for (int i = 0; i < 5; ++i) streamEmitUInt(gen, DELTA_NAMES[i], taken[i]);
    gen.jsonEmit("stats_only", m_stats_only ? 1 : 0);
    streamEmitUInt(gen, "errors", m_errors.load(std::memory_order_relaxed));
    emitStatsExtra(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void Stream::emitStatsExtra(YajlGen&) const {}

// ---- configuration output -------------------------------------------------

void Stream::emitConfig(YajlGen& gen) const {
    YajlGen::validateStatus(gen.mapOpen());
    emitConfigNoMap(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void Stream::emitConfigNoMap(YajlGen& gen) const {
    gen.jsonEmit("id", m_id);
    gen.jsonEmit("streamType", getType());
    if (!m_index.empty()) gen.jsonEmit("index", m_index);
    if (!m_source.empty()) gen.jsonEmit("source", m_source);
    if (!m_sourcetype.empty()) gen.jsonEmit("sourcetype", m_sourcetype);
    streamEmitBool(gen, "statsOnly", m_stats_only);
    streamEmitBool(gen, "httpInputFormat", m_http_input_format);
    if (m_expiration_date != 0) gen.jsonEmit("expirationDate", static_cast<long long>(m_expiration_date));
    if (!m_key_fields.empty() || !m_content_fields.empty() || !m_value_fields.empty()) {
        streamEmitKey(gen, "fields");
        YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
        for (const FieldList* list : {&m_key_fields, &m_content_fields, &m_value_fields}) {
            for (const FieldPtr& field : *list) emitConfigField(gen, *field);
        }
        YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    }
    if (!m_filter.empty()) {
        streamEmitKey(gen, "filters");
        YajlGen::validateStatus(gen.mapOpen());
        m_filter.emitConfig(gen);
        YajlGen::validateStatus(gen.mapClose());
    }
    streamEmitKey(gen, "extras");
    YajlGen::validateStatus(gen.mapOpen());
    emitConfigExtraNoMap(gen);
    YajlGen::validateStatus(gen.mapClose());
}

void Stream::emitConfigExtraNoMap(YajlGen& gen) const {
    gen.jsonEmit("interval", static_cast<int>(m_interval));
    streamEmitUInt(gen, "max", m_max);
    streamEmitBool(gen, "compressed", m_compressed);
    if (m_event_type_term.ref != Vocabulary::UNDEFINED_TERM_REF)
        gen.jsonEmit("eventType", m_event_type_term.id);
}

void Stream::emitConfigField(YajlGen& gen, const Field& field) const {
    YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("name", field.m_name);
    gen.jsonEmit("term", field.m_term.id);
    switch (field.m_agg_type) {
        case KEY:
            gen.jsonEmit("aggType", "key");
            break;
        case VALUE:
            gen.jsonEmit("aggType", "value");
            break;
        case AGGREGATED:
            streamEmitKey(gen, "aggType");
            YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
            for (const std::string& name : field.m_agg_functions) gen.jsonEmit(name.c_str());
            YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
            break;
    }
    streamEmitBool(gen, "isList", field.m_is_list);
    if (field.m_transformation) emitConfigContentExtraction(gen, field);
    YajlGen::validateStatus(gen.mapClose());
}

void Stream::emitConfigContentExtraction(YajlGen& gen, const Field& field) const {
    const _Transformation& t = *field.m_transformation;
    streamEmitKey(gen, Field::TRANSFORMATION_STR);
    YajlGen::validateStatus(gen.mapOpen());
    // The salt is a secret: only whether one is set is written.
    switch (t.m_type) {
        case REGEX:
            gen.jsonEmit("type", Field::REGEX_STR);
            gen.jsonEmit("value", t.m_value);
            if (!t.m_format.empty()) gen.jsonEmit("format", t.m_format);
            if (t.m_hash_extracted) {
                streamEmitBool(gen, "hashExtracted", true);
                if (!t.m_salt.empty()) gen.jsonEmit("hashSalt", "");
                streamEmitUInt(gen, "hashExtractedLength", t.m_hash_len);
                streamEmitUInt(gen, "hashExtractedOffset", t.m_hash_offset);
            }
            break;
        case MD5_HASH:
        case SHA512_HASH:
            gen.jsonEmit("type", t.m_type == MD5_HASH ? Field::MD5_HASH_STR : Field::SHA512_HASH_STR);
            streamEmitUInt(gen, "hashLen", t.m_hash_len);
            streamEmitUInt(gen, "hashOffset", t.m_hash_offset);
            if (!t.m_salt.empty()) gen.jsonEmit("hashSalt", "");
            break;
        case HEX:
            gen.jsonEmit("type", Field::HEX_STR);
            break;
    }
    YajlGen::validateStatus(gen.mapClose());
}

}  // namespace ferrowind
