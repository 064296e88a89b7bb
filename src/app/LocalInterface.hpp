// The controller's own resources of the local HTTP interface: login, key
// store, configuration and capture queries. The controller owns one and
// registers it on its HTTP server; the lock order it follows is written in
// SenderSet.hpp (a request in progress, then the controller's mutex).
#pragma once

#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/CaptureServer.hpp>
#include <marrowfin/LocalAccess.hpp>
#include <marrowfin/LoginSessions.hpp>

#include "SenderSet.hpp"

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Reactor.hpp>
#include <ferrowind/Service.hpp>

#include <dozi/http/server.hpp>

#include <log4cplus/logger.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace ferrowind::capture {

class LocalInterface {
public:
    static constexpr const char* FW_CAPTURE_LOGIN_COOKIE_ID = CaptureServer::FW_CAPTURE_LOGIN_COOKIE_ID;

    // What the resources read of the controller: the configuration texts
    // last applied and the capture reactor, under the controller's mutex.
    struct ControllerView {
        const CaptureServer& controller;
        std::mutex& mutex;
        const std::string& snifferConfig;
        const std::string& protocolConfig;
        Reactor& snifferReactor;
        Service& keyStoreService;
        components::StreamService& streamService;
        SenderSet& senders;
        CaptureRunMode runMode;
        log4cplus::Logger logger;
    };

    explicit LocalInterface(const ControllerView& controller);
    LocalInterface(const LocalInterface&) = delete;
    LocalInterface& operator=(const LocalInterface&) = delete;

    // Event batches posted to the stream service; a compressed batch is
    // bounded again when it is inflated.
    static constexpr std::size_t STREAMS_BODY_MAX = 64 * 1024 * 1024;

    // Adds the access checks and /login, /logout, /keystore, /config,
    // /query/sniffer, /senders and /streams.
    void addResources(dozi::http::server& server);
    // The login token and the listener's kind are set when the server starts.
    LocalAccess& access() { return m_local_access; }

private:
    static bool getPathBranches(const dozi::http::request_ptr& request, std::vector<std::string>& branches,
                                std::size_t first) {
        return CaptureServer::getPathBranches(request, branches, first);
    }
    void writeConfigXML(std::ostream& out) const { m_controller.writeConfigXML(out); }
    static void writeBeginFwStatsXML(std::ostream& out) { ConfigManager::writeBeginFwStatsXML(out); }
    static void writeEndFwStatsXML(std::ostream& out) { ConfigManager::writeEndFwStatsXML(out); }

    void handleLoginRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    void handleConfigRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    void handleSnifferRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    bool isValidSnifferRequest(const dozi::http::request_ptr& request) const;
    void handleSendersRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    bool isValidSendersRequest(const dozi::http::request_ptr& request) const;
    void handleStreamsRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    bool isValidStreamsRequest(const dozi::http::request_ptr& request,
                               const std::vector<std::string>& branches) const;
    void handleKeyStoreRequest(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn);
    bool answerCaptureNotReady(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn,
                               const std::vector<std::string>& branches);
    static constexpr const char* CAPTURE_STREAM_ID = "capture";

    const CaptureServer& m_controller;
    std::mutex& m_mutex;  // the controller's
    const std::string& m_sniffer_config;
    const std::string& m_protocol_config;
    Reactor* m_sniffer_reactor;
    Service* m_key_store_service;
    components::StreamService& m_stream_service;
    SenderSet& m_senders;
    CaptureRunMode m_run_mode;
    log4cplus::Logger m_logger;
    LoginSessions m_login_sessions;
    LocalAccess m_local_access{m_login_sessions};
};

}  // namespace ferrowind::capture
