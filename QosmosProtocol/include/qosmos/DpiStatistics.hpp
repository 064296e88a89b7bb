// The DPI engine's and the protocol handlers' counters, per protocol, for the
// agent's statistics (JSON and the FwStats XML).
#pragma once

#include <ferrowind/YajlGen.hpp>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

struct DpiProtocolStatistics {
    int id = 0;
    std::string name;
    // The engine's probe and dissector (zero while no engine runs).
    std::uint64_t flows = 0, attributes = 0, messages = 0, giveUps = 0, errors = 0;
    // The protocol's handler class, when it has one.
    bool hasHandler = false;
    std::uint64_t handlerFlows = 0, handlerAttributes = 0, handlerEvents = 0, handlerErrors = 0;
};

// Every protocol for which the engine or its handler counted anything, in id order.
std::vector<DpiProtocolStatistics> dpiStatistics();

// "protocols": [{"id", "name", "flows", ..., "handler": {...}}, ...] inside an open map.
void emitDpiStatistics(ferrowind::YajlGen& gen);

// <Dpi><Protocol id="" name=""><Flows>...</Flows>...<Handler>...</Handler></Protocol></Dpi>
void writeDpiStatisticsXML(std::ostream& out);
