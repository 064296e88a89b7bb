// One-shot commands: SSL keys and the interface list.
#include <marrowfin/CaptureServer.hpp>

#include <marrowfin/SslKeyCommands.hpp>

#include <sniffer/CaptureVariant.hpp>

#include <ferrowind/keystore/KeyStore.hpp>

#include <filesystem>

namespace ferrowind::capture {

namespace {

// The store of an unconfigured controller: its local directory may not exist yet.
std::unique_ptr<KeyStore> openKeyStore(const CaptureServer& server) {
    std::filesystem::create_directories(KeyStore::getKeyStoreDirectory(server.getConfigFile()));
    return std::make_unique<KeyStore>(server);
}

}  // namespace

std::string CaptureServer::GetKeyStoreFilename() const { return openKeyStore(*this)->getDatabasePath(); }

std::size_t CaptureServer::GetSslKeyList(std::ostream& out) const {
    auto store = openKeyStore(*this);
    return sslkeys::listKeys(*store, out);
}

bool CaptureServer::AddSslKey(const std::string& name, const std::string& pemFile,
                              const std::string& password, std::string* error) const {
    auto store = openKeyStore(*this);
    auto logger = m_logger;
    return sslkeys::addKey(*store, name, pemFile, password, error, logger);
}

bool CaptureServer::DeleteSslKey(const std::string& name, std::string* error) const {
    auto store = openKeyStore(*this);
    auto logger = m_logger;
    return sslkeys::deleteKey(*store, name, error, logger);
}

void CaptureServer::GetInterfaceList(std::ostream& out) {
    const XmlNodeHolder node =
        m_assembly.createXmlConfigNodeFromConfFiles(ConfigAssembly::MARROWFIN_CONF_NAME);
    bool dedicated = false;
    getConfigOption(CAPTURE_MODE_ELEMENT_NAME, dedicated, node->children);
    if (dedicated) {
        if (sniffer::haveDpdk()) {
            snifferReactor().getInterfaceList(out, components::SnifferReactor::DPDK_CAPTURE_MODE);
        } else {
            getInterfaceListWithExec();
        }
        return;
    }
    const std::vector<std::string> branches{"query", "sniffer", "interfaces"};
    m_sniffer_reactor->query(out, branches, dozi::http::types::query_params());
}

}  // namespace ferrowind::capture
