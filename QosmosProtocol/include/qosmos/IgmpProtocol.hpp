// One "igmp.event" per IGMP message (v1, v2, v3 queries and reports).
#pragma once

#include <qosmos/L3Plugin.hpp>

#include <atomic>

class IgmpProtocol : public l3::MessagePlugin {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;

    IgmpProtocol();
    static const log4cplus::Logger& logger();

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    ferrowind::ProtocolPtr clone() const override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override { return "igmp"; }
    std::string getProtocolStack() const override;

    void setVersion(const char* data, std::size_t length);
    // Each reads only inside the `length` bytes; what a message announces
    // beyond them is left out.
    bool generateEvent(ferrowind::EventPtr& event, const char* data, std::size_t length, void* packet);
    bool generateIgmpv1v2Event(ferrowind::EventPtr& event, const char* data, std::size_t length,
                               void* packet);
    bool generateIgmpv3QueryEvent(ferrowind::EventPtr& event, const char* data, std::size_t length,
                                  void* packet);
    bool generateIgmpv3ReportEvent(ferrowind::EventPtr& event, const char* data, std::size_t length,
                                   void* packet);

    std::uint8_t version() const { return m_version; }
    static bool isEnabled() { return m_is_enabled.load(std::memory_order_relaxed); }

private:
    void begin(ferrowind::EventPtr& event);
    void addType(ferrowind::Event& event);
    void addAddress(ferrowind::Event& event, TermRef term, const unsigned char* bytes);

    std::uint8_t m_version = 0;
    std::uint8_t m_type = 0;
    TermRef m_igmp_event = 0, m_igmp_type = 0, m_igmp_type_string = 0, m_igmp_checksum = 0,
            m_igmp_max_resp_time = 0, m_igmp_multicast_address = 0, m_igmp_misc = 0, m_igmp_qqic = 0,
            m_igmp_num_sources = 0, m_igmp_source_address = 0, m_igmp_num_groups = 0,
            m_igmp_group_record_type = 0, m_igmp_group_record_type_string = 0,
            m_igmp_group_record_aux_data_len = 0, m_igmp_group_record_num_sources = 0,
            m_igmp_group_record_multicast_address = 0, m_igmp_group_record_source_address = 0,
            m_igmp_group_record_aux_data = 0;

    static std::atomic<bool> m_is_enabled;
};
