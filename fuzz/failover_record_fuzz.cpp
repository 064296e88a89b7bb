// A failover file holds the requests a sender could not deliver, one record
// after another; after a crash or on a damaged disk it may hold anything.
// Reading must stop or move forward at every record, and a request it reads
// must be written and read back the same.
#include <dozi/http/message_io.hpp>
#include <dozi/http/request.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // byte 0: the body bound; the rest is the file
    static const std::uint64_t bounds[] = {dozi::http::NO_CONTENT_LIMIT, 0, 16, 4096};
    const std::uint64_t bound = bounds[data[0] & 3];
    std::istringstream file(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
    for (int records = 0; records < 1000; ++records) {
        const auto before = file.tellg();
        dozi::http::request req;
        boost::system::error_code ec;
        if (!dozi::http::read_message(file, req, ec, bound)) break;
        if (file.tellg() <= before) {
            std::fprintf(stderr, "a record was read without moving on\n");
            std::abort();
        }
        if (req.get_content_buffer_size() > bound) std::abort();

        std::ostringstream again;
        if (dozi::http::write_message(again, req, ec) == 0 || ec) continue;  // not writable as read
        std::istringstream in(again.str());
        dozi::http::request back;
        if (!dozi::http::read_message(in, back, ec) || back.get_method() != req.get_method() ||
            back.get_resource() != req.get_resource() ||
            std::string(back.get_content(), back.get_content_buffer_size()) !=
                std::string(req.get_content(), req.get_content_buffer_size())) {
            std::fprintf(stderr, "a request read from the file does not read back as written: %s\n",
                         again.str().c_str());
            std::abort();
        }
    }
    return 0;
}
