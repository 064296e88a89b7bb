// Stream lists come from the configuration application (or another agent):
// building every stream of the list, filters included, must either succeed
// or throw; a built stream must write its configuration back and serialise
// and filter an event without crashing.
#include <marrowfin/streams/StreamFactory.hpp>

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <string>

namespace {

using namespace ferrowind;

// The shipped vocabulary plus one term of every data type ("t.<type name>").
const Vocabulary& fuzzStreamVocabulary() {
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

// An event with a value of the right kind for every term of the vocabulary.
EventPtr fuzzStreamEvent(Vocabulary::TermRef type) {
    const Vocabulary& v = fuzzStreamVocabulary();
    EventPtr event;
    EventFactory().create(event, type);
    const boost::posix_time::ptime when(boost::gregorian::date(2024, 1, 2), boost::posix_time::seconds(5));
    for (Vocabulary::TermRef ref = 1; ref <= v.getLastTermRef(); ++ref) {
        switch (v.getTerm(ref).type) {
            case Vocabulary::TYPE_INT8:
            case Vocabulary::TYPE_INT16:
            case Vocabulary::TYPE_INT32:
                event->insert(ref, -7);
                break;
            case Vocabulary::TYPE_UINT8:
            case Vocabulary::TYPE_UINT16:
            case Vocabulary::TYPE_UINT32:
                event->insert(ref, 7u);
                break;
            case Vocabulary::TYPE_INT64:
                event->insert(ref, -7L);
                break;
            case Vocabulary::TYPE_UINT64:
                event->insert(ref, 7UL);
                break;
            case Vocabulary::TYPE_FLOAT:
                event->insert(ref, 0.5f);
                break;
            case Vocabulary::TYPE_DOUBLE:
                event->insert(ref, 0.25);
                break;
            case Vocabulary::TYPE_LONG_DOUBLE:
                event->insert(ref, 0.125L);
                break;
            case Vocabulary::TYPE_DATE_TIME:
            case Vocabulary::TYPE_DATE:
            case Vocabulary::TYPE_TIME:
                event->insert(ref, when);
                break;
            case Vocabulary::TYPE_NULL:
            case Vocabulary::TYPE_OBJECT:
                break;
            default:
                event->setString(ref, std::string("a1b22 ccc \xC3\xA9 user=x"));
        }
    }
    return event;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const StreamFactory factory;
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const YajlParser parser(text);
        const yajl_val list = parser.get();
        if (!YAJL_IS_ARRAY(list)) return 0;
        for (std::size_t i = 0; i < list->u.array.len; ++i) {
            const yajl_val entry = list->u.array.values[i];
            const StreamPtr stream = factory.create(StreamFactory::kindOf(entry));
            if (!stream) continue;
            try {
                stream->parseConfig(entry, fuzzStreamVocabulary());
            } catch (const std::exception&) {
                continue;
            }
            YajlGen gen;
            stream->emitConfig(gen);
            SerializedEvents out;
            // offer never throws: whatever fails is counted by the stream.
            stream->offer(fuzzStreamEvent(stream->getEventTermType()), out);
            stream->popAll(out);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
