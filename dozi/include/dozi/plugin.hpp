// Plugins created by type name. Every plugin type X linked into the program
// has two C entry points, dozi_create_X (returns a new X as a pointer to its
// plugin interface) and dozi_destroy_X (deletes it; null is ignored), and is
// registered under the name X before main runs:
//
//   extern "C" ferrowind::Reactor* dozi_create_SnifferReactor();
//   extern "C" void dozi_destroy_SnifferReactor(ferrowind::Reactor*);
//   DOZI_REGISTER_STATIC_PLUGIN(SnifferReactor);
//
// A holder opened with the name creates instances with the first function and
// releases them with the second.
#pragma once

#include <dozi/error.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <utility>
#include <vector>

namespace dozi {

// The two entry points of one registered plugin type, and the interface its
// create function returns.
struct plugin_entry {
    std::string name;
    std::function<void*()> create;
    std::function<void(void*)> destroy;
    std::type_index interface_type = typeid(void);
};

class plugin {
public:
    // Registers a plugin type. Callable from static initialisers: the registry
    // is built on first use. Registering a name again replaces its entry.
    // `create` returns the plugin interface I; `destroy` takes I or a class
    // derived from it (the pointer that create returned is handed back).
    template <class I, class D>
    static void add_static_entry_point(const std::string& name, I* (*create)(), void (*destroy)(D*)) {
        static_assert(std::is_base_of_v<I, D>, "destroy must take the interface or a class derived from it");
        plugin_entry entry;
        entry.name = name;
        if (create) entry.create = [create]() -> void* { return create(); };
        if (destroy) entry.destroy = [destroy](void* p) { destroy(static_cast<D*>(static_cast<I*>(p))); };
        entry.interface_type = typeid(I);
        add_entry(std::move(entry));
    }

    // The entry registered under `name`; plugin_not_found when there is none.
    static std::shared_ptr<const plugin_entry> find_entry(const std::string& name);
    static bool is_registered(const std::string& name);
    // Registered names, sorted.
    static std::vector<std::string> get_registered_names();

private:
    static void add_entry(plugin_entry entry);
};

// Handle of one plugin type, opened by name.
template <class T>
class plugin_ptr {
public:
    plugin_ptr() = default;
    explicit plugin_ptr(const std::string& name) { open(name); }

    // plugin_not_found for an unknown name; plugin_type_mismatch when the type
    // creates another interface than T.
    void open(const std::string& name) {
        auto entry = plugin::find_entry(name);
        if (entry->interface_type != std::type_index(typeid(T)))
            DOZI_THROW_EXCEPTION(error::plugin_type_mismatch(name));
        m_entry = std::move(entry);
    }
    void close() { m_entry.reset(); }
    bool is_open() const { return m_entry != nullptr; }
    std::string get_plugin_name() const { return m_entry ? m_entry->name : std::string(); }

    // A new instance; plugin_undefined when no type is open,
    // plugin_missing_symbol when the type has no create function.
    T* create() const {
        if (!m_entry) DOZI_THROW_EXCEPTION(error::plugin_undefined());
        if (!m_entry->create) DOZI_THROW_EXCEPTION(error::plugin_missing_symbol(m_entry->name));
        return static_cast<T*>(m_entry->create());
    }
    void destroy(T* instance) const {
        if (!instance) return;
        if (!m_entry) DOZI_THROW_EXCEPTION(error::plugin_undefined());
        if (m_entry->destroy) {
            m_entry->destroy(instance);
        } else {
            delete instance;
        }
    }

private:
    std::shared_ptr<const plugin_entry> m_entry;
};

// Owns one instance of a plugin type: created by name, handed to the type's
// destroy function when released.
template <class T>
class plugin_instance_ptr {
public:
    plugin_instance_ptr() = default;
    ~plugin_instance_ptr() { reset(); }
    plugin_instance_ptr(const plugin_instance_ptr&) = delete;
    plugin_instance_ptr& operator=(const plugin_instance_ptr&) = delete;

    // Releases the instance held, then creates one of type `name`.
    void create(const std::string& name) {
        reset();
        plugin_ptr<T> type(name);
        m_instance = type.create();
        m_type = std::move(type);
    }
    void reset() {
        if (m_instance) {
            T* p = m_instance;
            m_instance = nullptr;
            m_type.destroy(p);
        }
        m_type.close();
    }
    bool empty() const { return m_instance == nullptr; }
    T* get() const { return m_instance; }
    T* operator->() const { return m_instance; }
    T& operator*() const { return *m_instance; }
    explicit operator bool() const { return m_instance != nullptr; }
    std::string get_plugin_name() const { return m_type.get_plugin_name(); }

private:
    plugin_ptr<T> m_type;
    T* m_instance = nullptr;
};

// Instances of one interface by identifier, each with the handle of its type;
// kept in identifier order and guarded by the manager's own mutex.
template <class T>
class plugin_manager {
public:
    using map_type = std::map<std::string, std::pair<T*, plugin_ptr<T>>>;

    plugin_manager() = default;
    ~plugin_manager() { clear(); }
    plugin_manager(const plugin_manager&) = delete;
    plugin_manager& operator=(const plugin_manager&) = delete;

    // Creates an instance of type `type` under `id`; duplicate_plugin when the
    // id is taken, the plugin errors of plugin_ptr otherwise.
    T* load(const std::string& id, const std::string& type) {
        std::lock_guard lock(m_mutex);
        if (m_plugins.count(id)) DOZI_THROW_EXCEPTION(error::duplicate_plugin(id));
        plugin_ptr<T> ptr(type);
        T* instance = ptr.create();
        m_plugins.emplace(id, std::make_pair(instance, std::move(ptr)));
        return instance;
    }
    // Takes over an instance made elsewhere (no type: it is deleted on removal).
    void add(const std::string& id, T* instance) {
        std::lock_guard lock(m_mutex);
        if (m_plugins.count(id)) DOZI_THROW_EXCEPTION(error::duplicate_plugin(id));
        m_plugins.emplace(id, std::make_pair(instance, plugin_ptr<T>()));
    }
    // Destroys the instance; plugin_not_found for an unknown id.
    void remove(const std::string& id) {
        std::pair<T*, plugin_ptr<T>> entry;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_plugins.find(id);
            if (it == m_plugins.end()) DOZI_THROW_EXCEPTION(error::plugin_not_found(id));
            entry = std::move(it->second);
            m_plugins.erase(it);
        }
        release(entry);
    }
    void clear() {
        map_type plugins;
        {
            std::lock_guard lock(m_mutex);
            plugins.swap(m_plugins);
        }
        for (auto& [id, entry] : plugins) release(entry);
    }
    bool empty() const {
        std::lock_guard lock(m_mutex);
        return m_plugins.empty();
    }
    bool has(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        return m_plugins.count(id) != 0;
    }
    // The instance under `id`, or null.
    T* get(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_plugins.find(id);
        return it == m_plugins.end() ? nullptr : it->second.first;
    }
    // The type handle of the instance under `id` (closed when unknown).
    plugin_ptr<T> get_lib_ptr(const std::string& id) const {
        std::lock_guard lock(m_mutex);
        auto it = m_plugins.find(id);
        return it == m_plugins.end() ? plugin_ptr<T>() : it->second.second;
    }
    // Calls f on the instance under `id`, under the manager's mutex;
    // plugin_not_found for an unknown id.
    template <class F>
    void run(const std::string& id, F&& f) {
        std::lock_guard lock(m_mutex);
        auto it = m_plugins.find(id);
        if (it == m_plugins.end()) DOZI_THROW_EXCEPTION(error::plugin_not_found(id));
        f(*it->second.first);
    }
    // Calls f on every instance in identifier order, under the manager's mutex.
    template <class F>
    void run(F&& f) {
        std::lock_guard lock(m_mutex);
        for (auto& [id, entry] : m_plugins) f(*entry.first);
    }
    std::mutex& get_mutex() const { return m_mutex; }

private:
    static void release(std::pair<T*, plugin_ptr<T>>& entry) {
        if (entry.second.is_open()) {
            entry.second.destroy(entry.first);
        } else {
            delete entry.first;
        }
    }

    mutable std::mutex m_mutex;
    map_type m_plugins;
};

}  // namespace dozi

// Registers plugin type `name` with its entry points dozi_create_<name> and
// dozi_destroy_<name> before main runs (use at namespace scope).
#define DOZI_REGISTER_STATIC_PLUGIN(name)                                     \
    [[maybe_unused]] static const bool dozi_static_plugin_registered_##name = \
        (::dozi::plugin::add_static_entry_point(#name, &dozi_create_##name, &dozi_destroy_##name), true)
