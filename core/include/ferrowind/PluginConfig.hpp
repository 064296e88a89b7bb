// A configuration document that lists plugins of one kind and keeps one
// loaded instance of each, configured with the current vocabulary.
//
// Locking: m_plugin_mutex (the configuration mutex) serialises every change
// of the document and of the loaded plugins, the vocabulary updates included;
// the plugin manager's own mutex guards its map and is always taken after it.
// The change signal is emitted after the configuration mutex is released.
#pragma once

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/Exception.hpp>
#include <ferrowind/VocabularyManager.hpp>

#include <dozi/error.hpp>
#include <dozi/plugin.hpp>

#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <boost/signals2/connection.hpp>
#include <boost/signals2/signal.hpp>

#include <mutex>
#include <ostream>
#include <string>

namespace ferrowind {

template <typename PluginType>
class PluginConfig : public ConfigManager {
public:
    // Loading or configuring a plugin failed; carries the cause's message.
    class PluginException : public Exception {
    public:
        explicit PluginException(const std::string& message) : Exception(message) {}
    };

    PluginConfig(const VocabularyManager& vocab_mgr, const std::string& config_file,
                 const std::string& plugin_element)
        : ConfigManager(config_file), m_vocab_mgr(vocab_mgr), m_plugin_element(plugin_element) {
        setLogger(log4cplus::Logger::getInstance("stream.PluginConfig"));
        m_vocab_connection = m_vocab_mgr.registerForUpdates([this] { updateVocabulary(); });
    }
    ~PluginConfig() override { m_vocab_connection.disconnect(); }

    void createConfigFile() override {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        if (configIsOpen()) return;
        ConfigManager::createConfigFile();
        LOG4CPLUS_INFO(m_logger,
                       "Initializing new " << m_plugin_element << " configuration file: " << getConfigFile());
    }

    void openConfigFile() override {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        if (configIsOpen()) return;
        openPluginsNoLock();
        LOG4CPLUS_INFO(m_logger, "Loaded " << m_plugin_element << " configuration file: " << getConfigFile());
    }

    void writeConfigXML(std::ostream& out) const override {
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        writeConfigXMLHeader(out);
        ConfigManager::writeConfigXML(out);
    }

    // Loads a plugin of the type named by config's Plugin element under a
    // new identifier, records it in the document and returns the id.
    std::string addPlugin(xmlNode* config) {
        std::string plugin_id;
        std::string plugin_type;
        {
            std::lock_guard<std::mutex> lock(m_plugin_mutex);
            if (!configIsOpen()) throw ConfigNotOpenException(getConfigFile());
            plugin_id = createUUID();
            if (!getConfigOption(PLUGIN_ELEMENT_NAME, plugin_type, config))
                throw EmptyPluginElementException(plugin_id);
            addPluginNoLock(plugin_id, plugin_type, config);
            addPluginConfig(m_plugin_element, plugin_id, plugin_type, config);
        }
        LOG4CPLUS_DEBUG(m_logger, "Loaded " << m_plugin_element << " (" << plugin_type << "): " << plugin_id);
        signalPluginsUpdated();
        return plugin_id;
    }

    // Reconfigures a loaded plugin, then replaces its settings in the document.
    void setPluginConfig(const std::string& plugin_id, xmlNode* config) {
        {
            std::lock_guard<std::mutex> lock(m_plugin_mutex);
            if (!configIsOpen()) throw ConfigNotOpenException(getConfigFile());
            const auto vocabulary = m_vocab_mgr.getVocabulary();
            m_plugins.run(plugin_id, [&](PluginType& plugin) { plugin.setConfig(*vocabulary, config); });
            ConfigManager::setPluginConfig(m_plugin_element, plugin_id, config);
        }
        LOG4CPLUS_DEBUG(m_logger, "Updated " << m_plugin_element << " configuration (" << plugin_id << ")");
        signalPluginsUpdated();
    }

    // Releases a plugin and removes its element from the document.
    void removePlugin(const std::string& plugin_id) {
        {
            std::lock_guard<std::mutex> lock(m_plugin_mutex);
            if (!configIsOpen()) throw ConfigNotOpenException(getConfigFile());
            removePluginNoLock(plugin_id);
        }
        LOG4CPLUS_DEBUG(m_logger, "Removed " << m_plugin_element << ": " << plugin_id);
        signalPluginsUpdated();
    }

    // Hands every loaded plugin the current vocabulary (the vocabulary
    // manager's change signal calls this).
    void updateVocabulary() {
        const auto vocabulary = m_vocab_mgr.getVocabulary();
        std::lock_guard<std::mutex> lock(m_plugin_mutex);
        m_plugins.run([&](PluginType& plugin) { plugin.updateVocabulary(*vocabulary); });
    }

    // Whether a plugin is loaded under the id (takes the plugin map's lock only).
    bool hasPlugin(const std::string& plugin_id) const { return m_plugins.has(plugin_id); }

    // Connects a listener to the change signal; keep the result as a scoped
    // connection. A listener must not call operations that emit the signal.
    template <typename Slot>
    boost::signals2::connection registerForUpdates(Slot slot) const {
        std::lock_guard<std::mutex> lock(m_signal_mutex);
        return m_signal_plugins_updated.connect(slot);
    }

    const std::string& getPluginElement() const { return m_plugin_element; }

protected:
    // Loads the plugin `plugin_type` under `plugin_id`: implemented by each
    // factory with loadPluginNoLock. Called with m_plugin_mutex held.
    void addPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                         xmlNode* config) override = 0;

    // The common part of addPluginNoLock: load, set id, owner and (through
    // `prepare`) the factory pointer, then configure when `config` is given.
    // A plugin-not-found error passes unchanged; any other standard exception
    // becomes PluginException with its message. A plugin whose configuration
    // failed stays loaded.
    template <typename Prepare>
    PluginType* loadPluginNoLock(const std::string& plugin_id, const std::string& plugin_type,
                                 xmlNode* config, Prepare prepare) {
        try {
            PluginType* plugin = m_plugins.load(plugin_id, plugin_type);
            plugin->setId(plugin_id);
            plugin->setConfigManager(*this);
            prepare(*plugin);
            if (config != nullptr) plugin->setConfig(*m_vocab_mgr.getVocabulary(), config);
            return plugin;
        } catch (const dozi::error::plugin_not_found&) {
            throw;
        } catch (const std::exception& e) {
            throw PluginException(e.what());
        }
    }

    // Opens the document and loads every plugin element in document order
    // (m_plugin_mutex held). A failure leaves what was loaded before.
    void openPluginsNoLock() {
        ConfigManager::openConfigFile();
        for (xmlNode* node = findConfigNodeByName(m_plugin_element, m_config_node->children); node != nullptr;
             node = findConfigNodeByName(m_plugin_element, node->next)) {
            std::string plugin_id;
            if (!getNodeId(node, plugin_id)) throw EmptyPluginIdException(getConfigFile());
            std::string plugin_type;
            if (!getConfigOption(PLUGIN_ELEMENT_NAME, plugin_type, node->children))
                throw EmptyPluginElementException(plugin_id);
            addPluginNoLock(plugin_id, plugin_type, node->children);
        }
    }

    // Releases the plugin and removes its element (m_plugin_mutex held).
    void removePluginNoLock(const std::string& plugin_id) {
        // The type handle keeps the type's entry points while its instance goes.
        const dozi::plugin_ptr<PluginType> type = m_plugins.get_lib_ptr(plugin_id);
        m_plugins.remove(plugin_id);
        ConfigManager::removePluginConfig(m_plugin_element, plugin_id);
    }

    void signalPluginsUpdated() {
        std::lock_guard<std::mutex> lock(m_signal_mutex);
        m_signal_plugins_updated();
    }

    const VocabularyManager& m_vocab_mgr;
    const std::string m_plugin_element;
    dozi::plugin_manager<PluginType> m_plugins;
    mutable boost::signals2::signal<void()> m_signal_plugins_updated;
    mutable std::mutex m_signal_mutex;
    mutable std::mutex m_plugin_mutex;
    // Last: cut first, before the rest of the factory goes.
    boost::signals2::scoped_connection m_vocab_connection;
};

}  // namespace ferrowind
