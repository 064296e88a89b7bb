// The fixed table from flat .conf keys to the XML configuration elements.
#pragma once

#include <map>
#include <string>

namespace ferrowind::capture {

class ConfigParamMap {
public:
    using ParamMap = std::map<std::string, std::string>;
    using NestedParamMap = std::map<std::string, ParamMap>;

    // Flat key (or family key) -> element name.
    static const ParamMap CONFIG_PARAM_MAP;
    // Family key -> (field -> sub-element name). A sub-element name that
    // begins with '*' names an attribute of the family element.
    static const NestedParamMap NESTED_CONFIG_PARAM_MAP;

    // The element of a key; empty when the key is not known.
    static std::string elementName(const std::string& key);
    // Whether the key names a numbered family (family.N.field keys).
    static bool isFamily(const std::string& key);
    // The sub-element of a family's field; empty when either is not known.
    static std::string subElementName(const std::string& family, const std::string& field);
};

}  // namespace ferrowind::capture
