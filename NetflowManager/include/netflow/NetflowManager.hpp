// The flow collector as a reactor: receivers, their data handlers and the
// decoders' events delivered to the reactor's output connections.
#pragma once

#include <netflow/NetflowDataHandler.hpp>
#include <netflow/NetflowReceiver.hpp>

#include <ferrowind/Reactor.hpp>

#include <memory>
#include <string>
#include <vector>

class NetflowManager : public ferrowind::Reactor {
public:
    class NetflowManagerNoReceiversStartedException : public ferrowind::Exception {
    public:
        explicit NetflowManagerNoReceiversStartedException(const std::string& message)
            : ferrowind::Exception("NetflowManager - ", message) {}
    };

    static const std::string RECEIVER;  // "NetflowReceiver"
    static constexpr std::uint16_t DEFAULT_NUM_RECEIVERS = 1;

    NetflowManager();
    ~NetflowManager() override;

    void setConfig(const ferrowind::Vocabulary& vocabulary, xmlNode* config) override;
    void start() override;
    void stop() override;
    void query(std::ostream& out, const std::vector<std::string>& branches,
               const QueryParams& params) override;
    void emitStats(ferrowind::YajlGen& gen) const override;

    bool sendEvents(const ferrowind::EventContainer& events);

    const std::vector<std::shared_ptr<DataReceiver>>& receivers() const { return m_receivers; }
    const std::vector<std::shared_ptr<DataHandler>>& handlers() const { return m_handlers; }

private:
    void startDataReceivers();
    void stopDataReceivers();
    void startDataHandlers();
    void stopDataHandlers();

    std::vector<std::shared_ptr<DataReceiver>> m_receivers;
    std::vector<std::shared_ptr<DataHandler>> m_handlers;
};

extern "C" ferrowind::Reactor* dozi_create_NetflowManager();
extern "C" void dozi_destroy_NetflowManager(ferrowind::Reactor* reactor);
