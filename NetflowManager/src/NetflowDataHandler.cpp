#include <netflow/NetflowDataHandler.hpp>
#include <netflow/NetflowDecoder.hpp>
#include <netflow/sflowDecoder.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/YajlGen.hpp>

#include <log4cplus/loggingmacros.h>
#include <yajl/yajl_gen.h>
#include <boost/lexical_cast.hpp>

using ferrowind::ConfigManager;

DataHandler::DataHandler(log4cplus::Logger logger) : m_logger(std::move(logger)) {}

DataHandler::~DataHandler() = default;

void DataHandler::setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* options, xmlNode* siblings) {
    std::string decoder;
    if (!ConfigManager::getConfigOption("NetflowDecoder", decoder, options))
        throw DataHandlerEmptyDecoderException();
    if (decoder != "netflow" && decoder != "sflow") throw DataHandlerInvalidDecoderException(decoder);
    std::uint16_t threads = DEFAULT_NUM_THREADS;
    ConfigManager::getConfigOption("NetflowDecodingThreads", threads, options);
    if (threads == 0) {
        // A handler without decoders would take datagrams it can never decode.
        throw DataHandlerInputConfigException(
            "netflowReceiver.<N>.decodingThreads must be at least 1; 0 leaves the receiver without decoders");
    }
    std::uint32_t queueSize = DEFAULT_DATA_QUEUE_SIZE;
    ConfigManager::getConfigOption("NetflowDecodingQueueSize", queueSize, options);
    std::uint32_t expiry = 3600;
    ConfigManager::getConfigOption("NetflowDecodingTemplateExpiry", expiry, options);
    NetFlowDecoder::m_netflow_template_expiry.store(expiry >= 60 && expiry <= 14400 ? expiry : 3600);
    makeDataDecoder(decoder, threads, queueSize);
    for (const auto& d : m_decoders) d->setConfig(vocabulary, siblings);
}

void DataHandler::makeDataDecoder(const std::string& name, std::uint16_t threads, std::uint32_t queue_size) {
    for (std::uint16_t i = 0; i < threads; ++i) {
        std::shared_ptr<DataDecoder> decoder;
        if (name == "netflow") {
            decoder = std::make_shared<AsyncNetFlowDecoder>(m_logger, queue_size);
        } else {
            decoder = std::make_shared<AsyncsFlowDecoder>(m_logger, queue_size);
        }
        decoder->setEventsOutCallBack(m_events_out);
        m_decoders.push_back(std::move(decoder));
    }
}

void DataHandler::start() {
    for (const auto& d : m_decoders) d->start();
}

void DataHandler::stop() {
    for (const auto& d : m_decoders) d->stop();
}

bool DataHandler::asyncProcessData(const std::string& exporter, std::uint32_t length,
                                   const unsigned char* data) {
    LOG4CPLUS_DEBUG(m_logger, "DataHandler::asyncProcessData got data of size "
                                  << length << " to process on data handler: " << m_id);
    return distributeData(exporter, data, length);
}

bool DataHandler::distributeData(const std::string& exporter, const unsigned char* data,
                                 std::uint32_t length) {
    bool taken = false;
    if (!m_decoders.empty()) {
        const std::size_t n = m_decoders.size();
        if (m_current >= n) m_current = 0;
        if (m_decoders[m_current]->isBusy()) m_current = static_cast<std::uint16_t>((m_current + 1) % n);
        auto item = std::make_shared<FlowData>(exporter, data, length);
        taken = m_decoders[m_current]->queueData(exporter, item);
        if (!taken) {
            for (std::size_t i = 0; i < n && i < DECODING_SYSTEM_BUSY; ++i) {
                if (!m_decoders[i]->isBusy()) {
                    taken = m_decoders[i]->queueData(exporter, item);
                    break;
                }
            }
        }
        m_current = static_cast<std::uint16_t>((m_current + 1) % n);
    }
    if (!taken) {
        const std::uint64_t dropped = m_dropped.fetch_add(1, std::memory_order_relaxed) + 1;
        const std::time_t now = std::time(nullptr);
        if (now - m_last_drop_message > 5) {
            LOG4CPLUS_ERROR(m_logger, "Netflow processing queues are full for NetflowReceiver #"
                                          << m_id << ". Dropped " << dropped << " packets");
            m_last_drop_message = now;
        }
    }
    return taken;
}

void DataHandler::emitStats(ferrowind::YajlGen& gen) const {
    ferrowind::YajlGen::validateStatus(gen.mapOpen());
    gen.jsonEmit("id", static_cast<long long>(m_id));
    gen.jsonEmit("droppedPackets", static_cast<long long>(getDropped()));
    gen.jsonEmit("NetflowDecoders");
    ferrowind::YajlGen::validateStatus(yajl_gen_array_open(gen.get()));
    for (const auto& d : m_decoders) d->emitStats(gen);
    ferrowind::YajlGen::validateStatus(yajl_gen_array_close(gen.get()));
    ferrowind::YajlGen::validateStatus(gen.mapClose());
}
