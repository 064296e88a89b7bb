#include <ferrowind/Comparison.hpp>
#include <ferrowind/RegexBudget.hpp>

#include <chrono>
#include <ferrowind/TimeFacet.hpp>

#include <log4cplus/loggingmacros.h>
#include <unicode/regex.h>
#include <unicode/ustring.h>
#include <boost/lexical_cast.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <ostream>
#include <stdexcept>

namespace ferrowind {

namespace {

using boost::posix_time::ptime;

struct CatalogueRow {
    Comparison::ComparisonType type;
    const char* name;
    int arity;
    bool generic, numeric, string, date_time, date, time;
};

using C = Comparison;
constexpr bool Y = true;
constexpr bool N = false;

// clang-format off
constexpr std::array<CatalogueRow, C::TYPE_COUNT> CATALOGUE = {{
    {C::TYPE_FALSE, "false", 1, Y, Y, Y, Y, Y, Y},
    {C::TYPE_TRUE, "true", 1, Y, Y, Y, Y, Y, Y},
    {C::TYPE_IS_DEFINED, "is-defined", 1, Y, Y, Y, Y, Y, Y},
    {C::TYPE_IS_NOT_DEFINED, "is-not-defined", 1, Y, Y, Y, Y, Y, Y},
    {C::TYPE_EQUALS, "equals", 2, N, Y, N, N, N, N},
    {C::TYPE_NOT_EQUALS, "not-equals", 2, N, Y, N, N, N, N},
    {C::TYPE_GREATER_THAN, "greater-than", 2, N, Y, N, N, N, N},
    {C::TYPE_LESS_THAN, "less-than", 2, N, Y, N, N, N, N},
    {C::TYPE_GREATER_OR_EQUAL, "greater-or-equal", 2, N, Y, N, N, N, N},
    {C::TYPE_LESS_OR_EQUAL, "less-or-equal", 2, N, Y, N, N, N, N},
    {C::TYPE_EXACT_MATCH, "exact-match", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_EXACT_MATCH, "not-exact-match", 2, N, N, Y, N, N, N},
    {C::TYPE_CONTAINS, "contains", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_CONTAINS, "not-contains", 2, N, N, Y, N, N, N},
    {C::TYPE_STARTS_WITH, "starts-with", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_STARTS_WITH, "not-starts-with", 2, N, N, Y, N, N, N},
    {C::TYPE_ENDS_WITH, "ends-with", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ENDS_WITH, "not-ends-with", 2, N, N, Y, N, N, N},
    {C::TYPE_ORDERED_BEFORE, "ordered-before", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ORDERED_BEFORE, "not-ordered-before", 2, N, N, Y, N, N, N},
    {C::TYPE_ORDERED_AFTER, "ordered-after", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ORDERED_AFTER, "not-ordered-after", 2, N, N, Y, N, N, N},
    {C::TYPE_REGEX, "regex", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_REGEX, "not-regex", 2, N, N, Y, N, N, N},
    {C::TYPE_EXACT_MATCH_PRIMARY, "exact-match-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_EXACT_MATCH_PRIMARY, "not-exact-match-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_CONTAINS_PRIMARY, "contains-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_CONTAINS_PRIMARY, "not-contains-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_STARTS_WITH_PRIMARY, "starts-with-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_STARTS_WITH_PRIMARY, "not-starts-with-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_ENDS_WITH_PRIMARY, "ends-with-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ENDS_WITH_PRIMARY, "not-ends-with-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_ORDERED_BEFORE_PRIMARY, "ordered-before-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ORDERED_BEFORE_PRIMARY, "not-ordered-before-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_ORDERED_AFTER_PRIMARY, "ordered-after-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_NOT_ORDERED_AFTER_PRIMARY, "not-ordered-after-primary", 2, N, N, Y, N, N, N},
    {C::TYPE_SAME_DATE_TIME, "same-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_NOT_SAME_DATE_TIME, "not-same-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_EARLIER_DATE_TIME, "earlier-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_LATER_DATE_TIME, "later-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_SAME_OR_EARLIER_DATE_TIME, "same-or-earlier-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_SAME_OR_LATER_DATE_TIME, "same-or-later-date-time", 2, N, N, N, Y, N, N},
    {C::TYPE_SAME_DATE, "same-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_NOT_SAME_DATE, "not-same-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_EARLIER_DATE, "earlier-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_LATER_DATE, "later-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_SAME_OR_EARLIER_DATE, "same-or-earlier-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_SAME_OR_LATER_DATE, "same-or-later-date", 2, N, N, N, Y, Y, N},
    {C::TYPE_SAME_TIME, "same-time", 2, N, N, N, Y, N, Y},
    {C::TYPE_NOT_SAME_TIME, "not-same-time", 2, N, N, N, Y, N, Y},
    {C::TYPE_EARLIER_TIME, "earlier-time", 2, N, N, N, Y, N, Y},
    {C::TYPE_LATER_TIME, "later-time", 2, N, N, N, Y, N, Y},
    {C::TYPE_SAME_OR_EARLIER_TIME, "same-or-earlier-time", 2, N, N, N, Y, N, Y},
    {C::TYPE_SAME_OR_LATER_TIME, "same-or-later-time", 2, N, N, N, Y, N, Y},
}};
// clang-format on

constexpr bool catalogueInOrder() {
    for (std::size_t i = 0; i < CATALOGUE.size(); ++i) {
        if (static_cast<std::size_t>(CATALOGUE[i].type) != i) return false;
    }
    return true;
}
static_assert(catalogueInOrder(), "the catalogue is indexed by type number");

bool validType(Comparison::ComparisonType type) { return type >= 0 && type < Comparison::TYPE_COUNT; }

// Types computed as the negation of the type just before them.
bool isNotType(Comparison::ComparisonType type) {
    switch (type) {
        case C::TYPE_NOT_EQUALS:
        case C::TYPE_NOT_EXACT_MATCH:
        case C::TYPE_NOT_CONTAINS:
        case C::TYPE_NOT_STARTS_WITH:
        case C::TYPE_NOT_ENDS_WITH:
        case C::TYPE_NOT_ORDERED_BEFORE:
        case C::TYPE_NOT_ORDERED_AFTER:
        case C::TYPE_NOT_REGEX:
        case C::TYPE_NOT_EXACT_MATCH_PRIMARY:
        case C::TYPE_NOT_CONTAINS_PRIMARY:
        case C::TYPE_NOT_STARTS_WITH_PRIMARY:
        case C::TYPE_NOT_ENDS_WITH_PRIMARY:
        case C::TYPE_NOT_ORDERED_BEFORE_PRIMARY:
        case C::TYPE_NOT_ORDERED_AFTER_PRIMARY:
        case C::TYPE_NOT_SAME_DATE_TIME:
        case C::TYPE_NOT_SAME_DATE:
        case C::TYPE_NOT_SAME_TIME:
            return true;
        default:
            return false;
    }
}

bool isNumericDataType(Vocabulary::DataType type) {
    return type >= Vocabulary::TYPE_INT8 && type <= Vocabulary::TYPE_LONG_DOUBLE;
}

// The stored 64-bit counts, so the special values order as they are held.
std::int64_t comparisonTimeCount(const ptime& t) {
    if (t.is_pos_infinity()) return std::numeric_limits<std::int64_t>::max();
    if (t.is_neg_infinity()) return std::numeric_limits<std::int64_t>::min();
    if (t.is_not_a_date_time()) return std::numeric_limits<std::int64_t>::max() - 1;
    return static_cast<std::int64_t>(t.date().day_number()) * 86400000000LL + t.time_of_day().ticks();
}

template <typename T>
bool relate(Comparison::ComparisonType base_type, const T& event_value, const T& rule_value) {
    switch (base_type) {
        case C::TYPE_EQUALS:
            return event_value == rule_value;
        case C::TYPE_GREATER_THAN:
            return event_value > rule_value;
        case C::TYPE_LESS_THAN:
            return event_value < rule_value;
        case C::TYPE_GREATER_OR_EQUAL:
            return event_value >= rule_value;
        case C::TYPE_LESS_OR_EQUAL:
            return event_value <= rule_value;
        default:
            throw Comparison::InvalidComparisonException();
    }
}

template <typename T>
bool relateNumber(Comparison::ComparisonType base_type, const ParameterValue& event_value,
                  const ParameterValue& rule_value) {
    return relate(base_type, boost::get<T>(event_value), boost::get<T>(rule_value));
}

// When a term has no format, rule values are read in ISO form.
std::string timeFormatFor(const Vocabulary::Term& term) {
    if (!term.format.empty()) return term.format;
    switch (term.type) {
        case Vocabulary::TYPE_DATE:
            return "%Y-%m-%d";
        case Vocabulary::TYPE_TIME:
            return "%H:%M:%S%F";
        default:
            return "%Y-%m-%d %H:%M:%S%F";
    }
}

}  // namespace

Comparison::Comparison(const Vocabulary::Term& term)
    : m_term(term), m_value(0), m_logger(log4cplus::Logger::getInstance("stream.Comparison")) {}

Comparison::Comparison(const Comparison& other)
    : m_term(other.m_term),
      m_type(other.m_type),
      m_value(other.m_value),
      m_str_value(other.m_str_value),
      m_comparison_func(other.m_comparison_func),
      m_regex(other.m_regex),
      m_match_all_values(other.m_match_all_values),
      m_enabled(other.m_enabled.load(std::memory_order_relaxed)),
      m_logger(other.m_logger) {}

Comparison& Comparison::operator=(const Comparison& other) {
    if (this == &other) return *this;
    m_term = other.m_term;
    m_type = other.m_type;
    m_value = other.m_value;
    m_str_value = other.m_str_value;
    m_comparison_func = other.m_comparison_func;
    m_regex = other.m_regex;
    m_match_all_values = other.m_match_all_values;
    m_enabled.store(other.m_enabled.load(std::memory_order_relaxed), std::memory_order_relaxed);
    m_logger = other.m_logger;
    return *this;
}

Comparison::ComparisonType Comparison::parseComparisonType(std::string name) {
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (const CatalogueRow& row : CATALOGUE) {
        if (name == row.name) return row.type;
    }
    throw UnknownComparisonTypeException(name);
}

std::string Comparison::getComparisonTypeAsString(ComparisonType type) {
    return validType(type) ? CATALOGUE[static_cast<std::size_t>(type)].name : "";
}

bool Comparison::requiresValue(ComparisonType type) {
    return validType(type) && CATALOGUE[static_cast<std::size_t>(type)].arity > 1;
}

void Comparison::writeComparisonsXML(std::ostream& out) {
    for (const CatalogueRow& row : CATALOGUE) {
        out << "<Comparison id=\"" << row.name << "\"><Arity>" << row.arity << "</Arity>";
        const std::pair<bool, const char*> categories[] = {
            {row.generic, "generic"},     {row.numeric, "numeric"}, {row.string, "string"},
            {row.date_time, "date_time"}, {row.date, "date"},       {row.time, "time"}};
        for (const auto& [present, name] : categories) {
            if (present) out << "<Category>" << name << "</Category>";
        }
        out << "</Comparison>\n";
    }
}

bool Comparison::checkForValidType(ComparisonType type) const {
    if (!validType(type)) return false;
    const CatalogueRow& row = CATALOGUE[static_cast<std::size_t>(type)];
    if (row.generic) return true;
    const Vocabulary::DataType data_type = m_term.type;
    if (Vocabulary::isTextType(data_type)) return row.string;
    if (isNumericDataType(data_type)) return row.numeric;
    switch (data_type) {
        case Vocabulary::TYPE_DATE_TIME:
            return row.date_time;
        case Vocabulary::TYPE_DATE:
            return row.date;
        case Vocabulary::TYPE_TIME:
            return row.time;
        default:
            return false;  // null and object
    }
}

void Comparison::configure(ComparisonType type, const std::string& value, bool match_all_values) {
    if (!checkForValidType(type))
        throw InvalidTypeForTermException(getComparisonTypeAsString(type), m_term.id);

    if (!value.empty()) {
        UErrorCode status = U_ZERO_ERROR;
        int32_t length = 0;
        const auto byte_length =
            static_cast<int32_t>(std::min<std::size_t>(value.size(), std::numeric_limits<int32_t>::max()));
        u_strFromUTF8(nullptr, 0, &length, value.data(), byte_length, &status);
        if (U_FAILURE(status) && status != U_BUFFER_OVERFLOW_ERROR) {
            LOG4CPLUS_ERROR(m_logger,
                            "In Comparison::configure(), u_strFromUTF8() returned unexpected error code "
                                << u_errorName(status) << "; value = " << value);
            throw UnexpectedICUErrorCodeException("u_strFromUTF8", u_errorName(status));
        }
    }
    m_str_value = value;

    if (requiresValue(type)) {
        switch (type) {
            case TYPE_REGEX:
            case TYPE_NOT_REGEX: {
                UErrorCode status = U_ZERO_ERROR;
                UParseError parse_error;
                std::shared_ptr<icu::RegexPattern> pattern(
                    icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(value), 0, parse_error, status));
                if (U_FAILURE(status) || !pattern) {
                    throw UnexpectedICUErrorCodeException("RegexPattern::compile", u_errorName(status));
                }
                m_regex = std::move(pattern);
                break;
            }
            case TYPE_EXACT_MATCH:
            case TYPE_NOT_EXACT_MATCH:
            case TYPE_EXACT_MATCH_PRIMARY:
            case TYPE_NOT_EXACT_MATCH_PRIMARY:
            case TYPE_CONTAINS:
            case TYPE_NOT_CONTAINS:
            case TYPE_CONTAINS_PRIMARY:
            case TYPE_NOT_CONTAINS_PRIMARY:
            case TYPE_STARTS_WITH:
            case TYPE_NOT_STARTS_WITH:
            case TYPE_STARTS_WITH_PRIMARY:
            case TYPE_NOT_STARTS_WITH_PRIMARY:
            case TYPE_ENDS_WITH:
            case TYPE_NOT_ENDS_WITH:
            case TYPE_ENDS_WITH_PRIMARY:
            case TYPE_NOT_ENDS_WITH_PRIMARY:
            case TYPE_ORDERED_BEFORE:
            case TYPE_NOT_ORDERED_BEFORE:
            case TYPE_ORDERED_BEFORE_PRIMARY:
            case TYPE_NOT_ORDERED_BEFORE_PRIMARY:
            case TYPE_ORDERED_AFTER:
            case TYPE_NOT_ORDERED_AFTER:
            case TYPE_ORDERED_AFTER_PRIMARY:
            case TYPE_NOT_ORDERED_AFTER_PRIMARY: {
                const UColAttributeValue strength =
                    type >= TYPE_EXACT_MATCH_PRIMARY ? UCOL_PRIMARY : UCOL_DEFAULT;
                // The default and primary forms of a family are 14 apart.
                const int family = type >= TYPE_EXACT_MATCH_PRIMARY ? type - 14 : type;
                switch (family) {
                    case TYPE_EXACT_MATCH:
                    case TYPE_NOT_EXACT_MATCH:
                        m_comparison_func =
                            std::make_shared<CompareStringExactMatch>(m_logger, value, strength);
                        break;
                    case TYPE_CONTAINS:
                    case TYPE_NOT_CONTAINS:
                        m_comparison_func =
                            std::make_shared<CompareStringContains>(m_logger, value, strength);
                        break;
                    case TYPE_STARTS_WITH:
                    case TYPE_NOT_STARTS_WITH:
                        m_comparison_func =
                            std::make_shared<CompareStringStartsWith>(m_logger, value, strength);
                        break;
                    case TYPE_ENDS_WITH:
                    case TYPE_NOT_ENDS_WITH:
                        m_comparison_func =
                            std::make_shared<CompareStringEndsWith>(m_logger, value, strength);
                        break;
                    case TYPE_ORDERED_BEFORE:
                    case TYPE_NOT_ORDERED_BEFORE:
                        m_comparison_func =
                            std::make_shared<CompareStringOrderedBefore>(m_logger, value, strength);
                        break;
                    default:
                        m_comparison_func =
                            std::make_shared<CompareStringOrderedAfter>(m_logger, value, strength);
                        break;
                }
                break;
            }
            default:
                try {
                    switch (m_term.type) {
                        case Vocabulary::TYPE_INT8:
                        case Vocabulary::TYPE_INT16:
                        case Vocabulary::TYPE_INT32:
                            m_value = boost::lexical_cast<int>(value);
                            break;
                        case Vocabulary::TYPE_UINT8:
                        case Vocabulary::TYPE_UINT16:
                        case Vocabulary::TYPE_UINT32:
                            m_value = boost::lexical_cast<unsigned int>(value);
                            break;
                        case Vocabulary::TYPE_INT64:
                            m_value = boost::lexical_cast<long>(value);
                            break;
                        case Vocabulary::TYPE_UINT64:
                            m_value = boost::lexical_cast<unsigned long>(value);
                            break;
                        case Vocabulary::TYPE_FLOAT:
                            m_value = boost::lexical_cast<float>(value);
                            break;
                        case Vocabulary::TYPE_DOUBLE:
                            m_value = boost::lexical_cast<double>(value);
                            break;
                        case Vocabulary::TYPE_LONG_DOUBLE:
                            m_value = boost::lexical_cast<long double>(value);
                            break;
                        case Vocabulary::TYPE_DATE_TIME:
                        case Vocabulary::TYPE_DATE:
                        case Vocabulary::TYPE_TIME: {
                            TimeFacet facet(timeFormatFor(m_term));
                            ptime time(boost::posix_time::not_a_date_time);
                            facet.fromString(value, time);
                            m_value = time;
                            break;
                        }
                        default:
                            throw InvalidComparisonException();
                    }
                } catch (...) {
                    throw InvalidValueForTermException(value, m_term.id);
                }
                break;
        }
    }
    m_type = type;
    m_match_all_values = match_all_values;
}

void Comparison::configure(ComparisonType type) {
    if (!checkForValidType(type))
        throw InvalidTypeForTermException(getComparisonTypeAsString(type), m_term.id);
    if (requiresValue(type)) throw MissingRequiredValueException(getComparisonTypeAsString(type), m_term.id);
    m_type = type;
    m_value = 0;
    m_match_all_values = false;
}

void Comparison::updateVocabulary(const Vocabulary& vocabulary) { vocabulary.refreshTerm(m_term); }

bool Comparison::evaluateRange(const ValuesRange& range) const {
    switch (m_type) {
        case TYPE_FALSE:
            return false;
        case TYPE_TRUE:
            return true;
        case TYPE_IS_DEFINED:
            return range.first != range.second;
        case TYPE_IS_NOT_DEFINED:
            return range.first == range.second;
        default:
            break;
    }
    const bool negate = isNotType(m_type);
    const auto base_type = negate ? static_cast<ComparisonType>(m_type - 1) : m_type;
    bool result = false;
    try {
        result = evaluateValues(base_type, range);
    } catch (const RegexFailure&) {
        // The rule stays enabled: text crafted to exhaust the engine on one
        // value must not switch a filter off for the traffic that follows.
        // The caller counts and reports the failure (at a bounded rate).
        throw;
    }
    return negate ? !result : result;
}

bool Comparison::evaluateValues(ComparisonType base_type, const ValuesRange& range) const {
    for (auto it = range.first; it != range.second; ++it) {
        bool matched = false;
        try {
            matched = matchValue(base_type, it->value);
        } catch (const RegexFailure&) {
            throw;  // reported by the caller, at a bounded rate
        } catch (const Exception& e) {
            LOG4CPLUS_ERROR(m_logger, "term_id: " << m_term.id << " - " << e.what() << " - rethrowing");
            throw;
        }
        // Without the switch the first match settles it; with it, the first miss.
        if (m_match_all_values != matched) return matched;
    }
    return m_match_all_values;
}

bool Comparison::matchValue(ComparisonType base_type, const ParameterValue& value) const {
    if (base_type >= TYPE_EQUALS && base_type <= TYPE_LESS_OR_EQUAL) return matchNumber(base_type, value);
    if (base_type >= TYPE_SAME_DATE_TIME) return matchTime(base_type, value);
    if (!Vocabulary::isTextType(m_term.type)) throw InvalidComparisonException();
    if (base_type == TYPE_REGEX) return matchRegex(value);
    if (!m_comparison_func) throw InvalidComparisonException();
    return (*m_comparison_func)(value);
}

bool Comparison::matchNumber(ComparisonType base_type, const ParameterValue& value) const {
    switch (m_term.type) {
        case Vocabulary::TYPE_INT8:
        case Vocabulary::TYPE_INT16:
        case Vocabulary::TYPE_INT32:
            return relateNumber<int>(base_type, value, m_value);
        case Vocabulary::TYPE_UINT8:
        case Vocabulary::TYPE_UINT16:
        case Vocabulary::TYPE_UINT32:
            return relateNumber<unsigned int>(base_type, value, m_value);
        case Vocabulary::TYPE_INT64:
            return relateNumber<long>(base_type, value, m_value);
        case Vocabulary::TYPE_UINT64:
            return relateNumber<unsigned long>(base_type, value, m_value);
        case Vocabulary::TYPE_FLOAT:
            return relateNumber<float>(base_type, value, m_value);
        case Vocabulary::TYPE_DOUBLE:
            return relateNumber<double>(base_type, value, m_value);
        case Vocabulary::TYPE_LONG_DOUBLE:
            return relateNumber<long double>(base_type, value, m_value);
        default:
            throw InvalidComparisonException();
    }
}

bool Comparison::matchTime(ComparisonType base_type, const ParameterValue& value) const {
    const ptime& event_time = boost::get<ptime>(value);
    const ptime& rule_time = boost::get<ptime>(m_value);
    std::int64_t event_count = 0;
    std::int64_t rule_count = 0;
    int family_start = TYPE_SAME_DATE_TIME;
    if (base_type >= TYPE_SAME_TIME) {
        family_start = TYPE_SAME_TIME;
        event_count = event_time.time_of_day().ticks();
        rule_count = rule_time.time_of_day().ticks();
    } else if (base_type >= TYPE_SAME_DATE) {
        family_start = TYPE_SAME_DATE;
        event_count = static_cast<std::int64_t>(event_time.date().day_number());
        rule_count = static_cast<std::int64_t>(rule_time.date().day_number());
    } else {
        event_count = comparisonTimeCount(event_time);
        rule_count = comparisonTimeCount(rule_time);
    }
    // Each family: same, not-same, earlier, later, same-or-earlier, same-or-later.
    switch (base_type - family_start) {
        case 0:
            return event_count == rule_count;
        case 2:
            return event_count < rule_count;
        case 3:
            return event_count > rule_count;
        case 4:
            return event_count <= rule_count;
        case 5:
            return event_count >= rule_count;
        default:
            throw InvalidComparisonException();
    }
}

bool Comparison::matchRegex(const ParameterValue& value) const {
    const Blob& blob = boost::get<Blob>(value);
    const char* begin = blob.get();
    const auto* nul = static_cast<const char*>(std::memchr(begin, '\0', blob.size()));
    const char* end = nul ? nul : begin + blob.size();
    const auto length =
        static_cast<int32_t>(std::min<std::ptrdiff_t>(end - begin, std::numeric_limits<int32_t>::max()));

    // Strict conversion: ill-formed UTF-8 is refused, not replaced.
    UErrorCode status = U_ZERO_ERROR;
    int32_t length16 = 0;
    u_strFromUTF8(nullptr, 0, &length16, begin, length, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) status = U_ZERO_ERROR;
    if (U_FAILURE(status))
        throw RegexUTF32ConversionFailure(std::string("Invalid UTF-8 sequence (") + u_errorName(status) +
                                          ")");
    icu::UnicodeString text;
    UChar* buffer = text.getBuffer(length16);
    if (!buffer) throw RegexFailure(std::string(begin, end));
    u_strFromUTF8(buffer, length16, nullptr, begin, length, &status);
    text.releaseBuffer(U_SUCCESS(status) ? length16 : 0);

    // Bounded in time and backtracking memory: text from traffic must not
    // hold a processing thread; so is the time all matches of the scope take.
    if (RegexBudget::spent())
        throw RegexFailure("time budget spent before matching " + std::string(begin, end));
    std::unique_ptr<icu::RegexMatcher> matcher(m_regex->matcher(text, status));
    if (matcher) {
        matcher->setTimeLimit(REGEX_TIME_LIMIT, status);
        matcher->setStackLimit(REGEX_STACK_LIMIT, status);
    }
    const auto started = std::chrono::steady_clock::now();
    const bool found = U_SUCCESS(status) && matcher && matcher->find(status);
    RegexBudget::charge(std::chrono::steady_clock::now() - started);
    if (U_FAILURE(status) || !matcher) throw RegexFailure(std::string(begin, end));
    return found;
}

}  // namespace ferrowind
