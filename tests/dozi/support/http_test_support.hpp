// Helpers of the HTTP server tests: curl as the client, a scratch directory
// and a self-signed certificate made by the openssl command.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace dozi_test {

struct curl_result {
    int exit_code = -1;   // curl's own exit status
    unsigned status = 0;  // status of the last final response
    std::string headers;  // header block of that response
    std::string body;     // everything after it
    std::string stderr_text;

    // value of the first header `name` (case-insensitive), "" when absent
    std::string header(const std::string& name) const;
};

// Runs curl with `args` (silent, with the response header block included).
curl_result curl(const std::vector<std::string>& args);

// Runs a program, returns its exit status; its output goes to `output`.
int run_program(const std::vector<std::string>& argv, std::string* output = nullptr,
                std::string* error_output = nullptr);

// A fresh directory under the build tree, removed with the object.
class scratch_dir {
public:
    explicit scratch_dir(const std::string& name);
    ~scratch_dir();
    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path write(const std::string& relative, const std::string& content) const;

private:
    std::filesystem::path m_path;
};

// Writes a PEM file holding a new private key and a self-signed certificate
// for "localhost" and 127.0.0.1; returns its path.
std::filesystem::path make_self_signed_pem(const scratch_dir& dir);

}  // namespace dozi_test
