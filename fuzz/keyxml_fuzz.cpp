// Key XML arrives in HTTP request bodies. Whatever the reader accepts must
// survive being written back (as a rename does) and read again unchanged.
#include <ferrowind/keystore/KeyStore.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    ferrowind::KeyStore::Key key;
    try {
        if (!key.from_xml(xml)) return 0;
    } catch (const ferrowind::KeyStore::XMLReaderException&) {
        return 0;
    }
    key.id = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0";
    ferrowind::KeyStore::Key back;
    if (!back.from_xml(key.to_xml(false)) || back.name != key.name || back.pem != key.pem ||
        back.password != key.password)
        std::abort();
    return 0;
}
