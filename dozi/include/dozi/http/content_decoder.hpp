// Decoding of gzip and deflate bodies, bounded: output past the bound is not
// produced, so a small body that inflates to gigabytes costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace dozi::http {

class content_decoder {
public:
    enum coding { identity, gzip, deflate, unsupported };

    // The coding a Content-Encoding value names: "gzip"/"x-gzip", "deflate",
    // empty or "identity"; anything else (several codings too) is unsupported.
    static coding coding_of(std::string_view content_encoding);

    // Decodes `c` (gzip or deflate, the latter with or without its zlib
    // header) into at most `max_output` bytes.
    content_decoder(coding c, std::size_t max_output);
    ~content_decoder();
    content_decoder(const content_decoder&) = delete;
    content_decoder& operator=(const content_decoder&) = delete;

    // Feeds encoded bytes, in pieces of any size. False once the data is
    // damaged (what was decoded before stays). Past the bound nothing more is
    // decoded: the bytes fed after it are counted in input_dropped().
    bool write(std::string_view encoded);

    const std::string& output() const { return m_output; }
    std::string take_output() { return std::move(m_output); }
    // The output reached the bound and the rest was not decoded.
    bool truncated() const { return m_truncated; }
    std::uint64_t input_dropped() const { return m_input_dropped; }
    // The end of the encoded data was seen.
    bool done() const { return m_done; }
    bool failed() const { return m_failed; }

    // A whole body at once; false when it is damaged or its coding unsupported.
    static bool decode(coding c, std::string_view encoded, std::size_t max_output, std::string& out,
                       bool* truncated = nullptr);

private:
    struct stream;
    bool start(std::string_view first);

    coding m_coding;
    std::size_t m_max_output;
    std::unique_ptr<stream> m_stream;
    std::string m_output;
    bool m_truncated = false;
    bool m_done = false;
    bool m_failed = false;
    std::uint64_t m_input_dropped = 0;
};

}  // namespace dozi::http
