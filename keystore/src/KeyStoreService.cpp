#include <ferrowind/keystore/KeyStoreService.hpp>

#include <ferrowind/ConfigManager.hpp>
#include <ferrowind/keystore/KeyStore.hpp>
#include <ferrowind/keystore/Vault.hpp>

#include <dozi/http/response_writer.hpp>
#include <dozi/http/types.hpp>

#include <sstream>

namespace ferrowind {

using dozi::http::types;

KeyStoreService::KeyStoreService() : Service("stream.KeyStoreService") {}

KeyStoreService::~KeyStoreService() = default;

void KeyStoreService::operator()(const dozi::http::request_ptr& request,
                                 const dozi::tcp::connection_ptr& conn) {
    std::vector<std::string> branches;
    splitPathBranches(branches, request->get_resource());
    auto writer = dozi::http::response_writer::create(conn, *request);
    auto& response = writer->get_response();
    std::ostringstream body;

    if (getConfigManager() == nullptr) {
        handleServerError(request, conn, "Key store is not configured");
        return;
    }
    // Opened before the method is looked at: a store that cannot be opened
    // is an error for every request.
    KeyStore store(*getConfigManager());
    store.setActor("a session from " + conn->get_remote_ip().to_string());
    const std::string& method = request->get_method();

    if (branches.empty()) {
        if (method == types::REQUEST_METHOD_GET) {
            ConfigManager::writeBeginFwConfigXML(body);
            store.writeKeysXML(body);
            ConfigManager::writeEndFwConfigXML(body);
        } else if (method == types::REQUEST_METHOD_POST) {
            const std::string_view content = request->get_content_view();
            const std::string xml(content.substr(0, content.find('\0')));
            std::string id;
            try {
                id = store.addKey(xml).to_string();
            } catch (const Exception& e) {
                handleServerError(request, conn, e.what());
                return;
            }
            response.set_status_code(types::RESPONSE_CODE_CREATED);
            response.set_status_message(types::RESPONSE_MESSAGE_CREATED);
            ConfigManager::writeBeginFwConfigXML(body);
            store.writeKeyXML(body, id);
            ConfigManager::writeEndFwConfigXML(body);
        } else {
            handleMethodNotAllowed(request, conn, "GET, POST");
            return;
        }
    } else {
        const std::string& id = branches.front();
        if (method == types::REQUEST_METHOD_GET) {
            ConfigManager::writeBeginFwConfigXML(body);
            try {
                store.writeKeyXML(body, id);
            } catch (const Vault::ItemNotFoundException&) {
                handleNotFoundRequest(request, conn);
                return;
            }
            ConfigManager::writeEndFwConfigXML(body);
        } else if (method == types::REQUEST_METHOD_DELETE) {
            store.removeKey(id);
            response.set_status_code(types::RESPONSE_CODE_NO_CONTENT);
            response.set_status_message(types::RESPONSE_MESSAGE_NO_CONTENT);
        } else {
            handleMethodNotAllowed(request, conn, "GET, DELETE");
            return;
        }
    }
    response.add_header(types::HEADER_CONTENT_TYPE, types::CONTENT_TYPE_XML);
    writer->write(body.str());
    writer->send();
}

}  // namespace ferrowind

extern "C" ferrowind::Service* dozi_create_KeyStoreService() { return new ferrowind::KeyStoreService(); }
extern "C" void dozi_destroy_KeyStoreService(ferrowind::Service* service) { delete service; }
