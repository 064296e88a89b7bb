#include "mime.hpp"

#include <algorithm>
#include <cstring>

namespace dpi::mime {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

std::string lowerCopy(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower(c);
    return out;
}

int base64Value(uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

int hexValue(int c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Q encoding of RFC 2047: "_" is a space, "=XX" a byte.
std::string decodeQ(std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
        int hi = 0, lo = 0;
        if (in[i] == '_') {
            out.push_back(' ');
        } else if (in[i] == '=' && i + 2 < in.size() && (hi = hexValue(in[i + 1])) >= 0 &&
                   (lo = hexValue(in[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi << 4 | lo));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

// The value of parameter `name` of a structured header value (`type; a=b; name="c"`), empty when
// absent.
std::string parameter(std::string_view value, std::string_view name) {
    size_t i = value.find(';');
    while (i != std::string_view::npos && i < value.size()) {
        ++i;
        size_t eq = value.find('=', i);
        if (eq == std::string_view::npos) return {};
        const bool match = iequals(trim(value.substr(i, eq - i)), name);  // only its value is copied
        size_t v = eq + 1;
        while (v < value.size() && (value[v] == ' ' || value[v] == '\t')) ++v;
        std::string out;
        size_t next;
        if (v < value.size() && value[v] == '"') {
            size_t close = v + 1;
            while (close < value.size() && value[close] != '"') {
                if (value[close] == '\\' && close + 1 < value.size()) ++close;
                if (match) out.push_back(value[close]);
                ++close;
            }
            next = value.find(';', close);
        } else {
            next = value.find(';', v);
            if (match)
                out = std::string(trim(value.substr(v, next == std::string_view::npos ? next : next - v)));
        }
        if (match) return out;
        i = next;
    }
    return {};
}

std::string_view firstToken(std::string_view value) {
    value = trim(value);
    size_t end = value.find(';');
    return trim(value.substr(0, end));
}

}  // namespace

std::string decodeBase64(std::string_view in) {
    std::string out;
    uint32_t bits = 0;
    unsigned n = 0;
    for (char c : in) {
        int v = base64Value(static_cast<uint8_t>(c));
        if (v < 0) continue;
        bits = bits << 6 | static_cast<uint32_t>(v);
        n += 6;
        if (n >= 8) {
            n -= 8;
            out.push_back(static_cast<char>(bits >> n & 0xff));
        }
    }
    return out;
}

std::string decodeWords(std::string_view value) {
    std::string out;
    size_t i = 0;
    bool lastEncoded = false;
    size_t blanks = 0;  // blanks written since the last encoded word
    while (i < value.size()) {
        if (value.compare(i, 2, "=?") == 0) {
            size_t q1 = value.find('?', i + 2);
            size_t q2 = q1 == std::string_view::npos ? q1 : value.find('?', q1 + 1);
            size_t close = q2 == std::string_view::npos ? q2 : value.find("?=", q2 + 1);
            if (close != std::string_view::npos && q2 == q1 + 2) {
                char enc = lower(value[q1 + 1]);
                std::string_view text = value.substr(q2 + 1, close - q2 - 1);
                if (enc == 'b' || enc == 'q') {
                    if (lastEncoded) out.resize(out.size() - blanks);
                    out += enc == 'b' ? decodeBase64(text) : decodeQ(text);
                    i = close + 2;
                    lastEncoded = true;
                    blanks = 0;
                    continue;
                }
            }
        }
        char c = value[i++];
        if (c == ' ' || c == '\t') {
            ++blanks;
        } else {
            lastEncoded = false;
            blanks = 0;
        }
        out.push_back(c);
    }
    return out;
}

void Parser::begin() {
    m_active = true;
    m_inHeaders = true;
    m_topLevel = true;
    m_depth = 0;
    m_header.clear();
    m_headerCut = false;
    m_entity = {};
    m_body = Body::none;
    m_cut = false;
}

void Parser::line(const uint8_t* data, size_t size, AttrSink& sink) {
    if (!m_active) return;
    if (!m_inHeaders) {
        bodyLine(data, size, sink);
        return;
    }
    bool continued = size && (data[0] == ' ' || data[0] == '\t');
    if (continued && !m_header.empty()) {
        // Unfolding removes the line end only.
        if (m_header.size() + size > kMaxHeader) {
            if (!m_headerCut) sink.malformed();
            m_headerCut = true;
        } else {
            m_header.append(reinterpret_cast<const char*>(data), size);
        }
        return;
    }
    if (!m_header.empty()) header(sink);
    if (!size) {
        m_inHeaders = false;
        startBody(sink);
        return;
    }
    if (size > kMaxHeader) {
        sink.malformed();
        m_headerCut = true;
        m_header.assign(reinterpret_cast<const char*>(data), kMaxHeader);
        return;
    }
    m_headerCut = false;
    m_header.assign(reinterpret_cast<const char*>(data), size);
}

void Parser::header(AttrSink& sink) {
    std::string_view h = m_header;
    size_t colon = h.find(':');
    if (colon == std::string_view::npos) {
        m_header.clear();
        return;
    }
    std::string_view name = trim(h.substr(0, colon));
    std::string_view value = trim(h.substr(colon + 1));
    // The sink keeps only what is registered; only decoding is worth asking it first.
    auto report = [&](int id, std::string_view text) {
        if (id) sink.bytes(id, text.data(), text.size());
    };
    auto reportDecoded = [&](int id) {
        if (!id) return;
        if (value.find("=?") == std::string_view::npos) return report(id, value);
        if (!sink.wants(id)) return;
        std::string text = decodeWords(value);
        sink.bytes(id, text.data(), text.size());
    };
    if (m_topLevel) {
        report(m_ids.headerRaw, h);
        if (iequals(name, "subject"))
            reportDecoded(m_ids.subject);
        else if (iequals(name, "message-id"))
            report(m_ids.messageId, value);
        else if (iequals(name, "date"))
            report(m_ids.date, value);
        else if (iequals(name, "from"))
            reportDecoded(m_ids.sender);
        else if (iequals(name, "to"))
            reportDecoded(m_ids.receiver);
        else if (iequals(name, "reply-to"))
            reportDecoded(m_ids.replyTo);
        else if (iequals(name, "x-mailer"))
            report(m_ids.xmailer, value);
        else if (iequals(name, "user-agent"))
            report(m_ids.userAgent, value);
    }
    if (iequals(name, "content-type")) {
        m_entity.type = lowerCopy(firstToken(value));
        m_entity.boundary = parameter(value, "boundary");
        if (m_entity.filename.empty()) m_entity.filename = decodeWords(parameter(value, "name"));
        if (m_topLevel) report(m_ids.mimeType, m_entity.type);
    } else if (iequals(name, "content-transfer-encoding")) {
        m_entity.encoding = lowerCopy(firstToken(value));
        if (m_topLevel) report(m_ids.contentTransferEncoding, m_entity.encoding);
    } else if (iequals(name, "content-disposition")) {
        m_entity.disposition = lowerCopy(firstToken(value));
        std::string file = decodeWords(parameter(value, "filename"));
        if (!file.empty()) m_entity.filename = file;
    }
    m_header.clear();
}

void Parser::startBody(AttrSink& sink) {
    m_topLevel = false;
    m_firstLine = true;
    m_softBreak = false;
    m_bits = m_nbits = 0;
    m_padded = false;
    m_raw.clear();
    m_decoded.clear();
    m_rawSize = m_decodedSize = 0;
    const Entity& e = m_entity;
    m_coding = e.encoding == "base64"             ? Coding::base64
               : e.encoding == "quoted-printable" ? Coding::quotedPrintable
                                                  : Coding::plain;
    bool multipart = e.type.rfind("multipart/", 0) == 0 && !e.boundary.empty();
    if (multipart) {
        if (m_depth >= kMaxDepth || e.boundary.size() + 4 > kMaxBoundary) {
            // Too deep or a boundary no sender may use: the rest is not followed.
            sink.malformed();
            m_body = Body::ignored;
            return;
        }
        m_boundaries[m_depth++] = e.boundary;
        m_body = Body::multipart;
        return;
    }
    bool attachment = e.disposition == "attachment" || !e.filename.empty() ||
                      (!e.type.empty() && e.type.rfind("text/", 0) != 0 && e.type.rfind("message/", 0) != 0);
    if (!attachment) {
        m_body = Body::text;
        return;
    }
    m_body = Body::attachment;
    // Bytes nobody asked for are only counted (their sizes are reported all the same).
    m_keepRaw = m_ids.attachContent && sink.wants(m_ids.attachContent);
    m_keepDecoded = m_ids.attachContentDecoded && sink.wants(m_ids.attachContentDecoded);
    auto report = [&](int id, const std::string& text) {
        if (id && !text.empty() && sink.wants(id)) sink.bytes(id, text.data(), text.size());
    };
    report(m_ids.attachType, e.type.empty() ? std::string("text/plain") : e.type);
    report(m_ids.attachFilename, e.filename);
    report(m_ids.attachDisposition, e.disposition);
    report(m_ids.attachTransferEncoding, e.encoding);
}

bool Parser::boundaryLine(const uint8_t* data, size_t size, AttrSink& sink) {
    if (size < 3 || data[0] != '-' || data[1] != '-' || !m_depth) return false;
    std::string_view text(reinterpret_cast<const char*>(data) + 2, size - 2);
    text = trim(text);  // transport padding after a delimiter
    for (unsigned level = m_depth; level-- > 0;) {
        const std::string& b = m_boundaries[level];
        if (text.size() < b.size() || text.compare(0, b.size(), b) != 0) continue;
        std::string_view rest = text.substr(b.size());
        bool close = rest == "--";
        if (!rest.empty() && !close) continue;
        endEntity(sink, true);
        m_depth = level + 1;
        if (close) {
            // The epilogue of this multipart is not read; the parent's next delimiter follows.
            --m_depth;
            m_body = Body::ignored;
        } else {
            m_inHeaders = true;
            m_entity = {};
            m_header.clear();
        }
        return true;
    }
    return false;
}

void Parser::bodyLine(const uint8_t* data, size_t size, AttrSink& sink) {
    if (boundaryLine(data, size, sink)) return;
    switch (m_body) {
        case Body::text:
        case Body::attachment:
            break;
        default:
            return;  // preamble, epilogue, or a part not followed
    }
    if (m_body == Body::attachment) {
        if (!m_firstLine) {
            if (m_keepRaw) m_raw += "\r\n";
            m_rawSize += 2;
        }
        if (m_keepRaw) m_raw.append(reinterpret_cast<const char*>(data), size);
        m_rawSize += size;
    }
    decode(data, size, !m_firstLine);
    if (m_body == Body::attachment && !m_keepDecoded) m_decoded.clear();  // counted by decode
    m_firstLine = false;
    if (m_body == Body::attachment && (m_raw.size() >= kChunk || m_decoded.size() >= kChunk)) flush(sink);
    if (m_body == Body::text && m_decoded.size() > kMaxBodyText) {
        m_decoded.resize(kMaxBodyText);
        sink.malformed();
        m_body = Body::ignored;
        endEntity(sink, false);
    }
}

// Decodes one body line; `lineEnd`: the line end before it belongs to the content.
void Parser::decode(const uint8_t* data, size_t size, bool lineEnd) {
    size_t before = m_decoded.size();
    switch (m_coding) {
        case Coding::plain:
            if (lineEnd) m_decoded += "\r\n";
            m_decoded.append(reinterpret_cast<const char*>(data), size);
            break;
        case Coding::base64:
            for (size_t i = 0; i < size && !m_padded; ++i) {
                if (data[i] == '=') {
                    m_padded = true;
                    break;
                }
                int v = base64Value(data[i]);
                if (v < 0) continue;
                m_bits = (m_bits << 6 | static_cast<uint32_t>(v)) & 0xffffff;
                m_nbits += 6;
                if (m_nbits >= 8) {
                    m_nbits -= 8;
                    m_decoded.push_back(static_cast<char>(m_bits >> m_nbits & 0xff));
                }
            }
            break;
        case Coding::quotedPrintable: {
            if (lineEnd && !m_softBreak) m_decoded += "\r\n";
            // Blanks at a line's end were added in transport.
            while (size && (data[size - 1] == ' ' || data[size - 1] == '\t')) --size;
            m_softBreak = size && data[size - 1] == '=';
            if (m_softBreak) --size;
            for (size_t i = 0; i < size; ++i) {
                int hi, lo;
                if (data[i] == '=' && i + 2 < size && (hi = hexValue(data[i + 1])) >= 0 &&
                    (lo = hexValue(data[i + 2])) >= 0) {
                    m_decoded.push_back(static_cast<char>(hi << 4 | lo));
                    i += 2;
                } else {
                    m_decoded.push_back(static_cast<char>(data[i]));
                }
            }
            break;
        }
    }
    m_decodedSize += m_decoded.size() - before;
}

void Parser::flush(AttrSink& sink) {
    if (!m_raw.empty() && m_ids.attachContent && sink.wants(m_ids.attachContent))
        sink.bytes(m_ids.attachContent, m_raw.data(), m_raw.size());
    if (!m_decoded.empty() && m_ids.attachContentDecoded && sink.wants(m_ids.attachContentDecoded))
        sink.bytes(m_ids.attachContentDecoded, m_decoded.data(), m_decoded.size());
    m_raw.clear();
    m_decoded.clear();
}

void Parser::endEntity(AttrSink& sink, bool complete) {
    if (m_body == Body::text) {
        if (m_ids.contentBody && sink.wants(m_ids.contentBody))
            sink.bytes(m_ids.contentBody, m_decoded.data(), m_decoded.size());
        m_decoded.clear();
    } else if (m_body == Body::attachment) {
        flush(sink);
        auto size = [](uint64_t n) { return static_cast<uint32_t>(std::min<uint64_t>(n, UINT32_MAX)); };
        // Sizes and the end mark say the attachment was wholly seen; one cut short has neither.
        if (complete && !m_cut) {
            if (m_ids.attachSize) sink.u32(m_ids.attachSize, size(m_rawSize));
            if (m_ids.attachSizeDecoded) sink.u32(m_ids.attachSizeDecoded, size(m_decodedSize));
            if (m_ids.attachEnd) sink.add(m_ids.attachEnd, nullptr, 0);
        }
    }
    m_body = Body::none;
    m_cut = false;
}

void Parser::end(AttrSink& sink, bool whole) {
    if (!m_active) return;
    if (m_inHeaders && !m_header.empty()) header(sink);
    endEntity(sink, whole);
    m_active = false;
    m_depth = 0;
}

}  // namespace dpi::mime
