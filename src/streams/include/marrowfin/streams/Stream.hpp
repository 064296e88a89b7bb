// Base of every stream kind: one output definition of a sender (event type,
// filter, fields and their transformations, indexer placement, cache limits),
// the event serialisation the kinds share, and the stream's counters.
#pragma once

#include <marrowfin/streams/JsonWriter.hpp>
#include <marrowfin/streams/SerializedEvent.hpp>
#include <marrowfin/streams/TextPool.hpp>

#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/RuleChain.hpp>
#include <ferrowind/ThreadCounters.hpp>
#include <ferrowind/Vocabulary.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/logger.h>
#include <yajl/yajl_tree.h>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/regex.hpp>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace ferrowind {

class Stream {
public:
    class UnknownTermException : public Exception {
    public:
        // `eventType`: the stream's event type; otherwise a term it reads or writes.
        explicit UnknownTermException(const std::string& term_id, bool eventType = false)
            : Exception(eventType ? "Stream configuration references an unknown event type: "
                                  : "Stream configuration references an unknown term: ",
                        term_id) {}
    };
    class AggTypeException : public Exception {
    public:
        explicit AggTypeException(const std::string& text) : Exception("Invalid aggType - ", text) {}
    };
    class ContentExtractionException : public Exception {
    public:
        explicit ContentExtractionException(const std::string& text)
            : Exception("Stream configuration using an invalid content extraction - ", text) {}
    };
    class EventTypeRequiredException : public Exception {
    public:
        EventTypeRequiredException() : Exception("Stream configuration missing required eventType") {}
    };

    enum AggKind { KEY = 0, VALUE = 1, AGGREGATED = 2 };
    enum TransformationType { REGEX = 0, MD5_HASH = 1, SHA512_HASH = 2, HEX = 3 };

    // How a content-extraction field turns the term's values into its own.
    struct _Transformation {
        static constexpr std::uint64_t FULL_MD5_HASH_LEN = 32;
        static constexpr std::uint64_t FULL_SHA512_HASH_LEN = 128;
        static constexpr std::uint64_t FULL_HASH_SALT_LENGTH = 32;

        TransformationType m_type = HEX;
        std::string m_value;   // the expression (REGEX)
        boost::regex m_regex;  // compiled by Field::check
        std::string m_format;  // optional (REGEX)
        std::uint64_t m_hash_len = 0;
        std::uint64_t m_hash_offset = 0;
        std::string m_salt;             // appended to the bytes before hashing; never written out
        bool m_hash_extracted = false;  // REGEX: hash each result
    };

    // Settings that aggregated streams keep per field.
    struct AggSettings {
        virtual ~AggSettings() = default;
    };

    // One configured output field; immutable once parsed.
    class Field {
    public:
        static const char* const TRANSFORMATION_STR;
        static const char* const TRANSFORMATION_TYPE_STR;
        static const char* const TRANSFORMATION_VALUE_STR;
        static const char* const TRANSFORMATION_FORMAT_STR;
        static const char* const TRANSFORMATION_HASH_EXTRACTIONS_STR;
        static const char* const TRANSFORMATION_HASH_EXTRACTIONS_SALT_STR;
        static const char* const TRANSFORMATION_HASH_EXTRACTIONS_OFFSET_STR;
        static const char* const TRANSFORMATION_HASH_EXTRACTIONS_LEN_STR;
        static const char* const TRANSFORMATION_HASH_OFFSET_STR;
        static const char* const TRANSFORMATION_HASH_LEN_STR;
        static const char* const TRANSFORMATION_HASH_SALT_STR;
        static const char* const REGEX_STR;
        static const char* const MD5_HASH_STR;
        static const char* const SHA512_HASH_STR;
        static const char* const HEX_STR;

        // Whether the term's data type suits the field's kind; throws
        // ContentExtractionException for a transformation that cannot apply
        // (and compiles its expression).
        bool check();

        AggKind m_agg_type = VALUE;
        std::string m_name;
        Vocabulary::Term m_term;
        bool m_is_list = false;
        std::shared_ptr<_Transformation> m_transformation;
        std::shared_ptr<AggSettings> m_agg_settings;
        std::vector<std::string> m_agg_functions;
    };
    using FieldPtr = std::shared_ptr<Field>;
    using FieldList = std::vector<FieldPtr>;

    static constexpr std::uint64_t DEFAULT_CACHE_MAX = 10000;
    static constexpr std::uint16_t DEFAULT_CACHE_INTERVAL = 1;
    static constexpr bool DEFAULT_COMPRESSED = false;
    static const char* const STREAM_COLON_STR;  // "stream:"
    static const char* const RESOURCE_STREAMS;  // "/streams"

    Stream();
    virtual ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Reads one element of the configuration's stream array; throws on the
    // first invalid value and leaves the stream half filled.
    virtual void parseConfig(yajl_val config, const Vocabulary& vocabulary);

    // Cached documents out to the sender; the result is the batch's event count.
    virtual std::size_t pop(SerializedEvents& out);
    virtual std::size_t popAll(SerializedEvents& out);

    virtual void emitStats(YajlGen& gen, bool reset);
    virtual void emitConfig(YajlGen& gen) const;
    virtual void emitConfigExtraNoMap(YajlGen& gen) const;

    // One event that passed the event type and the filter; documents that
    // leave the stream at once go to `out` and are counted in the result.
    virtual std::size_t process(const EventPtr& event, SerializedEvents& out);

    virtual const char* getType() const = 0;
    // "/streams/<id>".
    virtual std::string generateResource() const;
    // Seconds since 1970 UTC; 0 means never.
    virtual std::int64_t getExpirationTime() const;
    virtual bool hasExpired(const long& now) const;
    Vocabulary::TermRef getEventTermType() const { return m_event_type_term.ref; }
    virtual std::size_t flushCache(SerializedEvents& out);
    // Where a sender gives back the text buffers of the batches it sent, for
    // the stream's next ones; null when the stream reuses none.
    virtual std::shared_ptr<TextPool> textPool() const { return {}; }
    // Copies the configuration a copy of this stream needs into `other`.
    virtual void cloneStreamConfig(Stream& other) const;

    void collectAllTerms(std::set<unsigned long>& terms) const;
    void updateStats(const EventPtr& event);
    void emitConfigNoMap(YajlGen& gen) const;
    void emitConfigField(YajlGen& gen, const Field& field) const;
    void emitConfigContentExtraction(YajlGen& gen, const Field& field) const;

    // Whether the stream gets the event: its event type, then its filter.
    // A regular-expression rule that fails on this event is passed over for
    // this event only (counted and logged as an error). Other failures throw.
    bool matches(const EventPtr& event) const;

    // The whole path of one event through this stream for a sender: event
    // type and filter, process, statistics. A failure of this stream (a bad
    // value, an expression that exceeds its limits) is counted and logged,
    // at most every few seconds, and never reaches the caller, so the other
    // streams and senders still get the event.
    std::size_t offer(const EventPtr& event, SerializedEvents& out) {
        // Most streams take one event type: the others leave here, in the
        // sender's loop over its streams, before any call.
        if (!event) return 0;
        const Vocabulary::TermRef event_type = m_event_type_term.ref;
        if (event_type != Vocabulary::UNDEFINED_TERM_REF && event->getType() != event_type) return 0;
        return offerTaken(event, out);
    }

    // The event's document (the envelope when the stream writes one).
    std::string serialize(const Event& event) const;
    // The same document into `out` (emptied first); returns the event's
    // "time.end-time" (not-a-date-time when it has none).
    boost::posix_time::ptime serialize(const Event& event, JsonWriter& out) const;
    // The same document after what `out` holds (at the start of a line).
    boost::posix_time::ptime serializeAppend(const Event& event, JsonWriter& out) const;

    // Serialisation pieces (also used by the other kinds).
    // A finite double in yajl's form ("%.20g", ".0" after a text of digits
    // only), without printf; not finite: the generator's invalid-number error.
    static void emitDouble(YajlGen& gen, double value);
    // The collector envelope's "index" (or the default), "source", "sourcetype"
    // and "host" members, into the object the caller opened.
    void emitEnvelopeMembers(YajlGen& gen) const;
    void emitEnvelopeMembers(JsonWriter& gen) const;
    void emitEventTerm(JsonWriter& gen, const char* name, const Event& event, const Vocabulary::Term& term,
                       bool is_list) const;
    static void emitTerm(JsonWriter& gen, const char* name, const ParameterValue& value,
                         const Vocabulary::Term& term, bool write_name);
    void emitEventContentExtractionFields(JsonWriter& gen, const Event& event) const;
    void contentExtractionValues(const Event& event, const Field& field, std::vector<std::string>& out,
                                 bool is_list) const;
    void computeHash(const Event& event, const Field& field, std::vector<std::string>& out,
                     std::uint64_t full_length) const;
    static std::string transformExtraction(const _Transformation& transformation, const char* text,
                                           std::size_t length);

    // Queues every extracted file of the term with the file store (nothing
    // while storing is off) and appends the names they are stored under; a
    // refused file ends the term's files for this event.
    void emitExtractedFiles(const unsigned long& termRef, const Event& event,
                            std::vector<std::string>& names) const;
    // "extracted_file", "file_server_id" and "capture_bucket_date"; nothing without names.
    void emitExtractedFilesMeta(JsonWriter& gen, const Event& event,
                                const std::vector<std::string>& names) const;

    // Settings of the sender rather than of the configuration.
    void setHttpInputFormat(bool value) { m_http_input_format = value; }
    void setHeaderMeta(bool value) { m_header_meta = value; }
    void setHost(const std::string& host) {
        m_host = host;
        prepareEnvelope();
    }
    void setDefaultIndex(const std::string& index) {
        m_default_index = index;
        prepareEnvelope();
    }
    void setCompressed(bool value) { m_compressed = value; }
    void setMax(std::uint64_t value) { m_max = value; }

    // The sender adds the length of every body it sends for the stream.
    void addRawBytes(std::uint64_t bytes) { m_deltas.add(DELTA_RAW_BYTES, bytes); }
    // Failures counted by matches/offer since the stream was built.
    std::uint64_t getErrorCount() const { return m_errors.load(std::memory_order_relaxed); }

    const std::string& getId() const { return m_id; }
    const std::string& getIndex() const { return m_index; }
    const std::string& getSource() const { return m_source; }
    const std::string& getSourcetype() const { return m_sourcetype; }
    const std::string& getHost() const { return m_host; }
    const std::string& getDefaultIndex() const { return m_default_index; }
    std::uint16_t getInterval() const { return m_interval; }
    std::uint64_t getMax() const { return m_max; }
    // Events cached (documents or buckets).
    virtual std::uint64_t getCount() const { return m_count.load(std::memory_order_relaxed); }
    bool isCompressed() const { return m_compressed; }
    bool isStatsOnly() const { return m_stats_only; }
    bool getHttpInputFormat() const { return m_http_input_format; }
    bool getHeaderMeta() const { return m_header_meta; }
    bool hasRequestFileExtraction() const { return m_request_file_extraction; }
    bool hasResponseFileExtraction() const { return m_response_file_extraction; }
    const Vocabulary::Term& getEventTypeTerm() const { return m_event_type_term; }
    const RuleChain& getFilter() const { return m_filter; }
    const FieldList& getKeyFields() const { return m_key_fields; }
    const FieldList& getValueFields() const { return m_value_fields; }
    const FieldList& getContentFields() const { return m_content_fields; }
    const std::set<Vocabulary::TermRef>& getTerms() const { return m_terms; }
    boost::posix_time::ptime getLastFlush() const;

protected:
    // Hooks of the document for the kinds that add members: packet streams
    // after the value fields, extracted files after the content fields.
    virtual void emitExtraEventMembers(JsonWriter& gen, const Event& event) const;
    virtual void emitExtractedFileMembers(JsonWriter& gen, const Event& event) const;
    // Members a kind adds at the end of its statistics object.
    virtual void emitStatsExtra(YajlGen& gen) const;

    void setLastFlush(const boost::posix_time::ptime& time);
    // The calling thread's writer for event documents.
    static JsonWriter& threadWriter();
    // Counts one failure and logs it unless one was logged in the last few seconds.
    void reportError(const char* action, const char* what) const;

    log4cplus::Logger m_logger;
    std::string m_id;
    std::set<Vocabulary::TermRef> m_terms;
    FieldList m_key_fields;
    FieldList m_value_fields;
    FieldList m_content_fields;
    RuleChain m_filter;
    Vocabulary::Term m_time_term;
    Vocabulary::Term m_end_time_term;
    Vocabulary::Term m_event_type_term;
    Vocabulary::TermRef m_flow_id_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::TermRef m_file_server_id_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::TermRef m_capture_bucket_date_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::Term m_request_file_term;
    Vocabulary::Term m_response_file_term;
    Vocabulary::TermRef m_cs_packets_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::TermRef m_sc_packets_ref = Vocabulary::UNDEFINED_TERM_REF;
    std::uint16_t m_interval = DEFAULT_CACHE_INTERVAL;
    std::uint64_t m_max = DEFAULT_CACHE_MAX;
    std::atomic<std::uint64_t> m_count{0};
    std::mutex m_mutex;
    bool m_compressed = DEFAULT_COMPRESSED;
    std::string m_index;
    std::string m_source;
    std::string m_sourcetype;
    std::int64_t m_expiration_date = 0;
    bool m_stats_only = false;
    bool m_http_input_format = false;
    bool m_header_meta = false;
    std::string m_host;
    std::string m_default_index;
    Vocabulary::TermRef m_cs_bytes_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::TermRef m_sc_bytes_ref = Vocabulary::UNDEFINED_TERM_REF;
    Vocabulary::TermRef m_bytes_ref = Vocabulary::UNDEFINED_TERM_REF;
    // Since the last statistics report, per thread: every processing thread
    // adds to them per event. The totals change per report only.
    enum : std::size_t {
        DELTA_BYTES_IN,
        DELTA_BYTES_OUT,
        DELTA_BYTES,
        DELTA_RAW_BYTES,
        DELTA_EVENTS,
        DELTAS
    };
    ThreadCounters<std::uint64_t, DELTAS> m_deltas;
    std::atomic<std::uint64_t> m_bytes_in_total{0};
    std::atomic<std::uint64_t> m_bytes_out_total{0};
    std::atomic<std::uint64_t> m_bytes_total{0};
    std::atomic<std::uint64_t> m_raw_bytes_total{0};
    std::atomic<std::uint64_t> m_events_total{0};
    std::map<Vocabulary::TermRef, Vocabulary::TermRef> m_md5_hash_terms;
    std::map<Vocabulary::TermRef, Vocabulary::TermRef> m_sha512_hash_terms;
    bool m_request_file_extraction = false;
    bool m_response_file_extraction = false;

private:
    // offer for an event of the stream's type: filter, process, statistics.
    std::size_t offerTaken(const EventPtr& event, SerializedEvents& out);

    // A term member of the event document: endtime, timestamp, the key fields,
    // the value fields other than extracted files, in document order. What
    // every document reads is kept small; the name and the term are for the
    // messages (m_document_terms_used).
    struct DocumentMember {
        std::uint32_t key_offset = 0;  // in m_document_keys: quoted, with its colon
        std::uint32_t key_length = 0;
        Vocabulary::DataType type = Vocabulary::TYPE_NULL;
        bool is_list = false;
    };
    struct DocumentMemberTerm {
        std::string name;
        Vocabulary::Term term;
    };

    void parseStreamConfig(yajl_val config, const Vocabulary& vocabulary);
    // Rebuilds the document's members from the fields, and the envelope's
    // text from the members it writes: whatever sets those calls these.
    void prepareDocument();
    void prepareEnvelope();
    // A member's values in the event, and whether there are more than one.
    struct DocumentValues {
        Event::ValuesRange range;
        bool several;
    };
    // The values of every document member, found in one pass over the event,
    // then those of m_document_byte_refs.
    void findDocumentValues(const Event& event, DocumentValues* found) const;
    // The byte counts a document's walk found, kept on the thread for the
    // statistics of the same offer (which would otherwise search again).
    struct OfferedBytes {
        static constexpr std::size_t TERMS = 3;
        const Event* event = nullptr;  // null: none noted
        const Stream* stream = nullptr;
        std::array<Vocabulary::TermRef, TERMS> refs{};
        std::uint64_t values[TERMS] = {};
        bool has[TERMS] = {};
    };
    static OfferedBytes& offeredBytes();
    void noteOfferedBytes(const Event& event, const DocumentValues* found) const;
    void parseField(yajl_val element, const Vocabulary& vocabulary);
    void parseTransformation(yajl_val object, Field& field, const Vocabulary& vocabulary);
    bool evaluateComparison(const Comparison& comparison, const Event& event) const;

    // Microseconds since 1970 of the last flush (read by the sender's timer
    // while processing threads flush).
    std::atomic<std::int64_t> m_last_flush_us{0};
    mutable std::atomic<std::uint64_t> m_errors{0};
    mutable std::atomic<std::uint64_t> m_errors_unlogged{0};
    mutable std::atomic<std::int64_t> m_last_error_log_us{0};
    std::vector<DocumentMember> m_document;
    std::vector<DocumentMemberTerm> m_document_terms_used;
    // The members' keys one after another, then JsonWriter::BLOCK bytes of padding.
    std::string m_document_keys;
    // Member positions by term (the order of the event's values).
    std::vector<std::pair<Vocabulary::TermRef, std::size_t>> m_document_terms;
    // Whether a value field is an extracted-file term.
    bool m_document_files = false;
    // The byte terms the statistics count, as the document's walk looks for them.
    std::array<Vocabulary::TermRef, OfferedBytes::TERMS> m_document_byte_refs{};
    // "index" (or the default), "source", "sourcetype" and "host" as written.
    std::string m_envelope;
};

using StreamPtr = std::shared_ptr<Stream>;
using StreamCollection = std::vector<StreamPtr>;

}  // namespace ferrowind
