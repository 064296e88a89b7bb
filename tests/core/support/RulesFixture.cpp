#include "core/support/RulesFixture.hpp"

#include <ferrowind/TimeFacet.hpp>

#include <unicode/uloc.h>
#include <boost/lexical_cast.hpp>

#include <stdexcept>

namespace testsupport {

using ferrowind::Vocabulary;

void useFixedIcuLocale() {
    UErrorCode status = U_ZERO_ERROR;
    uloc_setDefault("en_US", &status);
    if (U_FAILURE(status)) throw std::runtime_error("uloc_setDefault failed");
}

Vocabulary makeRulesVocabulary() {
    Vocabulary vocabulary;
    for (int type = Vocabulary::TYPE_NULL; type <= Vocabulary::TYPE_OBJECT; ++type) {
        const auto data_type = static_cast<Vocabulary::DataType>(type);
        Vocabulary::Term term("t." + Vocabulary::getDataTypeAsString(data_type), data_type);
        if (data_type == Vocabulary::TYPE_DATE_TIME) term.format = "%Y-%m-%d %H:%M:%S";
        if (data_type == Vocabulary::TYPE_DATE) term.format = "%Y-%m-%d";
        if (data_type == Vocabulary::TYPE_TIME) term.format = "%H:%M:%S";
        if (data_type == Vocabulary::TYPE_CHAR) term.size = 4;
        vocabulary.addTerm(term);
    }
    vocabulary.addTerm(Vocabulary::Term("t.event", Vocabulary::TYPE_OBJECT));
    return vocabulary;
}

void addValue(ferrowind::Event& event, const Vocabulary::Term& term, const std::string& text) {
    using boost::lexical_cast;
    switch (term.type) {
        case Vocabulary::TYPE_INT8:
        case Vocabulary::TYPE_INT16:
        case Vocabulary::TYPE_INT32:
            event.insert(term.ref, lexical_cast<int>(text));
            break;
        case Vocabulary::TYPE_UINT8:
        case Vocabulary::TYPE_UINT16:
        case Vocabulary::TYPE_UINT32:
            event.insert(term.ref, lexical_cast<unsigned int>(text));
            break;
        case Vocabulary::TYPE_INT64:
            event.insert(term.ref, lexical_cast<long>(text));
            break;
        case Vocabulary::TYPE_UINT64:
            event.insert(term.ref, lexical_cast<unsigned long>(text));
            break;
        case Vocabulary::TYPE_FLOAT:
            event.insert(term.ref, lexical_cast<float>(text));
            break;
        case Vocabulary::TYPE_DOUBLE:
            event.insert(term.ref, lexical_cast<double>(text));
            break;
        case Vocabulary::TYPE_LONG_DOUBLE:
            event.insert(term.ref, lexical_cast<long double>(text));
            break;
        case Vocabulary::TYPE_DATE_TIME:
        case Vocabulary::TYPE_DATE:
        case Vocabulary::TYPE_TIME: {
            ferrowind::TimeFacet facet(term.format);
            boost::posix_time::ptime time;
            facet.fromString(text, time);
            event.insert(term.ref, time);
            break;
        }
        default:
            event.insert(term.ref, ferrowind::Blob(event.getAllocator(), text.data(), text.size()));
            break;
    }
}

ferrowind::EventPtr makeEvent(const Vocabulary& vocabulary, const std::string& term_id,
                              const std::vector<std::string>& values) {
    ferrowind::EventFactory factory;
    ferrowind::EventPtr event;
    factory.create(event, vocabulary.findTerm("t.event"));
    if (!term_id.empty()) {
        const Vocabulary::Term& term = vocabulary.getTerm(vocabulary.findTerm(term_id));
        for (const std::string& text : values) addValue(*event, term, text);
    }
    return event;
}

}  // namespace testsupport
