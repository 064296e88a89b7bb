// Bounded helpers for dissectors of TCP streams, one of each per direction:
//
// - StreamBuffer holds the start of a message split over pieces (up to a bound) and hands the
//   parser contiguous bytes; the parser reads through a Reader and, when the bytes end too soon,
//   the reader's needed() says how many more to wait for. Nothing is copied while messages lie
//   whole inside a piece.
// - LengthPrefixed cuts a stream into messages whose header gives their length (DNS over TCP,
//   TDS, TNS, NetBIOS/SMB, BER).
// - LineSplitter cuts a text stream into lines (CRLF or a lone LF), optionally folding
//   continuation lines (a leading space or tab) into the line before.
//
// Every bound is fixed when the helper is made; what exceeds it is counted through
// AttrSink::malformed() and skipped, never grown. After a gap (bytes lost) a helper drops what it
// held and never joins the bytes on both sides of the hole.
#pragma once

#include <dpi/protocol.hpp>
#include <dpi/reader.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dpi {

// What a parser of one message answers (see StreamBuffer::feed).
enum class Parsed : uint8_t {
    message,  // one whole message read: the reader's position is its end
    more,     // the reader ran out: needed() more bytes (0: any)
    bad,      // the bytes do not follow the protocol
};

enum class FeedStatus : uint8_t {
    ok,        // every byte was used or is held for the rest of its message
    bad,       // a parser said bad; the rest of the piece was not read
    overflow,  // a message outgrew the bound: dropped and counted
};

class StreamBuffer {
public:
    explicit StreamBuffer(uint32_t limit) : m_limit(limit) {}
    ~StreamBuffer() { std::free(m_bytes); }
    StreamBuffer(const StreamBuffer&) = delete;
    StreamBuffer& operator=(const StreamBuffer&) = delete;

    size_t held() const { return m_size; }
    const uint8_t* heldBytes() const { return m_bytes; }
    uint32_t limit() const { return m_limit; }

    // Drops what is held (a gap, or a message given up).
    void drop() {
        m_size = 0;
        m_need = 0;
        if (m_capacity > kKeep) release();
    }

    // Feeds one piece. `parse(Reader&)` is called on contiguous bytes that start a message and
    // answers Parsed: for `message` it has handled the message, which ends at the reader's
    // position; for `more` the reader's needed() says how many bytes are missing (0: unknown), and
    // the bytes wait here, within the bound, until they are there.
    template <class Parse>
    FeedStatus feed(const uint8_t* data, size_t size, AttrSink& sink, Parse&& parse) {
        Reader piece(data, size);
        while (m_size) {
            // Top the held start up with what it still needs, then parse it again.
            size_t want = m_need ? m_need : piece.remaining();
            if (want > piece.remaining()) want = piece.remaining();
            if (!want) return FeedStatus::ok;
            size_t start = piece.pos();
            if (!append(piece.take(want), want)) return overflow(sink);
            Reader r(m_bytes, m_size);
            Parsed p = parse(r);
            if (p == Parsed::more) {
                m_need = r.needed();
                if (m_size + m_need > m_limit) return overflow(sink);
                continue;
            }
            // What the message left of the bytes just appended goes back to the piece.
            size_t back = m_size - r.pos();
            drop();
            if (p == Parsed::bad || r.pos() == 0 || back > want) return FeedStatus::bad;
            piece = Reader(data, size);
            piece.skip(start + want - back);
        }
        while (piece.remaining()) {
            Reader r = piece.window(piece.remaining());
            Parsed p = parse(r);
            if (p == Parsed::bad || (p == Parsed::message && r.pos() == 0)) return FeedStatus::bad;
            if (p == Parsed::more) {
                m_need = r.needed();
                size_t rest = piece.remaining();
                if (rest + m_need > m_limit || !hold(piece.take(rest), rest)) return overflow(sink);
                return FeedStatus::ok;
            }
            piece.skip(r.pos());
        }
        return FeedStatus::ok;
    }

    // Adds bytes to what is held; false (nothing added) past the bound.
    bool hold(const uint8_t* p, size_t n) { return append(p, n); }
    // Forgets the last n held bytes.
    void unhold(size_t n) { m_size = static_cast<uint32_t>(n < m_size ? m_size - n : 0); }

private:
    static constexpr size_t kKeep = 2048;  // capacity kept for the next split message

    FeedStatus overflow(AttrSink& sink) {
        sink.malformed();
        drop();
        return FeedStatus::overflow;
    }

    bool append(const uint8_t* p, size_t n) {
        if (m_size + n > m_limit || (n && !p)) return false;
        if (!n) return true;
        if (m_size + n > m_capacity) {
            size_t cap = m_capacity ? m_capacity : 256;
            while (cap < m_size + n) cap *= 2;
            if (cap > m_limit) cap = m_limit;
            auto* grown = static_cast<uint8_t*>(std::realloc(m_bytes, cap));
            if (!grown) return false;
            m_bytes = grown;
            m_capacity = static_cast<uint32_t>(cap);
        }
        std::memcpy(m_bytes + m_size, p, n);
        m_size = static_cast<uint32_t>(m_size + n);
        return true;
    }

    void release() {
        std::free(m_bytes);
        m_bytes = nullptr;
        m_capacity = 0;
    }

    uint8_t* m_bytes = nullptr;
    uint32_t m_size = 0, m_capacity = 0;
    size_t m_need = 0;
    uint32_t m_limit;
};

// How a length-prefixed protocol frames its messages: the header's size, and the whole message's
// size (header included) read from the header's bytes; 0 when the header is not the protocol's.
// DNS over TCP: a 2-byte header, size 2 + its value. TDS and TNS: 8 bytes, the packet length.
// NetBIOS: 4 bytes, 4 + a 17-bit length. BER: a tag and a length of up to 5 bytes (read it with
// the reader; running out of bytes makes the framer wait for needed() more).
struct Framing {
    size_t header;
    size_t (*messageSize)(Reader& header);
};

class LengthPrefixed {
public:
    // `limit`: the largest message held whole; a larger one is skipped (counted).
    LengthPrefixed(Framing framing, uint32_t limit) : m_framing(framing), m_buffer(limit) {}

    // Messages of the piece go to `onMessage(const uint8_t* message, size_t size)` (header
    // included), in order. After `bad` the stream no longer follows the protocol.
    template <class OnMessage>
    FeedStatus feed(const uint8_t* data, size_t size, AttrSink& sink, OnMessage&& onMessage) {
        if (m_lost) return FeedStatus::ok;
        Reader piece(data, size);
        while (piece.remaining()) {
            if (m_skip) {
                size_t n = m_skip < piece.remaining() ? m_skip : piece.remaining();
                piece.skip(n);
                m_skip -= n;
                continue;
            }
            size_t total = 0;
            if (m_buffer.held()) {
                // The held start of a message: first its header, then the rest of it.
                size_t have = m_buffer.held();
                size_t want = have < m_framing.header ? m_framing.header - have : m_total - have;
                if (want > piece.remaining()) want = piece.remaining();
                m_buffer.hold(piece.take(want), want);
                have = m_buffer.held();
                if (have < m_framing.header) return FeedStatus::ok;
                if (!m_total) {
                    Reader header(m_buffer.heldBytes(), m_framing.header);
                    m_total = sizeOf(header);
                    if (!m_total) return bad();
                    if (m_total > m_buffer.limit()) {
                        m_skip = m_total - have;
                        m_total = 0;
                        m_buffer.drop();
                        sink.malformed();
                        continue;
                    }
                }
                if (have < m_total) continue;
                onMessage(m_buffer.heldBytes(), m_total);
                m_total = 0;
                m_buffer.drop();
                continue;
            }
            if (piece.remaining() < m_framing.header) {
                size_t rest = piece.remaining();
                m_buffer.hold(piece.take(rest), rest);
                return FeedStatus::ok;
            }
            Reader header = piece.window(m_framing.header);
            total = sizeOf(header);
            if (!total) return bad();
            if (total > m_buffer.limit()) {
                m_skip = total;
                sink.malformed();
                continue;
            }
            if (piece.remaining() >= total) {
                onMessage(piece.take(total), total);
                continue;
            }
            // Split: hold the start; the header says how much is still to come.
            m_total = total;
            size_t rest = piece.remaining();
            m_buffer.hold(piece.take(rest), rest);
        }
        return FeedStatus::ok;
    }

    // Bytes of this direction were lost: its message boundaries are gone. The direction is given
    // up (the framing has no mark to find the next message by); a message cut by the gap is
    // counted.
    void gap(AttrSink& sink) {
        if (m_buffer.held() || m_skip) sink.malformed();
        m_buffer.drop();
        m_total = m_skip = 0;
        m_lost = true;
    }
    bool lost() const { return m_lost; }
    // The start of a message is held (at the flow's end: a message cut short).
    bool pending() const { return m_buffer.held() != 0; }

private:
    size_t sizeOf(Reader& header) const {
        size_t total = m_framing.messageSize(header);
        return header.ok() && total >= m_framing.header ? total : 0;
    }
    FeedStatus bad() {
        m_buffer.drop();
        m_total = 0;
        return FeedStatus::bad;
    }

    Framing m_framing;
    StreamBuffer m_buffer;
    size_t m_total = 0;  // size of the held message, once its header is there
    size_t m_skip = 0;   // bytes of a message too large to hold, still to step over
    bool m_lost = false;
};

// One line of a text stream, without its end; with folding, a line and its continuation lines
// joined as they came, only their line ends removed.
struct Line {
    const uint8_t* data;
    size_t size;
    Reader reader() const { return Reader(data, size); }
};

class LineSplitter {
public:
    // `maxLine`: the longest line (folded lines together) handed out; a longer one is skipped
    // up to its end and counted. `fold`: a line starting with a space or tab continues the one
    // before.
    explicit LineSplitter(uint32_t maxLine, bool fold = false)
        : m_buffer(maxLine + 1), m_max(maxLine), m_fold(fold) {}

    // Lines of the piece go to `onLine(Line)`, in order.
    template <class OnLine>
    void feed(const uint8_t* data, size_t size, AttrSink& sink, OnLine&& onLine) {
        Reader piece(data, size);
        while (piece.remaining()) {
            if (m_state == State::ended || m_state == State::skippedEnded) {
                // The last piece ended with a line end: does this one go on with a continuation?
                bool continued = startsContinuation(piece);
                bool skipped = m_state == State::skippedEnded;
                m_state = continued ? (skipped ? State::skipping : State::line) : State::line;
                if (!continued && !skipped) emitHeld(onLine);
                if (!continued) continue;
            }
            size_t lf = piece.find('\n');
            size_t len = lf == Reader::npos ? piece.remaining() : lf;
            const uint8_t* text = piece.take(len);
            bool ends = lf != Reader::npos;
            if (ends) piece.skip(1);
            if (m_state == State::skipping) {
                if (ends) afterLineEnd(piece, true);
                continue;
            }
            if (ends && !m_buffer.held() && (!m_fold || piece.peek() >= 0) && !startsContinuation(piece)) {
                // The usual case: a whole line inside the piece, handed out where it lies.
                size_t n = len && text[len - 1] == '\r' ? len - 1 : len;
                if (n > m_max)
                    sink.malformed();
                else
                    onLine(Line{text, n});
                continue;
            }
            // A line split over pieces, folded, or whose continuation is not known yet: held.
            if (!m_buffer.hold(text, len) || (ends && trimmed() > m_max)) {
                sink.malformed();
                m_buffer.drop();
                if (ends)
                    afterLineEnd(piece, true);
                else
                    m_state = State::skipping;
                continue;
            }
            if (!ends) return;
            afterLineEnd(piece, false);
            if (m_state == State::line && !startsContinuation(piece)) emitHeld(onLine);
        }
    }

    // Bytes were lost: the held line goes (counted), and the bytes after the hole are not a line
    // start: they are skipped up to the next line end.
    void gap(AttrSink& sink) {
        if (m_buffer.held()) sink.malformed();
        m_buffer.drop();
        m_state = State::skipping;
    }

    // The stream ends: a complete line whose continuation was still open goes out; a line without
    // its end is counted.
    template <class OnLine>
    void finish(AttrSink& sink, OnLine&& onLine) {
        if (m_state == State::ended) {
            emitHeld(onLine);
        } else if (m_buffer.held()) {
            sink.malformed();
            m_buffer.drop();
        }
        m_state = State::line;
    }

    bool pending() const { return m_buffer.held() != 0; }

private:
    enum class State : uint8_t {
        line,          // at a line start, or inside a held line
        ended,         // the held line ended with the last piece; its continuation is undecided
        skipping,      // dropping bytes up to the next line end
        skippedEnded,  // a skipped line ended with the last piece; a continuation is skipped too
    };

    bool startsContinuation(const Reader& piece) const {
        int c = piece.peek();
        return m_fold && (c == ' ' || c == '\t');
    }
    // After a line end: a continuation goes on with the same line; at the end of the piece it is
    // undecided until the next one.
    void afterLineEnd(const Reader& piece, bool skipped) {
        if (m_fold && piece.peek() < 0)
            m_state = skipped ? State::skippedEnded : State::ended;
        else
            m_state = skipped && startsContinuation(piece) ? State::skipping : State::line;
    }
    // The held line without the CR of its CRLF (which may have come with the piece before).
    size_t trimmed() {
        size_t n = m_buffer.held();
        if (n && m_buffer.heldBytes()[n - 1] == '\r') m_buffer.unhold(1);
        return m_buffer.held();
    }
    template <class OnLine>
    void emitHeld(OnLine&& onLine) {
        onLine(Line{m_buffer.heldBytes(), m_buffer.held()});
        m_buffer.drop();
    }

    StreamBuffer m_buffer;
    uint32_t m_max;
    bool m_fold;
    State m_state = State::line;
};

}  // namespace dpi
