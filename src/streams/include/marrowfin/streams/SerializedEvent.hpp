// Events as a stream hands them to a sender: each one's end time and JSON
// text. The texts of a batch share one buffer, each followed by a newline,
// so that a sender can post the buffer as it is instead of joining copies.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind {

// One event of a batch; its text lives in the batch.
struct SerializedEvent {
    // The event's "time.end-time"; not-a-date-time when it has none.
    boost::posix_time::ptime m_time;
    // The document, without a trailing newline.
    std::string_view m_json;
};

class SerializedEvents {
public:
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = SerializedEvent;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = SerializedEvent;

        const_iterator() = default;
        const_iterator(const SerializedEvents* events, std::size_t index)
            : m_events(events), m_index(index) {}
        SerializedEvent operator*() const { return (*m_events)[m_index]; }
        const_iterator& operator++() {
            ++m_index;
            return *this;
        }
        const_iterator operator++(int) {
            const_iterator old = *this;
            ++m_index;
            return old;
        }
        bool operator==(const const_iterator& other) const { return m_index == other.m_index; }
        bool operator!=(const const_iterator& other) const { return m_index != other.m_index; }

    private:
        const SerializedEvents* m_events = nullptr;
        std::size_t m_index = 0;
    };

    // Appends one document (without a trailing newline) and its time.
    void emplace_back(const boost::posix_time::ptime& time, std::string_view json) {
        m_text.append(json.data(), json.size());
        m_entries.push_back(Entry{m_text.size(), time});
        m_text += '\n';
    }

    std::size_t size() const { return m_entries.size(); }
    bool empty() const { return m_entries.empty(); }
    // Empties the batch; its buffers stay.
    void clear() {
        m_text.clear();
        m_entries.clear();
    }
    void reserve(std::size_t events, std::size_t bytes) {
        m_entries.reserve(events);
        m_text.reserve(bytes);
    }
    void assign(const SerializedEvents& other) {
        m_text.assign(other.m_text);
        m_entries.assign(other.m_entries.begin(), other.m_entries.end());
    }
    struct Entry {
        std::size_t end;  // where the document's newline is
        boost::posix_time::ptime time;
    };
    // Appends documents written elsewhere: `text` holds each followed by its
    // newline, and each entry's end counts from the start of `text`.
    void appendWritten(std::string_view text, const std::vector<Entry>& entries) {
        const std::size_t base = m_text.size();
        m_text.append(text.data(), text.size());
        m_entries.reserve(m_entries.size() + entries.size());
        for (const Entry& entry : entries) m_entries.push_back(Entry{base + entry.end, entry.time});
    }
    // Hands the batch to `out` (emptied first) without copying its text:
    // the entries are copied, the text buffer itself moves, and this batch
    // goes on empty in `next`'s buffer. Only the entries' room can fail to
    // be taken, before anything changed.
    void handOver(SerializedEvents& out, std::string&& next) {
        out.m_entries.clear();
        out.m_entries.reserve(m_entries.size());
        out.m_entries.assign(m_entries.begin(), m_entries.end());
        out.m_text = std::move(m_text);
        m_text = std::move(next);
        m_text.clear();
        m_entries.clear();
    }
    void swap(SerializedEvents& other) noexcept {
        m_text.swap(other.m_text);
        m_entries.swap(other.m_entries);
    }

    SerializedEvent operator[](std::size_t index) const {
        const std::size_t begin = index == 0 ? 0 : m_entries[index - 1].end + 1;
        return SerializedEvent{m_entries[index].time,
                               std::string_view(m_text.data() + begin, m_entries[index].end - begin)};
    }
    SerializedEvent at(std::size_t index) const {
        if (index >= m_entries.size()) throw std::out_of_range("SerializedEvents::at");
        return (*this)[index];
    }
    SerializedEvent front() const { return (*this)[0]; }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, m_entries.size()); }

    // Every document followed by a newline, in order.
    const std::string& text() const { return m_text; }
    // Moves the text out as a request body and empties the batch: every
    // document followed by its newline, except that a lone document goes
    // without one.
    std::string takeBody() {
        std::string text = std::move(m_text);
        if (m_entries.size() == 1) text.pop_back();
        clear();
        return text;
    }

private:
    std::string m_text;
    std::vector<Entry> m_entries;
};

}  // namespace ferrowind
