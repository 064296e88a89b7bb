// STAND-INS. Every class here takes the place of a component that is not
// built yet: the protocol plugins, the senders, the packet writers and the DPI engine.
// Each offers exactly what the controller calls and does nothing else (no
// capture, no decoding, no sending). The real components replace them one by
// one: their line in marrowfin/Components.hpp and their registration in
// src/StaticPlugins.cpp change; the controller does not.
#pragma once

#include <marrowfin/CaptureRunMode.hpp>
#include <marrowfin/senders/StreamSender.hpp>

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

// Stand-in base of the indexer senders: its configuration is always up to
// date and it sends nothing.
class TarvikSender : public ferrowind::StreamSender {
public:
    class InputConfigException : public ferrowind::Exception {
    public:
        explicit InputConfigException(const std::string& message) : ferrowind::Exception(message) {}
    };
    using StreamSender::StreamSender;
    bool ping() override { return true; }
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

// Stand-in of the DPI engine's owner.
class QosmosDpiManager {
public:
    static void destroy() {}
};

}  // namespace ferrowind::capture::standins

// Entry points of the stand-in plugins (registered in src/StaticPlugins.cpp).
extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol();
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol);
extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol();
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol);
