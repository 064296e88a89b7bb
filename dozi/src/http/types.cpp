#include <dozi/http/types.hpp>

#include <dozi/algorithm.hpp>

namespace dozi::http {

const char* types::get_response_message(unsigned status_code) {
    switch (status_code) {
        case RESPONSE_CODE_CONTINUE:
            return RESPONSE_MESSAGE_CONTINUE;
        case RESPONSE_CODE_OK:
            return RESPONSE_MESSAGE_OK;
        case RESPONSE_CODE_CREATED:
            return RESPONSE_MESSAGE_CREATED;
        case RESPONSE_CODE_ACCEPTED:
            return RESPONSE_MESSAGE_ACCEPTED;
        case RESPONSE_CODE_NO_CONTENT:
            return RESPONSE_MESSAGE_NO_CONTENT;
        case 301:
            return "Moved Permanently";
        case RESPONSE_CODE_FOUND:
            return RESPONSE_MESSAGE_FOUND;
        case RESPONSE_CODE_NOT_MODIFIED:
            return RESPONSE_MESSAGE_NOT_MODIFIED;
        case RESPONSE_CODE_BAD_REQUEST:
            return RESPONSE_MESSAGE_BAD_REQUEST;
        case RESPONSE_CODE_UNAUTHORIZED:
            return RESPONSE_MESSAGE_UNAUTHORIZED;
        case RESPONSE_CODE_FORBIDDEN:
            return RESPONSE_MESSAGE_FORBIDDEN;
        case RESPONSE_CODE_NOT_FOUND:
            return RESPONSE_MESSAGE_NOT_FOUND;
        case RESPONSE_CODE_METHOD_NOT_ALLOWED:
            return RESPONSE_MESSAGE_METHOD_NOT_ALLOWED;
        case RESPONSE_CODE_PAYLOAD_TOO_LARGE:
            return RESPONSE_MESSAGE_PAYLOAD_TOO_LARGE;
        case RESPONSE_CODE_SERVER_ERROR:
            return RESPONSE_MESSAGE_SERVER_ERROR;
        case RESPONSE_CODE_NOT_IMPLEMENTED:
            return RESPONSE_MESSAGE_NOT_IMPLEMENTED;
        case 503:
            return "Service Unavailable";
        default:
            return "";
    }
}

// One coder for the whole library: these names stay for the HTTP code that
// reads better with them.
std::string types::url_encode(const std::string& str) { return algorithm::url_encode(str); }

std::string types::url_decode(const std::string& str) { return algorithm::url_decode(str); }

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
