// Registers every plugin the program can create by name, before main runs.
#include <dozi/http/file_service.hpp>
#include <dozi/plugin.hpp>

#include <ferrowind/keystore/KeyStoreService.hpp>

#include <httpprotocol/HTTPProtocol.hpp>

#include <marrowfin/streams/StreamService.hpp>
#include <netflow/NetflowManager.hpp>
#include <qosmos/L3ProtocolProxy.hpp>
#include <qosmos/QosmosProtocol.hpp>
#include <sniffer/PcapNetworkCapture.hpp>
#include <sniffer/SnifferReactor.hpp>

DOZI_REGISTER_STATIC_PLUGIN(FileService);
DOZI_REGISTER_STATIC_PLUGIN(HTTPProtocol);
DOZI_REGISTER_STATIC_PLUGIN(KeyStoreService);
DOZI_REGISTER_STATIC_PLUGIN(L3ProtocolProxy);
DOZI_REGISTER_STATIC_PLUGIN(NetflowManager);
DOZI_REGISTER_STATIC_PLUGIN(QosmosProtocol);
DOZI_REGISTER_STATIC_PLUGIN(SnifferReactor);
DOZI_REGISTER_STATIC_PLUGIN(StreamService);

// libpcap capture (mode 1) in both programs.
static const bool mf_pcap_capture_registered = (ferrowind::registerPcapCaptureStrategies(), true);
