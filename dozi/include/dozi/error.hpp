// Errors raised by dozi itself. Each names the thing it is about in its message.
#pragma once

#include <dozi/exception.hpp>

#include <string>

namespace dozi::error {

// An option or argument that the receiver does not accept.
class bad_arg : public dozi::exception {
public:
    explicit bad_arg(const std::string& name) : dozi::exception("bad argument: " + name) {}
};

// No plugin type of that name is registered.
class plugin_not_found : public dozi::exception {
public:
    explicit plugin_not_found(const std::string& name) : dozi::exception("plugin not found: " + name) {}
};

// The plugin type is registered without a create function.
class plugin_missing_symbol : public dozi::exception {
public:
    explicit plugin_missing_symbol(const std::string& name)
        : dozi::exception("plugin has no create function: " + name) {}
};

// A plugin handle or holder was used before a plugin type was opened.
class plugin_undefined : public dozi::exception {
public:
    plugin_undefined() : dozi::exception("plugin undefined") {}
};

// The plugin type creates another interface than the holder expects.
class plugin_type_mismatch : public dozi::exception {
public:
    explicit plugin_type_mismatch(const std::string& name)
        : dozi::exception("plugin does not create the expected interface: " + name) {}
};

// A plugin manager already holds an instance under that identifier.
class duplicate_plugin : public dozi::exception {
public:
    explicit duplicate_plugin(const std::string& id) : dozi::exception("duplicate plugin: " + id) {}
};

class directory_not_found : public dozi::exception {
public:
    explicit directory_not_found(const std::string& dir) : dozi::exception("directory not found: " + dir) {}
};

class file_not_found : public dozi::exception {
public:
    explicit file_not_found(const std::string& file) : dozi::exception("file not found: " + file) {}
};

// Setting up TLS from a key/certificate file failed.
class ssl_setup : public dozi::exception {
public:
    explicit ssl_setup(const std::string& what) : dozi::exception("TLS set-up failed: " + what) {}
};

}  // namespace dozi::error
