#include <qosmos/IgmpProtocol.hpp>

#include <dssl/packet.h>

using namespace ferrowind;

std::atomic<bool> IgmpProtocol::m_is_enabled{false};

namespace igmp_names {

const char* typeName(unsigned type) {
    switch (type) {
        case 0x12:
        case 0x16:
        case 0x22:
            return "Membership Report";
        case 0x11:
            return "Membership Query";
        case 0x17:
            return "Leave Group";
        default:
            return "Unsupported type";
    }
}

const char* recordTypeName(unsigned type) {
    static const char* const names[] = {"Mode Is Include",        "Mode Is Exclude",
                                        "Change To Include Mode", "Change To Exclude Mode",
                                        "Allow New Sources",      "Block Old Sources"};
    return type >= 1 && type <= 6 ? names[type - 1] : "Unsupported type";
}

}  // namespace igmp_names

IgmpProtocol::IgmpProtocol() : l3::MessagePlugin(logger()) {}

const log4cplus::Logger& IgmpProtocol::logger() {
    static const log4cplus::Logger instance = log4cplus::Logger::getInstance("stream.IgmpProtocol");
    return instance;
}

void IgmpProtocol::setConfig(const Vocabulary& vocabulary, xmlNode* config) {
    configureBase(vocabulary, config);
    m_igmp_event = findTerm(vocabulary, "igmp.event");
    m_igmp_type = findTerm(vocabulary, "igmp.type");
    m_igmp_type_string = findTerm(vocabulary, "igmp.type-string");
    m_igmp_checksum = findTerm(vocabulary, "igmp.checksum");
    m_igmp_max_resp_time = findTerm(vocabulary, "igmp.max-resp-time");
    m_igmp_multicast_address = findTerm(vocabulary, "igmp.multicast-address");
    m_igmp_misc = findTerm(vocabulary, "igmp.misc");
    m_igmp_qqic = findTerm(vocabulary, "igmp.qqic");
    m_igmp_num_sources = findTerm(vocabulary, "igmp.num-sources");
    m_igmp_source_address = findTerm(vocabulary, "igmp.source-address");
    m_igmp_num_groups = findTerm(vocabulary, "igmp.num-groups");
    m_igmp_group_record_type = findTerm(vocabulary, "igmp.group-record-type");
    m_igmp_group_record_type_string = findTerm(vocabulary, "igmp.group-record-type-string");
    m_igmp_group_record_aux_data_len = findTerm(vocabulary, "igmp.group-record-aux-data-len");
    m_igmp_group_record_num_sources = findTerm(vocabulary, "igmp.group-record-num-sources");
    m_igmp_group_record_multicast_address = findTerm(vocabulary, "igmp.group-record-multicast-address");
    m_igmp_group_record_source_address = findTerm(vocabulary, "igmp.group-record-source-address");
    m_igmp_group_record_aux_data = findTerm(vocabulary, "igmp.group-record-aux-data");
}

void IgmpProtocol::setEventTerms(const Vocabulary& vocabulary, const std::set<TermRef>& terms) {
    m_is_enabled.store(terms.count(findTerm(vocabulary, "igmp.event")) != 0, std::memory_order_relaxed);
}

ProtocolPtr IgmpProtocol::clone() const {
    auto copy = std::make_shared<IgmpProtocol>();
    copy->copyBase(*this);
    copy->m_igmp_event = m_igmp_event;
    copy->m_igmp_type = m_igmp_type;
    copy->m_igmp_type_string = m_igmp_type_string;
    copy->m_igmp_checksum = m_igmp_checksum;
    copy->m_igmp_max_resp_time = m_igmp_max_resp_time;
    copy->m_igmp_multicast_address = m_igmp_multicast_address;
    copy->m_igmp_misc = m_igmp_misc;
    copy->m_igmp_qqic = m_igmp_qqic;
    copy->m_igmp_num_sources = m_igmp_num_sources;
    copy->m_igmp_source_address = m_igmp_source_address;
    copy->m_igmp_num_groups = m_igmp_num_groups;
    copy->m_igmp_group_record_type = m_igmp_group_record_type;
    copy->m_igmp_group_record_type_string = m_igmp_group_record_type_string;
    copy->m_igmp_group_record_aux_data_len = m_igmp_group_record_aux_data_len;
    copy->m_igmp_group_record_num_sources = m_igmp_group_record_num_sources;
    copy->m_igmp_group_record_multicast_address = m_igmp_group_record_multicast_address;
    copy->m_igmp_group_record_source_address = m_igmp_group_record_source_address;
    copy->m_igmp_group_record_aux_data = m_igmp_group_record_aux_data;
    return copy;
}

std::string IgmpProtocol::getProtocolStack() const {
    switch (m_version) {
        case 1:
            return "ip:igmp1";
        case 2:
            return "ip:igmp2";
        case 3:
            return "ip:igmp3";
        default:
            return "ip:igmp";
    }
}

void IgmpProtocol::setVersion(const char* data, std::size_t length) {
    const auto* m = reinterpret_cast<const unsigned char*>(data);
    m_version = 0;
    m_type = (m && length >= 1) ? m[0] : 0;
    if (!m || length == 0) return;
    if ((m_type == 0x11 && length > 11) || m_type == 0x22)
        m_version = 3;
    else if (m_type == 0x16 || m_type == 0x17)
        m_version = 2;
    else if ((m_type == 0x11 || m_type == 0x12) && length >= 2)
        m_version = m[1] != 0 ? 2 : 1;
}

boost::tribool IgmpProtocol::readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                                      boost::posix_time::ptime flowTime, boost::posix_time::ptime,
                                      EventContainer& events, boost::system::error_code&) {
    if (!isEnabled()) return boost::indeterminate;
    if (!data) length = 0;
    startMetrics(flowTime);
    m_metrics.updateStats(fromClient, static_cast<const DSSL_Pkt*>(packet), static_cast<unsigned>(length));
    setVersion(data, length);
    EventPtr event;
    bool result;
    if (m_version == 1 || m_version == 2)
        result = generateIgmpv1v2Event(event, data, length, packet);
    else if (m_version == 3 && m_type == 0x11)
        result = generateIgmpv3QueryEvent(event, data, length, packet);
    else if (m_version == 3 && m_type == 0x22)
        result = generateIgmpv3ReportEvent(event, data, length, packet);
    else
        result = generateEvent(event, data, length, packet);
    events.push_back(event);
    return result;
}

void IgmpProtocol::begin(EventPtr& event) {
    m_attribute_count = 0;
    m_event_factory.create(event, m_igmp_event);
}

void IgmpProtocol::addType(Event& e) {
    e.insert(m_igmp_type, static_cast<unsigned>(m_type));
    e.setString(m_igmp_type_string, igmp_names::typeName(m_type));
    m_attribute_count += 2;
}

void IgmpProtocol::addAddress(Event& e, TermRef term, const unsigned char* bytes) {
    char text[16];
    l3::formatIpv4(bytes, text);
    e.setString(term, text);
    ++m_attribute_count;
}

bool IgmpProtocol::generateEvent(EventPtr& event, const char*, std::size_t length, void*) {
    begin(event);
    try {
        if (length >= 1) addType(*event);
        m_metrics.addFlowFields(*event, m_flow_terms);
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    return true;
}

bool IgmpProtocol::generateIgmpv1v2Event(EventPtr& event, const char* data, std::size_t length, void*) {
    begin(event);
    Event& e = *event;
    const auto* m = reinterpret_cast<const unsigned char*>(data);
    try {
        addType(e);
        if (length >= 4) {
            e.insert(m_igmp_checksum, static_cast<unsigned>(dssl_get16(m + 2)));
            ++m_attribute_count;
        }
        if (length >= 8) addAddress(e, m_igmp_multicast_address, m + 4);
        if (m_version == 2 && length >= 2) {
            e.insert(m_igmp_max_resp_time, m[1] * 0.1);
            ++m_attribute_count;
        }
        m_metrics.addFlowFields(e, m_flow_terms);
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    return true;
}

bool IgmpProtocol::generateIgmpv3QueryEvent(EventPtr& event, const char* data, std::size_t length, void*) {
    begin(event);
    Event& e = *event;
    const auto* m = reinterpret_cast<const unsigned char*>(data);
    try {
        // A version 3 query has at least 12 bytes (setVersion).
        addType(e);
        e.insert(m_igmp_checksum, static_cast<unsigned>(dssl_get16(m + 2)));
        e.insert(m_igmp_max_resp_time, m[1] * 0.1);
        e.insert(m_igmp_misc, static_cast<unsigned>(m[8]));
        e.insert(m_igmp_qqic, static_cast<unsigned>(m[9]));
        m_attribute_count += 4;
        addAddress(e, m_igmp_multicast_address, m + 4);
        const unsigned sources = dssl_get16(m + 10);
        e.insert(m_igmp_num_sources, sources);
        ++m_attribute_count;
        for (std::size_t i = 0, pos = 12; i < sources && pos + 4 <= length; ++i, pos += 4)
            addAddress(e, m_igmp_source_address, m + pos);
        m_metrics.addFlowFields(e, m_flow_terms);
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    return true;
}

bool IgmpProtocol::generateIgmpv3ReportEvent(EventPtr& event, const char* data, std::size_t length, void*) {
    begin(event);
    Event& e = *event;
    const auto* m = reinterpret_cast<const unsigned char*>(data);
    try {
        addType(e);
        if (length >= 4) {
            e.insert(m_igmp_checksum, static_cast<unsigned>(dssl_get16(m + 2)));
            ++m_attribute_count;
        }
        if (length >= 8) {
            const unsigned groups = dssl_get16(m + 6);
            e.insert(m_igmp_num_groups, groups);
            ++m_attribute_count;
            std::size_t pos = 8;
            // A record is reported only when its fixed 8 bytes are there.
            for (unsigned g = 0; g < groups && pos + 8 <= length; ++g) {
                const unsigned char* r = m + pos;
                const unsigned record_type = r[0], aux_words = r[1], sources = dssl_get16(r + 2);
                e.insert(m_igmp_group_record_type, record_type);
                e.setString(m_igmp_group_record_type_string, igmp_names::recordTypeName(record_type));
                e.insert(m_igmp_group_record_aux_data_len, aux_words);
                m_attribute_count += 3;
                addAddress(e, m_igmp_group_record_multicast_address, r + 4);
                e.insert(m_igmp_group_record_num_sources, sources);
                ++m_attribute_count;
                pos += 8;
                const std::size_t list_end = pos + 4ull * sources;
                for (; pos < list_end && pos + 4 <= length; pos += 4)
                    addAddress(e, m_igmp_group_record_source_address, m + pos);
                if (list_end > length) break;  // source list cut short: nothing more to read
                const std::size_t aux = 4u * aux_words;
                if (aux != 0) {
                    if (pos + aux > length) break;
                    e.insert(m_igmp_group_record_aux_data,
                             Event::BlobParams(e.getAllocator(), data + pos, aux));
                    ++m_attribute_count;
                }
                pos += aux;
            }
        }
        m_metrics.addFlowFields(e, m_flow_terms);
    } catch (const Event::ExceptionWithTermRef& ex) {
        rethrowTermError(ex);
    }
    return true;
}
