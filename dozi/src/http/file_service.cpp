#include <dozi/http/file_service.hpp>

#include <dozi/error.hpp>
#include <dozi/http/response_writer.hpp>
#include <dozi/http/server.hpp>
#include <dozi/plugin.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>

namespace fs = std::filesystem;

namespace dozi::plugins {

namespace {

log4cplus::Logger logger() { return log4cplus::Logger::getInstance("dozi.FileService"); }

// Percent-decoding of a path ("+" stays a "+" in a path).
bool percent_decode_path(const std::string& in, std::string& out) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            out += static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2]));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out.find('\0') == std::string::npos;
}

bool read_whole_file(const fs::path& file, std::string& content) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    if (in.bad()) return false;
    content = std::move(buf).str();
    return true;
}

bool is_inside(const fs::path& dir, const fs::path& p) {
    auto [d, q] = std::mismatch(dir.begin(), dir.end(), p.begin(), p.end());
    return d == dir.end();
}

}  // namespace

FileService::FileService() = default;
FileService::~FileService() = default;

std::string FileService::find_mime_type(const std::string& file_name) {
    static const std::map<std::string, std::string> types = {
        {"htm", "text/html"},         {"html", "text/html"},
        {"css", "text/css"},          {"js", "application/javascript"},
        {"json", "application/json"}, {"xml", "text/xml"},
        {"txt", "text/plain"},        {"csv", "text/csv"},
        {"png", "image/png"},         {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
        {"ico", "image/x-icon"},      {"svg", "image/svg+xml"},
        {"woff", "font/woff"},        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},          {"eot", "application/vnd.ms-fontobject"},
        {"pdf", "application/pdf"},   {"map", "application/json"},
    };
    std::size_t dot = file_name.find_last_of('.');
    std::size_t slash = file_name.find_last_of('/');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) {
        std::string ext = file_name.substr(dot + 1);
        std::transform(ext.begin(), ext.end(), ext.begin(), [](char c) { return ascii_lower(c); });
        auto it = types.find(ext);
        if (it != types.end()) return it->second;
    }
    return "application/octet-stream";
}

void FileService::set_option(const std::string& name, const std::string& value) {
    auto number = [&](int max) {
        if (value.size() != 1 || value[0] < '0' || value[0] > '0' + max)
            DOZI_THROW_EXCEPTION(error::bad_arg(name + "=" + value));
        return value[0] - '0';
    };
    if (name == "directory") {
        std::error_code ec;
        fs::path dir = fs::canonical(value, ec);
        if (ec || !fs::is_directory(dir, ec)) DOZI_THROW_EXCEPTION(error::directory_not_found(value));
        m_directory = dir;
    } else if (name == "cache") {
        m_cache_setting = number(2);
    } else if (name == "scan") {
        m_scan_setting = number(3);
    } else if (name == "writable") {
        if (value == "true") {
            m_writable = true;
        } else if (value == "false") {
            m_writable = false;
        } else {
            DOZI_THROW_EXCEPTION(error::bad_arg(name + "=" + value));
        }
    } else {
        http::plugin_service::set_option(name, value);
    }
}

void FileService::start() {
    if (m_directory.empty()) DOZI_THROW_EXCEPTION(error::directory_not_found("(no directory option)"));
    std::lock_guard lock(m_cache_mutex);
    m_cache.clear();
    m_only_scanned = m_scan_setting >= 2;
    if (m_scan_setting > 0) scan_directory();
}

void FileService::stop() {
    std::lock_guard lock(m_cache_mutex);
    m_cache.clear();
}

void FileService::scan_directory() {
    std::error_code ec;
    for (fs::recursive_directory_iterator it(m_directory, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        auto entry = std::make_shared<cached_file>();
        entry->size = it->file_size(ec);
        entry->mtime = it->last_write_time(ec);
        // without a cache only the names are kept
        if (m_cache_setting > 0 && !read_whole_file(it->path(), entry->content)) continue;
        m_cache[it->path().string()] = std::move(entry);
    }
}

bool FileService::resolve(const std::string& relative, fs::path& file) const {
    std::string decoded;
    if (!percent_decode_path(relative, decoded)) return false;
    std::size_t start = decoded.find_first_not_of('/');  // never an absolute path
    fs::path rel(start == std::string::npos ? std::string() : decoded.substr(start));
    for (const auto& part : rel)
        if (part == "..") return false;
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(m_directory / rel, ec);
    // a link may still point outside the directory
    if (ec || !is_inside(m_directory, canonical)) return false;
    file = canonical;
    return true;
}

void FileService::operator()(const http::request_ptr& request, const tcp::connection_ptr& conn) {
    const std::string& method = request->get_method();
    const bool read = method == http::types::REQUEST_METHOD_GET || method == http::types::REQUEST_METHOD_HEAD;
    const bool write = m_writable && (method == http::types::REQUEST_METHOD_PUT ||
                                      method == http::types::REQUEST_METHOD_DELETE);
    if (!read && !write) {
        http::server::handle_method_not_allowed(request, conn,
                                                m_writable ? "GET, HEAD, PUT, DELETE" : "GET, HEAD");
        return;
    }
    fs::path file;
    if (!resolve(get_relative_resource(request->get_resource()), file)) {
        LOG4CPLUS_WARN(logger(), "Refused request for a file outside "
                                     << m_directory.string() << ": "
                                     << http::server::log_path(request->get_resource()));
        http::server::handle_forbidden_request(request, conn,
                                               "Request for a file outside the served directory");
        return;
    }
    if (read) {
        send_file(request, conn, file);
    } else if (method == http::types::REQUEST_METHOD_PUT) {
        write_file(request, conn, file);
    } else {
        delete_file(request, conn, file);
    }
}

void FileService::send_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                            const fs::path& file) {
    std::error_code ec;
    fs::file_status status = fs::status(file, ec);
    if (!ec && fs::is_directory(status)) {
        http::server::handle_forbidden_request(request, conn, "Directory listing is not supported");
        return;
    }
    if (ec || !fs::is_regular_file(status)) {
        http::server::handle_not_found_request(request, conn);
        return;
    }

    std::shared_ptr<const cached_file> cached;
    {
        std::lock_guard lock(m_cache_mutex);
        auto it = m_cache.find(file.string());
        if (it != m_cache.end()) {
            cached = it->second;
        } else if (m_only_scanned) {
            http::server::handle_not_found_request(request, conn);
            return;
        }
    }
    if (m_cache_setting > 0) {
        const bool stale =
            !cached || (m_cache_setting == 1 && (fs::file_size(file, ec) != cached->size ||
                                                 fs::last_write_time(file, ec) != cached->mtime));
        if (stale) {
            auto entry = std::make_shared<cached_file>();
            entry->size = fs::file_size(file, ec);
            entry->mtime = fs::last_write_time(file, ec);
            if (!read_whole_file(file, entry->content)) {
                http::server::handle_server_error(request, conn, "Unable to read file");
                return;
            }
            std::lock_guard lock(m_cache_mutex);
            m_cache[file.string()] = entry;
            cached = entry;
        }
    } else {
        auto entry = std::make_shared<cached_file>();
        if (!read_whole_file(file, entry->content)) {
            http::server::handle_server_error(request, conn, "Unable to read file");
            return;
        }
        cached = entry;
    }

    auto writer = http::response_writer::create(conn, *request);
    writer->get_response().add_header(http::types::HEADER_CONTENT_TYPE,
                                      find_mime_type(file.filename().string()));
    writer->write(cached->content);
    writer->send();
}

void FileService::write_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                             const fs::path& file) {
    std::error_code ec;
    if (!fs::is_directory(file.parent_path(), ec) || fs::is_directory(file, ec)) {
        http::server::handle_not_found_request(request, conn);
        return;
    }
    const bool existed = fs::exists(file, ec);
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(request->get_content(), static_cast<std::streamsize>(request->get_content_buffer_size()));
        if (!out) {
            http::server::handle_server_error(request, conn, "Unable to write file");
            return;
        }
    }
    {
        std::lock_guard lock(m_cache_mutex);
        m_cache.erase(file.string());
    }
    auto writer = http::response_writer::create(conn, *request);
    writer->get_response().set_status_code(existed ? http::types::RESPONSE_CODE_NO_CONTENT
                                                   : http::types::RESPONSE_CODE_CREATED);
    writer->send();
}

void FileService::delete_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                              const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) {
        http::server::handle_not_found_request(request, conn);
        return;
    }
    if (!fs::remove(file, ec) || ec) {
        http::server::handle_server_error(request, conn, "Unable to delete file");
        return;
    }
    {
        std::lock_guard lock(m_cache_mutex);
        m_cache.erase(file.string());
    }
    auto writer = http::response_writer::create(conn, *request);
    writer->get_response().set_status_code(http::types::RESPONSE_CODE_NO_CONTENT);
    writer->send();
}

}  // namespace dozi::plugins

extern "C" dozi::http::plugin_service* dozi_create_FileService() { return new dozi::plugins::FileService; }

extern "C" void dozi_destroy_FileService(dozi::http::plugin_service* service) { delete service; }

// Registered wherever this file is linked in; the programs also name it in
// their static plugin list, which is what makes the linker keep it.
DOZI_REGISTER_STATIC_PLUGIN(FileService);
