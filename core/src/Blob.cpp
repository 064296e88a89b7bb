#include <ferrowind/Blob.hpp>

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace ferrowind {

template <typename CharT, typename AllocT>
std::string BasicBlob<CharT, AllocT>::toHexString(const CharT* data, std::size_t length) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    if (!data || length == 0) return text;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    const std::size_t count = length * sizeof(CharT);
    text.resize(2 * count);
    for (std::size_t i = 0; i < count; ++i) {
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

template <typename CharT, typename AllocT>
BasicBlob<CharT, AllocT> BasicBlob<CharT, AllocT>::toSHA512HashHexBlob(const std::string& suffix) const {
    if (empty()) return BasicBlob();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha512(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), get(), size() * sizeof(CharT)) != 1 ||
        (!suffix.empty() && EVP_DigestUpdate(ctx.get(), suffix.data(), suffix.size()) != 1) ||
        EVP_DigestFinal_ex(ctx.get(), digest, &digest_length) != 1) {
        throw std::runtime_error("SHA-512 digest failed");
    }
    const std::string hex =
        BasicBlob<char, AllocT>::toHexString(reinterpret_cast<const char*>(digest), digest_length);
    BasicBlob result = create(*m_ptr->allocator, hex.size());
    if (result.isNull()) throw std::bad_alloc();
    for (std::size_t i = 0; i < hex.size(); ++i) result.mutableData()[i] = static_cast<CharT>(hex[i]);
    return result;
}

template class BasicBlob<char, DummyEventAllocator>;

}  // namespace ferrowind
