// Static files of one directory over HTTP, registered as the plugin type
// "FileService".
//
// Options (set_option; any other name is refused with error::bad_arg):
//   directory  the directory served (must exist)
//   cache      0 read every file from disk; 1 keep file contents in memory,
//              reloaded when a file's size or time changes; 2 keep them
//              without looking at the file again
//   scan       0 nothing at start; 1 load every file into the cache at start();
//              2 and 3 also serve only the files found then
//   writable   "true" allows PUT (create or replace) and DELETE
// GET and HEAD answer with the file and a content type from its extension;
// a path that leaves the directory (".." segments, also percent-encoded, or a
// link pointing outside) is refused with 403; a missing file gives 404.
#pragma once

#include <dozi/http/plugin_service.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace dozi::plugins {

class FileService : public http::plugin_service {
public:
    FileService();
    ~FileService() override;

    void operator()(const http::request_ptr& request, const tcp::connection_ptr& conn) override;
    void set_option(const std::string& name, const std::string& value) override;
    void start() override;
    void stop() override;

    // content type for a file name ("application/octet-stream" when unknown)
    static std::string find_mime_type(const std::string& file_name);

private:
    struct cached_file {
        std::string content;
        std::uintmax_t size = 0;
        std::filesystem::file_time_type mtime;
    };

    // the file under the directory for a request path; false when the path
    // leaves the directory
    bool resolve(const std::string& relative, std::filesystem::path& file) const;
    void scan_directory();
    void send_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                   const std::filesystem::path& file);
    void write_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                    const std::filesystem::path& file);
    void delete_file(const http::request_ptr& request, const tcp::connection_ptr& conn,
                     const std::filesystem::path& file);

    std::filesystem::path m_directory;  // canonical
    int m_cache_setting = 1;
    int m_scan_setting = 0;
    bool m_writable = false;
    mutable std::mutex m_cache_mutex;
    std::map<std::string, std::shared_ptr<const cached_file>> m_cache;
    bool m_only_scanned = false;
};

}  // namespace dozi::plugins

extern "C" dozi::http::plugin_service* dozi_create_FileService();
extern "C" void dozi_destroy_FileService(dozi::http::plugin_service* service);
