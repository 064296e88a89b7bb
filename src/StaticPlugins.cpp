// Registers every plugin the program can create by name, before main runs.
#include <marrowfin/standins/StandIns.hpp>

#include <dozi/http/file_service.hpp>
#include <dozi/plugin.hpp>

#include <ferrowind/keystore/KeyStoreService.hpp>

#include <netflow/NetflowManager.hpp>
#include <qosmos/L3ProtocolProxy.hpp>
#include <qosmos/QosmosProtocol.hpp>
#include <sniffer/SnifferReactor.hpp>

DOZI_REGISTER_STATIC_PLUGIN(FileService);
DOZI_REGISTER_STATIC_PLUGIN(KeyStoreService);
DOZI_REGISTER_STATIC_PLUGIN(L3ProtocolProxy);
DOZI_REGISTER_STATIC_PLUGIN(NetflowManager);
DOZI_REGISTER_STATIC_PLUGIN(QosmosProtocol);
DOZI_REGISTER_STATIC_PLUGIN(SnifferReactor);

// Stand-ins until the real components are built (marrowfin/standins/).
DOZI_REGISTER_STATIC_PLUGIN(HTTPProtocol);
DOZI_REGISTER_STATIC_PLUGIN(StreamService);
