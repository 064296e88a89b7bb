// The plugins the controller creates by name, registered as the programs do.
#include <marrowfin/placeholders/Placeholders.hpp>

#include <dozi/http/file_service.hpp>
#include <dozi/plugin.hpp>

#include <ferrowind/KeyStoreService.hpp>

DOZI_REGISTER_STATIC_PLUGIN(FileService);
DOZI_REGISTER_STATIC_PLUGIN(KeyStoreService);
DOZI_REGISTER_STATIC_PLUGIN(HTTPProtocol);
DOZI_REGISTER_STATIC_PLUGIN(SnifferReactor);
DOZI_REGISTER_STATIC_PLUGIN(NetflowManager);
DOZI_REGISTER_STATIC_PLUGIN(StreamService);
DOZI_REGISTER_STATIC_PLUGIN(L3ProtocolProxy);
DOZI_REGISTER_STATIC_PLUGIN(QosmosProtocol);
