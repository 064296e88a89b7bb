#include <ferrowind/ReactionEngine.hpp>

#include <dozi/algorithm.hpp>

#include <log4cplus/loggingmacros.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

namespace ferrowind {

const std::string ReactionEngine::DEFAULT_CONFIG_FILE = "reactors.xml";
const std::string ReactionEngine::CONNECTION_ELEMENT_NAME = "Connection";
const std::string ReactionEngine::TYPE_ELEMENT_NAME = "Type";
const std::string ReactionEngine::FROM_ELEMENT_NAME = "From";
const std::string ReactionEngine::TO_ELEMENT_NAME = "To";
const std::string ReactionEngine::TOTAL_OPS_ELEMENT_NAME = "TotalOps";
const std::string ReactionEngine::EVENTS_QUEUED_ELEMENT_NAME = "EventsQueued";
const std::string ReactionEngine::CONNECTION_TYPE_REACTOR = "reactor";
const std::string ReactionEngine::CONNECTION_TYPE_INPUT = "input";
const std::string ReactionEngine::CONNECTION_TYPE_OUTPUT = "output";
const std::string ReactionEngine::REACTORS_PERMISSION_TYPE = "Reactors";
const std::string ReactionEngine::UNRESTRICTED_ELEMENT_NAME = "Unrestricted";
const std::string ReactionEngine::WORKSPACE_QUALIFIER_ELEMENT_NAME = "Workspace";

ReactionEngine::ReactionEngine(VocabularyManager& vocab_mgr, CodecFactory& codec_factory,
                               ProtocolFactory& protocol_factory)
    : PluginConfig<Reactor>(vocab_mgr, DEFAULT_CONFIG_FILE, Reactor::REACTOR_ELEMENT_NAME),
      m_codec_factory(codec_factory),
      m_protocol_factory(protocol_factory) {
    m_scheduler.set_num_threads(DEFAULT_NUM_THREADS);
    const auto logger = log4cplus::Logger::getInstance("stream.ReactionEngine");
    m_scheduler.set_logger(logger);
    setLogger(logger);
    m_codecs_connection = m_codec_factory.registerForUpdates([this] { updateCodecs(); });
    m_protocols_connection = m_protocol_factory.registerForUpdates([this] { updateProtocols(); });
}

ReactionEngine::~ReactionEngine() {
    m_codecs_connection.disconnect();
    m_protocols_connection.disconnect();
    m_vocab_connection.disconnect();
    shutdown();
}

// ---------------------------------------------------------------- helpers

void ReactionEngine::checkOpen() const {
    if (!configIsOpen()) throw ConfigNotOpenException(getConfigFile());
}

Reactor* ReactionEngine::findReactorNoLock(const std::string& reactor_id) const {
    Reactor* reactor = m_plugins.get(reactor_id);
    if (reactor == nullptr) throw ReactorNotFoundException(reactor_id);
    return reactor;
}

xmlNode* ReactionEngine::findReactorElement(const std::string& reactor_id) const {
    if (m_config_node == nullptr) return nullptr;
    return findConfigNodeByAttr(Reactor::REACTOR_ELEMENT_NAME, ID_ATTRIBUTE_NAME, reactor_id,
                                m_config_node->children);
}

xmlNode* ReactionEngine::findWorkspaceElement(const std::string& id) const {
    if (m_config_node == nullptr) return nullptr;
    return findConfigNodeByAttr(Reactor::WORKSPACE_ELEMENT_NAME, ID_ATTRIBUTE_NAME, id,
                                m_config_node->children);
}

bool ReactionEngine::isUnrestricted(xmlNode* permission) {
    return findConfigNodeByContent(UNRESTRICTED_ELEMENT_NAME, "true", permission->children) != nullptr;
}

bool ReactionEngine::mayUse(xmlNode* permission, const std::string& workspace) {
    return findConfigNodeByContent(WORKSPACE_QUALIFIER_ELEMENT_NAME, workspace, permission->children) !=
           nullptr;
}

void ReactionEngine::startOutRunning(Reactor& reactor, xmlNode* config) {
    // As Reactor::startOutRunning(element, true), for a node list (the
    // element's children) rather than the element.
    bool answer = reactor.startOutRunning();
    if (xmlNode* running = findConfigNodeByName(Reactor::RUNNING_ELEMENT_NAME, config))
        answer = getContent(running) == "true";
    if (answer && !reactor.isRunning()) reactor.start();
}

void ReactionEngine::callRemovedHandler(const TempConnection& connection) {
    // An input connection may come without a handler: nothing to tell then.
    if (!connection.m_removed_handler) return;
    try {
        connection.m_removed_handler();
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, e.what());
    }
}

// ---------------------------------------------------------------- loading, start, stop

void ReactionEngine::addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                                     xmlNode* config) {
    try {
        loadPluginNoLock(plugin_id, plugin_type, config, [this](Reactor& reactor) {
            reactor.setScheduler(m_scheduler);
            reactor.setCodecFactory(m_codec_factory);
            reactor.setProtocolFactory(m_protocol_factory);
        });
    } catch (const PluginException& e) {
        LOG4CPLUS_ERROR(m_logger, "plugin_id: " << plugin_id << " - " << e.what() << " - rethrowing");
        throw;
    }
}

void ReactionEngine::openConfigFile() {
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        if (configIsOpen()) return;
        openPluginsNoLock();
        for (xmlNode* node = findConfigNodeByName(CONNECTION_ELEMENT_NAME, m_config_node->children);
             node != nullptr; node = findConfigNodeByName(CONNECTION_ELEMENT_NAME, node->next)) {
            std::string connection_id;
            if (!getNodeId(node, connection_id)) throw EmptyConnectionIdException(getConfigFile());
            std::string type;
            if (!getConfigOption(TYPE_ELEMENT_NAME, type, node->children) || type != CONNECTION_TYPE_REACTOR)
                throw BadConnectionTypeException(connection_id);
            std::string from;
            if (!getConfigOption(FROM_ELEMENT_NAME, from, node->children))
                throw EmptyFromException(connection_id);
            std::string to;
            if (!getConfigOption(TO_ELEMENT_NAME, to, node->children)) throw EmptyToException(connection_id);
            addConnectionNoLock(connection_id, from, to);
        }
        LOG4CPLUS_INFO(m_logger, "Loaded Reactor configuration file: " << getConfigFile());
    }
    start();
}

void ReactionEngine::start() {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    startNoLock();
}

void ReactionEngine::startNoLock() {
    if (m_is_running) return;
    if (m_config_node == nullptr) throw NotConfiguredException();
    LOG4CPLUS_INFO(m_logger, "Starting the ReactionEngine");
    m_scheduler.add_active_user();
    m_is_running = true;
    restartReactorsThatShouldBeRunning();
}

void ReactionEngine::restartReactorsThatShouldBeRunning() {
    try {
        for (xmlNode* node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, m_config_node->children);
             node != nullptr; node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, node->next)) {
            std::string reactor_id;
            if (!getNodeId(node, reactor_id)) continue;
            m_plugins.run(reactor_id, [node](Reactor& reactor) { startOutRunning(reactor, node->children); });
        }
    } catch (const std::exception& e) {
        LOG4CPLUS_ERROR(m_logger, e.what());
    }
}

void ReactionEngine::stop() {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    stopNoLock();
}

void ReactionEngine::stopNoLock() {
    if (!m_is_running) return;
    LOG4CPLUS_INFO(m_logger, "Stopping the ReactionEngine");
    std::list<TempConnection> temp_connections;
    temp_connections.swap(m_temp_connections);
    for (const TempConnection& connection : temp_connections) {
        if (connection.m_is_output) {
            try {
                removeConnectionNoLock(connection.m_reactor_id, connection.m_connection_id);
            } catch (const std::exception& e) {
                LOG4CPLUS_ERROR(m_logger, e.what());
            }
        }
        callRemovedHandler(connection);
    }
    LOG4CPLUS_INFO(m_logger, "Stopping all reactors");
    m_plugins.run([](Reactor& reactor) { reactor.stop(); });
    m_scheduler.remove_active_user();
    m_scheduler.clearQueue();
    m_is_running = false;
}

void ReactionEngine::shutdown() {
    LOG4CPLUS_DEBUG(m_logger, "shutting down");
    stop();
    LOG4CPLUS_DEBUG(m_logger, "stopped; shutting down threads");
    m_scheduler.shutdown();
    LOG4CPLUS_DEBUG(m_logger, "threads shutdown; clearing connections");
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        m_temp_connections.clear();
        m_reactor_connections.clear();
        m_plugins.run([](Reactor& reactor) { reactor.clearConnections(); });
        LOG4CPLUS_DEBUG(m_logger, "connections cleared; releasing plugins");
        m_plugins.clear();
    }
    LOG4CPLUS_DEBUG(m_logger, "shutdown complete");
}

// ---------------------------------------------------------------- reactors

std::string ReactionEngine::addReactor(xmlNode* config) {
    const std::string reactor_id = addPlugin(config);
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    m_plugins.run(reactor_id, [config](Reactor& reactor) { startOutRunning(reactor, config); });
    return reactor_id;
}

void ReactionEngine::setReactorConfig(const std::string& reactor_id, xmlNode* config) {
    try {
        setPluginConfig(reactor_id, config);
    } catch (const dozi::error::plugin_not_found&) {
        throw ReactorNotFoundException(reactor_id);
    }
}

void ReactionEngine::removeReactor(const std::string& reactor_id) {
    {
        // Held for the whole removal, so that no other change meets a
        // half-removed reactor.
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        Reactor* reactor = findReactorNoLock(reactor_id);
        if (reactor->isRunning()) stopReactorNoLock(reactor_id);
        for (auto it = m_reactor_connections.begin(); it != m_reactor_connections.end();) {
            if (it->m_from_id == reactor_id || it->m_to_id == reactor_id) {
                removeConnectionNoLock(it->m_from_id, it->m_to_id);
                removeConnectionConfigNoLock(it->m_from_id, it->m_to_id);
                it = m_reactor_connections.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = m_temp_connections.begin(); it != m_temp_connections.end();) {
            if (it->m_reactor_id == reactor_id) {
                if (it->m_is_output) removeConnectionNoLock(reactor_id, it->m_connection_id);
                callRemovedHandler(*it);
                it = m_temp_connections.erase(it);
            } else {
                ++it;
            }
        }
        // Deliveries still queued for it are dropped before it goes.
        reactor->closeDeliveries();
        try {
            removePluginNoLock(reactor_id);
        } catch (const dozi::error::plugin_not_found&) {
            throw ReactorNotFoundException(reactor_id);
        }
    }
    LOG4CPLUS_DEBUG(m_logger, "Removed " << m_plugin_element << ": " << reactor_id);
    signalPluginsUpdated();
}

void ReactionEngine::setRunningNoLock(const std::string& reactor_id, bool running) {
    checkOpen();
    xmlNode* element = findReactorElement(reactor_id);
    if (element == nullptr) throw ReactorNotFoundException(reactor_id);
    m_plugins.run(reactor_id, [running](Reactor& reactor) {
        if (running) {
            reactor.start();
        } else {
            reactor.stop();
        }
    });
    if (!updateConfigOption(Reactor::RUNNING_ELEMENT_NAME, running ? "true" : "false", element))
        throw UpdateConfigOptionException(reactor_id);
    saveConfigFile();
}

void ReactionEngine::stopReactorNoLock(const std::string& reactor_id) { setRunningNoLock(reactor_id, false); }

void ReactionEngine::startReactor(const std::string& reactor_id) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    setRunningNoLock(reactor_id, true);
}

void ReactionEngine::stopReactor(const std::string& reactor_id) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    setRunningNoLock(reactor_id, false);
}

void ReactionEngine::setReactorLocation(const std::string& reactor_id, xmlNode* location) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    checkOpen();
    xmlNode* element = findReactorElement(reactor_id);
    if (element == nullptr) throw ReactorNotFoundException(reactor_id);
    std::string value;
    for (const std::string* name :
         {&Reactor::X_COORDINATE_ELEMENT_NAME, &Reactor::Y_COORDINATE_ELEMENT_NAME}) {
        if (getConfigOption(*name, value, location) && !updateConfigOption(*name, value, element))
            throw UpdateConfigOptionException(reactor_id);
    }
    for (xmlNode* node = location; node != nullptr; node = node->next) {
        if (node->type != XML_ELEMENT_NODE) continue;
        const std::string name = reinterpret_cast<const char*>(node->name);
        if (name.rfind("Proxy_X_", 0) != 0 && name.rfind("Proxy_Y_", 0) != 0) continue;
        if (node->children == nullptr) continue;
        if (!updateConfigOption(name, getContent(node), element))
            throw UpdateConfigOptionException(reactor_id);
    }
    saveConfigFile();
}

void ReactionEngine::clearReactorStats(const std::string& reactor_id) {
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        try {
            m_plugins.run(reactor_id, [](Reactor& reactor) { reactor.clearStats(); });
        } catch (const dozi::error::plugin_not_found&) {
            throw ReactorNotFoundException(reactor_id);
        }
    }
    LOG4CPLUS_DEBUG(m_logger, "Cleared reactor statistics: " << reactor_id);
}

void ReactionEngine::clearStats() {
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        m_plugins.run([](Reactor& reactor) { reactor.clearStats(); });
    }
    LOG4CPLUS_DEBUG(m_logger, "Cleared all reactor statistics");
}

void ReactionEngine::updateCodecs() {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    m_plugins.run([](Reactor& reactor) { reactor.updateCodecs(); });
}

void ReactionEngine::updateDatabases() {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    m_plugins.run([](Reactor& reactor) { reactor.updateDatabases(); });
}

void ReactionEngine::updateProtocols() {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    m_plugins.run([](Reactor& reactor) { reactor.updateProtocols(); });
}

// ---------------------------------------------------------------- configured connections

void ReactionEngine::addConnectionNoLock(const std::string& connection_id, const std::string& from,
                                         const std::string& to) {
    Reactor* from_reactor = findReactorNoLock(from);
    Reactor* to_reactor = findReactorNoLock(to);
    from_reactor->addConnection(*to_reactor);
    m_reactor_connections.push_back(ReactorConnection{connection_id, from, to});
}

void ReactionEngine::removeConnectionNoLock(const std::string& reactor_id, const std::string& key) {
    findReactorNoLock(reactor_id)->removeConnection(key);
}

void ReactionEngine::removeConnectionConfigNoLock(const std::string& from, const std::string& to) {
    for (xmlNode* node = m_config_node == nullptr
                             ? nullptr
                             : findConfigNodeByName(CONNECTION_ELEMENT_NAME, m_config_node->children);
         node != nullptr; node = findConfigNodeByName(CONNECTION_ELEMENT_NAME, node->next)) {
        std::string node_from, node_to;
        getConfigOption(FROM_ELEMENT_NAME, node_from, node->children);
        getConfigOption(TO_ELEMENT_NAME, node_to, node->children);
        if (node_from == from && node_to == to) {
            xmlUnlinkNode(node);
            xmlFreeNode(node);
            saveConfigFile();
            return;
        }
    }
    throw RemoveConnectionConfigException(getConnectionAsText(from, to));
}

std::string ReactionEngine::addReactorConnection(const std::string& from, const std::string& to) {
    std::string connection_id;
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        connection_id = createUUID();
        addConnectionNoLock(connection_id, from, to);
        const auto name = [](const std::string& s) { return reinterpret_cast<const xmlChar*>(s.c_str()); };
        xmlNode* element = xmlNewChild(m_config_node, nullptr, name(CONNECTION_ELEMENT_NAME), nullptr);
        if (element == nullptr ||
            xmlNewProp(element, name(ID_ATTRIBUTE_NAME), name(connection_id)) == nullptr ||
            xmlNewTextChild(element, nullptr, name(TYPE_ELEMENT_NAME), name(CONNECTION_TYPE_REACTOR)) ==
                nullptr ||
            xmlNewTextChild(element, nullptr, name(FROM_ELEMENT_NAME), name(from)) == nullptr ||
            xmlNewTextChild(element, nullptr, name(TO_ELEMENT_NAME), name(to)) == nullptr) {
            throw AddConnectionConfigException(getConnectionAsText(from, to));
        }
        saveConfigFile();
    }
    LOG4CPLUS_DEBUG(m_logger, "Added reactor connection: " << getConnectionAsText(from, to));
    return connection_id;
}

std::string ReactionEngine::addReactorConnection(xmlNode* config) {
    std::string from, to;
    if (!getConfigOption(FROM_ELEMENT_NAME, from, config) || !getConfigOption(TO_ELEMENT_NAME, to, config))
        throw BadConnectionConfigException();
    return addReactorConnection(from, to);
}

void ReactionEngine::removeReactorConnection(const std::string& from, const std::string& to) {
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        removeConnectionNoLock(from, to);
        for (auto it = m_reactor_connections.begin(); it != m_reactor_connections.end(); ++it) {
            if (it->m_from_id == from && it->m_to_id == to) {
                m_reactor_connections.erase(it);
                break;
            }
        }
        removeConnectionConfigNoLock(from, to);
    }
    LOG4CPLUS_DEBUG(m_logger, "Removed reactor connection: " << getConnectionAsText(from, to));
}

void ReactionEngine::removeReactorConnection(const std::string& connection_id) {
    std::string from, to;
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        auto it = m_reactor_connections.begin();
        while (it != m_reactor_connections.end() && it->m_connection_id != connection_id) ++it;
        if (it == m_reactor_connections.end()) throw ConnectionNotFoundException(connection_id);
        from = it->m_from_id;
        to = it->m_to_id;
        removeConnectionNoLock(from, to);
        m_reactor_connections.erase(it);
        removeConnectionConfigNoLock(from, to);
    }
    LOG4CPLUS_DEBUG(m_logger, "Removed reactor connection: " << getConnectionAsText(from, to));
}

// ---------------------------------------------------------------- temporary connections

Reactor* ReactionEngine::addTempConnectionIn(const std::string& reactor_id, const std::string& connection_id,
                                             const std::string& connection_info,
                                             std::function<void()> removed_handler) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    checkOpen();
    Reactor* reactor = findReactorNoLock(reactor_id);
    m_temp_connections.push_back(
        TempConnection{false, reactor_id, connection_id, connection_info, std::move(removed_handler)});
    LOG4CPLUS_DEBUG(m_logger,
                    "Added temporary Reactor input connection: " << reactor_id << " <- " << connection_info);
    return reactor;
}

void ReactionEngine::addTempConnectionOut(const std::string& reactor_id, const std::string& connection_id,
                                          const std::string& connection_info, Reactor::EventHandler handler) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    checkOpen();
    findReactorNoLock(reactor_id)->addConnection(connection_id, handler);
    m_temp_connections.push_back(
        TempConnection{true, reactor_id, connection_id, connection_info, [handler] { handler(EventPtr()); }});
    LOG4CPLUS_DEBUG(m_logger,
                    "Added temporary Reactor output connection: " << reactor_id << " -> " << connection_info);
}

void ReactionEngine::removeTempConnection(const std::string& connection_id) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    checkOpen();
    for (auto it = m_temp_connections.begin(); it != m_temp_connections.end(); ++it) {
        if (it->m_connection_id != connection_id) continue;
        if (it->m_is_output) {
            removeConnectionNoLock(it->m_reactor_id, connection_id);
            LOG4CPLUS_DEBUG(m_logger, "Removed temporary Reactor output connection: "
                                          << it->m_reactor_id << " -> " << it->m_connection_info);
        } else {
            LOG4CPLUS_DEBUG(m_logger, "Removed temporary Reactor input connection: "
                                          << it->m_reactor_id << " <- " << it->m_connection_info);
        }
        m_temp_connections.erase(it);
        return;
    }
    LOG4CPLUS_ERROR(m_logger, "Could not find temporary Reactor connection to remove: " << connection_id);
}

void ReactionEngine::writeConnectionsXML(std::ostream& out, const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    writeBeginFwConfigXML(out);
    const auto write = [&out](const std::string& connection_id, const std::string& type,
                              const std::string& from, const std::string& to) {
        using dozi::algorithm::xml_encode;
        out << "\t<" << CONNECTION_ELEMENT_NAME << ' ' << ID_ATTRIBUTE_NAME << "=\""
            << xml_encode(connection_id, dozi::algorithm::xml_form::attribute) << "\">\n"
            << "\t\t<" << TYPE_ELEMENT_NAME << '>' << type << "</" << TYPE_ELEMENT_NAME << ">\n"
            << "\t\t<" << FROM_ELEMENT_NAME << '>' << xml_encode(from) << "</" << FROM_ELEMENT_NAME << ">\n"
            << "\t\t<" << TO_ELEMENT_NAME << '>' << xml_encode(to) << "</" << TO_ELEMENT_NAME << ">\n"
            << "\t</" << CONNECTION_ELEMENT_NAME << ">\n";
    };
    bool found = false;
    for (const ReactorConnection& c : m_reactor_connections) {
        if (!id.empty() && c.m_connection_id != id && c.m_from_id != id && c.m_to_id != id) continue;
        write(c.m_connection_id, CONNECTION_TYPE_REACTOR, c.m_from_id, c.m_to_id);
        found = true;
    }
    for (const TempConnection& c : m_temp_connections) {
        if (!id.empty() && c.m_connection_id != id && c.m_reactor_id != id) continue;
        if (c.m_is_output) {
            write(c.m_connection_id, CONNECTION_TYPE_OUTPUT, c.m_reactor_id, c.m_connection_info);
        } else {
            write(c.m_connection_id, CONNECTION_TYPE_INPUT, c.m_connection_info, c.m_reactor_id);
        }
        found = true;
    }
    if (!id.empty() && !found) throw ConnectionNotFoundException(id);
    writeEndFwConfigXML(out);
}

// ---------------------------------------------------------------- workspaces

void ReactionEngine::configureWorkspaceNoLock(xmlNode* workspace, const char* buffer, std::size_t length) {
    xmlNode* copy = createResourceConfig(Reactor::WORKSPACE_ELEMENT_NAME, buffer, length);
    if (copy == nullptr) throw BadWorkspaceConfigException();
    std::unique_ptr<xmlNode, void (*)(xmlNode*)> guard(copy, xmlFreeNodeList);
    std::string value;
    for (const std::string* name : {&NAME_ELEMENT_NAME, &COMMENT_ELEMENT_NAME}) {
        if (getConfigOption(*name, value, copy) && !updateConfigOption(*name, value, workspace))
            throw SetWorkspaceConfigException();
    }
}

std::string ReactionEngine::addWorkspace(const char* buffer, std::size_t length) {
    std::string id;
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        id = createUUID();
        xmlNode* element =
            xmlNewChild(m_config_node, nullptr,
                        reinterpret_cast<const xmlChar*>(Reactor::WORKSPACE_ELEMENT_NAME.c_str()), nullptr);
        if (element == nullptr ||
            xmlNewProp(element, reinterpret_cast<const xmlChar*>(ID_ATTRIBUTE_NAME.c_str()),
                       reinterpret_cast<const xmlChar*>(id.c_str())) == nullptr)
            throw AddWorkspaceConfigException();
        configureWorkspaceNoLock(element, buffer, length);
        saveConfigFile();
    }
    LOG4CPLUS_DEBUG(m_logger, "Added Reactor Workspace: " << id);
    return id;
}

void ReactionEngine::setWorkspaceConfig(const std::string& id, const char* buffer, std::size_t length) {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    checkOpen();
    xmlNode* element = findWorkspaceElement(id);
    if (element == nullptr) throw WorkspaceNotFoundException(id);
    configureWorkspaceNoLock(element, buffer, length);
    saveConfigFile();
}

void ReactionEngine::removeWorkspace(const std::string& id) {
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        xmlNode* element = findWorkspaceElement(id);
        if (element == nullptr) throw WorkspaceNotFoundException(id);
        for (xmlNode* node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, m_config_node->children);
             node != nullptr; node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, node->next)) {
            if (findConfigNodeByContent(Reactor::WORKSPACE_ELEMENT_NAME, id, node->children) != nullptr)
                throw RemoveNonEmptyWorkspaceException(id);
        }
        xmlUnlinkNode(element);
        xmlFreeNode(element);
        saveConfigFile();
    }
    LOG4CPLUS_DEBUG(m_logger, "Removed Reactor Workspace: " << id);
}

void ReactionEngine::removeReactorsFromWorkspace(const std::string& id) {
    std::vector<std::string> reactor_ids;
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        checkOpen();
        if (findWorkspaceElement(id) == nullptr) throw WorkspaceNotFoundException(id);
        for (xmlNode* node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, m_config_node->children);
             node != nullptr; node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, node->next)) {
            if (findConfigNodeByContent(Reactor::WORKSPACE_ELEMENT_NAME, id, node->children) == nullptr)
                continue;
            std::string reactor_id;
            if (!getNodeId(node, reactor_id)) throw EmptyPluginIdException(getConfigFile());
            reactor_ids.push_back(reactor_id);
        }
    }
    for (const std::string& reactor_id : reactor_ids) removeReactor(reactor_id);
}

bool ReactionEngine::hasWorkspace(const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    return findWorkspaceElement(id) != nullptr;
}

bool ReactionEngine::writeWorkspaceXML(std::ostream& out, const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    xmlNode* element = findWorkspaceElement(id);
    if (element == nullptr) return false;
    writeBeginFwConfigXML(out);
    ConfigManager::writeConfigXML(out, element, false);
    writeEndFwConfigXML(out);
    return true;
}

void ReactionEngine::writeWorkspacesXML(std::ostream& out) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    writeBeginFwConfigXML(out);
    if (m_config_node != nullptr) {
        for (xmlNode* node = findConfigNodeByName(Reactor::WORKSPACE_ELEMENT_NAME, m_config_node->children);
             node != nullptr; node = findConfigNodeByName(Reactor::WORKSPACE_ELEMENT_NAME, node->next))
            ConfigManager::writeConfigXML(out, node, false);
    }
    writeEndFwConfigXML(out);
}

bool ReactionEngine::writeWorkspaceLimitedConfigXML(std::ostream& out, const std::string& id) const {
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    if (findWorkspaceElement(id) == nullptr) return false;
    writeBeginFwConfigXML(out);
    for (xmlNode* node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, m_config_node->children);
         node != nullptr; node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, node->next)) {
        std::string workspace;
        getConfigOption(Reactor::WORKSPACE_ELEMENT_NAME, workspace, node->children);
        if (workspace == id) ConfigManager::writeConfigXML(out, node, false);
    }
    for (xmlNode* node = findConfigNodeByName(CONNECTION_ELEMENT_NAME, m_config_node->children);
         node != nullptr; node = findConfigNodeByName(CONNECTION_ELEMENT_NAME, node->next)) {
        std::string from, to;
        if (!getConfigOption(FROM_ELEMENT_NAME, from, node->children)) continue;
        bool in_workspace = findReactorNoLock(from)->getWorkspace() == id;
        if (!in_workspace && getConfigOption(TO_ELEMENT_NAME, to, node->children))
            in_workspace = findReactorNoLock(to)->getWorkspace() == id;
        if (in_workspace) ConfigManager::writeConfigXML(out, node, false);
    }
    writeEndFwConfigXML(out);
    return true;
}

// ---------------------------------------------------------------- statistics

void ReactionEngine::writeStatsXML(std::ostream& out, const std::string& id, bool details) const {
    writeBeginFwStatsXML(out);
    {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        const auto write = [&out, details](Reactor& reactor) {
            if (details) {
                reactor.query(out, std::vector<std::string>(), Reactor::QueryParams());
            } else {
                reactor.writeBeginReactorXML(out);
                reactor.writeStatsOnlyXML(out);
                reactor.writeEndReactorXML(out);
            }
        };
        if (!id.empty()) {
            write(*findReactorNoLock(id));
        } else {
            if (m_config_node != nullptr) {
                for (xmlNode* node =
                         findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, m_config_node->children);
                     node != nullptr;
                     node = findConfigNodeByName(Reactor::REACTOR_ELEMENT_NAME, node->next)) {
                    std::string reactor_id;
                    if (!getNodeId(node, reactor_id)) continue;
                    if (Reactor* reactor = m_plugins.get(reactor_id)) write(*reactor);
                }
            }
            std::uint64_t total_ops = 0;
            const_cast<dozi::plugin_manager<Reactor>&>(m_plugins).run(
                [&total_ops](Reactor& reactor) { total_ops += reactor.getEventsIn(); });
            out << '\t' << '<' << TOTAL_OPS_ELEMENT_NAME << '>' << total_ops << "</" << TOTAL_OPS_ELEMENT_NAME
                << ">\n";
            out << '\t' << '<' << EVENTS_QUEUED_ELEMENT_NAME << '>' << m_scheduler.getQueueSize() << "</"
                << EVENTS_QUEUED_ELEMENT_NAME << ">\n";
        }
    }
    writeEndFwStatsXML(out);
}

// ---------------------------------------------------------------- permissions

bool ReactionEngine::creationAllowed(xmlNode* permission, xmlNode* config) const {
    if (permission == nullptr) return false;
    if (isUnrestricted(permission)) return true;
    if (config == nullptr) return false;
    std::string value;
    if (findConfigNodeByName(PLUGIN_ELEMENT_NAME, config) != nullptr) {
        getConfigOption(PLUGIN_ELEMENT_NAME, value, config);
        // Capture reactors are for unrestricted holders only.
        if (value == "SnifferReactor") return false;
        std::string workspace;
        if (!getConfigOption(Reactor::WORKSPACE_ELEMENT_NAME, workspace, config))
            throw Reactor::MissingWorkspaceException();
        return mayUse(permission, workspace);
    }
    if (findConfigNodeByName(FROM_ELEMENT_NAME, config) != nullptr) {
        std::string from, to;
        if (!getConfigOption(FROM_ELEMENT_NAME, from, config) ||
            !getConfigOption(TO_ELEMENT_NAME, to, config))
            throw BadConnectionConfigException();
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        const std::string from_workspace = findReactorNoLock(from)->getWorkspace();
        const std::string to_workspace = findReactorNoLock(to)->getWorkspace();
        return mayUse(permission, from_workspace) && mayUse(permission, to_workspace);
    }
    return false;
}

bool ReactionEngine::updateAllowed(xmlNode* permission, const std::string& id, xmlNode* config) const {
    if (permission == nullptr) return false;
    if (isUnrestricted(permission)) return true;
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    if (const Reactor* reactor = m_plugins.get(id)) {
        if (config == nullptr || !mayUse(permission, reactor->getWorkspace())) return false;
        std::string workspace;
        if (!getConfigOption(Reactor::WORKSPACE_ELEMENT_NAME, workspace, config))
            throw Reactor::MissingWorkspaceException();
        return mayUse(permission, workspace);
    }
    if (findWorkspaceElement(id) != nullptr) return mayUse(permission, id);
    return false;
}

bool ReactionEngine::removalAllowed(xmlNode* permission, const std::string& id) const {
    if (permission == nullptr) return false;
    if (isUnrestricted(permission)) return true;
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    if (const Reactor* reactor = m_plugins.get(id)) return mayUse(permission, reactor->getWorkspace());
    if (findWorkspaceElement(id) != nullptr) return mayUse(permission, id);
    for (const ReactorConnection& c : m_reactor_connections) {
        if (c.m_connection_id != id) continue;
        const std::string from_workspace = findReactorNoLock(c.m_from_id)->getWorkspace();
        const std::string to_workspace = findReactorNoLock(c.m_to_id)->getWorkspace();
        return mayUse(permission, from_workspace) && mayUse(permission, to_workspace);
    }
    return false;
}

bool ReactionEngine::accessAllowed(xmlNode* permission, const std::string& id) const {
    if (permission == nullptr) return false;
    if (id.empty() || isUnrestricted(permission)) return true;
    std::lock_guard<std::mutex> lock(m_plugin_mutex);
    return mayUse(permission, findReactorNoLock(id)->getWorkspace());
}

}  // namespace ferrowind
