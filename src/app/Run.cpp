#include <marrowfin/Run.hpp>

#include <marrowfin/CaptureServer.hpp>
#include <marrowfin/ChildProcess.hpp>
#include <marrowfin/Components.hpp>
#include <marrowfin/SslKeyCommands.hpp>

#include <ferrowind/Version.hpp>
#include <ferrowind/keystore/Crypto.hpp>

#include <dozi/algorithm.hpp>
#include <dozi/exception.hpp>
#include <dozi/process.hpp>
#include <dozi/tcp/connection.hpp>

#include <log4cplus/configurator.h>
#include <log4cplus/initializer.h>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/nullappender.h>

#include <dssl/ssl_ciphersuite.h>

#include <cstdio>
#include <cstdlib>

#include <unistd.h>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#ifdef MF_PROFILE_GENERATE
extern "C" void __gcov_dump(void);  // libgcov, in the training build only
#endif

namespace ferrowind::capture {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED_BUILD = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
constexpr bool SANITIZED_BUILD = true;
#else
constexpr bool SANITIZED_BUILD = false;
#endif
#else
constexpr bool SANITIZED_BUILD = false;
#endif

// Levels of the agent's main loggers from -v, and console logging until the
// log configuration is read. stdout carries the events of an input module.
void setUpLogging(bool verbose, bool modularInput) {
    using namespace log4cplus;
    Logger::getInstance("dozi").setLogLevel(verbose ? INFO_LOG_LEVEL : WARN_LOG_LEVEL);
    Logger::getInstance("stream").setLogLevel(verbose ? INFO_LOG_LEVEL : WARN_LOG_LEVEL);
    for (const char* name : {"stream.main", "stream.CaptureServer", "stream.StreamSender"})
        Logger::getInstance(name).setLogLevel(verbose ? DEBUG_LOG_LEVEL : INFO_LOG_LEVEL);
    BasicConfigurator::doConfigure();
    if (modularInput) {
        Logger root = Logger::getRoot();
        root.removeAllAppenders();
        root.addAppender(SharedAppenderPtr(new NullAppender()));
    }
}

// The TLS library's first context and the decoder's cipher registry take
// milliseconds each to build, in turn on the way to the first packet. Built on
// a thread of their own while the configuration is read, they are ready when
// the first collector request and the first processor ask for them; either
// still building is waited for there. The context is the one every plain
// connection uses, so the first request does not build a second. The thread
// is joined as it goes.
std::jthread warmUpCrypto() {
    return std::jthread([] {
        try {
            (void)dozi::tcp::plain_ssl_context();
            (void)dssl_crypto_libctx();
        } catch (...) {
            // Whatever failed fails again where it is needed, and is reported there.
        }
    });
}

int runAgent(const MainConfig& config, CaptureServer& server, bool modularInput, log4cplus::Logger& logger) {
    const std::jthread warmUp = warmUpCrypto();
    server.m_pcap_files = config.m_pcap_files;
    server.m_pcap_dirs = config.m_pcap_dirs;
    server.m_after_ingest = config.m_after_ingest;
    server.m_stream_servers = config.m_stream_servers;
    server.m_repeat = config.m_repeat;
    server.m_systime = config.m_systime;
    server.m_bits_per_second = config.m_bits_per_second;
    server.m_config_overrides = config.m_config_overrides;
    server.m_verbose = config.m_verbose;
    server.m_bin_directory = config.m_bin_dir;
    server.configure();
    // The running agent records every change of its key store; a one-shot
    // command tells its own user on the terminal instead.
    log4cplus::Logger::getInstance(KeyStore::AUDIT_LOGGER).setLogLevel(log4cplus::INFO_LOG_LEVEL);
    const ParentProcessExitMonitor monitor("stream.main", modularInput);
    server.start();
    // A run over pcap files that cannot start its capture ends with its reason.
    if (const std::string error = server.runError(); !error.empty())
        DOZI_THROW_EXCEPTION(CaptureServer::OfflineRunException(error));
    LOG4CPLUS_INFO(logger, "marrowfin has started successfully (version " << MARROWFIN_VERSION << " build "
                                                                          << MARROWFIN_BUILD << ")");
    if (server.m_port != 0 && config.m_pcap_files.empty() && server.m_web_status != -1)
        LOG4CPLUS_INFO(logger, "web interface listening on port " << server.getWebServerPort());
    dozi::process::wait_for_shutdown();
    LOG4CPLUS_INFO(logger, "marrowfin is shutting down pid: " << ::getpid());
    if (const std::string error = server.runError(); !error.empty())
        DOZI_THROW_EXCEPTION(CaptureServer::OfflineRunException(error));
    return 0;
}

// Whether run() ends the process by _Exit (see there).
bool endsByExit(const MainConfig& config) { return config.m_daemon || !SANITIZED_BUILD; }

int runCommandOrAgent(const MainConfig& config) {
    const bool modularInput = static_cast<bool>(config.m_modular_input);
    // log4cplus starts its threads as it loads: the detached child runs the
    // program again rather than go on after the fork.
    if (config.m_daemon) dozi::process::daemonize(true);
    setUpLogging(config.m_verbose, modularInput);
    dozi::process::initialize();

    log4cplus::Logger logger = log4cplus::Logger::getInstance("stream.main");
    int status = 0;
    try {
        // Inside the try: a TLS library that cannot start is a failed start
        // with its message, not an end by an escaped exception.
        Crypto::initialize();
        CaptureServer server(config.m_config_dir, config.m_independent_agent, modularInput);
        server.setProductTemplateEnabledFlag();
        if (config.m_validate) {
            server.readModularInputConfigForValidationOnly()->ping();
        } else if (config.m_iflist) {
            server.m_bin_directory = config.m_bin_dir;
            std::ostringstream out;
            server.GetInterfaceList(out);
            std::cout << out.str() << std::endl;
        } else if (config.m_restoreif) {
            // Without a restore file there is nothing to wait for: say so.
            status = server.waitRestoreInterfaces() ? 0 : 1;
        } else if (config.m_sslkeylist) {
            std::ostringstream out;
            const std::size_t count = server.GetSslKeyList(out);
            const std::string file = server.GetKeyStoreFilename();
            if (count > 0) {
                std::cout << file << " contains " << count << " key(s):" << std::endl;
            } else {
                std::cout << file << " is empty." << std::endl;
            }
            std::cout << out.str() << std::endl;
        } else if (config.m_addsslkey) {
            std::string error;
            const std::string file = server.GetKeyStoreFilename();
            if (server.AddSslKey(config.m_key_name, config.m_pem_file, config.m_password, &error)) {
                std::cout << "key '" << config.m_key_name << "' added to " << file << std::endl;
            } else {
                std::cerr << "Error: failed to add key '" << config.m_key_name << "' to " << file << std::endl
                          << error << std::endl;
                status = -5;
            }
        } else if (config.m_deletesslkey) {
            const std::string file = server.GetKeyStoreFilename();
            if (server.DeleteSslKey(config.m_key_name)) {
                std::cout << "key '" << config.m_key_name << "' deleted from " << file << std::endl;
            } else {
                std::cerr << "Error: failed to delete key '" << config.m_key_name << "' from " << file
                          << std::endl;
                status = -8;
            }
        } else {
            status = runAgent(config, server, modularInput, logger);
            if (endsByExit(config)) server.leaveVocabulariesToTheExit();
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_FATAL(logger, "Failed to start marrowfin, the process will be terminated: "
                                    << dozi::diagnostic_information(e));
        if (modularInput)
            std::cout << "<error><message>" << dozi::algorithm::xml_encode(e.what()) << "</message></error>"
                      << std::endl;
        // The console log may go to stdout, or nowhere: the reason shows here too.
        std::cerr << "marrowfin: " << e.what() << std::endl;
        return dynamic_cast<const components::TarvikSender::InputConfigException*>(&e) != nullptr ? 1 : 2;
    }
    // The controller is gone: no processing thread uses the DPI engine any more.
    components::QosmosDpiManager::destroy();
    return status;
}

}  // namespace

int run(const MainConfig& config) {
    const int status = runCommandOrAgent(config);
    // log4cplus starts its thread pool before main, and threads do not
    // survive the daemon's fork: its normal shutdown would wait for them for
    // ever. Elsewhere everything is stopped and written by now: ending here
    // skips freeing the heap piece by piece and joining threads that have
    // nothing left to do, a noticeable part of a short run. The sanitized
    // builds take the normal exit, where the leak check runs.
    if (endsByExit(config)) {
        log4cplus::Logger::shutdown();
        std::cout.flush();
        std::fflush(nullptr);
#ifdef MF_PROFILE_GENERATE
        // _Exit skips the exit handlers that write the training profile.
        __gcov_dump();
#endif
        std::_Exit(status);
    }
    return status;
}

}  // namespace ferrowind::capture
