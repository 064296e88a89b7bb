// Handlers of protocols that take turns: an event covers the client's data and
// the server's answer, and ends when the client speaks again (or at flow end).
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <cstdint>
#include <set>

namespace qosmos::handlers {

// Which side is sending in the current turn.
enum class TurnSide : std::int32_t { none = 0, client = 1, server = 2 };

template <class T, int id, class Extractor>
class FlowDirectionProtocolHandler : public ProtocolHandler<T> {
public:
    using EventContainer = ferrowind::EventContainer;
    using FlowTerms = ferrowind::FlowTerms;
    using ptime = boost::posix_time::ptime;
    using Base = ProtocolHandler<T>;

    FlowDirectionProtocolHandler() : m_extractor(Base::m_term_map) {}

    int getId() const override { return id; }
    bool isEnabled() const override { return Base::m_is_enabled.load(std::memory_order_relaxed); }
    std::uint32_t attr_count() const override { return m_extractor.m_attr_count; }

    static void setVocabulary(const ferrowind::Vocabulary& vocabulary) {
        Base::m_term_map.init(id, T::getAttributeMappingTable(), vocabulary);
        m_sc_ack_time_term_ref = vocabulary.findTerm("flow.sc-ack-time");
        m_cs_ack_time_term_ref = vocabulary.findTerm("flow.cs-ack-time");
    }

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override {
        bool boundary = false;
        bool result = directionStep(events, ctx, flowTerms, boundary);
        if (boundary) m_extractor.processFlowPacket(ctx);
        initEvent();
        m_extractor.processEvent(attr, ctx);
        return result;
    }

    bool processFlowContext(EventContainer& events, const FlowPacketContext& ctx,
                            const FlowTerms& flowTerms) override {
        if (!ctx.inPacket) return false;
        bool boundary = false;
        bool result = directionStep(events, ctx, flowTerms, boundary);
        ptime& first = ctx.fromClient ? m_cs_first_time : m_sc_first_time;
        ptime& last = ctx.fromClient ? m_cs_last_time : m_sc_last_time;
        ptime& ack = ctx.fromClient ? m_cs_ack_time : m_sc_ack_time;
        if (first.is_not_a_date_time()) {
            first = last = ctx.flowTime;
            ack = ctx.packetTime;
        } else if (ctx.flowTime > last) {
            last = ctx.flowTime;
            ack = ctx.packetTime;
        }
        m_extractor.processFlowPacket(ctx);
        return result;
    }

    bool finishAllEvents(EventContainer& events, const FlowPacketContext&,
                         const FlowTerms& flowTerms) override {
        bool emitted = false;
        if (m_extractor.m_event && m_extractor.m_attr_count) {
            m_extractor.finishEvent(flowTerms);
            if (m_cs_first_time.is_not_a_date_time()) {
                m_cs_first_time = m_cs_last_time = m_cs_ack_time = m_sc_first_time;
            } else if (m_sc_first_time.is_not_a_date_time()) {
                m_sc_first_time = m_sc_last_time = m_sc_ack_time = m_cs_last_time;
            }
            if (m_sc_ack_time < m_sc_last_time) m_sc_ack_time = m_sc_last_time;
            if (m_cs_ack_time < m_cs_last_time) m_cs_ack_time = m_cs_last_time;
            ferrowind::Event& e = *m_extractor.m_event;
            e.insert(flowTerms.m_flow_cs_send_time, positive(m_cs_last_time, m_cs_first_time));
            e.insert(flowTerms.m_flow_sc_reply_time, positive(m_sc_first_time, m_cs_last_time));
            e.insert(flowTerms.m_flow_sc_send_time, positive(m_sc_last_time, m_sc_first_time));
            // Undefined references (a vocabulary without the terms) get no value.
            if (TermRef t = m_sc_ack_time_term_ref.load()) e.insert(t, micros(m_sc_ack_time, m_sc_last_time));
            if (TermRef t = m_cs_ack_time_term_ref.load()) e.insert(t, micros(m_cs_ack_time, m_cs_last_time));
            Base::emit(events, m_extractor.m_event);
            emitted = true;
        }
        reset();
        return emitted;
    }

    void reset() override {
        m_cs_first_time = m_cs_last_time = m_sc_first_time = m_sc_last_time = m_cs_ack_time = m_sc_ack_time =
            ptime(boost::posix_time::not_a_date_time);
        m_extractor.init(ferrowind::EventPtr());
    }

    void initEvent() {
        if (!this->m_event_factory || m_extractor.m_event) return;
        ferrowind::EventPtr event;
        this->m_event_factory->create(event, Base::m_term_map.m_event_term_ref);
        m_extractor.init(event);
    }

    static inline std::atomic<TermRef> m_cs_ack_time_term_ref{0};
    static inline std::atomic<TermRef> m_sc_ack_time_term_ref{0};

    TurnSide m_direction_state = TurnSide::none;
    Extractor m_extractor;
    ptime m_cs_first_time{boost::posix_time::not_a_date_time};
    ptime m_cs_last_time{boost::posix_time::not_a_date_time};
    ptime m_sc_first_time{boost::posix_time::not_a_date_time};
    ptime m_sc_last_time{boost::posix_time::not_a_date_time};
    ptime m_cs_ack_time{boost::posix_time::not_a_date_time};
    ptime m_sc_ack_time{boost::posix_time::not_a_date_time};

private:
    // Microseconds from `from` to `to`, modulo 2^32; 0 when either is unset.
    static unsigned micros(const ptime& to, const ptime& from) {
        if (to.is_special() || from.is_special()) return 0;
        return static_cast<unsigned>(static_cast<std::uint64_t>((to - from).total_microseconds()));
    }
    static unsigned positive(const ptime& to, const ptime& from) {
        if (to.is_special() || from.is_special() || !(to > from)) return 0;
        return micros(to, from);
    }

    bool directionStep(EventContainer& events, const FlowPacketContext& ctx, const FlowTerms& flowTerms,
                       bool& boundary) {
        boundary = false;
        if (!ctx.inPacket) return false;
        if (m_direction_state == TurnSide::none) {
            m_direction_state = ctx.fromClient ? TurnSide::client : TurnSide::server;
            boundary = true;
        } else if (m_direction_state == TurnSide::client && ctx.length > 0 && !ctx.fromClient) {
            m_direction_state = TurnSide::server;
        } else if (m_direction_state == TurnSide::server && ctx.length > 0 && ctx.fromClient) {
            m_direction_state = TurnSide::client;
            boundary = true;
        }
        if (!boundary) return false;
        bool result = finishAllEvents(events, ctx, flowTerms);
        initEvent();
        return result;
    }
};

}  // namespace qosmos::handlers
