// Query strings, form bodies and cookie fields arrive from any client of the
// local HTTP interface.
#include <dozi/http/form.hpp>

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the parser; the rest is its input.
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
    dozi::http::types::query_params queries;
    dozi::http::types::cookie_params cookies;
    switch (data[0] % 4) {
        case 0:
            dozi::http::parse_url_encoded(queries, input);
            break;
        case 1: {
            // Content type up to the first newline, body after it.
            const auto nl = input.find('\n');
            const auto type = input.substr(0, nl);
            const auto body = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
            dozi::http::parse_multipart_form_data(queries, type, body);
            break;
        }
        case 2:
            dozi::http::parse_cookie_header(cookies, input, false);
            break;
        default:
            dozi::http::parse_cookie_header(cookies, input, true);
            break;
    }
    return 0;
}
