// The capture device's own reader of classic pcap files against libpcap, on
// outside files. Input: one option byte, one offset byte, then a pcap file
// (its 24-byte header and records). With the option's low bit set, records
// of filler are put between the header and the rest so that the input's
// records straddle the reader's first chunk boundary (where a record's start
// is carried over into the next chunk); with its second bit set, several
// threads read the file (the third: three). Both must give the same records and
// the same end; the reader must never read outside its buffers.
#include <sniffer/PcapNetworkCapture.hpp>

#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr std::size_t CHUNK = ferrowind::PcapFileReader::CHUNK_BYTES;  // the reader's chunk
constexpr std::size_t FILLER_RECORD = 60000;

void put32(std::string& out, std::uint32_t v, bool swapped) {
    if (swapped) v = __builtin_bswap32(v);
    out.append(reinterpret_cast<const char*>(&v), 4);
}

// Filler records up to `end` bytes into the file (whole records only).
void addFiller(std::string& file, std::size_t end, bool swapped) {
    while (file.size() + 16 < end) {
        const std::size_t length = std::min(FILLER_RECORD, end - file.size() - 16);
        put32(file, 1, swapped);
        put32(file, 0, swapped);
        put32(file, static_cast<std::uint32_t>(length), swapped);
        put32(file, static_cast<std::uint32_t>(length), swapped);
        file.append(length, '\x5a');
    }
}

// Link types whose records libpcap hands out unchanged (it rewrites some
// pseudo-headers of others, e.g. USB and NFLOG, which the agent does not decode).
bool plainLinkType(int dlt) {
    return dlt == DLT_EN10MB || dlt == DLT_RAW || dlt == DLT_NULL || dlt == DLT_LOOP ||
           dlt == DLT_LINUX_SLL || dlt == DLT_IPV4 || dlt == DLT_IPV6;
}

[[noreturn]] void differ(const char* what, long expected, long got) {
    std::fprintf(stderr, "reader and libpcap differ in %s: libpcap %ld, reader %ld\n", what, expected, got);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 + 24) return 0;
    const uint8_t options = data[0], offset = data[1];
    data += 2;
    size -= 2;
    std::string file(reinterpret_cast<const char*>(data), 24);
    std::uint32_t magic = 0;
    std::memcpy(&magic, data, 4);
    const bool swapped = magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1;
    // The input's first record starts up to about 16 KiB before the chunk boundary.
    if (options & 1) addFiller(file, CHUNK - 16 - std::size_t(offset) * 64, swapped);
    file.append(reinterpret_cast<const char*>(data) + 24, size - 24);

    const int fd = memfd_create("pcap", 0);
    if (fd < 0) return 0;
    for (std::size_t written = 0; written < file.size();) {
        const ssize_t n = ::write(fd, file.data() + written, file.size() - written);
        if (n <= 0) std::abort();
        written += static_cast<std::size_t>(n);
    }
    const std::string path = "/proc/self/fd/" + std::to_string(fd);

    char error[PCAP_ERRBUF_SIZE];
    pcap_t* pcap = pcap_open_offline(path.c_str(), error);
    ferrowind::PcapNetworkDevice::RecordReader reader;
    if (pcap != nullptr && plainLinkType(pcap_datalink(pcap)) && reader.open(path)) {
        reader.setSnapshot(static_cast<std::uint32_t>(pcap_snapshot(pcap)));
        // The second bit: read by two or three threads, each at its chunk's place.
        if (options & 2) reader.setReadingThreads(2 + ((options >> 2) & 1));
        for (;;) {
            pcap_pkthdr *expected = nullptr, *got = nullptr;
            const u_char *expected_data = nullptr, *got_data = nullptr;
            const int status = pcap_next_ex(pcap, &expected, &expected_data);
            int got_status;
            while ((got_status = reader.next(got, got_data)) == 0) {
            }  // a chunk still being read
            if (got_status != status) differ("status", status, got_status);
            if (status != 1) break;
            if (got->ts.tv_sec != expected->ts.tv_sec) differ("seconds", expected->ts.tv_sec, got->ts.tv_sec);
            if (got->ts.tv_usec != expected->ts.tv_usec)
                differ("microseconds", expected->ts.tv_usec, got->ts.tv_usec);
            if (got->caplen != expected->caplen) differ("caplen", expected->caplen, got->caplen);
            if (got->len != expected->len) differ("len", expected->len, got->len);
            if (std::memcmp(got_data, expected_data, got->caplen) != 0) differ("bytes", 0, 1);
        }
    }
    reader.close();
    if (pcap != nullptr) pcap_close(pcap);
    ::close(fd);
    return 0;
}
