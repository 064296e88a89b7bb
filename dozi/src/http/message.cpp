#include <dozi/http/message.hpp>
#include <dozi/http/request.hpp>
#include <dozi/http/response.hpp>

#include <boost/algorithm/string/predicate.hpp>

namespace dozi::http {

namespace {
const std::string empty_string;
}

void message::clear() {
    m_version_major = 1;
    m_version_minor = 1;
    m_headers.clear();
    m_cookie_params.clear();
    m_content.clear();
    m_content_length = 0;
    m_is_valid = false;
    m_chunks_supported = false;
    m_is_chunked = false;
    m_data_status = STATUS_NONE;
    m_raw_headers.clear();
    m_remote_ip = boost::asio::ip::address();
}

std::string message::get_version_string() const {
    // single digits (every version a parser reads): made in place
    if (m_version_major < 10 && m_version_minor < 10) {
        std::string v(types::STRING_HTTP_VERSION);
        v.append({static_cast<char>('0' + m_version_major), '.', static_cast<char>('0' + m_version_minor)});
        return v;
    }
    return std::string(types::STRING_HTTP_VERSION) + std::to_string(m_version_major) + '.' +
           std::to_string(m_version_minor);
}

char* message::create_content_buffer() {
    m_content.assign(m_content_length, '\0');
    return m_content.data();
}

void message::set_content(std::string_view data) {
    m_content.assign(data);
    m_content_length = m_content.size();
}

void message::append_content(std::string_view data) {
    m_content.append(data);
    m_content_length = m_content.size();
}

void message::clear_content() {
    m_content.clear();
    m_content_length = 0;
}

bool message::check_keep_alive() const {
    const std::string& connection = get_header(types::HEADER_CONNECTION);
    // the field is a comma-separated token list ("keep-alive, Upgrade")
    auto has_token = [&connection](std::string_view token) {
        std::size_t pos = 0;
        while (pos <= connection.size()) {
            std::size_t end = connection.find(',', pos);
            if (end == std::string::npos) end = connection.size();
            std::string_view item(connection.data() + pos, end - pos);
            while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
            while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
            if (iequal_to()(item, token)) return true;
            pos = end + 1;
        }
        return false;
    };
    if (m_version_major > 1 || (m_version_major == 1 && m_version_minor >= 1)) return !has_token("close");
    return has_token("keep-alive");
}

const std::string& message::get_header(std::string_view name) const {
    auto it = m_headers.find(name);
    return it == m_headers.end() ? empty_string : it->second;
}

const std::string& message::get_value(const ihash_multimap& map, std::string_view name) {
    auto it = map.find(name);
    return it == map.end() ? empty_string : it->second;
}

void message::change_value(ihash_multimap& map, const std::string& name, const std::string& value) {
    map.erase(name);
    map.emplace(name, value);
}

void message::delete_value(ihash_multimap& map, std::string_view name) {
    auto range = map.equal_range(name);
    map.erase(range.first, range.second);
}

// request

void request::clear() {
    message::clear();
    m_method = types::REQUEST_METHOD_GET;
    m_resource.clear();
    m_original_resource.clear();
    m_query_string.clear();
    m_query_params.clear();
    m_user.clear();
}

std::string request::get_first_line() const {
    std::string line = m_method + ' ' + m_resource;
    if (!m_query_string.empty()) line += '?' + m_query_string;
    line += ' ';
    line += get_version_string();
    return line;
}

// response

response::response(const request& req) : m_status_message(types::RESPONSE_MESSAGE_OK) {
    update_request_info(req);
}

void response::update_request_info(const request& req) {
    m_request_method = req.get_method();
    set_chunks_supported(req.get_version_major() > 1 ||
                         (req.get_version_major() == 1 && req.get_version_minor() >= 1));
}

void response::clear() {
    message::clear();
    m_status_code = types::RESPONSE_CODE_OK;
    m_status_message = types::RESPONSE_MESSAGE_OK;
    m_request_method.clear();
}

std::string response::get_first_line() const {
    return get_version_string() + ' ' + std::to_string(m_status_code) + ' ' + m_status_message;
}

bool response::is_content_length_implied() const {
    return m_request_method == types::REQUEST_METHOD_HEAD || (m_status_code >= 100 && m_status_code < 200) ||
           m_status_code == types::RESPONSE_CODE_NO_CONTENT ||
           m_status_code == types::RESPONSE_CODE_NOT_MODIFIED;
}

}  // namespace dozi::http
