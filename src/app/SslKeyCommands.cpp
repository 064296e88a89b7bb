#include <marrowfin/SslKeyCommands.hpp>

#include <dozi/algorithm.hpp>

#include <log4cplus/loggingmacros.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <dozi/exception.hpp>
#include <filesystem>

#include <fstream>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

namespace ferrowind::capture {

namespace sslkeys {

std::size_t listKeys(KeyStore& store, std::ostream& out) {
    if (store.disambiguateKeyNames())
        out << "Warning: duplicate key names were found and modified." << std::endl;
    std::map<std::string, KeyStore::Key> keys;
    std::vector<std::string> unreadable;
    store.getKeys(keys, unreadable);
    for (const auto& [id, key] : keys) out << key.name << std::endl;
    // Listed, not fatal: the user learns which items are lost and why.
    for (const std::string& id : unreadable)
        out << "(unreadable " << id << ") "
            << KeyStore::KeyMaterialLostException::message(id, store.getKeyMaterialPath()) << std::endl;
    return keys.size() + unreadable.size();
}

bool addKey(KeyStore& store, const std::string& name, const std::string& pemFile, const std::string& password,
            std::string* error, log4cplus::Logger& logger) {
    const std::string path = fs::absolute(pemFile).lexically_normal().string();
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        const std::string message = "PEM file not found: " + path;
        LOG4CPLUS_ERROR(logger, message);
        if (error != nullptr) *error = message;
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Escaped, so that no name or pass phrase can change the document's shape
    // and carriage returns read back as they were.
    const auto text = [](const std::string& value) {
        return dozi::algorithm::xml_encode(value, dozi::algorithm::xml_form::text);
    };
    const std::string xml = "<FwConfig><Key><Name>" + text(name) + "</Name><PEM>" + text(pem) +
                            "</PEM><Password>" + text(password) + "</Password></Key></FwConfig>";
    try {
        store.addKey(xml);
    } catch (const ferrowind::Exception& e) {
        if (error != nullptr) *error = dozi::diagnostic_information(e);
        return false;
    }
    return true;
}

bool deleteKey(KeyStore& store, const std::string& name, std::string* error, log4cplus::Logger& logger) {
    std::map<std::string, KeyStore::Key> keys;
    store.getKeys(keys);
    for (const auto& [id, key] : keys) {
        if (key.name != name) continue;
        try {
            store.removeKey(id);
        } catch (const ferrowind::Exception& e) {
            if (error != nullptr) *error = dozi::diagnostic_information(e);
            return false;
        }
        return true;
    }
    const std::string message = "No key found with name \"" + name + "\".";
    LOG4CPLUS_ERROR(logger, message);
    if (error != nullptr) *error = message;
    return false;
}

}  // namespace sslkeys
}  // namespace ferrowind::capture
