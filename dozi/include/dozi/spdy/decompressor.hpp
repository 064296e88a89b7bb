// Inflates SPDY header blocks: one zlib context per direction, as each end
// of a SPDY connection compresses with its own, primed with the version's
// dictionary. Output is bounded: a block that inflates beyond
// MAX_UNCOMPRESSED_HEADER_BLOCK is refused, never buffered.
#pragma once

#include <dozi/spdy/types.hpp>

#include <cstddef>
#include <memory>
#include <string>

namespace dozi::spdy {

extern const unsigned char SPDY_V2_DICTIONARY[];
extern const std::size_t SPDY_V2_DICTIONARY_SIZE;
extern const unsigned char SPDY_V3_DICTIONARY[];
extern const std::size_t SPDY_V3_DICTIONARY_SIZE;

class decompressor {
public:
    decompressor();
    ~decompressor();
    decompressor(const decompressor&) = delete;
    decompressor& operator=(const decompressor&) = delete;

    // Inflates one compressed block of the given direction into `out`.
    // false with `ec` set on corrupt input or an over-long result; the
    // direction's context is then unusable and later blocks fail too.
    bool decompress(bool request, std::uint16_t version, const char* data, std::size_t length,
                    std::string& out, boost::system::error_code& ec);

private:
    struct context;
    std::unique_ptr<context> m_request;
    std::unique_ptr<context> m_response;
};

using decompressor_ptr = std::shared_ptr<decompressor>;

}  // namespace dozi::spdy
