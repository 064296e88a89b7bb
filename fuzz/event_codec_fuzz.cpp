// Binary event streams arrive in request bodies from other instances. The
// reader must refuse whatever is malformed without crashing or allocating
// what the length fields claim; every event it accepts must survive being
// written again and read back.
#include <ferrowind/EventStream.hpp>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

using ferrowind::Vocabulary;

// One term "t.<type name>" of every data type, as the seeds use them.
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

std::size_t countValues(const ferrowind::EventPtr& event) {
    std::size_t n = 0;
    for (auto it = event->begin(); it != event->end(); ++it) ++n;
    return n;
}

// Codecs with their vocabulary copies, made once; init() starts each run afresh.
ferrowind::EventStream& makeCodec() {
    auto* codec = new ferrowind::EventStream;
    codec->updateVocabulary(fuzzVocabulary());
    return *codec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ferrowind::EventStream& reader = makeCodec();
    static ferrowind::EventStream& writer = makeCodec();
    static ferrowind::EventStream& check = makeCodec();

    std::stringbuf in(std::string(reinterpret_cast<const char*>(data), size));
    reader.init(&in);
    std::stringbuf out;
    writer.init(&out);

    std::size_t written = 0;
    std::size_t written_values = 0;
    try {
        for (ferrowind::EventPtr event; reader.read(event); event.reset()) {
            try {
                if (writer.write(event)) {
                    ++written;
                    written_values += countValues(event);
                }
            } catch (const std::exception&) {
                // A value received under a type other than the local term's.
            }
        }
    } catch (const ferrowind::Event::TermTypeNotSerializableException&) {
        // A value of a term defined as null or object.
    }

    std::stringbuf again(out.str());
    check.init(&again);
    std::size_t read_back = 0;
    std::size_t read_back_values = 0;
    for (ferrowind::EventPtr event; check.read(event); event.reset()) {
        ++read_back;
        read_back_values += countValues(event);
    }
    if (read_back != written || read_back_values != written_values) std::abort();
    return 0;
}
