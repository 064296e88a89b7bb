// Modbus/TCP (protocol 2822): its attribute ids, written once for the dissector, the catalogue, the
// handler's term table and the tests.
//
// Names: k + the catalogue name in UpperCamelCase. Per message (request or response) the dissector
// reports, in this order: kTransactionId (the index that pairs them), kProtocolId, kLength,
// kUnitIdentifier, kFunctionCode (without the exception bit), for an exception response
// kExceptionCode, otherwise the fields of the function code (addresses, quantities, counts and
// values, in wire order), then kPdu (function code and data as sent) and the end mark.
// Quantities: kQuantityOfCoils for reads of bits (1, 2), kQuantityOfOutputs for every other
// quantity (registers read or written, coils written). Single writes (5, 6) give kOutputAddress and
// kOutputValue.
#pragma once

#include <dpi/ids/protocols.hpp>

namespace dpi::ids::modbus {

inline constexpr int kProtocol = kModbus;

enum Attribute : int {
    kTransactionId = 1,
    kProtocolId = 2,
    kLength = 3,
    kUnitIdentifier = 4,
    kFunctionCode = 5,
    kFunctionSubcode = 6,
    kExceptionCode = 7,
    kPdu = 8,
    kStartingAddress = 9,
    kQuantityOfCoils = 10,
    kOutputAddress = 14,
    kOutputValue = 15,
    kQuantityOfOutputs = 17,
    kByteCount = 18,
    kRequestDataLength = 19,
    kReferenceType = 20,
    kFileNumber = 21,
    kRecordNumber = 22,
    kRecordLength = 23,
    kRecordData = 24,
    kReferenceAddress = 25,
    kAndMask = 26,
    kOrMask = 27,
    kWriteRegistersValue = 28,
    kFifoPointerAddress = 29,
    kMeiType = 30,
    kRespDataLength = 31,
    kReadRegistersValue = 32,
    kFifoCount = 33,
    kInvalidCodes = 34,
    kCoilStatus = 35,
    kOutputData = 36,
    kStatus = 37,
    kEventCount = 38,
    kMessageCount = 39,
    kEvents = 40,
    kOutputsValue = 41,
    kFileRespLength = 42,
    kErrorCode = 43,
    kEvent44 = 44,
    kTransactionMarker = 643,
};

}  // namespace dpi::ids::modbus
