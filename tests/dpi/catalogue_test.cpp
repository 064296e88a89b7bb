// The catalogue against the handlers: every attribute their tables and their own code name is
// catalogued under its protocol, types agree wherever a term is fed, and parents keep messages apart.
// The handlers' rows come from the handler table itself; protocols whose handler is still to come
// keep their rows here until their line enters the table.
#include "dpi/support/dpi_engine.hpp"

#include <qosmos/ProtocolHandlerFactory.hpp>

#include <dpi/qmdpi.h>
#include <gtest/gtest.h>
#include <dpi/catalogue.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dpi_catalogue_test {

struct Row {
    int protocol, id;
    std::string term;  // empty: no term
    bool generic;
};

// The rows of the handler table's classes: their term tables (the end mark excepted; a term the
// line says the class stores with a type of its own is marked as set by the handler) and the extra
// attributes the registry registers for them.
std::vector<Row> tableRows() {
    std::vector<Row> out;
    for (const qosmos::handlers::HandlerDef& d : qosmos::handlers::handlerTable()) {
        const auto own = [&](const std::string& term) {
            for (const auto& [name, type] : d.storedTypes)
                if (term == name) return true;
            return false;
        };
        if (d.table)
            for (const qosmos::handlers::_TERM_ATTR_TUPLE* row = d.table();
                 row->attributeId != 0 || row->termName; ++row) {
                if (row->attributeId == QMDPI_ATTR_END_OF_MESSAGE || !row->termName) continue;
                out.push_back({row->protocolId ? row->protocolId : d.id, row->attributeId, row->termName,
                               !own(row->termName)});
            }
        for (int a : d.extraAttributes) out.push_back({d.id, a, "", false});
        if (d.ownAttributes)
            for (int a : d.ownAttributes())
                if (a != QMDPI_ATTR_END_OF_MESSAGE) out.push_back({d.id, a, "", false});
    }
    return out;
}

std::vector<Row> handlerRows() { return tableRows(); }

// Every protocol with a handler: the table's and those still to come.
std::set<int> handlerProtocols() {
    std::set<int> out;
    for (const auto& d : qosmos::handlers::handlerTable()) out.insert(d.id);
    return out;
}

TEST(CatalogueTest, HandlerRowsExistOnce) {
    ASSERT_FALSE(tableRows().empty());
    std::set<int> inTable;
    for (const auto& d : qosmos::handlers::handlerTable()) EXPECT_TRUE(inTable.insert(d.id).second) << d.id;
}

// Term id -> vocabulary type code of every shipped vocabulary file (index of the type name).
std::map<std::string, int> shippedVocabularyTypes() {
    static const std::array<const char*, 22> names = {
        "null",   "int8",  "uint8",  "int16",      "uint16",      "int32",  "uint32",     "int64",
        "uint64", "float", "double", "longdouble", "shortstring", "string", "longstring", "datetime",
        "date",   "time",  "char",   "blob",       "zblob",       "object"};
    static const std::regex term(R"re(<Term id="([^"]+)">\s*<Type>([a-z0-9]+)</Type>)re");
    std::map<std::string, int> out;
    for (const auto& file : std::filesystem::directory_iterator(MF_SOURCE_DIR "/etc/vocabularies")) {
        std::ifstream in(file.path());
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (std::sregex_iterator m(text.begin(), text.end(), term), end; m != end; ++m)
            for (size_t i = 0; i < names.size(); ++i)
                if ((*m)[2] == names[i]) out[(*m)[1]] = static_cast<int>(i);
    }
    return out;
}

TEST(CatalogueTest, EveryAttributeTheHandlersNameIsCataloguedUnderItsProtocol) {
    std::set<std::pair<int, int>> named;
    for (const auto& r : handlerRows()) {
        named.insert({r.protocol, r.id});
        const dpi::AttrEntry* a = dpi::findAttr(r.protocol, r.id);
        ASSERT_NE(a, nullptr) << r.protocol << "/" << r.id << " " << r.term;
        EXPECT_EQ(a->protocol, r.protocol) << r.protocol << "/" << r.id;
    }
    // And nothing else under those protocols: a row the handlers do not know is a typo.
    for (int protocol : handlerProtocols())
        for (const auto& a : dpi::attributes())
            if (a.protocol == protocol)
                EXPECT_TRUE(named.count({a.protocol, a.id})) << a.protocol << "/" << a.id << " " << a.name;
}

TEST(CatalogueTest, TypesAgreeWhereverATermIsFedByValue) {
    const auto shipped = shippedVocabularyTypes();
    ASSERT_EQ(shipped.count("dns.transaction-id"), 1u);
    std::map<std::string, std::pair<int, std::string>> seen;  // term -> type, first feeder
    for (const auto& r : handlerRows()) {
        const dpi::AttrEntry* a = dpi::findAttr(r.protocol, r.id);
        if (!r.generic || !a || r.term.ends_with(".event")) continue;
        int type = dpi::vocabularyTypeOf(a->type);
        std::string who = std::to_string(r.protocol) + "/" + std::to_string(r.id);
        EXPECT_NE(type, 0) << who << " feeds " << r.term << " but carries no value";
        auto [it, fresh] = seen.insert({r.term, {type, who}});
        EXPECT_EQ(it->second.first, type) << r.term << ": " << it->second.second << " and " << who;
        if (auto v = shipped.find(r.term); v != shipped.end())
            EXPECT_EQ(v->second, type) << r.term << " fed by " << who;
    }
    EXPECT_TRUE(seen.count("http.cs-content") && seen.count("dns.host-addr"));
}

TEST(CatalogueTest, EveryHandlerAttributeRegistersByItsNames) {
    dpitest::Engine e;
    for (int id : handlerProtocols()) {
        const char* protocol = dpi::findProtocol(id)->name;
        for (const auto& a : dpi::attributes()) {
            if (a.protocol != id) continue;
            EXPECT_EQ(qmdpi_bundle_attr_register(e.bundle, protocol, a.name), 0) << protocol << " " << a.name;
            EXPECT_EQ(qmdpi_bundle_attr_unregister(e.bundle, protocol, a.name), 0)
                << protocol << " " << a.name;
        }
    }
}

TEST(CatalogueTest, ParentsKeepTheHandlersMessagesApart) {
    auto parent = [](int protocol, int id) {
        const dpi::AttrEntry* a = dpi::findAttr(protocol, id);
        return a ? a->parent : -1;
    };
    // SIP keys its events by parent: durations and the end status must land with the call id.
    for (int id : {9, 14, 17, 521, 709, 710}) EXPECT_EQ(parent(182, id), parent(182, 8)) << id;
    EXPECT_EQ(parent(182, 8), 522);
    EXPECT_EQ(parent(182, 50), 24);  // a message's own call id stays with the message
    for (int id : {663, 668, 669, 742}) EXPECT_EQ(parent(182, id), 551) << id;
    // AMQP, IMAP, NFS and SNMP put attributes without a parent under key 0, which no end mark
    // closes: the index attributes and a reply's fields need a parent to take their direction's key.
    for (auto [protocol, id] : std::initializer_list<std::pair<int, int>>{
             {75, 701}, {75, 695}, {75, 694}, {190, 3}, {131, 2}, {131, 3}, {9, 3}, {9, 4}})
        EXPECT_GT(parent(protocol, id), 0) << protocol << "/" << id;
    // RADIUS: every value of an AVP hangs under its type.
    for (int id : {31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42}) EXPECT_EQ(parent(158, id), 30) << id;
}

}  // namespace dpi_catalogue_test

// Lookups search the rows by protocol and id: a row out of order is a row never found.
TEST(CatalogueTest, RowsStandInProtocolAndIdOrder) {
    const auto rows = dpi::attributes();
    for (std::size_t i = 1; i < rows.size(); ++i) {
        const auto& a = rows[i - 1];
        const auto& b = rows[i];
        EXPECT_TRUE(a.protocol < b.protocol || (a.protocol == b.protocol && a.id < b.id))
            << a.protocol << "/" << a.id << " before " << b.protocol << "/" << b.id;
    }
}

// Lookups by id go through an index made once: each row is found where it stands, the end mark
// under any protocol, and ids the catalogue lacks (outside the index too) find nothing.
TEST(CatalogueTest, LookupsByIdFindEveryRow) {
    for (const auto& p : dpi::protocols()) EXPECT_EQ(dpi::findProtocol(p.id)->name, p.name) << p.id;
    for (const auto& a : dpi::attributes())
        EXPECT_EQ(dpi::findAttr(a.protocol, a.id), &a) << a.protocol << "/" << a.id;
    const dpi::AttrEntry* end = dpi::findAttr(0, QMDPI_ATTR_END_OF_MESSAGE);
    ASSERT_NE(end, nullptr);
    for (int protocol : {int{QMDPI_PROTO_BASE}, 67, 186, 5000, -3})
        EXPECT_EQ(dpi::findAttr(protocol, QMDPI_ATTR_END_OF_MESSAGE), end) << protocol;
    for (int protocol : {-1, 1023, 1024, 100000}) EXPECT_EQ(dpi::findProtocol(protocol), nullptr) << protocol;
    EXPECT_EQ(dpi::findAttr(67, 999999), nullptr);
    EXPECT_EQ(dpi::findAttr(5000, 1), nullptr);
}
