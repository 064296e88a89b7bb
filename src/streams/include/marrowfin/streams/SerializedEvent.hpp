// One event as a stream hands it to a sender: its end time and its JSON text.
#pragma once

#include <boost/date_time/posix_time/ptime.hpp>

#include <string>
#include <utility>
#include <vector>

namespace ferrowind {

struct SerializedEvent {
    SerializedEvent() = default;
    SerializedEvent(const boost::posix_time::ptime& time, std::string json)
        : m_time(time), m_json(std::move(json)) {}

    // The event's "time.end-time"; not-a-date-time when it has none.
    boost::posix_time::ptime m_time;
    // The document, without a trailing newline.
    std::string m_json;
    // Link used only while the record waits in a stream's event cache.
    SerializedEvent* m_next = nullptr;
};

using SerializedEvents = std::vector<SerializedEvent>;

}  // namespace ferrowind
