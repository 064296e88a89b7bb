// Reads the records of a failover file: requests as written by
// dozi::http::write_message, or encrypted ones behind a "---REQUEST---"
// header. A file may hold anything after a crash or on a damaged disk, so a
// record that cannot be read is skipped to the next thing that looks like
// one; reading always moves forward.
#pragma once

#include <dozi/http/request.hpp>

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <functional>
#include <istream>
#include <string>
#include <vector>

namespace ferrowind {

class Crypto;

class FailoverRecordReader {
public:
    // Gives the cipher when an encrypted record needs it; may throw when the
    // installation's key material cannot be had.
    using CipherSource = std::function<Crypto*()>;

    FailoverRecordReader(std::istream& file, CipherSource cipher);

    // Reads the record at `pos` of a file of `size` bytes. On success `out`
    // holds it and `next` is the offset behind it. On an error with `damaged`
    // the record is lost and reading goes on at `next` (the end of the file
    // when nothing follows it); without `damaged` the record stays for a
    // later attempt (no key material). `problem` then says why, for the log.
    boost::system::error_code read(std::uint64_t pos, std::uint64_t size, dozi::http::request_ptr& out,
                                   std::uint64_t& next, bool& damaged, std::string& problem);

    // Offset of the next thing that looks like a record (an encrypted
    // record's header or a request line at a line start) after `from`; `end`
    // when there is none.
    std::uint64_t findNextRecord(std::uint64_t from, std::uint64_t end);

private:
    bool readEncryptHeader(std::uint64_t& length);

    std::istream& m_file;
    CipherSource m_cipher;
    std::vector<unsigned char> m_plain, m_encrypted;
};

}  // namespace ferrowind
