#include <marrowfin/SslKeyCommands.hpp>

#include <dozi/algorithm.hpp>

#include <log4cplus/loggingmacros.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <dozi/exception.hpp>
#include <filesystem>

#include <climits>
#include <fstream>
#include <iterator>
#include <map>

namespace fs = std::filesystem;

namespace ferrowind::capture {

namespace sslkeys {

namespace {

// What the PEM text holds when no private key can be read from it.
std::string unreadableKeyReason(const std::string& pem, const std::string& password, unsigned long code) {
    const std::size_t begin = pem.find("-----BEGIN ");
    if (begin == std::string::npos) return "the file holds no PEM data";
    const std::size_t labelStart = begin + 11;
    const std::size_t labelEnd = pem.find("-----", labelStart);
    const std::string label =
        labelEnd == std::string::npos ? std::string() : pem.substr(labelStart, labelEnd - labelStart);
    if (pem.find("PRIVATE KEY-----") == std::string::npos)
        return "the file holds no private key" +
               (label.empty() || label.size() > 40 ? "" : " (but " + label + ")");
    if (pem.find("ENCRYPTED") != std::string::npos)
        return password.empty() ? "the key is encrypted and no pass phrase was given"
                                : "the pass phrase does not open the key";
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return std::string("the key cannot be read (") + (reason != nullptr ? reason : "damaged PEM data") + ")";
}

// Why `pem` is not an RSA private key that `password` opens; empty when it is.
std::string rsaKeyProblem(const std::string& pem, const std::string& password) {
    if (pem.size() > static_cast<std::size_t>(INT_MAX)) return "the file is too large";
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) return "out of memory";
    // Without a callback OpenSSL takes the last argument as the pass phrase
    // (and never asks on the terminal).
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
    BIO_free(bio);
    if (key == nullptr) {
        const unsigned long code = ERR_peek_last_error();
        ERR_clear_error();
        return unreadableKeyReason(pem, password, code);
    }
    std::string problem;
    if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
        const char* type = EVP_PKEY_get0_type_name(key);
        problem = std::string("it holds ") + (type != nullptr ? type : "another kind of") +
                  " key, not an RSA key (only RSA keys decrypt TLS)";
    }
    EVP_PKEY_free(key);
    return problem;
}

}  // namespace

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
    // Checked here, where the file is known: the store's own refusal names
    // only the store.
    if (const std::string problem = rsaKeyProblem(pem, password); !problem.empty()) {
        // Not logged: the command prints it on stderr, and stdout stays empty.
        const std::string message = "Invalid RSA private key in " + path + ": " + problem;
        if (error != nullptr) *error = message;
        return false;
    }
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
    // Items that lost their key material do not stop the readable ones from being deleted.
    std::map<std::string, KeyStore::Key> keys;
    std::vector<std::string> unreadable;
    store.getKeys(keys, unreadable);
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
