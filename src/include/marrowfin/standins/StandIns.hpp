// STAND-INS. Every class here takes the place of a component that is not
// built yet: the stream service,
// the protocol plugins, the senders, the packet writers and the DPI engine.
// Each offers exactly what the controller calls and does nothing else (no
// capture, no decoding, no sending). The real components replace them one by
// one: their line in marrowfin/Components.hpp and their registration in
// src/StaticPlugins.cpp change; the controller does not.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Event.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/Protocol.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Service.hpp>
#include <ferrowind/Vocabulary.hpp>

#include <dozi/scheduler.hpp>

#include <libxml/tree.h>
#include <boost/date_time/posix_time/ptime.hpp>

#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

namespace ferrowind::capture::standins {

// Stand-in of the stream service: answers every request with 404.
class StreamService : public Service {
public:
    StreamService();
    void operator()(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) override;
};

// Stand-ins of the protocol plugins: they decode nothing.
class NullProtocol : public Protocol {
public:
    explicit NullProtocol(const char* name) : m_name(name) {}
    void reset() override {}
    ProtocolPtr clone() const override { return std::make_shared<NullProtocol>(m_name); }
    void close(EventContainer&, bool, bool) override {}
    boost::tribool readNext(bool, const char*, std::size_t, void*, boost::posix_time::ptime,
                            boost::posix_time::ptime, EventContainer&, boost::system::error_code&) override {
        return boost::indeterminate;
    }
    const char* protocolName() const override { return m_name; }

private:
    const char* m_name;
};

// Stand-in of the sender to another instance (and base of the others): its
// configuration is always up to date and it sends nothing.
class StreamSender {
public:
    static constexpr unsigned int DEFAULT_PING_INTERVAL = 5;

    class PingException : public ferrowind::Exception {
    public:
        explicit PingException(const std::string& detail) : ferrowind::Exception("Ping failed: ", detail) {}
    };
    class FatalException : public ferrowind::Exception {
    public:
        explicit FatalException(const std::string& detail) : ferrowind::Exception(detail) {}
    };

    StreamSender(CaptureRunMode mode, bool productTemplateEnabled, const std::string& host, unsigned int port,
                 bool https);
    virtual ~StreamSender() = default;
    StreamSender(const StreamSender&) = delete;
    StreamSender& operator=(const StreamSender&) = delete;

    const std::string& getId() const { return m_id; }
    CaptureRunMode getRunMode() const { return m_run_mode; }
    void setConfigManager(const ConfigManager& manager) { m_config_manager = &manager; }
    void setScheduler(dozi::scheduler& scheduler) { m_scheduler = &scheduler; }
    void setPcapReplay(bool replay) { m_pcap_replay = replay; }
    void clearDateLastUpdated() { m_date_last_updated.clear(); }

    virtual void setConfig(const Vocabulary& /*vocabulary*/, xmlNode* /*firstChild*/) {}
    virtual bool ping() { return true; }
    virtual void updateConfigSource() {}
    virtual void start() { m_running = true; }
    virtual void stop() { m_running = false; }
    bool isRunning() const { return m_running; }
    bool isEnabled() const { return m_enabled; }

    void process(const EventPtr& /*event*/) {}
    virtual void checkCacheTimeouts(const boost::posix_time::ptime& /*now*/) {}
    std::size_t flushStreams() { return 0; }

protected:
    std::string m_id;
    CaptureRunMode m_run_mode;
    const ConfigManager* m_config_manager = nullptr;
    dozi::scheduler* m_scheduler = nullptr;
    std::string m_date_last_updated;
    bool m_pcap_replay = false;
    bool m_running = false;
    bool m_enabled = true;
};

class TarvikSender : public StreamSender {
public:
    class InputConfigException : public ferrowind::Exception {
    public:
        explicit InputConfigException(const std::string& message) : ferrowind::Exception(message) {}
    };
    using StreamSender::StreamSender;
};

// Stand-in of the independent agent's sender to the indexers.
class TarvikSenderHTTPEventCollector : public TarvikSender {
public:
    TarvikSenderHTTPEventCollector(CaptureRunMode mode, bool productTemplateEnabled);
};

// Stand-in of the input module's sender. It checks the shape of the
// configuration read from standard input, as the real one does.
class TarvikSenderModularInput : public TarvikSender {
public:
    TarvikSenderModularInput(CaptureRunMode mode, bool productTemplateEnabled);
    void parseModularInputConfig(const std::string& text, std::map<std::string, std::string>& params);
};

}  // namespace ferrowind::capture::standins

// Entry points of the stand-in plugins (registered in src/StaticPlugins.cpp).
extern "C" ferrowind::Service* dozi_create_StreamService();
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service);
extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol();
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol);
