#include <qosmos/ModbusProtocolHandler.hpp>

#include <dpi/ids/modbus.hpp>

#include <string>

namespace qosmos::handlers {

namespace modbus_handler_detail {

namespace ids = dpi::ids::modbus;

constexpr _TERM_ATTR_TUPLE kTerms[] = {
    {0, ids::kTransactionId, "modbus.transaction-id"},
    {0, ids::kProtocolId, "modbus.protocol-id"},
    {0, ids::kLength, "modbus.length"},
    {0, ids::kUnitIdentifier, "modbus.unit-identifier"},
    {0, ids::kFunctionCode, "modbus.function-code"},
    {0, ids::kFunctionSubcode, "modbus.function-subcode"},
    {0, ids::kExceptionCode, "modbus.exception-code"},
    {0, ids::kPdu, "modbus.pdu"},
    {0, ids::kStartingAddress, "modbus.starting-address"},
    {0, ids::kQuantityOfCoils, "modbus.quantity-of-coils"},
    {0, ids::kOutputAddress, "modbus.output-address"},
    {0, ids::kOutputValue, "modbus.output-value"},
    {0, ids::kQuantityOfOutputs, "modbus.quantity-of-outputs"},
    {0, ids::kByteCount, "modbus.byte-count"},
    {0, ids::kRequestDataLength, "modbus.request-data-length"},
    {0, ids::kReferenceType, "modbus.reference-type"},
    {0, ids::kFileNumber, "modbus.file-number"},
    {0, ids::kRecordNumber, "modbus.record-number"},
    {0, ids::kRecordLength, "modbus.record-length"},
    {0, ids::kRecordData, "modbus.record-data"},
    {0, ids::kReferenceAddress, "modbus.reference-address"},
    {0, ids::kAndMask, "modbus.and-mask"},
    {0, ids::kOrMask, "modbus.or-mask"},
    {0, ids::kWriteRegistersValue, "modbus.write-registers-value"},
    {0, ids::kFifoPointerAddress, "modbus.fifo-pointer-address"},
    {0, ids::kMeiType, "modbus.mei-type"},
    {0, ids::kRespDataLength, "modbus.resp-data-length"},
    {0, ids::kReadRegistersValue, "modbus.read-registers-value"},
    {0, ids::kFifoCount, "modbus.fifo-count"},
    {0, ids::kInvalidCodes, "modbus.invalid-codes"},
    {0, ids::kCoilStatus, "modbus.coil-status"},
    {0, ids::kOutputData, "modbus.output-data"},
    {0, ids::kStatus, "modbus.status"},
    {0, ids::kEventCount, "modbus.event-count"},
    {0, ids::kMessageCount, "modbus.message-count"},
    {0, ids::kEvents, "modbus.events"},
    {0, ids::kOutputsValue, "modbus.outputs-value"},
    {0, ids::kFileRespLength, "modbus.file-resp-length"},
    {0, ids::kErrorCode, "modbus.error-code"},
    {0, ids::kEvent44, "modbus.event"},
    {0, ids::kTransactionMarker, "modbus.event"},
    {0, 617, "modbus.event"},
    {0, 0, nullptr},
};

std::string lowerHex(const char* value, int length) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    if (!value || length <= 0) return out;
    out.reserve(static_cast<std::size_t>(length) * 2);
    for (int i = 0; i < length; ++i) {
        const auto b = static_cast<unsigned char>(value[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

}  // namespace modbus_handler_detail

bool ModbusTermExtractor::processEvent(const QosmosAttrInfo* attr, FlowPacketContext& ctx) {
    namespace ids = dpi::ids::modbus;
    if (attr->attrId == ids::kPdu || attr->attrId == ids::kCoilStatus) {
        // Raw bytes as hex text; they alone do not make a message worth an event.
        const TermRef term = termOf(attr);
        if (!term) return false;
        if (m_event) m_event->setString(term, modbus_handler_detail::lowerHex(attr->value, attr->valueLen));
        return true;
    }
    return IndexedTermExtractor::processEvent(attr, ctx);
}

const _TERM_ATTR_TUPLE* ModbusProtocolHandler::getAttributeMappingTable() {
    return modbus_handler_detail::kTerms;
}

void ModbusProtocolHandler::setVocabulary(const ferrowind::Vocabulary& vocabulary) {
    m_term_map.init(2822, getAttributeMappingTable(), vocabulary);
}

}  // namespace qosmos::handlers
