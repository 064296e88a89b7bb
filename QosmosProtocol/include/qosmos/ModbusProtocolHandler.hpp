// Modbus/TCP: one "modbus.event" per transaction, the request and its response
// paired by their transaction id; the PDU and the coil status as hex text.
#pragma once

#include <qosmos/HierarchicalProtocolHandler.hpp>

namespace qosmos::handlers {

class ModbusTermExtractor : public IndexedTermExtractor {
public:
    using IndexedTermExtractor::IndexedTermExtractor;

    bool processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) override;
};

class ModbusProtocolHandler
    : public IndexedHierarchicalProtocolHandler<ModbusProtocolHandler, 2822, 1, ModbusTermExtractor> {
public:
    using Family = IndexedHierarchicalProtocolHandler<ModbusProtocolHandler, 2822, 1, ModbusTermExtractor>;
    explicit ModbusProtocolHandler(unsigned maxStored = 10) : Family(maxStored) {}

    static const _TERM_ATTR_TUPLE* getAttributeMappingTable();
    static void setVocabulary(const ferrowind::Vocabulary& vocabulary);
};

}  // namespace qosmos::handlers
