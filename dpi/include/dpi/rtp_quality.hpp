// Quality figures of one RTP stream, kept per packet: loss and out-of-sequence counts (RFC 3550
// A.1, A.3), interarrival jitter (RFC 3550 A.8) and the E-model's R-factor and MOS.
//
// E-model: the simplified form of ITU-T G.107 for a passive observer that sees neither the
// echo nor the room noise, all at their defaults:
//   R = R0 - Is - Id - Ie_eff + A,  R0 - Is = 93.2 (G.107 defaults), A = 0
//   Id = 0.024 d + 0.11 (d - 177.3) H(d - 177.3), d = one-way delay in ms, estimated as the
//        codec's frame time plus a jitter buffer of twice the jitter (the network delay is unseen)
//   Ie_eff = Ie + (95 - Ie) Ppl / (Ppl + Bpl), Ppl = lost / expected in %, random loss (BurstR 1)
//   MOS = 1 + 0.035 R + R (R - 60)(100 - R) 7e-6 for 0 < R < 100; 1 below, 4.5 above
// Ie and Bpl per codec from ITU-T G.113 Appendix I; a codec without a row is taken as G.711.
#pragma once

#include <cmath>
#include <cstdint>

namespace dpi::rtp {

struct Codec {
    const char* name;
    uint32_t clockRate;  // RTP timestamp units per second
    double ie, bpl;      // E-model equipment impairment and packet-loss robustness
};

// Static payload types of RFC 3551 with an audio codec; a dynamic type (96-127) has no row.
inline const Codec* staticCodec(unsigned payloadType) {
    static const Codec kG711u{"PCMU", 8000, 0, 4.3}, kGsm{"GSM", 8000, 20, 10}, kG723{"G723", 8000, 15, 16.1},
        kG711a{"PCMA", 8000, 0, 4.3}, kG722{"G722", 8000, 0, 4.3}, kL16s{"L16", 44100, 0, 4.3},
        kL16m{"L16", 44100, 0, 4.3}, kG728{"G728", 8000, 7, 10}, kG729{"G729", 8000, 11, 19};
    switch (payloadType) {
        case 0:
            return &kG711u;
        case 3:
            return &kGsm;
        case 4:
            return &kG723;
        case 8:
            return &kG711a;
        case 9:
            return &kG722;
        case 10:
            return &kL16s;
        case 11:
            return &kL16m;
        case 15:
            return &kG728;
        case 18:
            return &kG729;
        default:
            return nullptr;
    }
}

class StreamQuality {
public:
    static constexpr int kMaxDropout = 3000, kMaxMisorder = 100;

    // One packet: its sequence number, RTP timestamp and arrival time in microseconds.
    void packet(uint16_t seq, uint32_t timestamp, int64_t arrivalUs, uint32_t clockRate) {
        if (received_ == 0) {
            restart(seq);
        } else {
            auto delta = static_cast<int16_t>(static_cast<uint16_t>(seq - maxSeq_));
            if (delta > 0 && delta < kMaxDropout) {
                if (seq < maxSeq_) cycles_ += 65536;
                maxSeq_ = seq;
            } else if (delta < 0 && delta >= -kMaxMisorder) {
                ++unseq_;
            } else if (delta != 0) {
                restart(seq);  // the sender jumped: a new sequence space, counted afresh
            }
        }
        ++received_;
        if (clockRate != clockRate_) setClock(clockRate);
        // Transit times in timestamp units; arrival scaled by the codec's clock.
        double transit = static_cast<double>(arrivalUs) * unitsPerUs_ - timestamp;
        if (received_ > 1) {
            double d = std::fabs(transit - lastTransit_);
            if (d < static_cast<double>(clockRate) * 60) jitter_ += (d - jitter_) / 16;  // not a wrap
        }
        lastTransit_ = transit;
        double jitterMs = jitter_ * msPerUnit_;
        if (jitterMs > maxJitterMs_) maxJitterMs_ = jitterMs;
        sumJitterMs_ += jitterMs;
        ++samples_;
        if (lastTimestamp_ && timestamp > lastTimestamp_ && timestamp - lastTimestamp_ < clockRate)
            frameMs_ = (timestamp - lastTimestamp_) * msPerUnit_;
        lastTimestamp_ = timestamp;
    }

    uint32_t expected() const { return received_ ? cycles_ + maxSeq_ - baseSeq_ + 1 : 0; }
    uint32_t lost() const { return expected() > received_ ? expected() - received_ : 0; }
    uint32_t unseq() const { return unseq_; }
    uint64_t received() const { return received_; }
    // The jitter of RFC 3550 in timestamp units, and in milliseconds.
    double jitter() const { return jitter_; }
    double jitterMs() const { return jitter_ * msPerUnit_; }
    double maxJitterMs() const { return maxJitterMs_; }
    double meanJitterMs() const { return samples_ ? sumJitterMs_ / samples_ : 0; }

    double rFactor(const Codec& codec) const {
        double ppl = expected() ? 100.0 * lost() / expected() : 0;
        double d = frameMs_ + 2 * jitterMs();
        double id = 0.024 * d + (d > 177.3 ? 0.11 * (d - 177.3) : 0);
        double ieEff = codec.ie + (95 - codec.ie) * ppl / (ppl + codec.bpl);
        double r = 93.2 - id - ieEff;
        return r < 0 ? 0 : r;
    }
    static double mos(double r) {
        if (r <= 0) return 1;
        if (r >= 100) return 4.5;
        return 1 + 0.035 * r + r * (r - 60) * (100 - r) * 7e-6;
    }

private:
    // The clock's conversions, computed when it changes rather than divided per packet.
    void setClock(uint32_t rate) {
        clockRate_ = rate;
        unitsPerUs_ = rate / 1e6;
        msPerUnit_ = rate ? 1000.0 / rate : 0;
    }
    void restart(uint16_t seq) {
        baseSeq_ = maxSeq_ = seq;
        cycles_ = 0;
        received_ = 0;
    }

    uint16_t baseSeq_ = 0, maxSeq_ = 0;
    uint32_t cycles_ = 0, unseq_ = 0, lastTimestamp_ = 0, clockRate_ = 8000;
    uint64_t received_ = 0, samples_ = 0;
    double jitter_ = 0, lastTransit_ = 0, maxJitterMs_ = 0, sumJitterMs_ = 0, frameMs_ = 20;
    double unitsPerUs_ = 8000 / 1e6, msPerUnit_ = 1000.0 / 8000;
};

}  // namespace dpi::rtp
