// The engine's catalogue: every protocol id and name with its parent, and every attribute id,
// name, data type and parent attribute id. One table (dpi/src/catalogue.cpp); the handlers'
// vocabulary types are checked against it.
#pragma once

#include <cstdint>
#include <span>

namespace dpi {

struct ProtocolEntry {
    int id;
    const char* name;
    int parent;  // protocol id of the layer below (0: none)
};

struct AttrEntry {
    int protocol;  // 0: reported by every protocol (end of message)
    int id;
    const char* name;
    int type;    // QMDPI_DT_*
    int parent;  // parent attribute id, 0 when none
};

std::span<const ProtocolEntry> protocols();
// Sorted by (protocol, id).
std::span<const AttrEntry> attributes();

const ProtocolEntry* findProtocol(int id);
const ProtocolEntry* findProtocol(const char* name);
// The protocol's own entry, else the entry every protocol shares (protocol 0).
const AttrEntry* findAttr(int protocol, int id);
const AttrEntry* findAttr(int protocol, const char* name);
// The vocabulary data type (ferrowind::Vocabulary::DataType code) that the handlers' value
// conversion makes of an attribute of this data type: a term fed by the attribute must have it.
// 0 for a type that carries no value.
int vocabularyTypeOf(int attributeType);

// Position of an entry in attributes() (for per-attribute switches).
inline size_t attrIndex(const AttrEntry* e) { return static_cast<size_t>(e - attributes().data()); }

}  // namespace dpi
