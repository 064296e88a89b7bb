// Any bytes may become event text: the check, the forecast and the cleansing
// must agree with each other and always yield well-formed UTF-8.
#include <ferrowind/Event.hpp>
#include <ferrowind/EventValidator.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

using ferrowind::EventValidator;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A non-null pointer also for empty input: null is a caller error.
    static const char empty = '\0';
    const char* text = size ? reinterpret_cast<const char*>(data) : &empty;

    const bool valid = EventValidator::isValidUTF8(text, size);
    std::size_t usable = SIZE_MAX;
    const bool valid_prefix = EventValidator::isValidUTF8(text, size, &usable);
    if (valid && (!valid_prefix || usable != size)) __builtin_trap();
    if (valid_prefix) {
        if (usable > size) __builtin_trap();
        if (!EventValidator::isValidUTF8(text, usable)) __builtin_trap();
        // Only a sequence cut off at the end (1 to 3 bytes) may be left out.
        if (size - usable > 3) __builtin_trap();
    }

    const std::size_t forecast = EventValidator::getCleansedUTF8Length(text, size);
    std::vector<char> out(forecast + 1, '\x5a');
    std::size_t written = SIZE_MAX;
    EventValidator::cleanseUTF8_TEMP(text, size, out.data(), &written);
    if (written > forecast || out[forecast] != '\x5a') __builtin_trap();
    if (!EventValidator::isValidUTF8(out.data(), written)) __builtin_trap();
    // Well-formed text passes unchanged; anything else is changed.
    const bool unchanged = written == size && std::memcmp(out.data(), text, size) == 0;
    if (valid != unchanged) __builtin_trap();

    // What an event stores.
    static ferrowind::EventFactory factory;
    ferrowind::EventPtr event;
    factory.create(event, 1);
    event->setString(1, text, size);
    ferrowind::Blob stored;
    event->getBlob(1, stored);
    if (!EventValidator::isValidUTF8(stored.get(), stored.size())) __builtin_trap();
    if (valid_prefix && (stored.size() != usable || std::memcmp(stored.get(), text, usable) != 0))
        __builtin_trap();
    return 0;
}
