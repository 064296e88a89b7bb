// Event documents from values the input chooses: every data type, lists,
// not-finite numbers, any bytes in text, and times from the edges of the
// calendar to the special values. A document is either refused with an
// exception or is JSON that reads back as one object.
#include <marrowfin/streams/StreamFactory.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

using namespace ferrowind;
namespace pt = boost::posix_time;

const Vocabulary& serializeVocabulary() {
    static const Vocabulary vocabulary = [] {
        VocabularyManager manager;
        manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies", "/nonexistent");
        Vocabulary v(*manager.getVocabulary());
        for (int type = Vocabulary::TYPE_NULL; type <= Vocabulary::TYPE_OBJECT; ++type) {
            const auto data_type = static_cast<Vocabulary::DataType>(type);
            Vocabulary::Term term("t." + Vocabulary::getDataTypeAsString(data_type), data_type);
            if (data_type == Vocabulary::TYPE_DATE_TIME) term.format = "%Y-%m-%d %H:%M:%S";
            v.addTerm(term);
        }
        return v;
    }();
    return vocabulary;
}

// The terms an input may give values to: the times every document carries,
// then one of each data type.
const std::vector<Vocabulary::TermRef>& valueTerms() {
    static const std::vector<Vocabulary::TermRef> terms = [] {
        const Vocabulary& v = serializeVocabulary();
        std::vector<std::string> names{"time.end-time", "time.date-time"};
        // null and object terms hold no value a field could name
        for (int type = Vocabulary::TYPE_NULL + 1; type < Vocabulary::TYPE_OBJECT; ++type)
            names.push_back("t." + Vocabulary::getDataTypeAsString(static_cast<Vocabulary::DataType>(type)));
        std::vector<Vocabulary::TermRef> t;
        for (const std::string& name : names)
            if (v.getTerm(v.findTerm(name)).id == name) t.push_back(v.findTerm(name));
        return t;
    }();
    return terms;
}

// One stream naming every term as a field (half of them as lists), as an
// event stream and as the collector's envelope.
std::vector<StreamPtr> makeStreams() {
    const Vocabulary& v = serializeVocabulary();
    std::string fields;
    int n = 0;
    for (Vocabulary::TermRef ref : valueTerms()) {
        if (!fields.empty()) fields += ",";
        fields += "{\"name\":\"f" + std::to_string(n) + "\",\"term\":\"" + v.getTerm(ref).id + "\"" +
                  (n % 2 ? ",\"isList\":true" : "") + "}";
        ++n;
    }
    const std::string config =
        R"({"id":"s","streamType":"event","index":"main","extras":{"eventType":"flow.tcp-event"},"fields":[)" +
        fields + "]}";
    static const StreamFactory factory;
    std::vector<StreamPtr> streams;
    for (bool envelope : {false, true}) {
        const YajlParser parser(config);
        StreamPtr stream = factory.create(StreamFactory::kindOf(parser.get()));
        stream->parseConfig(parser.get(), v);
        stream->setHttpInputFormat(envelope);
        streams.push_back(stream);
    }
    return streams;
}

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    template <class T>
    T take() {
        T value{};
        const std::size_t n = std::min(sizeof value, static_cast<std::size_t>(end - p));
        std::memcpy(&value, p, n);
        p += n;
        return value;
    }
};

pt::ptime timeFrom(Reader& in) {
    const std::uint8_t kind = in.take<std::uint8_t>();
    switch (kind % 8) {
        case 0:
            return pt::ptime(boost::date_time::not_a_date_time);
        case 1:
            return pt::ptime(boost::date_time::pos_infin);
        case 2:
            return pt::ptime(boost::date_time::neg_infin);
        case 3:
            return pt::ptime(boost::date_time::min_date_time);
        case 4:
            return pt::ptime(boost::date_time::max_date_time);
        default: {
            // any microsecond count from the epoch that the calendar holds
            const std::int64_t us = in.take<std::int64_t>();
            const pt::ptime epoch(boost::gregorian::date(1970, 1, 1));
            const pt::ptime lowest(boost::date_time::min_date_time);
            const pt::ptime highest(boost::date_time::max_date_time);
            const std::int64_t low = (lowest - epoch).total_microseconds();
            const std::int64_t high = (highest - epoch).total_microseconds();
            return epoch + pt::microseconds(us < low ? low : us > high ? high : us);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::vector<StreamPtr> streams = makeStreams();
    const Vocabulary& v = serializeVocabulary();
    const std::vector<Vocabulary::TermRef>& terms = valueTerms();
    EventPtr event;
    EventFactory().create(event, v.findTerm("flow.tcp-event"));
    Reader in{data, data + size};
    // records: the term (byte), then its value in the term's type
    for (int values = 0; in.p < in.end && values < 256; ++values) {
        const Vocabulary::TermRef ref = terms[in.take<std::uint8_t>() % terms.size()];
        switch (v.getTerm(ref).type) {
            case Vocabulary::TYPE_INT8:
            case Vocabulary::TYPE_INT16:
            case Vocabulary::TYPE_INT32:
                event->insert(ref, in.take<std::int32_t>());
                break;
            case Vocabulary::TYPE_UINT8:
            case Vocabulary::TYPE_UINT16:
            case Vocabulary::TYPE_UINT32:
                event->insert(ref, in.take<std::uint32_t>());
                break;
            case Vocabulary::TYPE_INT64:
                event->insert(ref, static_cast<long>(in.take<std::int64_t>()));
                break;
            case Vocabulary::TYPE_UINT64:
                event->insert(ref, static_cast<unsigned long>(in.take<std::uint64_t>()));
                break;
            case Vocabulary::TYPE_FLOAT:
                event->insert(ref, in.take<float>());
                break;
            case Vocabulary::TYPE_DOUBLE:
                event->insert(ref, in.take<double>());
                break;
            case Vocabulary::TYPE_LONG_DOUBLE:
                event->insert(ref, static_cast<long double>(in.take<double>()));
                break;
            case Vocabulary::TYPE_DATE_TIME:
            case Vocabulary::TYPE_DATE:
            case Vocabulary::TYPE_TIME:
                event->insert(ref, timeFrom(in));
                break;
            case Vocabulary::TYPE_NULL:
            case Vocabulary::TYPE_OBJECT:
                break;
            default: {
                const std::size_t n = std::min<std::size_t>(in.take<std::uint8_t>(), in.end - in.p);
                event->setString(ref, std::string(reinterpret_cast<const char*>(in.p), n));
                in.p += n;
            }
        }
    }
    for (const StreamPtr& stream : streams) {
        std::string text;
        try {
            text = stream->serialize(*event);
        } catch (const std::exception&) {
            continue;
        }
        try {
            const YajlParser parser(text);
            if (YAJL_IS_OBJECT(parser.get())) continue;
        } catch (const std::exception&) {
        }
        std::fprintf(stderr, "not a JSON object: %s\n", text.c_str());
        std::abort();
    }
    return 0;
}
