#include <dozi/plugin.hpp>

#include <map>
#include <mutex>

namespace dozi {

namespace {
// Function-local statics: registration runs from static initialisers of other
// translation units, in an order the linker chooses.
std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}
std::map<std::string, std::shared_ptr<const plugin_entry>>& registry() {
    static std::map<std::string, std::shared_ptr<const plugin_entry>> r;
    return r;
}
}  // namespace

void plugin::add_entry(plugin_entry entry) {
    auto shared = std::make_shared<const plugin_entry>(std::move(entry));
    std::lock_guard lock(registry_mutex());
    registry()[shared->name] = std::move(shared);
}

std::shared_ptr<const plugin_entry> plugin::find_entry(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(name);
    if (it == registry().end()) DOZI_THROW_EXCEPTION(error::plugin_not_found(name));
    return it->second;
}

bool plugin::is_registered(const std::string& name) {
    std::lock_guard lock(registry_mutex());
    return registry().count(name) != 0;
}

std::vector<std::string> plugin::get_registered_names() {
    std::lock_guard lock(registry_mutex());
    std::vector<std::string> names;
    for (const auto& [name, entry] : registry()) names.push_back(name);
    return names;
}

}  // namespace dozi
