// Shared pieces of the sender tests: options documents, requests, waiting.
#pragma once

#include <marrowfin/senders/HTTPRequestSender.hpp>

#include <libxml/tree.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace sender_test {

// An options element with one child per entry; first() is what the sender reads.
class options {
public:
    options(std::initializer_list<std::pair<const std::string, std::string>> values = {}) {
        m_doc = xmlNewDoc(BAD_CAST "1.0");
        m_root = xmlNewNode(nullptr, BAD_CAST "Options");
        xmlDocSetRootElement(m_doc, m_root);
        for (const auto& [k, v] : values) set(k, v);
    }
    ~options() { xmlFreeDoc(m_doc); }
    options(const options&) = delete;
    options& operator=(const options&) = delete;
    void set(const std::string& name, const std::string& value) {
        xmlNewTextChild(m_root, nullptr, BAD_CAST name.c_str(), BAD_CAST value.c_str());
    }
    xmlNode* first() const { return m_root->children; }

private:
    xmlDocPtr m_doc;
    xmlNode* m_root;
};

inline dozi::http::request_ptr post(const std::string& resource, const std::string& body) {
    auto r = std::make_shared<dozi::http::request>(resource);
    r->set_method("POST");
    r->add_header("Content-Type", "application/json");
    r->set_content(body);
    return r;
}

inline bool wait_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

inline ferrowind::HTTPRequestSender::Stats stats_of(const ferrowind::HTTPRequestSender& s) {
    ferrowind::HTTPRequestSender::Stats st;
    s.getStats(st);
    return st;
}

inline std::string connection_stats(const ferrowind::HTTPRequestSender& s) {
    ferrowind::YajlGen gen;
    gen.mapOpen();
    s.emitConnectionStats(gen);
    gen.mapClose();
    const unsigned char* buf = nullptr;
    std::size_t len = 0;
    yajl_gen_get_buf(gen.get(), &buf, &len);
    return std::string(reinterpret_cast<const char*>(buf), len);
}

}  // namespace sender_test
