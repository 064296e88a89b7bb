// The single-event handler: the class treats its attributes itself and holds
// at most one pending event, into which it counts the flow's packets.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <cstdint>

namespace qosmos::handlers {

template <class T>
class ScalarProtocolHandler : public ProtocolHandler<T> {
public:
    using EventContainer = ferrowind::EventContainer;
    using FlowTerms = ferrowind::FlowTerms;
    using Base = ProtocolHandler<T>;

    virtual void initEvent(const QosmosAttrInfo* attr) {
        if (!this->m_event_factory || m_event) return;
        this->m_event_factory->create(m_event, T::eventTermRef());
        if (attr && !attr->time.is_special()) m_metrics.reset(attr->time);
    }

    virtual void finishEvent(ferrowind::EventPtr& event, const FlowTerms& flowTerms) {
        if (event && m_metrics.m_valid) m_metrics.addFlowFields(*event, flowTerms);
    }

    virtual void setReverseDirectionFlag(bool reverse) { m_metrics.m_reverse_direction = reverse; }

    bool processFlowContext(EventContainer&, const FlowPacketContext& ctx, const FlowTerms&) override {
        if (ctx.inPacket && static_cast<std::int32_t>(ctx.packetCount) != m_last_packet) {
            if (!m_metrics.m_valid) m_metrics.reset(ctx.flowTime);
            setReverseDirectionFlag(ctx.fromClient ? ctx.dpiDirection == 2 : ctx.dpiDirection == 1);
            m_metrics.updateStats(ctx.dpiDirection == 1, ctx.packet, static_cast<unsigned>(ctx.length));
        }
        m_last_packet = static_cast<std::int32_t>(ctx.packetCount);
        return false;
    }

    bool finishAllEvents(EventContainer& events, const FlowPacketContext& ctx,
                         const FlowTerms& flowTerms) override {
        if (!m_event) return false;
        processFlowContext(events, ctx, flowTerms);
        finishEvent(m_event, flowTerms);
        Base::emit(events, m_event);
        reset();
        return true;
    }

    void reset() override {
        m_event.reset();
        m_metrics.m_new_flow = false;
        m_metrics.m_valid = false;
        m_last_packet = 0;
    }

    ferrowind::EventPtr m_event;
    ferrowind::AppFlowMetrics m_metrics;
    std::int32_t m_last_packet = 0;
};

}  // namespace qosmos::handlers
