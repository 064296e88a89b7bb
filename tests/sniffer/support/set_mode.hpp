// Sets a reactor's capture mode from a configuration holding the given root children.
#pragma once

#include <sniffer/SnifferReactor.hpp>

#include <libxml/parser.h>

#include <memory>
#include <string>

namespace reactortest {

inline void setModeFrom(ferrowind::SnifferReactor& reactor, const std::string& children) {
    const std::string text = "<FwConfig>" + children + "</FwConfig>";
    std::unique_ptr<xmlDoc, void (*)(xmlDoc*)> doc(
        xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr, 0), xmlFreeDoc);
    reactor.setMode(xmlDocGetRootElement(doc.get()));
}

}  // namespace reactortest
