// The SQL statement analyser: statement kinds and table names per dialect,
// the texts it rejects, and the C interface's node lists.
#include <qosmos/SqlParser.hpp>

#include <dpi/gsp.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using qosmos::handlers::SqlParser;
using Set = std::set<std::string>;

struct Case {
    gsp_dbvendor dialect;
    const char* sql;
    Set types;
    Set tables;
};

const Case kCases[] = {
    // MySQL
    {dbvmysql,
     "CREATE TABLE t1 (id INT PRIMARY KEY, name VARCHAR(20), REFERENCES t2(id))",
     {"CREATE TABLE"},
     {"t1"}},
    {dbvmysql, "CREATE TABLE IF NOT EXISTS `shop`.`items` (a int)", {"CREATE TABLE"}, {"shop.items"}},
    {dbvmysql, "INSERT INTO t1 (id, name) VALUES (1, 'a'), (2, 'b;c')", {"INSERT"}, {"t1"}},
    {dbvmysql, "INSERT IGNORE t1 SET id = 3", {"INSERT"}, {"t1"}},
    {dbvmysql, "REPLACE INTO t1 SELECT * FROM t2", {"INSERT", "SELECT"}, {"t1", "t2"}},
    {dbvmysql,
     "SELECT a.name, COUNT(*) FROM t1 a JOIN t2 b ON a.id = b.id WHERE a.id IN (SELECT id FROM t3) "
     "GROUP BY a.name ORDER BY 2 LIMIT 1, 10",
     {"SELECT"},
     {"t1", "t2", "t3"}},
    {dbvmysql,
     "select * from t1, t2 x left outer join t3 using (id) where name like 'a%'",
     {"SELECT"},
     {"t1", "t2", "t3"}},
    {dbvmysql, "SELECT EXTRACT(YEAR FROM d), SUBSTRING(s FROM 2) FROM t1", {"SELECT"}, {"t1"}},
    {dbvmysql,
     "UPDATE t1 JOIN t2 ON t1.id = t2.id SET t1.n = t2.n WHERE t1.id = 1",
     {"UPDATE"},
     {"t1", "t2"}},
    {dbvmysql, "UPDATE LOW_PRIORITY t1 SET n = (SELECT max(n) FROM t2)", {"UPDATE", "SELECT"}, {"t1", "t2"}},
    {dbvmysql, "DELETE FROM t1 WHERE id = 2", {"DELETE"}, {"t1"}},
    {dbvmysql, "DELETE t1, t2 FROM t1 INNER JOIN t2 ON t1.id = t2.id", {"DELETE"}, {"t1", "t2"}},
    {dbvmysql, "SELECT @@version_comment LIMIT 1", {"SELECT"}, {}},
    {dbvmysql,
     "SELECT 1; SELECT * FROM t1; DROP TABLE IF EXISTS t1, t2",
     {"SELECT", "DROP TABLE"},
     {"t1", "t2"}},
    {dbvmysql, "/* hint */ SELECT * FROM t1 -- FROM gone\n# FROM gone too\n", {"SELECT"}, {"t1"}},
    {dbvmysql, "SELECT \"FROM x\" FROM t1 WHERE s = 'it''s' AND r = 'a\\'b'", {"SELECT"}, {"t1"}},
    {dbvmysql, "SHOW DATABASES", {"UNKNOWN"}, {}},
    {dbvmysql, "BEGIN", {"UNKNOWN"}, {}},
    {dbvmysql, "CREATE INDEX i1 ON t1 (name)", {"CREATE INDEX"}, {"t1"}},
    {dbvmysql, "ALTER TABLE t1 ADD COLUMN c INT", {"ALTER TABLE"}, {"t1"}},
    {dbvmysql, "TRUNCATE TABLE t1", {"UNKNOWN"}, {"t1"}},
    {dbvmysql, "CREATE DATABASE d1", {"CREATE DATABASE"}, {}},
    {dbvmysql, "DROP DATABASE d1", {"DROP DATABASE"}, {}},
    {dbvmysql, "ALTER DATABASE d1 CHARACTER SET utf8", {"ALTER DATABASE"}, {}},
    {dbvmysql,
     "CREATE DEFINER=`root`@`localhost` PROCEDURE p() BEGIN SELECT * FROM t1; UPDATE t2 SET a=1; END",
     {"CREATE PROCEDURE", "BLOCK", "SELECT", "UPDATE"},
     {"t1", "t2"}},
    {dbvmysql, "CREATE OR REPLACE VIEW v1 AS SELECT * FROM t1", {"CREATE VIEW", "SELECT"}, {"t1"}},
    {dbvmysql, "DROP VIEW v1", {"DROP VIEW"}, {}},
    {dbvmysql, "DROP INDEX i1 ON t1", {"DROP INDEX"}, {"t1"}},
    // PostgreSQL
    {dbvpostgresql,
     "SELECT * FROM \"My Table\" t JOIN public.\"x\"\"y\" u ON true",
     {"SELECT"},
     {"My Table", "public.x\"y"}},
    {dbvpostgresql,
     "WITH recent AS (SELECT * FROM orders WHERE d > now()) SELECT * FROM recent JOIN customers USING (cid)",
     {"SELECT"},
     {"orders", "customers"}},
    {dbvpostgresql, "SELECT * FROM ONLY t1, LATERAL generate_series(1, 3) g", {"SELECT"}, {"t1"}},
    {dbvpostgresql,
     "UPDATE t1 SET n = t2.n FROM t2 WHERE t1.id = t2.id RETURNING t1.id",
     {"UPDATE"},
     {"t1", "t2"}},
    {dbvpostgresql, "DELETE FROM t1 USING t2 WHERE t1.id = t2.id", {"DELETE"}, {"t1", "t2"}},
    {dbvpostgresql, "INSERT INTO t1 VALUES ($1, $2) ON CONFLICT DO NOTHING", {"INSERT"}, {"t1"}},
    {dbvpostgresql,
     "CREATE FUNCTION f() RETURNS int AS $$ SELECT count(*) FROM hidden $$ LANGUAGE sql",
     {"CREATE FUNCTION"},
     {}},
    {dbvpostgresql,
     "SELECT 'a' || $tag$ it's; FROM x $tag$ FROM t1 /* nested /* comment */ */",
     {"SELECT"},
     {"t1"}},
    {dbvpostgresql, "SELECT x::int FROM (SELECT 1 AS x) s", {"SELECT"}, {}},
    {dbvpostgresql, "(SELECT a FROM t1) UNION ALL (SELECT a FROM t2)", {"SELECT"}, {"t1", "t2"}},
    {dbvpostgresql,
     "CREATE UNIQUE INDEX CONCURRENTLY IF NOT EXISTS i ON ONLY t1 (a)",
     {"CREATE INDEX"},
     {"t1"}},
    {dbvpostgresql, "CREATE SEQUENCE s1", {"CREATE SEQUENCE"}, {}},
    {dbvpostgresql, "BEGIN; SELECT 1; COMMIT", {"UNKNOWN", "SELECT"}, {}},
    {dbvpostgresql, "PREPARE s (int) AS UPDATE t1 SET a = $1", {"UNKNOWN", "UPDATE"}, {"t1"}},
    {dbvpostgresql, "PREPARE s AS SELECT 1 FROM", {}, {}},  // the nested statement is rejected
    {dbvpostgresql, "SELECT * FROM T1 t, t1", {"SELECT"}, {"T1", "t1"}},
    // T-SQL
    {dbvmssql,
     "SELECT TOP 10 * FROM [dbo].[Orders] o WITH (NOLOCK) JOIN dbo..Lines l ON o.id = l.oid",
     {"SELECT"},
     {"dbo.Orders", "dbo..Lines"}},
    {dbvmssql, "SELECT N'it''s' FROM #tmp", {"SELECT"}, {"#tmp"}},
    {dbvmssql,
     "MERGE INTO target t USING (SELECT * FROM src) s ON t.id = s.id WHEN MATCHED THEN UPDATE SET t.v = s.v "
     "WHEN NOT MATCHED THEN INSERT (id) VALUES (s.id);",
     {"MERGE", "SELECT"},
     {"target", "src"}},
    {dbvmssql, "BEGIN TRANSACTION", {"UNKNOWN"}, {}},
    {dbvmssql,
     "BEGIN INSERT INTO t1 VALUES (1); DELETE FROM t2; END",
     {"BLOCK", "INSERT", "DELETE"},
     {"t1", "t2"}},
    {dbvmssql, "CREATE PROCEDURE p AS SELECT * FROM t1", {"CREATE PROCEDURE", "SELECT"}, {"t1"}},
    {dbvmssql,
     "SELECT * FROM t1 CROSS APPLY (SELECT * FROM t2 WHERE t2.id = t1.id) x",
     {"SELECT"},
     {"t1", "t2"}},
    // PL/SQL
    {dbvoracle,
     "DECLARE n NUMBER; BEGIN SELECT count(*) INTO n FROM emp; IF n > 0 THEN UPDATE emp SET s = 1; END IF; "
     "CASE WHEN n = 1 THEN DELETE FROM dept; END CASE; END;",
     {"BLOCK", "SELECT", "UPDATE", "DELETE"},
     {"emp", "dept"}},
    {dbvoracle,
     "CREATE OR REPLACE PACKAGE BODY pk IS PROCEDURE p IS BEGIN INSERT INTO log VALUES (1); END; END;",
     {"CREATE PACKAGE", "BLOCK", "INSERT"},
     {"log"}},
    {dbvoracle,
     "CREATE OR REPLACE TRIGGER tr BEFORE INSERT ON emp FOR EACH ROW BEGIN :new.id := 1; END;",
     {"CREATE TRIGGER", "BLOCK"},
     {}},
    {dbvoracle,
     "SELECT * FROM scott.emp e WHERE e.d = :1 MINUS SELECT * FROM hr.emp",
     {"SELECT"},
     {"scott.emp", "hr.emp"}},
    {dbvoracle, "CREATE SYNONYM s FOR scott.emp", {"CREATE SYNONYM"}, {}},
    {dbvoracle, "CREATE DIRECTORY d AS '/tmp'", {"CREATE DIRECTORY"}, {}},
    {dbvoracle, "ALTER INDEX i REBUILD", {"ALTER INDEX"}, {}},
    {dbvoracle, "DROP INDEX i", {"DROP INDEX"}, {}},
    {dbvoracle, "SELECT * FROM emp\n/\nSELECT * FROM dept", {"SELECT"}, {"emp", "dept"}},
};

TEST(SqlAnalyser, KindsAndTablesPerDialect) {
    for (const Case& c : kCases) {
        SqlParser parser(c.dialect);
        Set tables, types;
        parser.parse(c.sql, tables, types);
        EXPECT_EQ(types, c.types) << c.dialect << ": " << c.sql;
        EXPECT_EQ(tables, c.tables) << c.dialect << ": " << c.sql;
    }
}

TEST(SqlAnalyser, RejectedTextsGiveNothing) {
    const std::pair<gsp_dbvendor, const char*> rejected[] = {
        {dbvmysql, "SELECT * FROM"},
        {dbvmysql, "SELECT * FROM WHERE x = 1"},
        {dbvmysql, "SELECT (1"},
        {dbvmysql, "SELECT 1)"},
        {dbvmysql, "SELECT 'open"},
        {dbvmysql, "SELECT 1 /* open"},
        {dbvmysql, "SELECT 1; FROBNICATE t1"},  // one bad statement rejects the text
        {dbvmysql, "INSERT INTO VALUES (1)"},
        {dbvmysql, "hello world"},
        {dbvmysql, "SELECT * FROM t1, "},
        {dbvpostgresql, "SELECT $x$ open"},
        {dbvpostgresql, "SELECT * FROM \"open"},
        {dbvmssql, "SELECT * FROM [open"},
        {dbvmssql, "BEGIN SELECT 1"},
        {dbvoracle, "DECLARE n NUMBER;"},
    };
    for (const auto& [dialect, sql] : rejected) {
        SqlParser parser(dialect);
        Set tables{"kept"}, types;
        parser.parse(sql, tables, types);
        EXPECT_EQ(tables, Set{"kept"}) << sql;
        EXPECT_TRUE(types.empty()) << sql;
    }
}

TEST(SqlAnalyser, NestingIsBoundedWithoutRecursionLimits) {
    std::string deep(GSP_MAX_DEPTH + 1, '(');
    deep = "SELECT " + deep + "1" + std::string(GSP_MAX_DEPTH + 1, ')');
    std::string subqueries;
    for (int i = 0; i < 10000; ++i) subqueries += "SELECT * FROM (";
    subqueries += "SELECT 1" + std::string(10000, ')');
    for (const std::string& sql : {deep, subqueries}) {
        Set tables, types;
        SqlParser(dbvmysql).parse(sql, tables, types);
        EXPECT_TRUE(types.empty());
    }
    std::string fine = "SELECT * FROM t0";
    for (int i = 1; i < 20; ++i) fine = "SELECT * FROM (" + fine + ") s" + std::to_string(i);
    Set tables, types;
    SqlParser(dbvpostgresql).parse(fine, tables, types);
    EXPECT_EQ(tables, Set{"t0"});
    EXPECT_EQ(types, Set{"SELECT"});
}

TEST(SqlAnalyser, TextEndsAtNulAndNothingSurvivesBetweenQueries) {
    SqlParser parser(dbvmysql);
    Set tables, types;
    parser.parse(std::string("SELECT * FROM t1\0 JOIN t2", 25), tables, types);
    EXPECT_EQ(tables, Set{"t1"});
    const auto before = gsp_parsers_created();
    Set tables2, types2;
    parser.parse("DELETE FROM t3", tables2, types2);
    EXPECT_EQ(gsp_parsers_created(), before + 1);
    EXPECT_EQ(tables2, Set{"t3"});
    EXPECT_EQ(types2, Set{"DELETE"});
}

TEST(SqlAnalyser, NodeListsFollowTheTextPerStatement) {
    gsp_sqlparser* p = nullptr;
    ASSERT_EQ(gsp_parser_create(dbvmysql, &p), 0);
    ASSERT_EQ(gsp_check_syntax(p, "SELECT * FROM a WHERE x IN (SELECT y FROM b); DELETE FROM c"), 0);
    ASSERT_EQ(gsp_statement_count(p), 2);
    std::string seen;
    for (int i = 0; i < 2; ++i) {
        for (const gsp_node* n = gsp_statement_at(p, i)->first; n; n = n->next) {
            char* text = gsp_node_text(n);
            seen += std::to_string(n->nodeType) + (text ? std::string(":") + text : "") + " ";
            if (n->nodeType == t_gsp_objectname) EXPECT_EQ(n->kind, dbobj_table);
            gsp_free(text);
        }
        seen += "| ";
    }
    EXPECT_EQ(seen, "5 36:a 5 36:b | 7 36:c | ");
    EXPECT_EQ(gsp_statement_at(p, 2), nullptr);
    gsp_parser_free(p);
    EXPECT_NE(gsp_parser_create(3, &p), 0);  // a dialect the analyser does not speak
}

TEST(SqlAnalyser, StatementNamesOnlyForKindNodes) {
    std::string name = "kept";
    gsp_node node{29, 0, nullptr, nullptr, 0};
    EXPECT_FALSE(SqlParser::getSqlStatementName(&node, name));
    EXPECT_EQ(name, "kept");
    const std::pair<int, const char*> kinds[] = {
        {5, "SELECT"}, {12, "UNKNOWN"}, {27, "BLOCK"}, {227, "ALTER INDEX"}};
    for (const auto& [type, expected] : kinds) {
        node.nodeType = type;
        EXPECT_TRUE(SqlParser::getSqlStatementName(&node, name));
        EXPECT_EQ(name, expected);
    }
}

}  // namespace
