#include "streams/support/StreamsFixture.hpp"

#include <ferrowind/VocabularyManager.hpp>
#include <ferrowind/YajlParser.hpp>

namespace streamtest {

using namespace ferrowind;

const Vocabulary& vocabulary() {
    static const Vocabulary shipped = [] {
        VocabularyManager manager;
        manager.loadVocabularies(std::string(MF_SOURCE_DIR) + "/etc/vocabularies",
                                 "/nonexistent-user-vocabularies");
        Vocabulary v(*manager.getVocabulary());
        v.addTerm(Vocabulary::Term("test.int32", Vocabulary::TYPE_INT32));
        v.addTerm(Vocabulary::Term("test.double", Vocabulary::TYPE_DOUBLE));
        v.addTerm(Vocabulary::Term("test.text", Vocabulary::TYPE_STRING));
        v.addTerm(Vocabulary::Term("test.text-md5-hash", Vocabulary::TYPE_STRING));
        v.addTerm(Vocabulary::Term("test.object", Vocabulary::TYPE_OBJECT));
        Vocabulary::Term day("test.date", Vocabulary::TYPE_DATE_TIME);
        day.format = "%Y-%m-%d %H:%M:%S";
        v.addTerm(day);
        return v;
    }();
    return shipped;
}

Vocabulary::TermRef ref(const std::string& term_id) {
    const Vocabulary::TermRef found = vocabulary().findTerm(term_id);
    if (found == Vocabulary::UNDEFINED_TERM_REF) throw std::runtime_error("test term missing: " + term_id);
    return found;
}

std::shared_ptr<RawEventStream> makeRawStream(const std::string& json) {
    auto stream = std::make_shared<RawEventStream>();
    const YajlParser parser(json);
    stream->parseConfig(parser.get(), vocabulary());
    return stream;
}

std::string rawStreamError(const std::string& json) {
    try {
        makeRawStream(json);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

EventBuilder::EventBuilder(const std::string& type) { EventFactory().create(m_event, ref(type)); }

EventBuilder& EventBuilder::text(const std::string& term_id, const std::string& bytes) {
    m_event->insert(ref(term_id), Event::BlobParams(m_event->getAllocator(), bytes.data(), bytes.size()));
    return *this;
}

boost::posix_time::ptime epochPlus(long long micros) {
    return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) +
           boost::posix_time::microseconds(micros);
}

}  // namespace streamtest
