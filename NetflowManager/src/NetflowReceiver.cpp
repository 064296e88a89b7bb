#include <netflow/NetflowReceiver.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>
#include <boost/algorithm/string/split.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/lexical_cast.hpp>

#include <sys/socket.h>

using boost::asio::ip::udp;
using ferrowind::ConfigManager;

// ---------------------------------------------------------------- listener

DatagramListener::DatagramListener(std::uint32_t id, std::string address, std::uint16_t port,
                                   udp::endpoint endpoint, std::uint32_t recv_buffer_size,
                                   log4cplus::Logger logger)
    : Listener(id, std::move(address), port),
      m_work(boost::asio::make_work_guard(m_io)),
      m_endpoint(std::move(endpoint)),
      m_socket(m_io),
      m_retry_timer(m_io),
      m_recv_buffer_size(recv_buffer_size),
      m_buffer(std::make_unique<std::array<unsigned char, BUFFER_SIZE>>()),
      m_logger(std::move(logger)) {
    m_thread = std::thread([this] { m_io.run(); });
}

DatagramListener::~DatagramListener() {
    LOG4CPLUS_DEBUG(m_logger, "DatagramListener::~DatagramListener : " << m_id);
    m_listening.store(false, std::memory_order_release);
    m_work.reset();
    m_io.stop();
    if (m_thread.joinable()) m_thread.join();
    LOG4CPLUS_DEBUG(m_logger, "DatagramListener::~DatagramListener Done : " << m_id);
    boost::system::error_code ignored;
    if (m_socket.is_open()) m_socket.close(ignored);
}

void DatagramListener::startListening() {
    LOG4CPLUS_INFO(m_logger, "DatagramListener::startListening : " << m_id);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (!m_socket.is_open()) {
        openDatagramListener();
        m_listening.store(true, std::memory_order_release);
    }
    asyncRecv();
}

void DatagramListener::openDatagramListener() {
    try {
        if (m_socket.is_open()) {
            throw boost::system::system_error(boost::asio::error::already_open);
        }
        m_socket.open(m_endpoint.protocol());
        m_socket.set_option(udp::socket::reuse_address(true));
        // Receivers of one port share it and the kernel spreads the exporters over them.
        const int one = 1;
        if (::setsockopt(m_socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
            throw boost::system::system_error(
                boost::system::error_code(errno, boost::system::system_category()));
        }
        if (m_recv_buffer_size != 0)
            m_socket.set_option(udp::socket::receive_buffer_size(m_recv_buffer_size));
        m_socket.bind(m_endpoint);
        LOG4CPLUS_INFO(m_logger, "DatagramListener::openDatagramListener receive buffer size set to "
                                     << getRecvBufferSize());
    } catch (const boost::system::system_error& e) {
        LOG4CPLUS_ERROR(m_logger, "Caught exception in openDatagramListener" << e.code().category().name()
                                                                             << ":" << e.code().value() << " "
                                                                             << e.code().message());
        boost::system::error_code ignored;
        if (m_socket.is_open()) m_socket.close(ignored);
        throw;
    }
}

std::uint32_t DatagramListener::getRecvBufferSize() {
    udp::socket::receive_buffer_size option;
    m_socket.get_option(option);
    return static_cast<std::uint32_t>(option.value()) / 2;
}

std::uint16_t DatagramListener::getLocalPort() {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    boost::system::error_code ec;
    const auto ep = m_socket.local_endpoint(ec);
    return ec ? 0 : ep.port();
}

void DatagramListener::asyncRecv() {
    m_socket.async_receive_from(
        boost::asio::buffer(*m_buffer), m_sender,
        [this](const boost::system::error_code& ec, std::size_t bytes) { asyncDataRecv(ec, bytes); });
}

void DatagramListener::scheduleReopen() {
    // Retried once a second until it works or the listener is stopped.
    m_retry_timer.expires_after(std::chrono::seconds(1));
    m_retry_timer.async_wait([this](const boost::system::error_code& ec) {
        if (ec) return;
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        if (!isListening()) return;
        try {
            openDatagramListener();
            LOG4CPLUS_INFO(m_logger, "DatagramListener::asyncDataRecv : id " << m_id << " socket re-opened");
            asyncRecv();
        } catch (const std::exception&) {
            scheduleReopen();
        }
    });
}

void DatagramListener::asyncDataRecv(const boost::system::error_code& ec, std::size_t bytes) {
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (ec) {
        if (ec == boost::asio::error::operation_aborted || !isListening()) return;
        LOG4CPLUS_ERROR(m_logger, "DatagramListener::asyncDataRecv : id "
                                      << m_id << " error " << ec.category().name() << ":" << ec.value() << " "
                                      << ec.message());
        boost::system::error_code ignored;
        if (m_socket.is_open()) m_socket.close(ignored);
        try {
            openDatagramListener();
            asyncRecv();
        } catch (const std::exception&) {
            scheduleReopen();
        }
        return;
    }
    const boost::asio::ip::address address = m_sender.address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        // Link-local scopes print as the interface name (to_string does that).
        m_exporter = v6.to_string();
    } else {
        m_exporter = address.to_string();
    }
    try {
        if (m_callback) m_callback(m_exporter, m_buffer->data(), static_cast<std::uint32_t>(bytes));
    } catch (const std::exception& e) {
        // Never let one datagram end the receive loop.
        LOG4CPLUS_ERROR(m_logger, "DatagramListener::asyncDataRecv : id " << m_id << " " << e.what());
    }
    asyncRecv();
}

void DatagramListener::stopListening() {
    LOG4CPLUS_INFO(m_logger, "DatagramListener::stopListening : " << m_id);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    m_listening.store(false, std::memory_order_release);
    boost::system::error_code ignored;
    m_retry_timer.cancel();
    if (m_socket.is_open()) m_socket.close(ignored);
}

// ---------------------------------------------------------------- receiver

DataReceiver::DataReceiver() : DataReceiver(log4cplus::Logger::getInstance("stream.NetflowReceiver")) {}

DataReceiver::DataReceiver(log4cplus::Logger logger) : m_logger(std::move(logger)) {
    LOG4CPLUS_DEBUG(m_logger, "DataReceiver::DataReceiver");
}

DataReceiver::~DataReceiver() {
    LOG4CPLUS_DEBUG(m_logger, "DataReceiver::~DataReceiver " << m_id);
    m_listener.reset();
    m_handlers.clear();
}

void DataReceiver::setConfig(xmlNode* options) {
    std::string protocol;
    if (!ConfigManager::getConfigOption("NetflowReceiverProtocol", protocol, options)) protocol = "udp";
    std::string address;
    ConfigManager::getConfigOption("NetflowReceiverAddress", address, options);
    std::string portText;
    if (!ConfigManager::getConfigOption("NetflowReceiverPort", portText, options)) {
        throw DataReceiverInvalidPortException("");
    }
    std::uint16_t port = 0;
    try {
        port = boost::lexical_cast<std::uint16_t>(portText);
    } catch (const boost::bad_lexical_cast&) {
        throw DataReceiverInvalidPortException(portText);
    }
    std::string filter;
    if (ConfigManager::getConfigOption("NetflowReceiverFilter", filter, options)) makeFilter(filter);
    std::uint64_t size = 0;
    if (ConfigManager::getConfigOption("NetflowReceiverBufferSize", size, options)) {
        if (size < MIN_BUFFER_SIZE) {
            size = MIN_BUFFER_SIZE;
        } else if (size > MAX_BUFFER_SIZE) {
            LOG4CPLUS_WARN(m_logger, "Specified netflowReceiver.bufferSize value "
                                         << size << " exceeds the maximum buffer size allowed "
                                         << MAX_BUFFER_SIZE << ". Buffer size will be set to "
                                         << MAX_BUFFER_SIZE);
            size = MAX_BUFFER_SIZE;
        }
    }
    m_buffer_size = static_cast<std::uint32_t>(size);
    makeListener(protocol, address, port, m_buffer_size);
}

void DataReceiver::makeListener(const std::string& protocol, const std::string& address, std::uint16_t port,
                                std::uint32_t buffer_size) {
    if (protocol != "udp") throw DataReceiverInvalidProtocolException(protocol);
    try {
        udp::endpoint endpoint;
        if (address.empty()) {
            endpoint = udp::endpoint(boost::asio::ip::address_v4::any(), port);
        } else {
            boost::system::error_code ec;
            auto v6 = boost::asio::ip::make_address_v6(address, ec);
            if (!ec) {
                endpoint = udp::endpoint(v6, port);
            } else {
                endpoint = udp::endpoint(boost::asio::ip::make_address_v4(address), port);
            }
        }
        auto listener =
            std::make_shared<DatagramListener>(m_id, address, port, endpoint, buffer_size, m_logger);
        listener->setDataCallback([this](const std::string& exporter, const unsigned char* data,
                                         std::uint32_t n) { return asyncDistributeData(exporter, data, n); });
        m_listener = std::move(listener);
    } catch (const boost::system::system_error& e) {
        LOG4CPLUS_ERROR(m_logger, "Caught exception in makeListener " << e.what());
        throw DataReceiverInputConfigException(e.what());
    } catch (const std::exception&) {
        throw DataReceiverInputConfigException("Caught exception in makeListener ");
    }
}

void DataReceiver::makeFilter(const std::string& filter) {
    try {
        std::vector<std::string> pieces;
        boost::split(pieces, filter, [](char c) { return c == ','; });
        for (const auto& piece : pieces) {
            if (!piece.empty()) m_filter.insert(piece);
        }
    } catch (const std::exception&) {
        LOG4CPLUS_ERROR(m_logger, "DataReceiver::makeFilter " << m_id << " caught exception");
    }
}

void DataReceiver::start() {
    LOG4CPLUS_DEBUG(m_logger, "DataReceiver::start " << m_id);
    if (isRunning()) return;
    LOG4CPLUS_INFO(m_logger, "Starting Netflow Receiver " << m_id);
    if (m_listener) m_listener->startListening();
    m_running.store(true, std::memory_order_release);
}

void DataReceiver::stop() {
    LOG4CPLUS_DEBUG(m_logger, "DataReceiver::stop " << m_id);
    if (isRunning() && m_listener) m_listener->stopListening();
    m_running.store(false, std::memory_order_release);
}

bool DataReceiver::asyncDistributeData(const std::string& exporter, const unsigned char* data,
                                       std::uint32_t length) {
    LOG4CPLUS_DEBUG(m_logger, "DataReceiver::asyncDistributeData : recvd " << length << " bytes "
                                                                           << " from " << exporter
                                                                           << " on receiver: " << m_id);
    if (!m_filter.empty() && m_filter.find(exporter) == m_filter.end()) {
        LOG4CPLUS_DEBUG(m_logger, "asyncDistributeData : dropped data"
                                      << " from " << exporter);
        return true;
    }
    m_received_bytes.fetch_add(length, std::memory_order_relaxed);
    if (m_handlers.empty()) {
        LOG4CPLUS_ERROR(m_logger,
                        "DataReceiver::asyncDistributeData : no data handler on receiver: " << m_id);
        return true;
    }
    m_handlers.front()(exporter, length, data);
    return true;
}

void DataReceiver::emitStats(ferrowind::YajlGen& gen) const {
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("id", static_cast<long long>(m_id));
    gen.jsonEmit("running");
    ferrowind::YajlGen::validateStatus(yajl_gen_bool(gen.get(), isRunning() ? 1 : 0));
    gen.jsonEmit("recvdBytes", static_cast<long long>(getReceivedBytes()));
    ferrowind::YajlGen::validateStatus(gen.mapClose());
}
