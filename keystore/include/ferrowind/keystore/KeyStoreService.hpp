// The SSL key store over the local HTTP interface, under "/keystore":
// listing, adding, showing and deleting keys. Answers carry ids and names
// only; PEM text and pass phrases never leave the store this way.
#pragma once

#include <ferrowind/Service.hpp>

namespace ferrowind {

class KeyStoreService : public Service {
public:
    KeyStoreService();
    ~KeyStoreService() override;

    // GET and POST on the resource; GET and DELETE on resource + "/" + id.
    void operator()(const dozi::http::request_ptr& request, const dozi::tcp::connection_ptr& conn) override;
};

}  // namespace ferrowind

extern "C" ferrowind::Service* dozi_create_KeyStoreService();
extern "C" void dozi_destroy_KeyStoreService(ferrowind::Service* service);
