// Where one reading thread's frames come from. A capture thread opens its
// source, takes frames from it one at a time, hands them on through its
// PacketDispatcher, and closes it; statistics may be read from any thread.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <string>

namespace ferrowind {

class PcapFileReader;

class CaptureSource {
public:
    struct Statistics {
        std::uint64_t received = 0;  // a live source's counters; zeros otherwise
        std::uint64_t dropped = 0;
        std::uint64_t if_dropped = 0;
    };

    virtual ~CaptureSource() = default;

    // Opens `name`; throws with the reason when it cannot.
    virtual void open(const std::string& name) = 0;
    // As pcap_next_ex: 1 a frame (valid until the next call), 0 none yet (the
    // caller hands its batches on and asks again), -2 the end of a file, -1
    // an error (error() says which), PCAP_ERROR_BREAK after interrupt().
    virtual int next(pcap_pkthdr*& header, const unsigned char*& data) = 0;
    // Any thread; zeros when closed.
    virtual Statistics statistics() const = 0;
    virtual void close() = 0;
    virtual bool isOpen() const = 0;

    // Any thread: a next() that waits returns soon.
    virtual void interrupt() {}
    // Why the last next() gave -1.
    virtual std::string error() const = 0;
    // The link type of the frames (a DLT_ value).
    virtual int linkType() const = 0;
    // The reader whose last record next() gave, when records may be handed
    // on in place (a classic pcap file); else null.
    virtual PcapFileReader* inPlaceReader() { return nullptr; }
    // Whether a record the in-place reader gave passes the source's filter.
    // Any thread.
    virtual bool accepts(const pcap_pkthdr*, const unsigned char*) const { return true; }
};

}  // namespace ferrowind
