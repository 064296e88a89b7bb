// The NetFlow element mappings that the configuration application serves
// (key = value lines, "netflowElement.N.id = ..."), read as the controller
// reads them into the collector's mapping of proprietary elements to
// vocabulary terms, then used on element values. Any text must be taken
// (the lines it can use), or refused with an exception.
#include "netflow_fuzz_support.hpp"
#include "quiet_logger.hpp"

#include <marrowfin/ConfigAssembly.hpp>

#include <netflow/NetflowDecoder.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>

#include <libxml/tree.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

using ferrowind::capture::ConfigAssembly;
using ferrowind::capture::FlatConfig;

namespace {

// The decoder's terms plus a few that mappings name.
const ferrowind::Vocabulary& elementFuzzVocabulary() {
    static const ferrowind::Vocabulary vocabulary = [] {
        ferrowind::Vocabulary v = flowFuzzVocabulary();
        using V = ferrowind::Vocabulary;
        v.addTerm(V::Term("custom.addr", V::TYPE_STRING));
        v.addTerm(V::Term("custom.count", V::TYPE_UINT32));
        v.addTerm(V::Term("custom.big", V::TYPE_UINT64));
        v.addTerm(V::Term("custom.mac", V::TYPE_STRING));
        return v;
    }();
    return vocabulary;
}

std::uint32_t elementFuzzNumber(const std::string& text) {
    return static_cast<std::uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const bool quiet = [] {
        quietFuzzLogger();
        log4cplus::Logger::getRoot().setLogLevel(log4cplus::OFF_LOG_LEVEL);
        return true;
    }();
    (void)quiet;
    static const ConfigAssembly assembly(std::string(MF_SOURCE_DIR) + "/etc",
                                         ferrowind::CAPTURE_RUN_MODE_INDEPENDENT_AGENT);
    const ferrowind::Vocabulary& vocabulary = elementFuzzVocabulary();
    const std::string text(reinterpret_cast<const char*>(data), size);
    FlatConfig flat;
    assembly.getConfigFromConfMemory(flat, text);
    if (flat.empty()) return 0;
    try {
        const auto pulled = ConfigAssembly::createXmlConfigNode(flat);
        // the collector's element: the pulled mappings under "Netflow"
        xmlNode* netflow = xmlNewNode(nullptr, BAD_CAST "Netflow");
        for (xmlNode* n = pulled ? pulled->children : nullptr; n; n = n->next)
            if (n->type == XML_ELEMENT_NODE && xmlStrcmp(n->name, BAD_CAST "NetflowElement") == 0)
                xmlAddChild(netflow, xmlCopyNode(n, 1));
        AsyncNetFlowDecoder decoder(quietFuzzLogger(), 16);
        try {
            decoder.setConfig(vocabulary, netflow->children);
        } catch (...) {
            xmlFreeNode(netflow);
            throw;
        }
        xmlFreeNode(netflow);

        // each mapped element, given values of the lengths exporters send
        static const unsigned char bytes[16] = {0xfe, 0x80, 0, 0, 0, 0,    0,    0,
                                                0,    0,    0, 0, 0, 0x12, 0x34, 0x56};
        ferrowind::EventFactory factory;
        ferrowind::EventPtr event;
        factory.create(event, vocabulary.findTerm("netflow.event"));
        for (const auto& [key, value] : flat) {
            const std::size_t dot = key.rfind('.');
            if (dot == std::string::npos || key.compare(dot + 1, std::string::npos, "id") != 0) continue;
            const std::string prefix = key.substr(0, dot + 1);
            const auto enterprise = flat.find(prefix + "enterpriseid");
            const std::uint32_t e = enterprise == flat.end() ? 0 : elementFuzzNumber(enterprise->second);
            const auto id = static_cast<std::uint16_t>(elementFuzzNumber(value));
            const auto ref = decoder.getElementVocabTerm(e, id);
            for (std::uint32_t length : {1u, 2u, 4u, 6u, 8u, 16u}) {
                if (!decoder.setEventValueCustom(*event, e, id, ref, bytes, length) && ref)
                    decoder.setEventValue(*event, ref, bytes, length);
            }
        }
    } catch (const std::exception&) {
    }
    return 0;
}
