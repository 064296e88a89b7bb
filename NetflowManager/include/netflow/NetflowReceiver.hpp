// UDP receivers of the flow collector: one socket per receiver, with the
// exporter allow-list.
#pragma once

#include <ferrowind/Exception.hpp>

#include <libxml/tree.h>
#include <log4cplus/logger.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ferrowind {
class YajlGen;
}

class Listener {
public:
    Listener(std::uint32_t id, std::string address, std::uint16_t port)
        : m_id(id), m_address(std::move(address)), m_port(port) {}
    virtual ~Listener() = default;
    virtual void startListening() = 0;
    virtual void stopListening() = 0;
    virtual bool isListening() const = 0;

protected:
    std::uint32_t m_id;
    std::string m_address;
    std::uint16_t m_port;
};

class DatagramListener : public Listener {
public:
    using DataCallback = std::function<bool(const std::string&, const unsigned char*, std::uint32_t)>;
    static constexpr std::size_t BUFFER_SIZE = 65535;

    DatagramListener(std::uint32_t id, std::string address, std::uint16_t port,
                     boost::asio::ip::udp::endpoint endpoint, std::uint32_t recv_buffer_size,
                     log4cplus::Logger logger);
    ~DatagramListener() override;

    void startListening() override;
    void stopListening() override;
    bool isListening() const override { return m_listening.load(std::memory_order_acquire); }
    std::uint32_t getRecvBufferSize();
    // The port the socket is bound to (the chosen one for port 0).
    std::uint16_t getLocalPort();
    void setDataCallback(DataCallback callback) { m_callback = std::move(callback); }

private:
    void openDatagramListener();
    void asyncRecv();
    void asyncDataRecv(const boost::system::error_code& ec, std::size_t bytes);
    void scheduleReopen();

    boost::asio::io_context m_io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_work;
    boost::asio::ip::udp::endpoint m_endpoint;
    boost::asio::ip::udp::socket m_socket;
    boost::asio::ip::udp::endpoint m_sender;
    boost::asio::steady_timer m_retry_timer;
    std::uint32_t m_recv_buffer_size;
    std::unique_ptr<std::array<unsigned char, BUFFER_SIZE>> m_buffer;
    std::recursive_mutex m_mutex;
    std::atomic<bool> m_listening{false};
    DataCallback m_callback;
    std::string m_exporter;
    log4cplus::Logger m_logger;
    std::thread m_thread;
};

class DataReceiver {
public:
    using HandlerFunction = std::function<bool(const std::string&, std::uint32_t, const unsigned char*)>;
    static constexpr std::uint64_t MIN_BUFFER_SIZE = 65536;
    static constexpr std::uint64_t MAX_BUFFER_SIZE = 1048576;

    class DataReceiverInputConfigException : public ferrowind::Exception {
    public:
        explicit DataReceiverInputConfigException(const std::string& message)
            : ferrowind::Exception("Netflow Receiver error - ", message) {}
    };
    class DataReceiverInvalidPortException : public DataReceiverInputConfigException {
    public:
        explicit DataReceiverInvalidPortException(const std::string& port)
            : DataReceiverInputConfigException(
                  "The port number specified (" + port +
                  ") is not valid. Specify a valid port in netflowReceiver.<N>.port.") {}
    };
    class DataReceiverInvalidProtocolException : public DataReceiverInputConfigException {
    public:
        explicit DataReceiverInvalidProtocolException(const std::string& protocol)
            : DataReceiverInputConfigException("The protocol specified " + protocol + " is not supported.") {}
    };

    DataReceiver();
    explicit DataReceiver(log4cplus::Logger logger);
    virtual ~DataReceiver();
    virtual void start();
    virtual void stop();
    virtual void emitStats(ferrowind::YajlGen& gen) const;

    void setId(std::uint32_t id) { m_id = id; }
    std::uint32_t getId() const { return m_id; }
    void setConfig(xmlNode* options);
    void makeListener(const std::string& protocol, const std::string& address, std::uint16_t port,
                      std::uint32_t buffer_size);
    void makeFilter(const std::string& filter);
    void addHandlerFunction(HandlerFunction handler) { m_handlers.push_back(std::move(handler)); }
    bool asyncDistributeData(const std::string& exporter, const unsigned char* data, std::uint32_t length);

    bool isRunning() const { return m_running.load(std::memory_order_acquire); }
    std::uint64_t getReceivedBytes() const { return m_received_bytes.load(std::memory_order_relaxed); }
    const std::set<std::string>& getFilter() const { return m_filter; }
    std::uint32_t getBufferSize() const { return m_buffer_size; }
    const std::shared_ptr<DatagramListener>& getListener() const { return m_listener; }

private:
    std::uint32_t m_id = 0;
    std::atomic<bool> m_running{false};
    std::shared_ptr<DatagramListener> m_listener;
    std::set<std::string> m_filter;
    std::vector<HandlerFunction> m_handlers;
    log4cplus::Logger m_logger;
    std::atomic<std::uint64_t> m_received_bytes{0};
    std::uint32_t m_buffer_size = 0;
};
