// STAND-INS for components not built yet; see marrowfin/standins/StandIns.hpp.
#include <marrowfin/standins/StandIns.hpp>

using namespace ferrowind::capture::standins;

extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new NullProtocol("HTTPProtocol"); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
// No name: the flows it is handed stay "unknown" rather than named after the stand-in.
extern "C" ferrowind::Protocol* dozi_create_QosmosProtocol() { return new NullProtocol(""); }
extern "C" void dozi_destroy_QosmosProtocol(ferrowind::Protocol* protocol) { delete protocol; }
