// The statement kinds and table names of one SQL text, from our analyser in
// dpi/ (<dpi/gsp.h>). A parser object is made and freed per text.
#pragma once

#include <dpi/gsp.h>

#include <ferrowind/Exception.hpp>

#include <cstdint>
#include <set>
#include <string>

namespace qosmos::handlers {

class SqlParser {
public:
    class SqlParserCreateException : public ferrowind::Exception {
    public:
        SqlParserCreateException() : ferrowind::Exception("Failed to create SQL parser object") {}
    };

    using Node = gsp_node;

    explicit SqlParser(gsp_dbvendor vendor) : m_dbvendor(vendor) {}
    virtual ~SqlParser() = default;

    // Adds the table names and statement-kind names the text holds (up to a NUL
    // byte); a text the analyser rejects adds nothing.
    void parse(const std::string& query, std::set<std::string>& tables, std::set<std::string>& types);

    // The kind a node names; false (and `name` untouched) for other nodes.
    static bool getSqlStatementName(const Node* node, std::string& name);

    gsp_dbvendor m_dbvendor;
};

}  // namespace qosmos::handlers
