// The SQL statement analyser: statements/s per core on a mix of short
// statements of the four dialects (create, analyse, read the nodes, free).
#include <dpi/gsp.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <utility>

namespace {

const std::pair<gsp_dbvendor, const char*> kMix[] = {
    {dbvmysql, "SELECT a.name, COUNT(*) FROM t1 a JOIN t2 b ON a.id = b.id GROUP BY a.name"},
    {dbvmysql, "INSERT INTO t1 (id, name) VALUES (1, 'a')"},
    {dbvmysql, "UPDATE t1 SET name = 'b' WHERE id = 1"},
    {dbvmysql, "DELETE FROM t1 WHERE id = 2"},
    {dbvmysql, "SELECT * FROM t1 WHERE name LIKE 'a%'"},
    {dbvpostgresql, "SELECT * FROM t1 WHERE id IN (SELECT id FROM t3)"},
    {dbvpostgresql, "CREATE TABLE t1 (id int primary key, name text)"},
    {dbvmssql, "SELECT TOP 10 * FROM [dbo].[Orders] WITH (NOLOCK)"},
    {dbvoracle, "BEGIN UPDATE emp SET s = 1; END;"},
    {dbvmysql, "SELECT @@version_comment LIMIT 1"},
};

void BM_AnalyseShortStatements(benchmark::State& state) {
    std::size_t i = 0, tables = 0;
    for (auto _ : state) {
        const auto& [dialect, sql] = kMix[i++ % std::size(kMix)];
        gsp_sqlparser* p = nullptr;
        gsp_parser_create(dialect, &p);
        if (gsp_check_syntax(p, sql) == 0) {
            for (int s = 0; s < gsp_statement_count(p); ++s)
                for (const gsp_node* n = gsp_statement_at(p, s)->first; n; n = n->next)
                    if (n->nodeType == t_gsp_objectname) ++tables;
        }
        gsp_parser_free(p);
    }
    benchmark::DoNotOptimize(tables);
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_AnalyseShortStatements);

}  // namespace

BENCHMARK_MAIN();
