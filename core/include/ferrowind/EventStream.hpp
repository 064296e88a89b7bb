// The binary event codec: events on a byte stream in a compact form that
// carries its own term definitions, so that a reader with another vocabulary
// maps every term by its identifier.
//
// Stream: C3 CD D3, version 2, then term definitions and events. All integers
// are big-endian.
//   definition: FFFF, ref(2), data type(1), id length(1), comment length(1),
//               format length(1), size(4), id, comment, format
//   event:      event-type ref(2), { ref(2) value }..., 0000
// Values by data type: integers in 1/2/4/8 bytes; float, double and long
// double as IEEE 754 binary32/64/128; date and time types as signed
// microseconds since 1970-01-01 (8); text types as length(4) and bytes.
#pragma once

#include <ferrowind/Codec.hpp>
#include <ferrowind/Exception.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace ferrowind {

class EventStream : public Codec {
public:
    class TermFilterException : public Exception {
    public:
        TermFilterException() : Exception("Unable to modify term filter after writing has begun") {}
    };
    // A term the format cannot carry (reference above 65534, identifier longer
    // than 255 bytes, text longer than 4294967295 bytes) or that the codec's
    // vocabulary does not define. Nothing of the event has been written.
    class UnwritableTermException : public Exception {
    public:
        explicit UnwritableTermException(const std::string& detail)
            : Exception("Unable to write term to the event stream: ", detail) {}
    };

    // A term definition as received, and the reader's own reference for it
    // (0 when the reader's vocabulary lacks the id).
    struct RemoteVocabItem {
        std::string id;
        Vocabulary::TermRef ref = Vocabulary::UNDEFINED_TERM_REF;
        std::string comment;
        Vocabulary::DataType type = Vocabulary::TYPE_NULL;
        std::uint64_t size = 0;
        std::string format;
        Vocabulary::TermRef local_ref = Vocabulary::UNDEFINED_TERM_REF;
    };

    struct TermRefLess {
        bool operator()(const Vocabulary::Term& a, const Vocabulary::Term& b) const { return a.ref < b.ref; }
    };
    using TermSet = std::set<Vocabulary::Term, TermRefLess>;

    static const std::string PROTOCOL_START_BYTES;  // C3 CD D3
    static constexpr unsigned char PROTOCOL_VERSION = 2;

    EventStream() = default;
    ~EventStream() override = default;

    // A fresh copy of the vocabulary; the filter terms are refreshed while no
    // stream has been started.
    void updateVocabulary(const Vocabulary& vocabulary) override;
    CodecPtr clone() const override;
    // False at the end of the input and on malformed input; a value of a term
    // whose definition has data type null or object throws
    // BasicEvent::TermTypeNotSerializableException.
    bool read(EventPtr& event) override;
    // Appends one event (false for an empty handle). An event that cannot be
    // written throws and leaves nothing of itself in the buffer.
    bool write(const EventPtr& event) override;
    // Ends the current stream in both directions.
    void finish() override;
    void init(std::streambuf* buffer) override;

    // Reading stops with ReadLimitException once this many more values have
    // been read (no limit by default): input from outside cannot make more
    // value nodes than its reader allows, whatever its size.
    void setReadValueBudget(std::size_t values) { m_read_value_budget = values; }
    std::size_t getReadValueBudget() const { return m_read_value_budget; }
    class ReadLimitException : public Exception {
    public:
        ReadLimitException() : Exception("Event stream holds more values than its reader takes") {}
    };

    // Only these terms are written (all when empty); not once a stream has begun.
    void setTermFilter(const TermSet& terms);
    const TermSet& getTermFilter() const { return m_term_filter; }

private:
    enum ReadState { READ_HEADER = 1, READ_EVENT = 2, READ_VALUES = 3 };

    // Writing.
    void defineTerm(Vocabulary::TermRef ref, std::vector<Vocabulary::TermRef>& defined);
    void encodeValue(const Vocabulary::Term& term, const ParameterValue& value);
    void encodeTermRef(Vocabulary::TermRef ref);
    void checkWritable(Vocabulary::TermRef ref) const;

    // Reading.
    bool readBytes(void* out, std::size_t length);
    bool readU16(std::uint16_t& value);
    bool readTermDefinition();
    bool readValue(const RemoteVocabItem& item, Event* event);
    const RemoteVocabItem* remoteItem(std::uint16_t ref) const;

    bool m_header_written = false;
    ReadState m_read_state = READ_HEADER;
    // The received definitions, and for every writer's reference up to the
    // highest received the position + 1 of its definition (0: none), so the
    // table costs two bytes per slot whatever the references claim.
    std::vector<RemoteVocabItem> m_remote_items;
    std::vector<std::uint16_t> m_remote_index;
    std::vector<bool> m_written_terms;
    // The vocabulary copy whose numbers the definitions sent so far use.
    std::shared_ptr<const Vocabulary> m_defined_vocab_ptr;
    TermSet m_term_filter;
    std::string m_out;  // the event being encoded, sent in one piece
    std::size_t m_read_value_budget = static_cast<std::size_t>(-1);
};

}  // namespace ferrowind
