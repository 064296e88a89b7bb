#include <dozi/http/form.hpp>

#include <string>

namespace dozi::http {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string_view unquote(std::string_view s) {
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') return s.substr(1, s.size() - 2);
    return s;
}

// Value of parameter `name` in a header value such as
// `form-data; name="a"` or `multipart/form-data; boundary=xyz`.
std::string_view header_parameter(std::string_view value, std::string_view name) {
    std::size_t pos = value.find(';');
    while (pos != std::string_view::npos && pos < value.size()) {
        ++pos;
        while (pos < value.size() && (value[pos] == ' ' || value[pos] == '\t')) ++pos;
        std::size_t key_end = value.find_first_of("=;", pos);
        if (key_end == std::string_view::npos) return {};
        std::string_view key = trim(value.substr(pos, key_end - pos));
        if (value[key_end] == ';') {
            pos = key_end;
            continue;
        }
        std::size_t vstart = key_end + 1;
        while (vstart < value.size() && (value[vstart] == ' ' || value[vstart] == '\t')) ++vstart;
        std::string_view param;
        if (vstart < value.size() && value[vstart] == '"') {
            std::size_t close = value.find('"', vstart + 1);  // a quoted value may hold ';'
            if (close == std::string_view::npos) close = value.size();
            param = value.substr(vstart + 1, close - vstart - 1);
            pos = value.find(';', close);
        } else {
            pos = value.find(';', vstart);
            param = trim(value.substr(vstart, (pos == std::string_view::npos ? value.size() : pos) - vstart));
        }
        if (iequal_to()(key, name)) return param;
    }
    return {};
}

}  // namespace

bool parse_url_encoded(types::query_params& dict, std::string_view data) {
    bool ok = true;
    last_inserter add(dict);
    std::size_t added = 0;
    std::size_t pos = 0;
    while (pos <= data.size()) {
        std::size_t end = data.find('&', pos);
        if (end == std::string_view::npos) end = data.size();
        std::string_view pair = data.substr(pos, end - pos);
        pos = end + 1;
        if (pair.empty()) continue;
        std::size_t eq = pair.find('=');
        std::string_view name = pair.substr(0, eq);
        std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
        if (name.empty()) continue;
        if (name.size() > QUERY_NAME_MAX || value.size() > QUERY_VALUE_MAX) {
            ok = false;
            continue;
        }
        if (added == PAIRS_MAX) return false;
        add(types::url_decode(std::string(name)), types::url_decode(std::string(value)));
        ++added;
    }
    return ok;
}

namespace {

// Walks the complete parts of a multipart body in order; false when the
// content type has no boundary or the body no delimiter line, or when
// `on_part` says stop.
template <class OnPart>
bool walk_multipart(std::string_view content_type, std::string_view data, OnPart&& on_part) {
    std::string_view boundary = header_parameter(content_type, "boundary");
    if (boundary.empty()) return false;
    const std::string delimiter = "--" + std::string(boundary);

    // the first delimiter line may follow a preamble
    std::size_t pos;
    if (data.substr(0, delimiter.size()) == delimiter) {
        pos = 0;
    } else {
        pos = data.find("\r\n" + delimiter);
        if (pos == std::string_view::npos) return false;
        pos += 2;
    }
    const std::string next_delimiter = "\r\n" + delimiter;
    for (;;) {
        pos += delimiter.size();
        if (data.substr(pos, 2) == "--") break;  // closing delimiter
        // rest of the delimiter line
        std::size_t line_end = data.find("\r\n", pos);
        if (line_end == std::string_view::npos) break;
        std::size_t part_start = line_end + 2;
        std::size_t headers_end = data.find("\r\n\r\n", part_start);
        std::size_t body_start;
        if (data.substr(part_start, 2) == "\r\n") {  // part without headers
            headers_end = part_start;
            body_start = part_start + 2;
        } else {
            if (headers_end == std::string_view::npos) break;
            body_start = headers_end + 4;
        }
        std::size_t body_end = data.find(next_delimiter, body_start);
        if (body_end == std::string_view::npos) break;  // cut off: left out

        multipart_part part;
        part.headers = data.substr(part_start, headers_end - part_start);
        std::size_t hpos = 0;
        while (hpos < part.headers.size()) {
            std::size_t hend = part.headers.find("\r\n", hpos);
            if (hend == std::string_view::npos) hend = part.headers.size();
            std::string_view line = part.headers.substr(hpos, hend - hpos);
            hpos = hend + 2;
            std::size_t colon = line.find(':');
            if (colon == std::string_view::npos) continue;
            const std::string_view field = trim(line.substr(0, colon));
            if (iequal_to()(field, "Content-Disposition")) {
                part.name = header_parameter(line.substr(colon + 1), "name");
                part.filename = header_parameter(line.substr(colon + 1), "filename");
            } else if (iequal_to()(field, "Content-Type")) {
                part.content_type = trim(line.substr(colon + 1));
            }
        }
        part.content = data.substr(body_start, body_end - body_start);
        if (!on_part(part)) return false;
        pos = body_end + 2;
    }
    return true;
}

}  // namespace

bool parse_multipart_form_data(types::query_params& dict, std::string_view content_type,
                               std::string_view data) {
    last_inserter add(dict);
    std::size_t added = 0;
    return walk_multipart(content_type, data, [&](const multipart_part& part) {
        if (!part.name.empty() && part.name.size() <= QUERY_NAME_MAX &&
            part.content.size() <= QUERY_VALUE_MAX) {
            if (added == PAIRS_MAX) return false;
            add(std::string(part.name), std::string(part.content));
            ++added;
        }
        return true;
    });
}

bool for_each_multipart_part(std::string_view content_type, std::string_view data,
                             const std::function<void(const multipart_part&)>& on_part) {
    std::size_t parts = 0;
    return walk_multipart(content_type, data, [&](const multipart_part& part) {
        if (parts++ == PAIRS_MAX) return false;
        on_part(part);
        return true;
    });
}

bool parse_cookie_header(types::cookie_params& dict, std::string_view header, bool set_cookie_header) {
    bool ok = true;
    last_inserter add(dict);
    std::size_t added = 0;
    bool first = true;
    std::size_t pos = 0;
    while (pos <= header.size()) {
        // Set-Cookie uses ';' only; old Cookie fields may also use ','
        std::size_t end = header.find_first_of(set_cookie_header ? ";" : ";,", pos);
        if (end == std::string_view::npos) end = header.size();
        std::string_view item = trim(header.substr(pos, end - pos));
        pos = end + 1;
        if (item.empty()) continue;
        std::size_t eq = item.find('=');
        std::string_view name = trim(item.substr(0, eq));
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : unquote(trim(item.substr(eq + 1)));
        if (name.empty()) continue;
        if (set_cookie_header) {
            // the first pair is the cookie, the rest are its attributes
            if (!first) break;
            first = false;
        } else if (name.front() == '$') {
            continue;  // $Version, $Path, $Domain of RFC 2109 cookies
        }
        if (name.size() > COOKIE_NAME_MAX || value.size() > COOKIE_VALUE_MAX) {
            ok = false;
            continue;
        }
        if (added == PAIRS_MAX) return false;
        add(std::string(name), std::string(value));
        ++added;
    }
    return ok;
}

}  // namespace dozi::http
