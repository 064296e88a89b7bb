#include <dozi/http/charset.hpp>

#include <boost/regex.hpp>

#include <algorithm>
#include <stdexcept>

namespace dozi::http {

namespace {

const boost::regex& charset_rx() {
    static const boost::regex rx(";\\s*charset=([^;]+)", boost::regex::perl);
    return rx;
}
const boost::regex& meta_charset1_rx() {
    static const boost::regex rx("<meta charset=([^\\s/>]*)", boost::regex::perl | boost::regex::icase);
    return rx;
}
const boost::regex& meta_charset2_rx() {
    static const boost::regex rx("<meta http-equiv=\"Content-Type\" content=\"text/html; charset=([^\";]+)",
                                 boost::regex::perl | boost::regex::icase);
    return rx;
}

std::string first_group(std::string_view text, const boost::regex& rx) {
    boost::match_results<std::string_view::const_iterator> m;
    // A search the library gives up on (crafted text) finds nothing.
    try {
        if (boost::regex_search(text.begin(), text.end(), m, rx)) return m[1].str();
    } catch (const std::runtime_error&) {
    }
    return std::string();
}

}  // namespace

std::string content_type_charset(std::string_view content_type) {
    // Most types name no charset: the search starts only where it can match.
    if (content_type.find("charset=") == std::string_view::npos) return std::string();
    return first_group(content_type, charset_rx());
}

std::string html_meta_charset(std::string_view body, std::size_t window) {
    // Both patterns start with "<meta", in any case: a body without it matches neither.
    const auto folded = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    static constexpr std::string_view meta = "<meta";
    if (std::search(body.begin(), body.end(), meta.begin(), meta.end(),
                    [&](char a, char b) { return folded(a) == b; }) == body.end())
        return std::string();
    std::string charset = first_group(body.substr(0, std::min(window, body.size())), meta_charset1_rx());
    if (charset.empty()) charset = first_group(body, meta_charset2_rx());
    return charset;
}

bool names_utf8(std::string_view charset) {
    static constexpr std::string_view utf8 = "utf-8";
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return std::search(charset.begin(), charset.end(), utf8.begin(), utf8.end(),
                       [&](char a, char b) { return lower(a) == b; }) != charset.end();
}

}  // namespace dozi::http
