// The stream service as a plugin created by name.
#include <marrowfin/streams/StreamService.hpp>

extern "C" ferrowind::Service* dozi_create_StreamService() { return new StreamService(); }
extern "C" void dozi_destroy_StreamService(ferrowind::Service* service) { delete service; }
