#include <marrowfin/senders/FailoverRecordReader.hpp>

#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/http/message_io.hpp>

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <sstream>
#include <string_view>
#include <utility>

namespace ferrowind {

namespace {

// "METHOD target HTTP/1.x\r\n" at the start of text.
bool failoverIsRequestLine(std::string_view text) {
    const std::size_t sp = text.find(' ');
    if (sp == 0 || sp == std::string_view::npos || sp > 10) return false;
    for (std::size_t i = 0; i < sp; ++i)
        if (text[i] < 'A' || text[i] > 'Z') return false;
    const std::size_t eol = text.find("\r\n");
    if (eol == std::string_view::npos) return false;
    const std::string_view line = text.substr(0, eol);
    const std::size_t sp2 = line.rfind(' ');
    if (sp2 <= sp + 1) return false;
    const std::string_view version = line.substr(sp2 + 1);
    return version == "HTTP/1.1" || version == "HTTP/1.0";
}

}  // namespace

FailoverRecordReader::FailoverRecordReader(std::istream& file, CipherSource cipher)
    : m_file(file), m_cipher(std::move(cipher)) {}

bool FailoverRecordReader::readEncryptHeader(std::uint64_t& length) {
    const auto start = m_file.tellg();
    char header[HTTPRequestSender::FAILOVER_HEADER_TOTAL_SIZE];
    m_file.read(header, sizeof(header));
    if (m_file.gcount() != static_cast<std::streamsize>(sizeof(header))) {
        m_file.clear();
        m_file.seekg(start);
        return false;
    }
    if (std::memcmp(header, HTTPRequestSender::FAILOVER_HEADER_BEGIN, 13) != 0 ||
        std::memcmp(header + 17, HTTPRequestSender::FAILOVER_HEADER_END, 3) != 0) {
        m_file.seekg(start);
        return false;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(header);
    length =
        (std::uint64_t(b[13]) << 24) | (std::uint64_t(b[14]) << 16) | (std::uint64_t(b[15]) << 8) | b[16];
    return true;
}

std::uint64_t FailoverRecordReader::findNextRecord(std::uint64_t from, std::uint64_t end) {
    const std::uint64_t chunk = 64 * 1024, overlap = 128;
    std::uint64_t pos = from + 1;
    while (pos < end) {
        // one byte before the window tells whether its first byte starts a line
        const std::uint64_t start = pos - 1;
        const std::uint64_t len = std::min(chunk + overlap, end - start);
        std::string buf(len, '\0');
        m_file.clear();
        m_file.seekg(static_cast<std::streamoff>(start));
        m_file.read(buf.data(), static_cast<std::streamsize>(len));
        buf.resize(static_cast<std::size_t>(m_file.gcount()));
        m_file.clear();
        for (std::size_t i = 1; i < buf.size(); ++i) {
            const std::string_view at = std::string_view(buf).substr(i);
            if (at.substr(0, 13) == HTTPRequestSender::FAILOVER_HEADER_BEGIN) return start + i;
            if (buf[i - 1] == '\n' && failoverIsRequestLine(at.substr(0, overlap))) return start + i;
        }
        // The last window reaches the end (or the file ends early): going on
        // from its overlap would read the same window again for ever.
        if (buf.size() < len || start + len >= end) break;
        pos = start + buf.size() - overlap;
    }
    return end;
}

boost::system::error_code FailoverRecordReader::read(std::uint64_t pos, std::uint64_t size,
                                                     dozi::http::request_ptr& out, std::uint64_t& next,
                                                     bool& damaged, std::string& problem) {
    const boost::system::error_code eio = make_error_code(boost::system::errc::io_error);
    damaged = false;
    problem.clear();
    auto req = std::make_shared<dozi::http::request>();
    m_file.clear();
    m_file.seekg(static_cast<std::streamoff>(pos));
    std::uint64_t length = 0;
    boost::system::error_code ec;
    if (readEncryptHeader(length)) {
        const std::uint64_t recordEnd = pos + HTTPRequestSender::FAILOVER_HEADER_TOTAL_SIZE + length;
        if (recordEnd > size) {
            // cut short by a crash while it was written: nothing follows it
            damaged = true;
            next = size;
            return eio;
        }
        m_encrypted.resize(length);
        m_file.read(reinterpret_cast<char*>(m_encrypted.data()), static_cast<std::streamsize>(length));
        if (!m_file || m_file.gcount() != static_cast<std::streamsize>(length)) {
            m_file.clear();
            damaged = true;
            next = size;
            return eio;
        }
        next = recordEnd;
        unsigned long n = 0;
        try {
            m_plain.resize(Crypto::getCleartextBufferSize(length));
            n = length < 32 ? 0 : m_cipher()->decrypt(m_plain.data(), m_encrypted.data(), length);
            if (n == 0) {
                problem = "DecryptionFailureException Unable to decrypt request from failover file";
                damaged = true;
                return eio;
            }
        } catch (const std::exception& e) {
            // no key material: keep the record for a later attempt
            problem =
                std::string("UnknownException Unable to decrypt request from failover file: ") + e.what();
            return eio;
        }
        std::istringstream in(std::string(reinterpret_cast<const char*>(m_plain.data()), n));
        if (!dozi::http::read_message(in, *req, ec)) {
            damaged = true;
            return ec;
        }
    } else {
        if (!dozi::http::read_message(m_file, *req, ec)) {
            m_file.clear();
            damaged = true;
            next = (ec == boost::beast::http::error::partial_message ||
                    ec == boost::beast::http::error::end_of_stream)
                       ? size
                       : findNextRecord(pos, size);
            return ec;
        }
        next = static_cast<std::uint64_t>(m_file.tellg());
        if (next > size) {
            damaged = true;
            next = size;
            return eio;
        }
    }
    out = req;
    return {};
}

}  // namespace ferrowind
