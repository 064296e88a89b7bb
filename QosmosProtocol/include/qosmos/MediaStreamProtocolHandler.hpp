// The media-stream family (RTP, RTCP): one term extractor per direction for the flow's whole
// life, a new event for every packet that carries attributes, the stream's identity kept from
// one event to the next by the extractor.
#pragma once

#include <qosmos/ProtocolHandler.hpp>

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace qosmos::handlers {

// T names its protocol (kId), the attribute that starts a new event (kStartAttr), whether an
// end mark appends an event without values (kAppendEmpty), and may add `afterAttribute`.
template <class T, class Extractor>
class MediaStreamProtocolHandler : public ProtocolHandler<T> {
public:
    using EventContainer = ferrowind::EventContainer;
    using FlowTerms = ferrowind::FlowTerms;
    using Base = ProtocolHandler<T>;

    int getId() const override { return T::kId; }
    bool isEnabled() const override { return Base::m_is_enabled.load(std::memory_order_relaxed); }
    std::uint32_t attr_count() const override {
        std::uint32_t n = 0;
        for (const auto& e : m_extractors) n += e.second->m_attr_count;
        return n;
    }

    bool processQosmosEvent(EventContainer& events, FlowPacketContext& ctx, const FlowTerms& flowTerms,
                            QosmosAttrInfo* attr) override {
        int key = getExtractorKey(*attr);
        Extractor* x = nullptr;
        for (auto& e : m_extractors)
            if (e.first == key) x = e.second.get();
        bool appended = false;
        if (!x) {
            auto made = std::make_shared<Extractor>(Base::m_term_map, attr->direction);
            x = made.get();
            m_extractors.emplace_back(key, std::move(made));
            newEvent(*x);
        } else if (!x->m_event) {
            newEvent(*x);
        } else if ((ctx.inPacket && m_last_packet != ctx.packetCount) || attr->attrId == T::kStartAttr) {
            // The first attribute of a new packet, or of a new report: the last event is complete.
            processFlowContext(events, ctx, flowTerms);
            x->finishEvent(flowTerms);
            Base::emit(events, x->m_event);
            x->init(ferrowind::EventPtr());
            reset();
            appended = true;
            newEvent(*x);
        }
        if (attr->attrId == QMDPI_ATTR_END_OF_MESSAGE) {
            if (x->m_event && (T::kAppendEmpty || !x->m_event->empty())) {
                x->finishEvent(flowTerms);
                Base::emit(events, x->m_event);
            }
            std::erase_if(m_extractors, [key](const auto& e) { return e.first == key; });
            reset();
            return true;
        }
        x->processEvent(attr, ctx);
        x->processFlowPacket(ctx);
        processFlowContext(events, ctx, flowTerms);
        static_cast<T*>(this)->afterAttribute(*x, attr);
        return appended;
    }

    bool processFlowContext(EventContainer&, const FlowPacketContext& ctx, const FlowTerms&) override {
        m_last_packet = ctx.packetCount;
        return false;
    }

    bool finishAllEvents(EventContainer& events, const FlowPacketContext&,
                         const FlowTerms& flowTerms) override {
        bool appended = false;
        for (auto& [key, x] : m_extractors) {
            if (x->empty()) continue;
            x->finishEvent(flowTerms);
            Base::emit(events, x->m_event);
            x->init(ferrowind::EventPtr());
            appended = true;
        }
        reset();
        return appended;
    }

    void reset() override { m_last_packet = 0; }

    void afterAttribute(Extractor&, const QosmosAttrInfo*) {}

    std::vector<std::pair<std::int32_t, std::shared_ptr<Extractor>>> m_extractors;
    std::uint32_t m_last_packet = 0;

private:
    void newEvent(Extractor& x) {
        ferrowind::EventPtr event;
        if (this->m_event_factory) this->m_event_factory->create(event, Base::m_term_map.m_event_term_ref);
        x.init(event);
    }
};

}  // namespace qosmos::handlers
