#include "ReactionPlugins.hpp"

#include <dozi/plugin.hpp>

extern "C" ferrowind::Protocol* dozi_create_FactoryTestProtocol() {
    return new reaction_support::FactoryTestProtocol();
}
extern "C" void dozi_destroy_FactoryTestProtocol(ferrowind::Protocol* p) { delete p; }
extern "C" ferrowind::Codec* dozi_create_FactoryTestCodec() { return new reaction_support::TestCodec(); }
extern "C" void dozi_destroy_FactoryTestCodec(ferrowind::Codec* p) { delete p; }
extern "C" ferrowind::Reactor* dozi_create_EngineTestReactor() { return new reaction_support::TestReactor(); }
extern "C" void dozi_destroy_EngineTestReactor(ferrowind::Reactor* p) { delete p; }

DOZI_REGISTER_STATIC_PLUGIN(FactoryTestProtocol);
DOZI_REGISTER_STATIC_PLUGIN(FactoryTestCodec);
DOZI_REGISTER_STATIC_PLUGIN(EngineTestReactor);
