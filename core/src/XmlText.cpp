#include "XmlText.hpp"

#include <libxml/tree.h>

#include "ferrowind/AtomicFile.hpp"

namespace ferrowind::detail {

bool saveXmlDocument(const std::string& file, xmlDoc* doc, const char* encoding) {
    if (doc == nullptr) return false;
    xmlChar* text = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &text, &size, encoding, 1);
    if (text == nullptr || size < 0) {
        xmlFree(text);
        return false;
    }
    const bool ok = replaceFileAtomically(file, std::string_view(reinterpret_cast<const char*>(text), size));
    xmlFree(text);
    return ok;
}

}  // namespace ferrowind::detail
