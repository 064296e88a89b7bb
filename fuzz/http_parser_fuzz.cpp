// Captured HTTP/1.x from any peer, fed in pieces and with gaps chosen by the
// input, into the captured-traffic parser and its helpers; a parser of the
// fields alone, fed the same, must read the same messages.
#include <dozi/http/content_decoder.hpp>
#include <dozi/http/parser.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

struct Splitter {
    std::uint32_t state;
    std::uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

void after_message(dozi::http::message& m) {
    std::string ip;
    dozi::http::parser::parse_forwarded_for(m.get_header("X-Forwarded-For"), ip);
    const auto coding = dozi::http::content_decoder::coding_of(m.get_header("Content-Encoding"));
    if (coding == dozi::http::content_decoder::gzip || coding == dozi::http::content_decoder::deflate) {
        std::string out;
        dozi::http::content_decoder::decode(coding, m.get_content_view(), 1 << 16, out);
    }
}

// A parser of the fields alone reads the same messages as a full one.
bool same_reading(const dozi::http::message& a, const dozi::http::message& b) {
    if (a.get_headers().size() != b.get_headers().size()) return false;
    auto i = a.get_headers().begin();
    for (const auto& [name, value] : b.get_headers()) {
        if (i->first != name || i->second != value) return false;
        ++i;
    }
    if (a.get_content_view() != b.get_content_view() || a.get_status() != b.get_status() ||
        a.is_valid() != b.is_valid() || a.is_chunked() != b.is_chunked() ||
        a.get_version_major() != b.get_version_major() || a.get_version_minor() != b.get_version_minor())
        return false;
    if (auto* qa = dynamic_cast<const dozi::http::request*>(&a))
        return qa->get_method() == dynamic_cast<const dozi::http::request&>(b).get_method();
    return dynamic_cast<const dozi::http::response&>(a).get_status_code() ==
           dynamic_cast<const dozi::http::response&>(b).get_status_code();
}

bool same_result(boost::tribool a, boost::tribool b) {
    return boost::indeterminate(a) ? boost::indeterminate(b) : !boost::indeterminate(b) && bool(a) == bool(b);
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    // byte 0: direction, raw headers, body bound, the request's method;
    // byte 1: seeds the piece sizes and gaps; the rest is the stream.
    const std::uint8_t flags = data[0];
    Splitter split{0x9e3779b9u ^ data[1] ^ (std::uint32_t(size) << 8)};
    const char* p = reinterpret_cast<const char*>(data + 2);
    const char* const end = reinterpret_cast<const char*>(data + size);
    const bool is_request = flags & 1;
    static const std::size_t bounds[] = {0, 16, 4096, 1 << 20};
    dozi::http::parser parser(is_request, bounds[(flags >> 2) & 3]);
    parser.set_save_raw_headers(flags & 2);
    std::uint64_t body_bytes = 0;
    parser.set_body_callback([&](std::string_view s) { body_bytes += s.size(); });
    dozi::http::request req;
    dozi::http::response res;
    static const char* methods[] = {"GET", "HEAD", "CONNECT", "POST"};
    res.set_request_method(methods[(flags >> 4) & 3]);
    dozi::http::message& m = is_request ? static_cast<dozi::http::message&>(req) : res;
    dozi::http::parser lean(is_request, bounds[(flags >> 2) & 3]);
    lean.set_fields_only(true);
    lean.set_save_start_line(true);
    dozi::http::request lean_req;
    dozi::http::response lean_res;
    lean_res.set_request_method(res.get_request_method());
    dozi::http::message& lm = is_request ? static_cast<dozi::http::message&>(lean_req) : lean_res;
    if (flags & 0x40) {
        boost::system::error_code ec;
        check(same_result(parser.finish_header_parsing(m, ec), lean.finish_header_parsing(lm, ec)));
    }
    for (int messages = 0; p < end && messages < 1000;) {
        const std::uint32_t r = split.next();
        std::size_t n = 1 + r % 97;
        if (n > static_cast<std::size_t>(end - p)) n = static_cast<std::size_t>(end - p);
        boost::system::error_code ec;
        boost::tribool result;
        boost::system::error_code lean_ec;
        boost::tribool lean_result;
        if ((r >> 16) % 23 == 0) {
            result = parser.parse_missing_data(m, n, ec);  // these bytes are lost
            lean_result = lean.parse_missing_data(lm, n, lean_ec);
            p += n;
        } else {
            parser.set_read_buffer(p, n);
            result = parser.parse(m, ec);
            lean.set_read_buffer(p, n);
            lean_result = lean.parse(lm, lean_ec);
            check(parser.get_bytes_last_read() == lean.get_bytes_last_read());
            p += parser.get_bytes_last_read();
        }
        check(same_result(result, lean_result) && ec == lean_ec);
        if (result == true) {
            check(same_reading(m, lm));
            // the start line as the full block has it
            if (flags & 2)
                check(m.get_raw_headers().compare(0, lm.get_raw_headers().size(), lm.get_raw_headers()) == 0);
            lm.clear();
            lean_res.set_request_method(methods[(r >> 8) & 3]);
            lean.reset();
        } else if (result == false) {
            lean.reset();
            lm.clear();
        }
        if (result == true) {
            after_message(m);
            m.clear();
            res.set_request_method(methods[(r >> 8) & 3]);
            parser.reset();
            ++messages;
        } else if (result == false) {
            parser.reset();  // a decoder starts over after an error
            m.clear();
        }
    }
    parser.finish(m);
    lean.finish(lm);
    check(same_reading(m, lm));
    if (m.is_valid()) after_message(m);
    return 0;
}
