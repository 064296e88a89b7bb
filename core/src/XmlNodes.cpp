#include "ferrowind/XmlNodes.hpp"

namespace ferrowind::xml {

bool isElement(const xmlNode* node, std::string_view name) {
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           name == reinterpret_cast<const char*>(node->name);
}

const xmlNode* findElement(const xmlNode* first, std::string_view name) {
    for (const xmlNode* n = first; n != nullptr; n = n->next)
        if (isElement(n, name)) return n;
    return nullptr;
}

xmlNode* findElement(xmlNode* first, std::string_view name) {
    return const_cast<xmlNode*>(findElement(static_cast<const xmlNode*>(first), name));
}

const xmlNode* findChild(const xmlNode* parent, std::string_view name) {
    return parent != nullptr ? findElement(static_cast<const xmlNode*>(parent->children), name) : nullptr;
}

xmlNode* findChild(xmlNode* parent, std::string_view name) {
    return parent != nullptr ? findElement(parent->children, name) : nullptr;
}

std::string textOf(const xmlNode* node) {
    if (node == nullptr) return {};
    xmlChar* content = xmlNodeGetContent(node);
    if (content == nullptr) return {};
    std::string text(reinterpret_cast<const char*>(content));
    xmlFree(content);
    return text;
}

bool childOption(const xmlNode* parent, std::string_view name, std::string& value) {
    value = textOf(findChild(parent, name));
    return !value.empty();
}

}  // namespace ferrowind::xml
