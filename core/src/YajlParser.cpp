#include <ferrowind/YajlParser.hpp>

namespace ferrowind {

YajlParser::YajlParser(const std::string& text) {
    // yajl_tree_parse needs a NUL-terminated text; an embedded NUL ends it
    // early, which then fails as an incomplete document.
    m_tree = yajl_tree_parse(text.c_str(), nullptr, 0);
    if (!m_tree) throw JSONParseException();
}

YajlParser::~YajlParser() { yajl_tree_free(m_tree); }

namespace {

yajl_val lookup(yajl_val object, const char** path, yajl_type type) {
    if (!object || !path) return nullptr;
    return yajl_tree_get(object, path, type);
}

}  // namespace

void YajlParser::getString(std::string& out, yajl_val object, const char** path) {
    const yajl_val value = lookup(object, path, yajl_t_string);
    const char* text = value ? YAJL_GET_STRING(value) : nullptr;
    if (text) {
        out.assign(text);
    } else {
        out.clear();
    }
}

std::int64_t YajlParser::getInt(yajl_val object, const char** path) {
    const yajl_val value = lookup(object, path, yajl_t_number);
    // yajl marks a number as an integer only when it has no fraction or
    // exponent and strtoll took it without overflow.
    if (!value || !YAJL_IS_INTEGER(value)) throw JSONParseException();
    return YAJL_GET_INTEGER(value);
}

bool YajlParser::getBool(yajl_val object, const char** path) {
    const yajl_val value = lookup(object, path, yajl_t_any);
    if (YAJL_IS_TRUE(value)) return true;
    if (YAJL_IS_FALSE(value)) return false;
    throw JSONParseException();
}

void YajlParser::getStringArray(std::vector<std::string>& out, yajl_val object, const char** path) {
    const yajl_val value = lookup(object, path, yajl_t_array);
    if (!value || !YAJL_IS_ARRAY(value)) return;
    std::vector<std::string> found;
    for (std::size_t i = 0; i < value->u.array.len; ++i) {
        const yajl_val item = value->u.array.values[i];
        if (!YAJL_IS_STRING(item)) throw JSONParseException();
        const char* text = YAJL_GET_STRING(item);
        if (text && *text) found.emplace_back(text);
    }
    out.insert(out.end(), found.begin(), found.end());
}

}  // namespace ferrowind
