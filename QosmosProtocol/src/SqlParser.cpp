#include <qosmos/SqlParser.hpp>

namespace qosmos::handlers {

namespace sql_parser_detail {

struct ParserGuard {
    gsp_sqlparser* parser = nullptr;
    ~ParserGuard() { gsp_parser_free(parser); }
};

struct TextGuard {
    char* text;
    ~TextGuard() { gsp_free(text); }
};

}  // namespace sql_parser_detail

void SqlParser::parse(const std::string& query, std::set<std::string>& tables, std::set<std::string>& types) {
    sql_parser_detail::ParserGuard guard;
    if (gsp_parser_create(m_dbvendor, &guard.parser) != 0) throw SqlParserCreateException();
    if (gsp_check_syntax(guard.parser, query.c_str()) != 0) return;
    const std::int32_t count = gsp_statement_count(guard.parser);
    for (std::int32_t i = 0; i < count; ++i) {
        const gsp_statement* statement = gsp_statement_at(guard.parser, i);
        for (const Node* node = statement ? statement->first : nullptr; node; node = node->next) {
            if (node->nodeType == t_gsp_objectname && node->kind == dbobj_table) {
                sql_parser_detail::TextGuard text{gsp_node_text(node)};
                if (text.text) tables.insert(text.text);
            }
            std::string name;
            getSqlStatementName(node, name);
            if (!name.empty()) types.insert(name);
        }
    }
}

bool SqlParser::getSqlStatementName(const Node* node, std::string& name) {
    if (!node) return false;
    const char* kind = nullptr;
    switch (node->nodeType) {
        case t_gsp_selectStatement:
            kind = "SELECT";
            break;
        case t_gsp_insertStatement:
            kind = "INSERT";
            break;
        case t_gsp_deleteStatement:
            kind = "DELETE";
            break;
        case t_gsp_updateStatement:
            kind = "UPDATE";
            break;
        case t_gsp_createTableStatement:
            kind = "CREATE TABLE";
            break;
        case t_gsp_createIndexStatement:
            kind = "CREATE INDEX";
            break;
        case t_gsp_createViewStatement:
            kind = "CREATE VIEW";
            break;
        case t_gsp_unknownStatement:
            kind = "UNKNOWN";
            break;
        case t_gsp_dropTableStatement:
            kind = "DROP TABLE";
            break;
        case t_gsp_dropIndexStatement:
            kind = "DROP INDEX";
            break;
        case t_gsp_dropViewStatement:
            kind = "DROP VIEW";
            break;
        case t_gsp_dropDatabaseStatement:
            kind = "DROP DATABASE";
            break;
        case t_gsp_alterDatabaseStatement:
            kind = "ALTER DATABASE";
            break;
        case t_gsp_createDatabaseStatement:
            kind = "CREATE DATABASE";
            break;
        case t_gsp_createSequenceStatement:
            kind = "CREATE SEQUENCE";
            break;
        case t_gsp_createSynonymStatement:
            kind = "CREATE SYNONYM";
            break;
        case t_gsp_createDirectoryStatement:
            kind = "CREATE DIRECTORY";
            break;
        case t_gsp_alterTableStatement:
            kind = "ALTER TABLE";
            break;
        case t_gsp_mergeStatement:
            kind = "MERGE";
            break;
        case t_gsp_createPackageStatement:
            kind = "CREATE PACKAGE";
            break;
        case t_gsp_createProcedureStatement:
            kind = "CREATE PROCEDURE";
            break;
        case t_gsp_createFunctionStatement:
            kind = "CREATE FUNCTION";
            break;
        case t_gsp_blockStatement:
            kind = "BLOCK";
            break;
        case t_gsp_createTriggerStatement:
            kind = "CREATE TRIGGER";
            break;
        case t_gsp_alterIndexStatement:
            kind = "ALTER INDEX";
            break;
        default:
            return false;
    }
    name = kind;
    return true;
}

}  // namespace qosmos::handlers
