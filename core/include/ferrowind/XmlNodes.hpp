// Reading libxml2 trees: element lookup and text, shared by every reader of
// configuration and key XML. Escaping for writing is dozi::algorithm::xml_encode.
#pragma once

#include <libxml/tree.h>

#include <string>
#include <string_view>

namespace ferrowind::xml {

// Whether `node` is an element named `name`; false for null.
bool isElement(const xmlNode* node, std::string_view name);

// The first element named `name` among `first` and the siblings after it;
// null when there is none.
const xmlNode* findElement(const xmlNode* first, std::string_view name);
xmlNode* findElement(xmlNode* first, std::string_view name);

// The first child element of `parent` named `name` (direct children only);
// null when there is none or `parent` is null.
const xmlNode* findChild(const xmlNode* parent, std::string_view name);
xmlNode* findChild(xmlNode* parent, std::string_view name);

// The whole text content of `node` (all descendant text); "" for null.
std::string textOf(const xmlNode* node);

// Text of the first child element `name` into `value`; false (and `value`
// empty) when the element is absent or has no text.
bool childOption(const xmlNode* parent, std::string_view name, std::string& value);

}  // namespace ferrowind::xml
