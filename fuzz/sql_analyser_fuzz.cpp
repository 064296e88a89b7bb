// Any text in any dialect: the analyser answers or rejects, never reads past
// the text, and every node it reports is well formed.
#include <dpi/gsp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const gsp_dbvendor dialects[] = {dbvmssql, dbvoracle, dbvmysql, dbvpostgresql};
    const gsp_dbvendor dialect = dialects[data[0] % 4];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    gsp_sqlparser* parser = nullptr;
    if (gsp_parser_create(dialect, &parser) != 0) __builtin_trap();
    if (gsp_check_syntax(parser, text.c_str()) == 0) {
        for (std::int32_t i = 0; i < gsp_statement_count(parser); ++i) {
            for (const gsp_node* n = gsp_statement_at(parser, i)->first; n; n = n->next) {
                char* t = gsp_node_text(n);
                if ((n->nodeType == t_gsp_objectname) != (t != nullptr)) __builtin_trap();
                if (t && (std::strlen(t) > n->textLength || n->textLength > text.size())) __builtin_trap();
                gsp_free(t);
            }
        }
    }
    gsp_parser_free(parser);
    return 0;
}
