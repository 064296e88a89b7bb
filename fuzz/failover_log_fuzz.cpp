// The HTTP sender's own reading of its failover and dead-letter logs: plain
// and encrypted records, damaged ones skipped to the next thing that looks
// like a record. Whatever the file holds, every read must end at a record
// or move forward, never past the file, and a request read must be written
// and read back the same.

#include <marrowfin/senders/FailoverRecordReader.hpp>

#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/http/message_io.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// The key material the seeds were encrypted with (make_failover_log_seeds.sh):
// byte i is i * 7 + 1.
const unsigned char* fuzzKeyMaterial() {
    static unsigned char material[ferrowind::Crypto::DEFAULT_KEY_MATERIAL_SIZE];
    static const bool filled = [] {
        for (unsigned i = 0; i < sizeof(material); ++i) material[i] = static_cast<unsigned char>(i * 7 + 1);
        return true;
    }();
    (void)filled;
    return material;
}

[[noreturn]] void failoverLogFault(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    static ferrowind::Crypto cipher(fuzzKeyMaterial(), ferrowind::Crypto::DEFAULT_KEY_MATERIAL_SIZE);
    // byte 0: how much of the file the sender has counted (its size can lag
    // behind a write in progress): all, or all but the last (byte 0 >> 1) bytes
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::uint64_t counted = bytes.size();
    if (data[0] & 1) counted -= std::min<std::uint64_t>(counted, data[0] >> 1);
    std::istringstream file(bytes);
    ferrowind::FailoverRecordReader reader(file, [] { return &cipher; });
    std::uint64_t pos = 0;
    for (int records = 0; records < 1000 && pos < counted; ++records) {
        dozi::http::request_ptr req;
        std::uint64_t next = 0;
        bool damaged = false;
        std::string problem;
        const auto ec = reader.read(pos, counted, req, next, damaged, problem);
        if (ec && !damaged) failoverLogFault("a record was kept although the cipher is there");
        if (next <= pos) failoverLogFault("a record was read without moving on");
        if (next > counted) failoverLogFault("a record was read past the counted end");
        pos = next;
        if (ec) continue;
        if (!req) failoverLogFault("a record was read without a request");

        std::ostringstream again;
        boost::system::error_code wec;
        if (dozi::http::write_message(again, *req, wec) == 0 || wec) continue;  // not writable as read
        std::istringstream in(again.str());
        ferrowind::FailoverRecordReader back_reader(in, [] { return &cipher; });
        dozi::http::request_ptr back;
        std::uint64_t back_next = 0;
        const auto bec = back_reader.read(0, again.str().size(), back, back_next, damaged, problem);
        if (bec || !back || back->get_method() != req->get_method() ||
            back->get_resource() != req->get_resource() ||
            std::string(back->get_content(), back->get_content_buffer_size()) !=
                std::string(req->get_content(), req->get_content_buffer_size()))
            failoverLogFault("a request read from the log does not read back as written");
    }
    return 0;
}
