// STAND-INS for components not built yet; see marrowfin/standins/StandIns.hpp.
#include <marrowfin/standins/StandIns.hpp>

using namespace ferrowind::capture::standins;

extern "C" ferrowind::Protocol* dozi_create_HTTPProtocol() { return new NullProtocol("HTTPProtocol"); }
extern "C" void dozi_destroy_HTTPProtocol(ferrowind::Protocol* protocol) { delete protocol; }
