#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/RuleChain.hpp>
#include <ferrowind/YajlGen.hpp>
#include <ferrowind/YajlParser.hpp>

namespace ferrowind {

const std::string RuleChain::MATCH_ALL_COMPARISONS_ELEMENT_NAME = "MatchAllComparisons";
const std::string RuleChain::COMPARISON_ELEMENT_NAME = "Comparison";
const std::string RuleChain::TERM_ELEMENT_NAME = "Term";
const std::string RuleChain::TYPE_ELEMENT_NAME = "Type";
const std::string RuleChain::VALUE_ELEMENT_NAME = "Value";
const std::string RuleChain::MATCH_ALL_VALUES_ELEMENT_NAME = "MatchAllValues";

namespace {

bool isJsonTrue(yajl_val object, const char* key) {
    const char* path[] = {key, nullptr};
    const yajl_val value = yajl_tree_get(object, path, yajl_t_any);
    return YAJL_IS_TRUE(value);
}

void readJsonString(std::string& out, yajl_val object, const char* key) {
    const char* path[] = {key, nullptr};
    YajlParser::getString(out, object, path);
}

void emitKey(YajlGen& gen, const char* key) {
    YajlGen::validateStatus(yajl_gen_string(gen.get(), reinterpret_cast<const unsigned char*>(key),
                                            std::char_traits<char>::length(key)));
}

}  // namespace

void RuleChain::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    m_comparisons.clear();
    m_match_all_comparisons = false;

    std::string text;
    if (ConfigManager::getConfigOption(MATCH_ALL_COMPARISONS_ELEMENT_NAME, text, config) && text == "true") {
        m_match_all_comparisons = true;
    }

    for (xmlNode* node = ConfigManager::findConfigNodeByName(COMPARISON_ELEMENT_NAME, config);
         node != nullptr; node = ConfigManager::findConfigNodeByName(COMPARISON_ELEMENT_NAME, node->next)) {
        xmlNode* children = node->children;

        std::string term_id;
        if (!ConfigManager::getConfigOption(TERM_ELEMENT_NAME, term_id, children)) throw EmptyTermException();
        const Vocabulary::TermRef term_ref = vocabulary.findTerm(term_id);
        if (term_ref == Vocabulary::UNDEFINED_TERM_REF) throw UnknownTermException(term_id);

        std::string type_text;
        if (!ConfigManager::getConfigOption(TYPE_ELEMENT_NAME, type_text, children))
            throw EmptyTypeException();
        const Comparison::ComparisonType type = Comparison::parseComparisonType(type_text);

        std::string value;
        if (Comparison::requiresValue(type) &&
            !ConfigManager::getConfigOptionEmptyOk(VALUE_ELEMENT_NAME, value, children)) {
            throw EmptyValueException();
        }

        std::string match_all_values;
        ConfigManager::getConfigOption(MATCH_ALL_VALUES_ELEMENT_NAME, match_all_values, children);

        Comparison comparison(vocabulary.getTerm(term_ref));
        comparison.configure(type, value, match_all_values == "true");
        m_comparisons.push_back(comparison);
    }
}

void RuleChain::parseConfig(yajl_val config, const Vocabulary& vocabulary) {
    if (!YAJL_IS_OBJECT(config)) throw YajlParser::JSONParseException();
    m_comparisons.clear();
    m_match_all_comparisons = isJsonTrue(config, "matchAllComparisons");

    const char* comparisons_path[] = {"comparisons", nullptr};
    const yajl_val comparisons = yajl_tree_get(config, comparisons_path, yajl_t_array);
    if (!YAJL_IS_ARRAY(comparisons)) return;

    for (std::size_t i = 0; i < comparisons->u.array.len; ++i) {
        const yajl_val element = comparisons->u.array.values[i];

        std::string term_id;
        readJsonString(term_id, element, "term");
        const Vocabulary::TermRef term_ref = vocabulary.findTerm(term_id);
        if (term_ref == Vocabulary::UNDEFINED_TERM_REF) throw Vocabulary::TermNotFoundException(term_id);

        std::string type_text;
        readJsonString(type_text, element, "type");
        if (type_text.empty()) throw EmptyTypeException();
        const Comparison::ComparisonType type = Comparison::parseComparisonType(type_text);

        std::string value;
        if (Comparison::requiresValue(type)) readJsonString(value, element, "value");

        Comparison comparison(vocabulary.getTerm(term_ref));
        comparison.configure(type, value, isJsonTrue(element, "matchAllValues"));
        m_comparisons.push_back(comparison);
    }
}

void RuleChain::emitConfig(YajlGen& gen) const {
    const yajl_gen handle = gen.get();
    emitKey(gen, "matchAllComparisons");
    YajlGen::validateStatus(yajl_gen_bool(handle, m_match_all_comparisons ? 1 : 0));
    emitKey(gen, "comparisons");
    YajlGen::validateStatus(yajl_gen_array_open(handle));
    for (const Comparison& comparison : m_comparisons) {
        YajlGen::validateStatus(yajl_gen_map_open(handle));
        gen.jsonEmit("term", comparison.getTerm().id);
        gen.jsonEmit("type", Comparison::getComparisonTypeAsString(comparison.getType()));
        gen.jsonEmit("value", comparison.getValue());
        emitKey(gen, "matchAllValues");
        YajlGen::validateStatus(yajl_gen_bool(handle, comparison.getMatchAllValues() ? 1 : 0));
        YajlGen::validateStatus(yajl_gen_map_close(handle));
    }
    YajlGen::validateStatus(yajl_gen_array_close(handle));
}

void RuleChain::updateVocabulary(const Vocabulary& vocabulary) {
    for (Comparison& comparison : m_comparisons) comparison.updateVocabulary(vocabulary);
}

bool RuleChain::matches(const EventPtr& event) const {
    if (m_comparisons.empty()) return true;
    for (const Comparison& comparison : m_comparisons) {
        if (!comparison.isEnabled()) continue;
        bool passed = false;
        try {
            passed = evaluate(comparison, *event);
        } catch (const Comparison::RegexFailure&) {
            // Passed over for this event: it neither stops an "all" chain
            // nor satisfies an "any" chain.
            passed = m_match_all_comparisons;
        }
        if (passed != m_match_all_comparisons) return passed;
    }
    return m_match_all_comparisons;
}

bool RuleChain::evaluate(const Comparison& comparison, const Event& event) const {
    const Comparison::ComparisonType type = comparison.getType();
    if ((type == Comparison::TYPE_IS_DEFINED || type == Comparison::TYPE_IS_NOT_DEFINED) &&
        comparison.getTermRef() == event.getType()) {
        // The event-type term is "defined" by the event's own type.
        return type == Comparison::TYPE_IS_DEFINED;
    }
    return comparison.evaluateRange(event.equal_range(comparison.getTermRef()));
}

}  // namespace ferrowind
