#include <dozi/http/types.hpp>

namespace dozi::http {

const char* types::get_response_message(unsigned status_code) {
    switch (status_code) {
        case RESPONSE_CODE_CONTINUE: return RESPONSE_MESSAGE_CONTINUE;
        case RESPONSE_CODE_OK: return RESPONSE_MESSAGE_OK;
        case RESPONSE_CODE_CREATED: return RESPONSE_MESSAGE_CREATED;
        case RESPONSE_CODE_ACCEPTED: return RESPONSE_MESSAGE_ACCEPTED;
        case RESPONSE_CODE_NO_CONTENT: return RESPONSE_MESSAGE_NO_CONTENT;
        case 301: return "Moved Permanently";
        case RESPONSE_CODE_FOUND: return RESPONSE_MESSAGE_FOUND;
        case RESPONSE_CODE_NOT_MODIFIED: return RESPONSE_MESSAGE_NOT_MODIFIED;
        case RESPONSE_CODE_BAD_REQUEST: return RESPONSE_MESSAGE_BAD_REQUEST;
        case RESPONSE_CODE_UNAUTHORIZED: return RESPONSE_MESSAGE_UNAUTHORIZED;
        case RESPONSE_CODE_FORBIDDEN: return RESPONSE_MESSAGE_FORBIDDEN;
        case RESPONSE_CODE_NOT_FOUND: return RESPONSE_MESSAGE_NOT_FOUND;
        case RESPONSE_CODE_METHOD_NOT_ALLOWED: return RESPONSE_MESSAGE_METHOD_NOT_ALLOWED;
        case RESPONSE_CODE_PAYLOAD_TOO_LARGE: return RESPONSE_MESSAGE_PAYLOAD_TOO_LARGE;
        case RESPONSE_CODE_SERVER_ERROR: return RESPONSE_MESSAGE_SERVER_ERROR;
        case RESPONSE_CODE_NOT_IMPLEMENTED: return RESPONSE_MESSAGE_NOT_IMPLEMENTED;
        case 503: return "Service Unavailable";
        default: return "";
    }
}

std::string types::url_encode(const std::string& str) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(str.size());
    for (unsigned char c : str) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0x0f];
        }
    }
    return out;
}

namespace {
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace

std::string types::url_decode(const std::string& str) {
    std::string out;
    out.reserve(str.size());
    for (std::size_t i = 0; i < str.size(); ++i) {
        char c = str[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < str.size() && hex_value(str[i + 1]) >= 0 && hex_value(str[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(str[i + 1]) * 16 + hex_value(str[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

std::string types::make_query_string(const query_params& params) {
    std::string out;
    for (const auto& [name, value] : params) {
        if (!out.empty()) out += '&';
        out += url_encode(name);
        out += '=';
        out += url_encode(value);
    }
    return out;
}

std::string types::make_set_cookie_header(const std::string& name, const std::string& value,
                                          const std::string& path, bool has_max_age, unsigned long max_age) {
    std::string out = name + "=\"" + value + "\"; Version=1";
    if (!path.empty()) out += "; Path=" + path;
    if (has_max_age) out += "; Max-Age=" + std::to_string(max_age);
    return out;
}

}  // namespace dozi::http
