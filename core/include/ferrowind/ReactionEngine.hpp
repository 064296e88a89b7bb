// Runs a set of reactors as one configured network kept in "reactors.xml":
// reactors, reactor-to-reactor connections and the workspaces that group
// them. Outside code attaches through temporary connections, which never
// reach the document. Queued deliveries run on the engine's ReactionScheduler.
//
// Locking: every operation that reads or changes the document, the
// connection lists or the reactors takes the configuration mutex
// (m_plugin_mutex), then the plugin-map lock, then a reactor's own lock; so
// the engine never changes one reactor from two threads at once.
#pragma once

#include <ferrowind/CodecFactory.hpp>
#include <ferrowind/PluginConfig.hpp>
#include <ferrowind/ProtocolFactory.hpp>
#include <ferrowind/ReactionScheduler.hpp>
#include <ferrowind/Reactor.hpp>

#include <boost/signals2/connection.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <iosfwd>
#include <list>
#include <string>

namespace ferrowind {

class ReactionEngine : public PluginConfig<Reactor> {
public:
#define FERROWIND_ENGINE_EXCEPTION(NAME, PREFIX)                                             \
    class NAME : public ::ferrowind::Exception {                                             \
    public:                                                                                  \
        explicit NAME(const std::string& detail) : ::ferrowind::Exception(PREFIX, detail) {} \
    }
    FERROWIND_ENGINE_EXCEPTION(ReactorNotFoundException, "No reactors found for identifier: ");
    FERROWIND_ENGINE_EXCEPTION(ConnectionNotFoundException, "No connections found for identifier: ");
    FERROWIND_ENGINE_EXCEPTION(WorkspaceNotFoundException, "No Workspace found for identifier: ");
    FERROWIND_ENGINE_EXCEPTION(RemoveNonEmptyWorkspaceException,
                               "The Workspace specified for removal was not empty: ");
    FERROWIND_ENGINE_EXCEPTION(EmptyConnectionIdException,
                               "Configuration file includes a connection with an empty identifier: ");
    FERROWIND_ENGINE_EXCEPTION(BadConnectionTypeException, "Bad connection type in configuration file: ");
    FERROWIND_ENGINE_EXCEPTION(EmptyFromException,
                               "Reactor configuration has a connection with empty From element: ");
    FERROWIND_ENGINE_EXCEPTION(EmptyToException,
                               "Reactor configuration has a connection with empty To element: ");
    FERROWIND_ENGINE_EXCEPTION(AddConnectionConfigException,
                               "Unable to add a Connection to the Reactor configuration file: ");
    FERROWIND_ENGINE_EXCEPTION(RemoveConnectionConfigException,
                               "Unable to remove a Connection from the Reactor configuration file: ");
    FERROWIND_ENGINE_EXCEPTION(UpdateConfigOptionException,
                               "updateConfigOption failed for Reactor with identifier ");
#undef FERROWIND_ENGINE_EXCEPTION
    class AddWorkspaceConfigException : public Exception {
    public:
        AddWorkspaceConfigException()
            : Exception("Unable to add a Workspace to the Reactor configuration file") {}
    };
    class SetWorkspaceConfigException : public Exception {
    public:
        SetWorkspaceConfigException() : Exception("Error setting the configuration for a Workspace") {}
    };
    class NotConfiguredException : public Exception {
    public:
        NotConfiguredException() : Exception("Configuration file must be opened before starting") {}
    };
    class BadConnectionConfigException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "New Reactor connection configuration is invalid";
        }
    };
    class BadWorkspaceConfigException : public std::exception {
    public:
        const char* what() const noexcept override {
            return "New Reactor Workspace configuration is invalid";
        }
    };

    // One configured reactor-to-reactor connection.
    struct ReactorConnection {
        std::string m_connection_id;
        std::string m_from_id;
        std::string m_to_id;
    };
    // One temporary connection of outside code.
    struct TempConnection {
        bool m_is_output;
        std::string m_reactor_id;
        std::string m_connection_id;
        std::string m_connection_info;
        // Called when the reactor goes or the engine stops (output
        // connections: the caller's handler with an empty event handle).
        std::function<void()> m_removed_handler;
    };

    static const std::string DEFAULT_CONFIG_FILE;               // "reactors.xml"
    static const std::string CONNECTION_ELEMENT_NAME;           // "Connection"
    static const std::string TYPE_ELEMENT_NAME;                 // "Type"
    static const std::string FROM_ELEMENT_NAME;                 // "From"
    static const std::string TO_ELEMENT_NAME;                   // "To"
    static const std::string TOTAL_OPS_ELEMENT_NAME;            // "TotalOps"
    static const std::string EVENTS_QUEUED_ELEMENT_NAME;        // "EventsQueued"
    static const std::string CONNECTION_TYPE_REACTOR;           // "reactor"
    static const std::string CONNECTION_TYPE_INPUT;             // "input"
    static const std::string CONNECTION_TYPE_OUTPUT;            // "output"
    static const std::string REACTORS_PERMISSION_TYPE;          // "Reactors"
    static const std::string UNRESTRICTED_ELEMENT_NAME;         // "Unrestricted"
    static const std::string WORKSPACE_QUALIFIER_ELEMENT_NAME;  // "Workspace"
    static constexpr std::uint32_t DEFAULT_NUM_THREADS = 4;

    ReactionEngine(VocabularyManager& vocab_mgr, CodecFactory& codec_factory,
                   ProtocolFactory& protocol_factory);
    ~ReactionEngine() override;

    // Permission checks (false for a null permission node).
    bool creationAllowed(xmlNode* permission, xmlNode* config) const override;
    bool updateAllowed(xmlNode* permission, const std::string& id, xmlNode* config) const override;
    bool removalAllowed(xmlNode* permission, const std::string& id) const override;
    bool accessAllowed(xmlNode* permission, const std::string& id) const override;
    std::string getPermissionType() const override { return REACTORS_PERMISSION_TYPE; }

    // Opens the document, loads reactors and connections, then starts.
    void openConfigFile() override;
    void writeStatsXML(std::ostream& out) const override { writeStatsXML(out, std::string(), false); }
    void writeStatsXML(std::ostream& out, const std::string& id, bool details) const;

    void start();
    void stop();
    void shutdown();
    bool isRunning() const { return m_is_running.load(); }
    ReactionScheduler& getScheduler() { return m_scheduler; }

    // Reactors.
    std::string addReactor(xmlNode* config);
    void setReactorConfig(const std::string& reactor_id, xmlNode* config);
    void removeReactor(const std::string& reactor_id);
    void startReactor(const std::string& reactor_id);
    void stopReactor(const std::string& reactor_id);
    void setReactorLocation(const std::string& reactor_id, xmlNode* location);
    void clearReactorStats(const std::string& reactor_id);
    void clearStats();
    void updateCodecs();
    void updateDatabases();
    void updateProtocols();

    // Connections.
    std::string addReactorConnection(const std::string& from, const std::string& to);
    std::string addReactorConnection(xmlNode* config);
    void removeReactorConnection(const std::string& connection_id);
    void removeReactorConnection(const std::string& from, const std::string& to);
    Reactor* addTempConnectionIn(const std::string& reactor_id, const std::string& connection_id,
                                 const std::string& connection_info, std::function<void()> removed_handler);
    void addTempConnectionOut(const std::string& reactor_id, const std::string& connection_id,
                              const std::string& connection_info, Reactor::EventHandler handler);
    void removeTempConnection(const std::string& connection_id);
    static std::string getConnectionAsText(const std::string& from, const std::string& to) {
        return from + " -> " + to;
    }
    void writeConnectionsXML(std::ostream& out, const std::string& id) const;

    // Workspaces.
    std::string addWorkspace(const char* buffer, std::size_t length);
    void setWorkspaceConfig(const std::string& id, const char* buffer, std::size_t length);
    void removeWorkspace(const std::string& id);
    void removeReactorsFromWorkspace(const std::string& id);
    bool hasWorkspace(const std::string& id) const;
    bool writeWorkspaceXML(std::ostream& out, const std::string& id) const;
    void writeWorkspacesXML(std::ostream& out) const;
    bool writeWorkspaceLimitedConfigXML(std::ostream& out, const std::string& id) const;

protected:
    void addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                         xmlNode* config) override;

private:
    void startNoLock();
    void stopNoLock();
    void stopReactorNoLock(const std::string& reactor_id);
    void setRunningNoLock(const std::string& reactor_id, bool running);
    void restartReactorsThatShouldBeRunning();
    void addConnectionNoLock(const std::string& connection_id, const std::string& from,
                             const std::string& to);
    void removeConnectionNoLock(const std::string& reactor_id, const std::string& key);
    void removeConnectionConfigNoLock(const std::string& from, const std::string& to);
    void configureWorkspaceNoLock(xmlNode* workspace, const char* buffer, std::size_t length);
    static void startOutRunning(Reactor& reactor, xmlNode* config);
    void callRemovedHandler(const TempConnection& connection);
    Reactor* findReactorNoLock(const std::string& reactor_id) const;
    xmlNode* findReactorElement(const std::string& reactor_id) const;
    xmlNode* findWorkspaceElement(const std::string& id) const;
    void checkOpen() const;
    static bool isUnrestricted(xmlNode* permission);
    static bool mayUse(xmlNode* permission, const std::string& workspace);

    ReactionScheduler m_scheduler;
    CodecFactory& m_codec_factory;
    ProtocolFactory& m_protocol_factory;
    std::list<TempConnection> m_temp_connections;
    std::list<ReactorConnection> m_reactor_connections;
    boost::signals2::scoped_connection m_codecs_connection;
    boost::signals2::scoped_connection m_protocols_connection;
    std::atomic<bool> m_is_running{false};
};

}  // namespace ferrowind
