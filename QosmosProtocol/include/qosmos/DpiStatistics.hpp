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

// The NFS file-handle caches shared by the processing threads (MOUNT's and NFS's).
struct FileHandleCacheStatistics {
    std::string name;  // "mount", "nfs"
    std::uint64_t entries = 0, bytes = 0, capacity = 0, maxBytes = 0;
    std::uint64_t stores = 0, hits = 0, misses = 0, cleaned = 0, evicted = 0;
};
// The caches that stored or were asked anything.
std::vector<FileHandleCacheStatistics> fileHandleCacheStatistics();

// "protocols": [{"id", "name", "flows", ..., "handler": {...}}, ...] inside an open map, then
// "fileHandleCaches": [{"name", "entries", ...}] when a cache was used.
void emitDpiStatistics(ferrowind::YajlGen& gen);

// <Dpi><Protocol id="" name=""><Flows>...</Flows>...<Handler>...</Handler></Protocol>
// <FileHandleCache name="">...</FileHandleCache></Dpi>
void writeDpiStatisticsXML(std::ostream& out);
