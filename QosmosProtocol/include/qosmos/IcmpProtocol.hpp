// One "icmp.event" per ICMP or ICMPv6 message; a reply from the server side
// carries the time since the latest client-side message.
#pragma once

#include <qosmos/L3Plugin.hpp>

#include <atomic>

class IcmpProtocol : public l3::MessagePlugin {
public:
    using TermRef = ferrowind::Vocabulary::TermRef;

    IcmpProtocol();
    static const log4cplus::Logger& logger();

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    ferrowind::ProtocolPtr clone() const override;
    boost::tribool readNext(bool fromClient, const char* data, std::size_t length, void* packet,
                            boost::posix_time::ptime flowTime, boost::posix_time::ptime packetTime,
                            ferrowind::EventContainer& events, boost::system::error_code& error) override;
    void setEventTerms(const ferrowind::Vocabulary& vocabulary, const std::set<TermRef>& terms) override;
    const char* protocolName() const override { return "icmp"; }
    std::string getProtocolStack() const override { return m_version == 6 ? "ip:icmp6" : "ip:icmp"; }

    bool generateEvent(ferrowind::EventPtr& event, const char* data, std::size_t length, void* packet);

    // ICMPv4 names.
    static std::string get_type_string(unsigned type);
    static std::string get_type_code_string(unsigned type, unsigned code);
    // ICMPv6 names.
    static std::string get_v6_type_string(unsigned type);
    static std::string get_v6_type_code_string(unsigned type, unsigned code);

    static bool isEnabled() { return m_is_enabled.load(std::memory_order_relaxed); }

private:
    bool m_request_pending = false;
    bool m_event_produced = false;
    std::uint8_t m_version = 4;
    TermRef m_icmp_event = 0, m_icmp_type = 0, m_icmp_type_string = 0, m_icmp_code = 0,
            m_icmp_code_string = 0, m_icmp_id = 0, m_icmp_checksum = 0, m_icmp_sequence = 0, m_icmp_data = 0;
    boost::posix_time::ptime m_request_time{boost::posix_time::not_a_date_time};

    static std::atomic<bool> m_is_enabled;
};
