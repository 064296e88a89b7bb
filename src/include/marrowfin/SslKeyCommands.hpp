// The key-store work of the --sslkeylist, --addsslkey and --deletesslkey
// commands, on an open key store.
#pragma once

#include <ferrowind/keystore/KeyStore.hpp>

#include <log4cplus/logger.h>

#include <cstddef>
#include <exception>
#include <ostream>
#include <string>

namespace ferrowind::capture {

namespace sslkeys {

// Makes the names unique (with a warning line when any changed), then writes
// every key name in id order, one a line. Returns the number of keys.
std::size_t listKeys(KeyStore& store, std::ostream& out);

// Adds the key of the PEM file under `name`. False, with `error` (when given)
// set, when the file is not a regular file or the store refuses the key.
bool addKey(KeyStore& store, const std::string& name, const std::string& pemFile, const std::string& password,
            std::string* error, log4cplus::Logger& logger);

// Removes the first key, in id order, whose name is `name`.
bool deleteKey(KeyStore& store, const std::string& name, std::string* error, log4cplus::Logger& logger);

}  // namespace sslkeys
}  // namespace ferrowind::capture
