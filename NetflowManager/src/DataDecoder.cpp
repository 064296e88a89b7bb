#include <netflow/DataDecoder.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstring>

FlowData::FlowData(std::string exporter_text, const unsigned char* bytes, std::uint32_t size)
    : length(size), data(new unsigned char[size == 0 ? 1 : size]), exporter(std::move(exporter_text)) {
    if (size > 0) std::memcpy(data.get(), bytes, size);
}

DataDecoder::DataDecoder(log4cplus::Logger logger) : m_logger(std::move(logger)) {}

DecoderQueue::DecoderQueue(std::uint32_t size, std::chrono::microseconds min_pause,
                           std::chrono::microseconds max_pause)
    : m_size(size), m_min_pause(min_pause), m_max_pause(max_pause) {
    if (m_size > 0) m_queue = std::make_unique<boost::lockfree::spsc_queue<FlowDataPtr>>(m_size);
}

DecoderQueue::~DecoderQueue() {
    if (m_thread.joinable()) {
        m_running.store(false, std::memory_order_seq_cst);
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();
        } else {
            m_thread.join();
        }
    }
}

bool DecoderQueue::push(const FlowDataPtr& data) {
    if (!m_queue || !m_queue->push(data)) return false;
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst)) {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_wake.notify_one();
    }
    return true;
}

bool DecoderQueue::isBusy() { return !m_queue || m_queue->write_available() == 0; }

void DecoderQueue::start(Decode decode, log4cplus::Logger logger, std::string start_text,
                         std::string exit_text) {
    if (m_thread.joinable()) m_thread.detach();
    m_decode = std::move(decode);
    m_logger = std::move(logger);
    m_start_text = std::move(start_text);
    m_exit_text = std::move(exit_text);
    m_thread = std::thread([this] { run(); });
}

void DecoderQueue::stop() {
    m_running.store(false, std::memory_order_seq_cst);
    {
        std::lock_guard<std::mutex> lock(m_wake_mutex);
        m_wake.notify_one();
    }
    if (m_thread.joinable()) {
        // Joining from the decoder thread itself throws resource_deadlock_would_occur.
        m_thread.join();
    }
}

void DecoderQueue::run() {
    LOG4CPLUS_INFO(m_logger, m_start_text);
    std::chrono::microseconds pause = m_min_pause;
    FlowDataPtr item;
    while (m_running.load(std::memory_order_acquire)) {
        bool stopped = false;
        bool decoded = false;
        while (m_queue && m_queue->pop(item)) {
            if (!m_running.load(std::memory_order_acquire)) {
                item.reset();
                stopped = true;
                break;
            }
            try {
                m_decode(*item);
            } catch (const std::exception& e) {
                // One failed delivery must not end the decoder thread (and the process).
                LOG4CPLUS_ERROR(m_logger, "Flow decoder thread: " << e.what());
            }
            item.reset();
            decoded = true;
        }
        if (stopped) break;
        // Data arrived: the next idle wait starts short again.
        if (decoded) pause = m_min_pause;
        {
            std::unique_lock<std::mutex> lock(m_wake_mutex);
            m_sleeping.store(true, std::memory_order_seq_cst);
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (m_running.load(std::memory_order_acquire) && (!m_queue || m_queue->read_available() == 0)) {
                m_wake.wait_for(lock, pause);
            }
            m_sleeping.store(false, std::memory_order_relaxed);
        }
        pause = std::min(pause * 2, m_max_pause);
    }
    if (m_queue) m_queue->consume_all([](const FlowDataPtr&) {});
    LOG4CPLUS_INFO(m_logger, m_exit_text);
}

std::vector<std::string> checkStoredTerms(const ferrowind::Vocabulary& vocabulary,
                                          const std::vector<StoredTerm>& terms) {
    using V = ferrowind::Vocabulary;
    std::vector<std::string> problems;
    for (const StoredTerm& t : terms) {
        const V::TermRef ref = vocabulary.findTerm(t.term);
        if (ref == V::UNDEFINED_TERM_REF) {
            problems.push_back(std::string("term ") + t.term + " is not in the vocabulary");
            continue;
        }
        const auto type = vocabulary.getTerm(ref).type;
        const bool unsignedType = type == V::TYPE_UINT8 || type == V::TYPE_UINT16 || type == V::TYPE_UINT32 ||
                                  type == V::TYPE_UINT64;
        bool fits = false;
        switch (t.kind) {
            case StoredKind::uint32:
                fits = type == V::TYPE_UINT32;
                break;
            case StoredKind::uint64:
                fits = type == V::TYPE_UINT64;
                break;
            case StoredKind::text:
                fits = V::isTextType(type);
                break;
            case StoredKind::time:
                fits = type == V::TYPE_DATE_TIME;
                break;
            case StoredKind::element:
                fits = unsignedType || V::isTextType(type);
                break;
        }
        if (!fits)
            problems.push_back(std::string("term ") + t.term + " has type " + std::to_string(type) +
                               ", which does not take what the decoder stores");
    }
    return problems;
}
