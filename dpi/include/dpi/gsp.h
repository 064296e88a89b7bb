/* marrowfin's SQL statement analyser: C interface.
 *
 * A tokenizer and a statement-skeleton parser for four dialects. It does not validate SQL; it
 * finds each statement's kind and the tables it touches. A text it cannot follow (unbalanced
 * brackets, an unterminated quote or comment, a statement that starts with no known verb, a
 * missing table name, nesting deeper than GSP_MAX_DEPTH) is rejected as a whole.
 *
 * Table names: the name as written, schema parts kept and joined by '.', each part's quotes
 * removed (`db`.`t`, "s"."t", [dbo].[t] give db.t, s.t, dbo.t); letter case is kept. Names
 * bound by WITH are not tables. A parser object holds one text's results; it is used by one
 * thread at a time and freed with gsp_parser_free. */
#ifndef MARROWFIN_DPI_GSP_H
#define MARROWFIN_DPI_GSP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef int gsp_dbvendor;
enum {
    dbvmssql = 0,
    dbvoracle = 1,
    dbvmysql = 2,
    dbvpostgresql = 8,
};

/* Node types: statement kinds, and the object-name node. */
enum {
    t_gsp_selectStatement = 5,
    t_gsp_insertStatement = 6,
    t_gsp_deleteStatement = 7,
    t_gsp_updateStatement = 8,
    t_gsp_createTableStatement = 9,
    t_gsp_createIndexStatement = 10,
    t_gsp_createViewStatement = 11,
    t_gsp_unknownStatement = 12, /* a known verb without a kind of its own: SET, SHOW, COMMIT... */
    t_gsp_dropTableStatement = 13,
    t_gsp_dropIndexStatement = 14,
    t_gsp_dropViewStatement = 15,
    t_gsp_dropDatabaseStatement = 16,
    t_gsp_alterDatabaseStatement = 17,
    t_gsp_createDatabaseStatement = 18,
    t_gsp_createSequenceStatement = 19,
    t_gsp_createSynonymStatement = 20,
    t_gsp_createDirectoryStatement = 21,
    t_gsp_alterTableStatement = 22,
    t_gsp_mergeStatement = 23,
    t_gsp_createPackageStatement = 24,
    t_gsp_createProcedureStatement = 25,
    t_gsp_createFunctionStatement = 26,
    t_gsp_blockStatement = 27,
    t_gsp_createTriggerStatement = 28,
    t_gsp_objectname = 36,
    t_gsp_alterIndexStatement = 227,
};

/* Object kinds of object-name nodes. */
enum {
    dbobj_table = 5,
};

#define GSP_MAX_DEPTH 64

typedef struct gsp_node {
    int32_t nodeType;
    int32_t kind;          /* object kind; meaningful for t_gsp_objectname */
    struct gsp_node* next; /* next node of the statement's list */
    const char* text;      /* object name: its bytes, held by the parser object */
    uint32_t textLength;
} gsp_node;

typedef struct gsp_statement {
    gsp_node* first; /* the statement's nodes (nested statements included), in text order */
} gsp_statement;

struct gsp_sqlparser;

/* 0 and a new parser in *parser, or non-zero. */
int gsp_parser_create(gsp_dbvendor vendor, struct gsp_sqlparser** parser);
/* 0 when the text (up to its NUL) was followed; the statements are then available. */
int gsp_check_syntax(struct gsp_sqlparser* parser, const char* text);
int32_t gsp_statement_count(const struct gsp_sqlparser* parser);
/* Statement i (0-based) or null. */
const gsp_statement* gsp_statement_at(const struct gsp_sqlparser* parser, int32_t i);
/* A new NUL-terminated copy of the node's text (release with gsp_free), or null. */
char* gsp_node_text(const gsp_node* node);
void gsp_free(void* text);
void gsp_parser_free(struct gsp_sqlparser* parser);
/* Parser objects created by this process (every call of gsp_parser_create that succeeded). */
uint64_t gsp_parsers_created(void);

#ifdef __cplusplus
}
#endif

#endif
