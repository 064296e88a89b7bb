// LDAP: one "ldap.event" per message of either direction (request, entry, result), closed by the
// message's end mark. A few message fields are table terms; the elements of the message's encoded
// tree (name, type, value, number, level, each closed by attribute 6) are written into one compact
// nested JSON object, "ldap.elements". A simple bind's password reaches "ldap.password" only while
// a stream lists that term.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

#include <ferrowind/YajlGen.hpp>

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace qosmos::handlers {

class LdapMessageExtractor : public TermExtractor {
public:
    using TermExtractor::TermExtractor;

    // Which of the current element's fields are present (m_element_flags).
    enum Flag : std::int32_t {
        kHasName = 1,
        kHasValue = 2,
        kHasSealAlgo = 8,
        kHasPayloadEncrypted = 16,
        kHasNumber = 32
    };

    void init(ferrowind::EventPtr event) override;
    void finishEvent(const ferrowind::FlowTerms& flowTerms) override;
    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
    // A message that set no table term is not handed out, whatever its elements.
    bool empty() const override { return m_attr_count == 0; }

    // Writes the current element and resets the element fields.
    void serialize_json();
    // Closes the open nested objects and the root.
    void close_json();

    ferrowind::YajlGen m_elements_json;
    std::int32_t m_element_level = 0;
    std::string m_element_name;
    std::string m_element_value;
    std::string m_element_type;
    std::string m_seal_algo;
    std::int32_t m_payload_encrypted = 0;
    std::int32_t m_number = 0;
    std::int32_t m_element_flags = 0;
    std::int32_t m_prev_level = 0;
    std::int32_t m_open_maps = 0;
    bool m_json_valid = true;

    static inline std::atomic<TermRef> m_elements_term_ref{0};
    // Whether a stream lists "ldap.password" (a credential).
    static inline std::atomic<bool> m_password_wanted{false};

private:
    void resetElement();
    std::size_t generatedSize() const;
};

class LdapProtocolHandler
    : public HierarchicalProtocolHandler<LdapProtocolHandler, 100, LdapMessageExtractor, 5ul> {
public:
    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
    // Enabled while a stream lists "ldap.event"; the password is registered only while one lists
    // "ldap.password", so that otherwise it never leaves the engine.
    static void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& wanted);
    // The table's attributes (the password only when wanted) and the element attributes, which no
    // term names, registered together whenever the class is switched on, not only at engine start.
    static void setProtocolAttributeHooks();
    static void removeProtocolAttributeHooks();
    static const std::vector<int>& registeredAttributes();
};

}  // namespace qosmos::handlers
