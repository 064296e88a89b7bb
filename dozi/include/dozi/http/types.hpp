// HTTP names and numbers shared by the messages, the server, the client and
// the parser of captured traffic, and the small text builders around them.
#pragma once

#include <dozi/hash_map.hpp>

#include <string>

namespace dozi::http {

struct types {
    // the tables of a message: names compare without regard to case; headers
    // keep the order in which they were added, as they go on the wire
    using headers = ihash_ordered_multimap;
    using cookie_params = ihash_multimap;
    using query_params = ihash_multimap;

    static constexpr const char* STRING_EMPTY = "";
    static constexpr const char* STRING_CRLF = "\r\n";
    static constexpr const char* STRING_HTTP_VERSION = "HTTP/";
    static constexpr const char* HEADER_NAME_VALUE_DELIMITER = ": ";

    static constexpr const char* HEADER_HOST = "Host";
    static constexpr const char* HEADER_COOKIE = "Cookie";
    static constexpr const char* HEADER_SET_COOKIE = "Set-Cookie";
    static constexpr const char* HEADER_CONNECTION = "Connection";
    static constexpr const char* HEADER_CONTENT_TYPE = "Content-Type";
    static constexpr const char* HEADER_CONTENT_LENGTH = "Content-Length";
    static constexpr const char* HEADER_CONTENT_LOCATION = "Content-Location";
    static constexpr const char* HEADER_CONTENT_ENCODING = "Content-Encoding";
    static constexpr const char* HEADER_CONTENT_DISPOSITION = "Content-Disposition";
    static constexpr const char* HEADER_LAST_MODIFIED = "Last-Modified";
    static constexpr const char* HEADER_IF_MODIFIED_SINCE = "If-Modified-Since";
    static constexpr const char* HEADER_TRANSFER_ENCODING = "Transfer-Encoding";
    static constexpr const char* HEADER_LOCATION = "Location";
    static constexpr const char* HEADER_AUTHORIZATION = "Authorization";
    static constexpr const char* HEADER_REFERER = "Referer";
    static constexpr const char* HEADER_USER_AGENT = "User-Agent";
    static constexpr const char* HEADER_X_FORWARDED_FOR = "X-Forwarded-For";
    static constexpr const char* HEADER_CLIENT_IP = "Client-IP";
    static constexpr const char* HEADER_ALLOW = "Allow";
    static constexpr const char* HEADER_ACCEPT = "Accept";
    static constexpr const char* HEADER_PROXY_CONNECTION = "Proxy-Connection";

    static constexpr const char* CONTENT_TYPE_HTML = "text/html";
    static constexpr const char* CONTENT_TYPE_TEXT = "text/plain";
    static constexpr const char* CONTENT_TYPE_XML = "text/xml";
    static constexpr const char* CONTENT_TYPE_URLENCODED = "application/x-www-form-urlencoded";
    static constexpr const char* CONTENT_TYPE_MULTIPART_FORM_DATA = "multipart/form-data";

    static constexpr const char* REQUEST_METHOD_HEAD = "HEAD";
    static constexpr const char* REQUEST_METHOD_GET = "GET";
    static constexpr const char* REQUEST_METHOD_PUT = "PUT";
    static constexpr const char* REQUEST_METHOD_POST = "POST";
    static constexpr const char* REQUEST_METHOD_DELETE = "DELETE";
    static constexpr const char* REQUEST_METHOD_CONNECT = "CONNECT";
    static constexpr const char* REQUEST_METHOD_OPTIONS = "OPTIONS";

    static constexpr unsigned RESPONSE_CODE_CONTINUE = 100;
    static constexpr unsigned RESPONSE_CODE_OK = 200;
    static constexpr unsigned RESPONSE_CODE_CREATED = 201;
    static constexpr unsigned RESPONSE_CODE_ACCEPTED = 202;
    static constexpr unsigned RESPONSE_CODE_NO_CONTENT = 204;
    static constexpr unsigned RESPONSE_CODE_FOUND = 302;
    static constexpr unsigned RESPONSE_CODE_NOT_MODIFIED = 304;
    static constexpr unsigned RESPONSE_CODE_BAD_REQUEST = 400;
    static constexpr unsigned RESPONSE_CODE_UNAUTHORIZED = 401;
    static constexpr unsigned RESPONSE_CODE_FORBIDDEN = 403;
    static constexpr unsigned RESPONSE_CODE_NOT_FOUND = 404;
    static constexpr unsigned RESPONSE_CODE_METHOD_NOT_ALLOWED = 405;
    static constexpr unsigned RESPONSE_CODE_PAYLOAD_TOO_LARGE = 413;
    static constexpr unsigned RESPONSE_CODE_SERVER_ERROR = 500;
    static constexpr unsigned RESPONSE_CODE_NOT_IMPLEMENTED = 501;

    static constexpr const char* RESPONSE_MESSAGE_CONTINUE = "Continue";
    static constexpr const char* RESPONSE_MESSAGE_OK = "OK";
    static constexpr const char* RESPONSE_MESSAGE_CREATED = "Created";
    static constexpr const char* RESPONSE_MESSAGE_ACCEPTED = "Accepted";
    static constexpr const char* RESPONSE_MESSAGE_NO_CONTENT = "No Content";
    static constexpr const char* RESPONSE_MESSAGE_FOUND = "Found";
    static constexpr const char* RESPONSE_MESSAGE_NOT_MODIFIED = "Not Modified";
    static constexpr const char* RESPONSE_MESSAGE_BAD_REQUEST = "Bad Request";
    static constexpr const char* RESPONSE_MESSAGE_UNAUTHORIZED = "Unauthorized";
    static constexpr const char* RESPONSE_MESSAGE_FORBIDDEN = "Forbidden";
    static constexpr const char* RESPONSE_MESSAGE_NOT_FOUND = "Not Found";
    static constexpr const char* RESPONSE_MESSAGE_METHOD_NOT_ALLOWED = "Method Not Allowed";
    static constexpr const char* RESPONSE_MESSAGE_PAYLOAD_TOO_LARGE = "Payload Too Large";
    static constexpr const char* RESPONSE_MESSAGE_SERVER_ERROR = "Internal Server Error";
    static constexpr const char* RESPONSE_MESSAGE_NOT_IMPLEMENTED = "Not Implemented";

    // Standard reason phrase of a status code ("" when we know none).
    static const char* get_response_message(unsigned status_code);

    // "name=value&name=value" with both sides URL-encoded, in table order.
    static std::string make_query_string(const query_params& params);

    // Value of a Set-Cookie field: name="value"; Version=1[; Path=path][; Max-Age=n]
    static std::string make_set_cookie_header(const std::string& name, const std::string& value,
                                              const std::string& path, bool has_max_age = false,
                                              unsigned long max_age = 0);

    // Percent-encoding of everything but the unreserved characters, and its
    // inverse ("+" also decodes to a blank; a broken escape stays as it is).
    static std::string url_encode(const std::string& str);
    static std::string url_decode(const std::string& str);
};

}  // namespace dozi::http
