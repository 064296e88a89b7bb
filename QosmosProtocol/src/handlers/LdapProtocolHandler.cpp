#include <qosmos/LdapProtocolHandler.hpp>
#include <qosmos/QosmosDpiManager.hpp>
#include <qosmos/QosmosProtocol.hpp>

#include <dpi/ids/ldap.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>

#include <algorithm>
#include <cstring>

namespace qosmos::handlers {

namespace ldap_handler_detail {

using namespace dpi::ids::ldap;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, kAssertionValue, "ldap.assertion-value"},
    {0, kAttributeDescription, "ldap.attribute-description"},
    {0, kContainsSasl, "ldap.contains-sasl"},
    {0, kHostname, "ldap.hostname"},
    {0, kMessageId, "ldap.message-id"},
    {0, kMessageType, "ldap.message-type"},
    {0, kPassword, "ldap.password"},
    {0, QMDPI_ATTR_END_OF_MESSAGE, "ldap.event"},
    {0, 0, nullptr},
};

// The elements of the encoded tree, which the extractor reads by number.
const std::vector<int> kElements = {kPayloadEncrypted, kSealAlgo,      kElementEnd,   kElementValue,
                                    kElementType,      kElementNumber, kElementLevel, kElementName};

log4cplus::Logger& logger() {
    static log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.LDAPProtocolHandler");
    return instance;
}

std::int32_t int32Of(const QosmosAttrInfo* attr) {
    std::int32_t v = 0;
    if (attr->value && attr->valueLen >= 4) std::memcpy(&v, attr->value, sizeof v);
    return v;
}

// Runs one step of writing the element JSON: a document already complete is only noted; any
// other failure makes the JSON invalid for the rest of the message.
template <class Step>
void writeJson(bool& valid, const std::int32_t& level, Step&& step) {
    try {
        step();
    } catch (const ferrowind::YajlGen::YajlGenJsonCompleteException& e) {
        LOG4CPLUS_DEBUG(logger(),
                        "YajlGenJsonCompleteException: ldap element level: " << level << "--" << e.what());
    } catch (const ferrowind::YajlGen::YajlGenException& e) {
        valid = false;
        LOG4CPLUS_ERROR(logger(), "YajlGenException: ldap element level: " << level << "--" << e.what());
    }
}

}  // namespace ldap_handler_detail

void LdapMessageExtractor::resetElement() {
    m_element_level = 0;
    m_element_name.clear();
    m_element_value.clear();
    m_element_type.clear();
    m_seal_algo.clear();
    m_payload_encrypted = 0;
    m_number = 0;
    m_element_flags = 0;
}

std::size_t LdapMessageExtractor::generatedSize() const {
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(m_elements_json.get(), &buf, &len);
    return len;
}

void LdapMessageExtractor::init(ferrowind::EventPtr event) {
    m_elements_json.reset();
    m_prev_level = 0;
    m_open_maps = 0;
    resetElement();
    m_json_valid = true;
    try {
        m_elements_json.mapOpen();
    } catch (const ferrowind::YajlGen::YajlGenException& e) {
        m_json_valid = false;
        LOG4CPLUS_ERROR(ldap_handler_detail::logger(),
                        "ldap element level: " << m_prev_level << "--" << e.what());
    }
    TermExtractor::init(std::move(event));
}

bool LdapMessageExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext&) {
    using namespace ldap_handler_detail;
    const auto row = m_attr_terms.find({attr->protoId, attr->attrId});
    if (row != m_attr_terms.end()) {
        // A credential: only for streams that ask for it.
        if (attr->attrId == kPassword && !m_password_wanted.load(std::memory_order_relaxed)) return false;
        if (!m_event) return false;  // no event to set it in (no factory)
        ++m_attr_count;
        setEventTermData(m_event, row->second, attr);
        return true;
    }
    if (!m_json_valid) return false;
    const std::size_t n = attr->valueLen > 0 ? static_cast<std::size_t>(attr->valueLen) : 0;
    switch (attr->attrId) {
        case kElementName:
            m_element_name = makeAttrString(attr->value, n);
            m_element_flags |= kHasName;
            break;
        case kElementValue:
            m_element_value = makeAttrString(attr->value, n);
            m_element_flags |= kHasValue;
            break;
        case kElementType:
            m_element_type = makeAttrString(attr->value, n);
            break;
        case kSealAlgo:
            m_seal_algo = makeAttrString(attr->value, n);
            m_element_flags |= kHasSealAlgo;
            break;
        case kPayloadEncrypted:
            m_payload_encrypted = int32Of(attr);
            m_element_flags |= kHasPayloadEncrypted;
            break;
        case kElementNumber:
            m_number = int32Of(attr);
            m_element_flags |= kHasNumber;
            break;
        case kElementLevel:
            m_element_level = int32Of(attr);
            break;
        case kElementEnd:
            // Without a name the element's fields carry over to the next element.
            if (!(m_element_flags & kHasName)) break;
            try {
                if (m_element_level < m_prev_level) {
                    // One object per level step, never more than are open.
                    std::int64_t steps = std::int64_t{m_prev_level} - m_element_level;
                    while (steps-- > 0 && m_open_maps > 0) {
                        m_elements_json.mapClose();
                        --m_open_maps;
                    }
                }
            } catch (const ferrowind::YajlGen::YajlGenJsonCompleteException& e) {
                LOG4CPLUS_ERROR(logger(), "ldap element level: " << m_prev_level << "--" << e.what());
                break;
            } catch (const ferrowind::YajlGen::YajlGenException& e) {
                m_json_valid = false;
                LOG4CPLUS_ERROR(logger(), "ldap element level: " << m_prev_level << "--" << e.what());
                break;
            }
            serialize_json();
            break;
        default:
            break;
    }
    return false;
}

void LdapMessageExtractor::serialize_json() {
    if (!m_json_valid) return;
    const auto level = static_cast<std::uint32_t>(m_element_level);
    ldap_handler_detail::writeJson(m_json_valid, m_prev_level, [&] {
        if (level == 126 && m_element_type == "SEQUENCE") {
            m_prev_level = 126;
            resetElement();
            return;
        }
        if (level > 126) {
            resetElement();
            return;
        }
        const unsigned max = QosmosProtocol::m_max_field_size.load(std::memory_order_relaxed);
        if ((max != 0 && generatedSize() > max) || m_element_flags == 0) {
            m_prev_level = m_element_level;
            resetElement();
            return;
        }
        if (m_element_type == "SEQUENCE") {
            m_elements_json.jsonEmit(m_element_name.c_str());
            m_elements_json.mapOpen();
            ++m_open_maps;
        } else if (m_element_flags == (kHasName | kHasValue)) {
            m_elements_json.jsonEmit(m_element_name, m_element_value);
        } else {
            if (m_element_value.empty()) m_element_flags &= ~kHasValue;
            if (m_element_flags == (kHasName | kHasNumber)) {
                m_elements_json.jsonEmit(m_element_name, static_cast<long long>(m_number));
            } else if (level < 126 && (m_element_flags & kHasName)) {
                m_elements_json.jsonEmit(m_element_name.c_str());
                m_elements_json.mapOpen();
                if (m_element_flags & kHasValue) m_elements_json.jsonEmit("value", m_element_value);
                if (m_element_flags & kHasSealAlgo) m_elements_json.jsonEmit("seal_algo", m_seal_algo);
                if (m_element_flags & kHasPayloadEncrypted)
                    m_elements_json.jsonEmit("payload_encrypted",
                                             static_cast<long long>(m_payload_encrypted));
                if (m_element_flags & kHasNumber)
                    m_elements_json.jsonEmit("number", static_cast<long long>(m_number));
                m_elements_json.mapClose();
            }
        }
        m_prev_level = m_element_level;
        resetElement();
    });
}

void LdapMessageExtractor::close_json() {
    if (!m_json_valid) return;
    ldap_handler_detail::writeJson(m_json_valid, m_prev_level, [&] {
        while (m_open_maps > 0) {
            m_elements_json.mapClose();
            --m_open_maps;
        }
        m_elements_json.mapClose();
    });
}

void LdapMessageExtractor::finishEvent(const ferrowind::FlowTerms& flowTerms) {
    if (!m_event) return;
    serialize_json();
    close_json();
    if (m_json_valid) {
        const unsigned char* buf = nullptr;
        std::size_t len = 0;
        yajl_gen_get_buf(m_elements_json.get(), &buf, &len);
        std::string text(reinterpret_cast<const char*>(buf), len);
        yajl_gen_clear(m_elements_json.get());
        m_event->setString(m_elements_term_ref.load(std::memory_order_relaxed), text);
    } else {
        LOG4CPLUS_ERROR(ldap_handler_detail::logger(), "invalid json object not added to the event");
    }
    TermExtractor::finishEvent(flowTerms);
}

const _TERM_ATTR_TUPLE* LdapProtocolHandler::getAttributeMappingTable() {
    return ldap_handler_detail::kTerms;
}

void LdapProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(dpi::ids::ldap::kProtocol, getAttributeMappingTable(), vocabulary);
    LdapMessageExtractor::m_elements_term_ref = findTerm(vocabulary, "ldap.elements");
}

void LdapProtocolHandler::setEventTerms(const ferrowind::Vocabulary& vocabulary,
                                        const std::set<TermRef>& wanted) {
    using namespace ldap_handler_detail;
    const TermRef password = vocabulary.findTerm("ldap.password");
    const bool passwordWanted = password && wanted.count(password) != 0;
    const bool changed = LdapMessageExtractor::m_password_wanted.exchange(passwordWanted) != passwordWanted;
    const bool on = wanted.count(m_term_map.m_event_term_ref) != 0;
    m_is_enabled.store(on);
    if (!QosmosDpiManager::running()) return;
    if (on && !m_hooks_registered.load()) {
        setProtocolAttributeHooks();
    } else if (!on && m_hooks_registered.load()) {
        removeProtocolAttributeHooks();
    } else if (on && changed) {
        QosmosDpiManager::regAttrInternal(kProtocol, kPassword, passwordWanted);
    }
}

void LdapProtocolHandler::setProtocolAttributeHooks() {
    using namespace ldap_handler_detail;
    if (m_hooks_registered.load() || !m_is_enabled.load()) return;
    for (const auto& [key, term] : m_term_map)
        if (key.second != kPassword || LdapMessageExtractor::m_password_wanted.load())
            QosmosDpiManager::regAttrInternal(key.first, key.second, true);
    for (int a : kElements) QosmosDpiManager::regAttrInternal(kProtocol, a, true);
    QosmosDpiManager::regAttrInternal(kProtocol, QMDPI_ATTR_END_OF_MESSAGE, true);
    m_hooks_registered.store(true);
}

void LdapProtocolHandler::removeProtocolAttributeHooks() {
    using namespace ldap_handler_detail;
    if (!m_hooks_registered.load()) return;
    for (const auto& [key, term] : m_term_map)
        QosmosDpiManager::regAttrInternal(key.first, key.second, false);
    for (int a : kElements) QosmosDpiManager::regAttrInternal(kProtocol, a, false);
    QosmosDpiManager::regAttrInternal(kProtocol, QMDPI_ATTR_END_OF_MESSAGE, false);
    m_hooks_registered.store(false);
}

const std::vector<int>& LdapProtocolHandler::registeredAttributes() { return ldap_handler_detail::kElements; }

}  // namespace qosmos::handlers
