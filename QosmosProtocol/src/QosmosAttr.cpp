#include <qosmos/ProtocolHandler.hpp>
#include <qosmos/QosmosAttr.hpp>
#include <qosmos/QosmosDpiManager.hpp>

#include <boost/lexical_cast.hpp>

#include <cstdlib>
#include <cstring>

namespace qosmos_attr_detail {

constexpr int kKeyServerSide = 0x10000000;

std::string hexText(const unsigned char* bytes, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// The engine's text of the value, up to its NUL; empty when it has none.
std::string engineText(const QosmosAttrInfo& attr, int size) {
    char buffer[4096];
    int n = qmdpi_worker_data_attr_to_buffer(attr.worker, QosmosDpiManager::bundle(), buffer, size,
                                             attr.protoId, attr.attrId, 0, attr.value, attr.valueLen);
    return n < 1 ? std::string() : std::string(buffer);
}

std::int64_t microsSinceEpoch(std::int64_t seconds, std::int64_t micros) {
    if (seconds < 0 || micros < 0) return -(std::llabs(seconds) * 1000000 + std::llabs(micros));
    return seconds * 1000000 + micros;
}

template <class V>
V readValue(const char* value, int length) {
    V v{};
    if (value && length >= static_cast<int>(sizeof v)) std::memcpy(&v, value, sizeof v);
    return v;
}

}  // namespace qosmos_attr_detail

int getExtractorKey(const QosmosAttrInfo& attr) {
    switch (attr.protoId) {
        case 182:
            return attr.parentId;
        case 9:
        case 75:
        case 131:
        case 190:
            if (attr.parentId == 0 && !(attr.flags & QMDPI_AFLAG_END)) return 0;
            break;
        default:
            break;
    }
    return attr.direction == 2 ? attr.protoId | qosmos_attr_detail::kKeyServerSide : attr.protoId;
}

std::string_view attrText(const char* value, std::size_t length) {
    if (!value || length == 0) return {};
    if (value[length - 1] == '\0') --length;
    return {value, length};
}

std::string makeAttrString(const char* value, std::size_t length) {
    return std::string(attrText(value, length));
}

std::string getAttrValueAsString(const QosmosAttrInfo& attr) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(attr.value);
    std::size_t length = attr.valueLen > 0 ? static_cast<std::size_t>(attr.valueLen) : 0;
    switch (attr.dataType) {
        case QMDPI_DT_STRING:
            return makeAttrString(attr.value, length);
        case QMDPI_DT_CBINARY: {
            if (!bytes || length < 4) return std::string();
            std::uint32_t counted;
            std::memcpy(&counted, bytes, 4);
            // Never past what the engine handed out.
            std::size_t n = counted < length - 4 ? counted : length - 4;
            return qosmos_attr_detail::hexText(bytes + 4, n);
        }
        case QMDPI_DT_BINARY:
            return bytes ? qosmos_attr_detail::hexText(bytes, length) : std::string();
        default:
            return qosmos_attr_detail::engineText(attr, 4096);
    }
}

boost::posix_time::ptime attrTimeToPtime(const char* value) {
    if (!value) return boost::posix_time::ptime(boost::posix_time::not_a_date_time);
    std::int32_t seconds;
    std::int64_t micros;
    std::memcpy(&seconds, value, 4);
    std::memcpy(&micros, value + 8, 8);
    static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
    return epoch + boost::posix_time::microseconds(qosmos_attr_detail::microsSinceEpoch(seconds, micros));
}

void qosmos::handlers::setEventTermData(ferrowind::EventPtr& eventPtr, TermRef term,
                                        const QosmosAttrInfo* attr) {
    using qosmos_attr_detail::readValue;
    ferrowind::Event& event = *eventPtr;
    const int type = attr->dataType;
    const char* v = attr->value;
    const int n = attr->valueLen;
    switch (type) {
        case 1:
            event.insert(term, static_cast<unsigned>(readValue<std::uint8_t>(v, n)));
            return;
        case 2:
            event.insert(term, static_cast<unsigned>(readValue<std::uint16_t>(v, n)));
            return;
        case 3:
            event.insert(term, static_cast<unsigned>(readValue<std::uint32_t>(v, n)));
            return;
        case 4:
            event.insert(term, static_cast<unsigned long>(readValue<std::uint64_t>(v, n)));
            return;
        case 6:
            if (n <= 0 || !v) return;
            event.setString(term, v, static_cast<std::size_t>(v[n - 1] == '\0' ? n - 1 : n));
            return;
        case 11:
            if (v && n >= 16) event.insert(term, attrTimeToPtime(v));
            return;
        case 12: {
            if (!v || n < 4) return;
            std::uint32_t counted;
            std::memcpy(&counted, v, 4);
            // The count is the engine's: never read past the value it handed out.
            std::size_t bytes =
                counted < static_cast<std::uint32_t>(n - 4) ? counted : static_cast<std::size_t>(n - 4);
            event.insert(term, ferrowind::Event::BlobParams(event.getAllocator(), v + 4, bytes));
            return;
        }
        case 13:
            event.insert(term, ferrowind::Event::BlobParams(event.getAllocator(), v ? v : "",
                                                            v && n > 0 ? static_cast<std::size_t>(n) : 0));
            return;
        case 21: {
            char buffer[256];
            int w = qmdpi_worker_data_attr_to_buffer(attr->worker, QosmosDpiManager::bundle(), buffer,
                                                     sizeof buffer, attr->protoId, attr->attrId, 0, v, n);
            if (w > 0) event.setString(term, buffer);
            return;
        }
        case 22: {
            // Bounded by the value: the engine's text need not end in a NUL.
            std::string text =
                v && n > 0 ? std::string(v, strnlen(v, static_cast<std::size_t>(n))) : std::string();
            auto last = text.empty() ? '\0' : text.back();
            if (last == 'e' || last == 'E' || last == '+' || last == '-') throw boost::bad_lexical_cast();
            event.insert(term, boost::lexical_cast<float>(text));
            return;
        }
        case 25:
            return;
        case 30:
            event.insert(term, static_cast<int>(static_cast<std::uint32_t>(readValue<std::uint64_t>(v, n))));
            return;
        case 31:
            event.insert(term, static_cast<int>(readValue<std::uint32_t>(v, n)));
            return;
        default:
            event.setString(term, getAttrValueAsString(*attr));
            return;
    }
}
