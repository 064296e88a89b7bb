// The SQL statement analyser: a tokenizer, then a skeleton parser that walks
// each statement's clauses for statement kinds and table names. It follows
// only the structure it needs (verbs, FROM/JOIN lists, targets, brackets,
// BEGIN...END blocks) and rejects the whole text where that structure breaks.
#include <dpi/gsp.h>

#include <strings.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace dpi::sql {

enum class Tok : std::uint8_t {
    word,
    ident,
    string,
    number,
    param,
    lparen,
    rparen,
    comma,
    semicolon,
    dot,
    other
};

enum class Kw : std::uint8_t {
    none,
    // verbs with a kind or structure of their own
    kSelect,
    kInsert,
    kReplace,
    kUpdate,
    kDelete,
    kMerge,
    kCreate,
    kDrop,
    kAlter,
    kWith,
    kTruncate,
    kBegin,
    kDeclare,
    // a known verb without a kind of its own
    kOtherVerb,
    // clause words
    kFrom,
    kJoin,
    kApply,
    kInto,
    kValues,
    kSet,
    kWhere,
    kGroup,
    kOrder,
    kHaving,
    kLimit,
    kUnion,
    kIntersect,
    kExcept,
    kMinus,
    kOn,
    kUsing,
    kAs,
    kWindow,
    kFetch,
    kOffset,
    kFor,
    kReturning,
    kInner,
    kLeft,
    kRight,
    kOuter,
    kFull,
    kCross,
    kNatural,
    kWhen,
    kThen,
    kElse,
    kEnd,
    kCase,
    kIf,
    kLoop,
    kWhile,
    kRepeat,
    kDo,
    kIs,
    // object words and modifiers
    kTable,
    kIndex,
    kView,
    kDatabase,
    kSchema,
    kSequence,
    kSynonym,
    kDirectory,
    kPackage,
    kProcedure,
    kFunction,
    kTrigger,
    kOr,
    kNot,
    kExists,
    kTransaction,
    kAtomic,
    kRecursive,
    kLateral,
    kOnly,
    kModifier,  // words skipped between a verb and its object
    kDefiner,
};

struct Keyword {
    std::string_view name;
    Kw kw;
};

// Upper case, sorted at start-up for binary search.
constexpr std::array kKeywordList{
    Keyword{"ABORT", Kw::kOtherVerb},
    Keyword{"ALGORITHM", Kw::kDefiner},
    Keyword{"ALTER", Kw::kAlter},
    Keyword{"ANALYZE", Kw::kOtherVerb},
    Keyword{"APPLY", Kw::kApply},
    Keyword{"AS", Kw::kAs},
    Keyword{"ATOMIC", Kw::kAtomic},
    Keyword{"BEGIN", Kw::kBegin},
    Keyword{"BITMAP", Kw::kModifier},
    Keyword{"BODY", Kw::kModifier},
    Keyword{"CALL", Kw::kOtherVerb},
    Keyword{"CASE", Kw::kCase},
    Keyword{"CHECKPOINT", Kw::kOtherVerb},
    Keyword{"CLUSTER", Kw::kOtherVerb},
    Keyword{"CLUSTERED", Kw::kModifier},
    Keyword{"COMMENT", Kw::kOtherVerb},
    Keyword{"COMMIT", Kw::kOtherVerb},
    Keyword{"CONCURRENTLY", Kw::kModifier},
    Keyword{"COPY", Kw::kOtherVerb},
    Keyword{"CREATE", Kw::kCreate},
    Keyword{"CROSS", Kw::kCross},
    Keyword{"DATABASE", Kw::kDatabase},
    Keyword{"DBCC", Kw::kOtherVerb},
    Keyword{"DEALLOCATE", Kw::kOtherVerb},
    Keyword{"DECLARE", Kw::kDeclare},
    Keyword{"DEFINER", Kw::kDefiner},
    Keyword{"DELAYED", Kw::kModifier},
    Keyword{"DELETE", Kw::kDelete},
    Keyword{"DESC", Kw::kOtherVerb},
    Keyword{"DESCRIBE", Kw::kOtherVerb},
    Keyword{"DIRECTORY", Kw::kDirectory},
    Keyword{"DISCARD", Kw::kOtherVerb},
    Keyword{"DO", Kw::kDo},
    Keyword{"DROP", Kw::kDrop},
    Keyword{"EDITIONABLE", Kw::kModifier},
    Keyword{"ELSE", Kw::kElse},
    Keyword{"END", Kw::kEnd},
    Keyword{"EXCEPT", Kw::kExcept},
    Keyword{"EXEC", Kw::kOtherVerb},
    Keyword{"EXECUTE", Kw::kOtherVerb},
    Keyword{"EXISTS", Kw::kExists},
    Keyword{"EXPLAIN", Kw::kOtherVerb},
    Keyword{"FETCH", Kw::kFetch},
    Keyword{"FLUSH", Kw::kOtherVerb},
    Keyword{"FOR", Kw::kFor},
    Keyword{"FROM", Kw::kFrom},
    Keyword{"FULL", Kw::kFull},
    Keyword{"FULLTEXT", Kw::kModifier},
    Keyword{"FUNCTION", Kw::kFunction},
    Keyword{"GLOBAL", Kw::kModifier},
    Keyword{"GO", Kw::kOtherVerb},
    Keyword{"GRANT", Kw::kOtherVerb},
    Keyword{"GROUP", Kw::kGroup},
    Keyword{"HANDLER", Kw::kOtherVerb},
    Keyword{"HAVING", Kw::kHaving},
    Keyword{"HIGH_PRIORITY", Kw::kModifier},
    Keyword{"IF", Kw::kIf},
    Keyword{"IGNORE", Kw::kModifier},
    Keyword{"INDEX", Kw::kIndex},
    Keyword{"INNER", Kw::kInner},
    Keyword{"INSERT", Kw::kInsert},
    Keyword{"INTERSECT", Kw::kIntersect},
    Keyword{"INTO", Kw::kInto},
    Keyword{"IS", Kw::kIs},
    Keyword{"JOIN", Kw::kJoin},
    Keyword{"KILL", Kw::kOtherVerb},
    Keyword{"LATERAL", Kw::kLateral},
    Keyword{"LEFT", Kw::kLeft},
    Keyword{"LIMIT", Kw::kLimit},
    Keyword{"LISTEN", Kw::kOtherVerb},
    Keyword{"LOAD", Kw::kOtherVerb},
    Keyword{"LOCAL", Kw::kModifier},
    Keyword{"LOCK", Kw::kOtherVerb},
    Keyword{"LOOP", Kw::kLoop},
    Keyword{"LOW_PRIORITY", Kw::kModifier},
    Keyword{"MATERIALIZED", Kw::kModifier},
    Keyword{"MERGE", Kw::kMerge},
    Keyword{"MINUS", Kw::kMinus},
    Keyword{"NATURAL", Kw::kNatural},
    Keyword{"NONCLUSTERED", Kw::kModifier},
    Keyword{"NONEDITIONABLE", Kw::kModifier},
    Keyword{"NOT", Kw::kNot},
    Keyword{"NOTIFY", Kw::kOtherVerb},
    Keyword{"OFFSET", Kw::kOffset},
    Keyword{"ON", Kw::kOn},
    Keyword{"ONLY", Kw::kOnly},
    Keyword{"OPTIMIZE", Kw::kOtherVerb},
    Keyword{"OR", Kw::kOr},
    Keyword{"ORDER", Kw::kOrder},
    Keyword{"OUTER", Kw::kOuter},
    Keyword{"PACKAGE", Kw::kPackage},
    Keyword{"PREPARE", Kw::kOtherVerb},
    Keyword{"PRINT", Kw::kOtherVerb},
    Keyword{"PROC", Kw::kProcedure},
    Keyword{"PROCEDURE", Kw::kProcedure},
    Keyword{"PUBLIC", Kw::kModifier},
    Keyword{"QUICK", Kw::kModifier},
    Keyword{"RAISERROR", Kw::kOtherVerb},
    Keyword{"RECURSIVE", Kw::kRecursive},
    Keyword{"REINDEX", Kw::kOtherVerb},
    Keyword{"RELEASE", Kw::kOtherVerb},
    Keyword{"RENAME", Kw::kOtherVerb},
    Keyword{"REPAIR", Kw::kOtherVerb},
    Keyword{"REPEAT", Kw::kRepeat},
    Keyword{"REPLACE", Kw::kReplace},
    Keyword{"RESET", Kw::kOtherVerb},
    Keyword{"RETURNING", Kw::kReturning},
    Keyword{"REVOKE", Kw::kOtherVerb},
    Keyword{"RIGHT", Kw::kRight},
    Keyword{"ROLLBACK", Kw::kOtherVerb},
    Keyword{"SAVEPOINT", Kw::kOtherVerb},
    Keyword{"SCHEMA", Kw::kSchema},
    Keyword{"SELECT", Kw::kSelect},
    Keyword{"SEQUENCE", Kw::kSequence},
    Keyword{"SET", Kw::kSet},
    Keyword{"SHOW", Kw::kOtherVerb},
    Keyword{"SPATIAL", Kw::kModifier},
    Keyword{"START", Kw::kOtherVerb},
    Keyword{"STRAIGHT_JOIN", Kw::kJoin},
    Keyword{"SYNONYM", Kw::kSynonym},
    Keyword{"TABLE", Kw::kTable},
    Keyword{"TEMP", Kw::kModifier},
    Keyword{"TEMPORARY", Kw::kModifier},
    Keyword{"THEN", Kw::kThen},
    Keyword{"TRAN", Kw::kTransaction},
    Keyword{"TRANSACTION", Kw::kTransaction},
    Keyword{"TRIGGER", Kw::kTrigger},
    Keyword{"TRUNCATE", Kw::kTruncate},
    Keyword{"UNION", Kw::kUnion},
    Keyword{"UNIQUE", Kw::kModifier},
    Keyword{"UNLOCK", Kw::kOtherVerb},
    Keyword{"UNLOGGED", Kw::kModifier},
    Keyword{"UPDATE", Kw::kUpdate},
    Keyword{"USE", Kw::kOtherVerb},
    Keyword{"USING", Kw::kUsing},
    Keyword{"VACUUM", Kw::kOtherVerb},
    Keyword{"VALUES", Kw::kValues},
    Keyword{"VIEW", Kw::kView},
    Keyword{"WAITFOR", Kw::kOtherVerb},
    Keyword{"WHEN", Kw::kWhen},
    Keyword{"WHERE", Kw::kWhere},
    Keyword{"WHILE", Kw::kWhile},
    Keyword{"WINDOW", Kw::kWindow},
    Keyword{"WITH", Kw::kWith},
    Keyword{"WORK", Kw::kTransaction},
};

constexpr bool sortedKeywords() {
    for (std::size_t i = 1; i < kKeywordList.size(); ++i)
        if (!(kKeywordList[i - 1].name < kKeywordList[i].name)) return false;
    return true;
}
static_assert(sortedKeywords(), "keyword list must be sorted");

Kw lookUp(const char* p, std::size_t n) {
    constexpr std::size_t kLongest = 14;
    if (n < 2 || n > kLongest) return Kw::none;
    char up[kLongest];
    for (std::size_t i = 0; i < n; ++i) {
        char c = p[i];
        up[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
    }
    std::string_view key(up, n);
    auto it = std::lower_bound(kKeywordList.begin(), kKeywordList.end(), key,
                               [](const Keyword& k, std::string_view v) { return k.name < v; });
    return (it != kKeywordList.end() && it->name == key) ? it->kw : Kw::none;
}

// Words that can never be a table name where one is expected.
bool reserved(Kw k) {
    switch (k) {
        case Kw::kSelect:
        case Kw::kInsert:
        case Kw::kUpdate:
        case Kw::kDelete:
        case Kw::kFrom:
        case Kw::kJoin:
        case Kw::kWhere:
        case Kw::kGroup:
        case Kw::kOrder:
        case Kw::kHaving:
        case Kw::kLimit:
        case Kw::kUnion:
        case Kw::kIntersect:
        case Kw::kExcept:
        case Kw::kOn:
        case Kw::kUsing:
        case Kw::kSet:
        case Kw::kValues:
        case Kw::kInto:
        case Kw::kWith:
        case Kw::kAs:
        case Kw::kCreate:
        case Kw::kDrop:
        case Kw::kAlter:
        case Kw::kTable:
        case Kw::kInner:
        case Kw::kLeft:
        case Kw::kRight:
        case Kw::kOuter:
        case Kw::kFull:
        case Kw::kCross:
        case Kw::kNatural:
        case Kw::kWhen:
        case Kw::kThen:
        case Kw::kElse:
        case Kw::kEnd:
        case Kw::kCase:
        case Kw::kBegin:
            return true;
        default:
            return false;
    }
}

struct Token {
    Tok type;
    Kw kw;
    char quote;            // ident: its closing quote character
    std::uint32_t start;   // ident: first byte inside the quotes
    std::uint32_t length;  // ident: bytes inside the quotes
    std::uint32_t match;   // lparen/rparen: index of the other bracket
};

struct Node {
    std::int32_t type;
    std::uint32_t nameStart;
    std::uint32_t nameLength;
    std::uint32_t statement;
};

}  // namespace dpi::sql

struct gsp_sqlparser {
    explicit gsp_sqlparser(gsp_dbvendor v) : vendor(v) {}
    gsp_dbvendor vendor;
    const char* text = nullptr;
    std::uint32_t size = 0;
    std::vector<dpi::sql::Token> tokens;
    std::vector<dpi::sql::Node> nodes;
    std::vector<std::uint32_t> cte;  // token indexes of names bound by WITH
    std::string names;
    std::vector<gsp_node> list;
    std::vector<gsp_statement> statements;
    std::uint32_t statement = 0;
};

namespace dpi::sql {

bool isWordStart(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool isWordByte(unsigned char c) { return isWordStart(c) || (c >= '0' && c <= '9') || c == '$' || c == '#'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

class Tokenizer {
public:
    explicit Tokenizer(gsp_sqlparser& p) : m_p(p), m_s(p.text), m_n(p.size) {}

    bool run() {
        std::vector<std::uint32_t> open;
        std::size_t i = 0;
        const bool mysql = m_p.vendor == dbvmysql;
        const bool pg = m_p.vendor == dbvpostgresql;
        while (i < m_n) {
            unsigned char c = m_s[i];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i;
            } else if ((c == '-' && i + 1 < m_n && m_s[i + 1] == '-') || (c == '#' && mysql)) {
                while (i < m_n && m_s[i] != '\n') ++i;
            } else if (c == '/' && i + 1 < m_n && m_s[i + 1] == '*') {
                if (!blockComment(i, pg)) return false;
            } else if (c == '\'') {
                if (!quoted(i, i + 1, '\'', Tok::string, mysql)) return false;
            } else if ((c == 'N' || c == 'n' || c == 'E' || c == 'e' || c == 'X' || c == 'x' || c == 'B' ||
                        c == 'b') &&
                       i + 1 < m_n && m_s[i + 1] == '\'') {
                // N'..', E'..' (backslash escapes), X'..', B'..'
                bool backslash = mysql || c == 'E' || c == 'e';
                if (!quoted(i, i + 2, '\'', Tok::string, backslash)) return false;
            } else if (c == '"') {
                if (!quoted(i, i + 1, '"', mysql ? Tok::string : Tok::ident, mysql)) return false;
            } else if (c == '`' && mysql) {
                if (!quoted(i, i + 1, '`', Tok::ident, false)) return false;
            } else if (c == '[' && m_p.vendor == dbvmssql) {
                if (!quoted(i, i + 1, ']', Tok::ident, false)) return false;
            } else if (c == '$' && pg && i + 1 < m_n && (m_s[i + 1] == '$' || isWordStart(m_s[i + 1]))) {
                if (!dollarQuoted(i)) return false;
            } else if (isWordStart(c) || ((c == '@' || c == '#') && m_p.vendor == dbvmssql)) {
                std::size_t b = i++;
                while (i < m_n && (isWordByte(m_s[i]) || (m_s[i] == '@' && m_p.vendor == dbvmssql))) ++i;
                push(Tok::word, b, i - b, lookUp(m_s + b, i - b));
            } else if (isDigit(c) || (c == '.' && i + 1 < m_n && isDigit(m_s[i + 1]))) {
                std::size_t b = i++;
                while (i < m_n && (isWordByte(m_s[i]) || m_s[i] == '.')) ++i;
                push(Tok::number, b, i - b);
            } else if (c == '?' || ((c == '$' || c == ':') && i + 1 < m_n && isWordByte(m_s[i + 1]))) {
                std::size_t b = i++;
                while (i < m_n && isWordByte(m_s[i])) ++i;
                push(Tok::param, b, i - b);
            } else if (c == '(') {
                if (open.size() >= GSP_MAX_DEPTH) return false;
                open.push_back(static_cast<std::uint32_t>(m_p.tokens.size()));
                push(Tok::lparen, i++, 1);
            } else if (c == ')') {
                if (open.empty()) return false;
                std::uint32_t o = open.back();
                open.pop_back();
                m_p.tokens[o].match = static_cast<std::uint32_t>(m_p.tokens.size());
                push(Tok::rparen, i++, 1);
                m_p.tokens.back().match = o;
            } else {
                push(c == ','   ? Tok::comma
                     : c == ';' ? Tok::semicolon
                     : c == '.' ? Tok::dot
                                : Tok::other,
                     i++, 1);
            }
        }
        return open.empty();
    }

private:
    void push(Tok t, std::size_t start, std::size_t len, Kw kw = Kw::none, char quote = 0) {
        m_p.tokens.push_back(
            Token{t, kw, quote, static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(len), 0});
    }

    bool blockComment(std::size_t& i, bool nests) {
        int depth = 0;
        while (i + 1 < m_n) {
            if (m_s[i] == '/' && m_s[i + 1] == '*') {
                ++depth;
                i += 2;
                if (!nests && depth > 1) depth = 1;
            } else if (m_s[i] == '*' && m_s[i + 1] == '/') {
                i += 2;
                if (--depth == 0) return true;
            } else {
                ++i;
            }
        }
        return false;
    }

    // A quoted run from `body` to its closing quote (doubled quotes, and with
    // `backslash` a backslash, escape it).
    bool quoted(std::size_t& i, std::size_t body, char q, Tok t, bool backslash) {
        std::size_t j = body;
        while (j < m_n) {
            char c = m_s[j];
            if (backslash && c == '\\') {
                j += 2;
            } else if (c == q) {
                if (j + 1 < m_n && m_s[j + 1] == q) {
                    j += 2;
                } else {
                    push(t, body, j - body, Kw::none, q);
                    i = j + 1;
                    return true;
                }
            } else {
                ++j;
            }
        }
        return false;
    }

    // $tag$ ... $tag$; a $ followed by a word without a second $ is a parameter.
    bool dollarQuoted(std::size_t& i) {
        std::size_t t = i + 1;
        while (t < m_n && isWordByte(m_s[t]) && m_s[t] != '$') ++t;
        if (t >= m_n || m_s[t] != '$') {
            std::size_t b = i++;
            while (i < m_n && isWordByte(m_s[i])) ++i;
            push(Tok::param, b, i - b);
            return true;
        }
        std::string_view tag(m_s + i, t + 1 - i);
        std::string_view rest(m_s + t + 1, m_n - t - 1);
        std::size_t end = rest.find(tag);
        if (end == std::string_view::npos) return false;
        push(Tok::string, t + 1, end);
        i = t + 1 + end + tag.size();
        return true;
    }

    gsp_sqlparser& m_p;
    const char* m_s;
    std::size_t m_n;
};

// Walks a token range. Every function returns false when the text is to be
// rejected; `depth` bounds the recursion.
class Walker {
public:
    explicit Walker(gsp_sqlparser& p) : m_p(p), m_t(p.tokens) {}

    bool script() {
        std::size_t i = 0;
        const std::size_t end = m_t.size();
        while (i < end) {
            if (m_t[i].type == Tok::semicolon || (isOther(i, '/') && m_p.vendor == dbvoracle)) {
                ++i;
                continue;
            }
            m_p.cte.clear();
            if (!statement(i, end, 0)) return false;
            ++m_p.statement;
        }
        return true;
    }

private:
    bool isOther(std::size_t i, char c) const {
        return m_t[i].type == Tok::other && m_p.text[m_t[i].start] == c;
    }
    Kw kw(std::size_t i, std::size_t end) const {
        return (i < end && m_t[i].type == Tok::word) ? m_t[i].kw : Kw::none;
    }
    bool isWord(std::size_t i, const char* upper) const {
        const Token& t = m_t[i];
        return t.type == Tok::word && std::strlen(upper) == t.length &&
               strncasecmp(m_p.text + t.start, upper, t.length) == 0;
    }
    static bool startsVerb(Kw k) {
        return k == Kw::kSelect || k == Kw::kInsert || k == Kw::kUpdate || k == Kw::kDelete ||
               k == Kw::kWith || k == Kw::kMerge || k == Kw::kReplace;
    }
    void node(std::int32_t type) { m_p.nodes.push_back(Node{type, 0, 0, m_p.statement}); }

    // Index of the ';' that ends the statement at `i`, or `end`.
    std::size_t statementEnd(std::size_t i, std::size_t end) const {
        while (i < end && m_t[i].type != Tok::semicolon)
            i = m_t[i].type == Tok::lparen ? m_t[i].match + 1 : i + 1;
        return i;
    }

    // A statement from `i`; `i` ends after it (and its ';').
    bool statement(std::size_t& i, std::size_t end, int depth) {
        if (depth > GSP_MAX_DEPTH) return false;
        if (m_t[i].type == Tok::lparen) {
            std::size_t e = statementEnd(i, end);
            bool ok = body(i, e, depth, false);
            i = e < end ? e + 1 : e;
            return ok;
        }
        switch (kw(i, end)) {
            case Kw::kBegin:
                return begin(i, end, depth);
            case Kw::kDeclare:
                if (m_p.vendor == dbvoracle) return declareBlock(i, end, depth);
                break;
            case Kw::kCreate: {
                std::size_t j = i + 1;
                skipCreateModifiers(j, end);
                Kw o = kw(j, end);
                if (o == Kw::kProcedure || o == Kw::kFunction || o == Kw::kTrigger || o == Kw::kPackage) {
                    node(o == Kw::kProcedure  ? t_gsp_createProcedureStatement
                         : o == Kw::kFunction ? t_gsp_createFunctionStatement
                         : o == Kw::kTrigger  ? t_gsp_createTriggerStatement
                                              : t_gsp_createPackageStatement);
                    // A routine's body runs to the end of the text.
                    bool ok = block(j + 1, end, depth + 1);
                    i = end;
                    return ok;
                }
                break;
            }
            default:
                break;
        }
        std::size_t e = statementEnd(i, end);
        bool ok = simple(i, e, depth);
        i = e < end ? e + 1 : e;
        return ok;
    }

    // BEGIN: a transaction start where dialects use it so, else a block.
    bool begin(std::size_t& i, std::size_t end, int depth) {
        const bool blocks = m_p.vendor == dbvmssql || m_p.vendor == dbvoracle;
        Kw next = kw(i + 1, end);
        bool isBlock = blocks ? next != Kw::kTransaction &&
                                    !(i + 1 < end && m_t[i + 1].type == Tok::semicolon) && i + 1 < end
                              : (next == Kw::kAtomic || (next == Kw::kNot && kw(i + 2, end) == Kw::kAtomic));
        if (!isBlock) {
            std::size_t e = statementEnd(i, end);
            node(t_gsp_unknownStatement);
            i = e < end ? e + 1 : e;
            return true;
        }
        std::size_t close;
        if (!matchEnd(i, end, close)) return false;
        node(t_gsp_blockStatement);
        if (!block(i + 1, close, depth + 1)) return false;
        i = afterEnd(close, end);
        return true;
    }

    bool declareBlock(std::size_t& i, std::size_t end, int depth) {
        std::size_t j = i + 1;
        while (j < end && kw(j, end) != Kw::kBegin) j = m_t[j].type == Tok::lparen ? m_t[j].match + 1 : j + 1;
        if (j >= end) return false;
        std::size_t close;
        if (!matchEnd(j, end, close)) return false;
        node(t_gsp_blockStatement);
        if (!block(i + 1, j, depth + 1) || !block(j + 1, close, depth + 1)) return false;
        i = afterEnd(close, end);
        return true;
    }

    // After END [label] and its ';'.
    std::size_t afterEnd(std::size_t close, std::size_t end) const {
        std::size_t j = close + 1;
        if (j < end && m_t[j].type == Tok::word && m_t[j].kw == Kw::none) ++j;
        if (j < end && m_t[j].type == Tok::semicolon) ++j;
        return j;
    }

    // The END closing the BEGIN at `open` (CASE...END counted; END IF/LOOP/WHILE/REPEAT are not closers).
    bool matchEnd(std::size_t open, std::size_t end, std::size_t& close) const {
        int level = 0;
        for (std::size_t j = open; j < end; j = m_t[j].type == Tok::lparen ? m_t[j].match + 1 : j + 1) {
            Kw k = kw(j, end);
            if ((k == Kw::kBegin && kw(j + 1, end) != Kw::kTransaction) || k == Kw::kCase) {
                if (++level > GSP_MAX_DEPTH) return false;
            } else if (k == Kw::kEnd) {
                Kw n = kw(j + 1, end);
                if (n == Kw::kIf || n == Kw::kLoop || n == Kw::kWhile || n == Kw::kRepeat) continue;
                if (--level == 0) {
                    close = j;
                    return true;
                }
                if (n == Kw::kCase) ++j;  // END CASE closes the CASE, opens nothing
            }
        }
        return false;
    }

    // Statements inside a block or routine body: a verb where a statement may start.
    bool block(std::size_t i, std::size_t end, int depth) {
        if (depth > GSP_MAX_DEPTH) return false;
        bool start = true;
        while (i < end) {
            const Token& t = m_t[i];
            Kw k = kw(i, end);
            if (start && t.type == Tok::word &&
                (k == Kw::kSelect || k == Kw::kInsert || k == Kw::kUpdate || k == Kw::kDelete ||
                 k == Kw::kMerge || k == Kw::kCreate || k == Kw::kDrop || k == Kw::kAlter || k == Kw::kWith ||
                 k == Kw::kTruncate || k == Kw::kReplace)) {
                std::size_t e = statementEnd(i, end);
                if (!simple(i, e, depth + 1)) return false;
                i = e;
                continue;
            }
            if (k == Kw::kBegin && kw(i + 1, end) != Kw::kTransaction) {
                std::size_t close;
                if (!matchEnd(i, end, close)) return false;
                node(t_gsp_blockStatement);
                if (!block(i + 1, close, depth + 1)) return false;
                i = close + 1;
                start = true;
                continue;
            }
            if (t.type == Tok::lparen) {
                if (!group(i, depth + 1)) return false;
                i = t.match + 1;
                start = false;
                continue;
            }
            start = t.type == Tok::semicolon || k == Kw::kThen || k == Kw::kElse || k == Kw::kLoop ||
                    k == Kw::kDo || k == Kw::kAs || k == Kw::kIs || k == Kw::kBegin;
            ++i;
        }
        return true;
    }

    void skipCreateModifiers(std::size_t& j, std::size_t end) const {
        for (;;) {
            Kw k = kw(j, end);
            if (k == Kw::kModifier) {
                ++j;
            } else if (k == Kw::kOr && (kw(j + 1, end) == Kw::kReplace || kw(j + 1, end) == Kw::kAlter)) {
                j += 2;
            } else if (k == Kw::kDefiner && j + 1 < end && isOther(j + 1, '=')) {
                // DEFINER = user[@host], ALGORITHM = x
                j += 3;
                while (j < end && (isOther(j, '@') || (j > 0 && isOther(j - 1, '@')))) ++j;
            } else {
                return;
            }
        }
    }

    void skipIfExists(std::size_t& j, std::size_t end) const {
        if (kw(j, end) == Kw::kIf) {
            std::size_t k = j + 1;
            if (kw(k, end) == Kw::kNot) ++k;
            if (kw(k, end) == Kw::kExists) j = k + 1;
        }
    }

    // A statement that ends at `end` (its ';' or the range's end).
    bool simple(std::size_t i, std::size_t end, int depth) {
        if (depth > GSP_MAX_DEPTH) return false;
        switch (kw(i, end)) {
            case Kw::kSelect:
                node(t_gsp_selectStatement);
                return body(i + 1, end, depth, false);
            case Kw::kWith:
                return with(i, end, depth);
            case Kw::kInsert:
            case Kw::kReplace: {
                node(t_gsp_insertStatement);
                std::size_t j = i + 1;
                while (kw(j, end) == Kw::kModifier) ++j;
                if (kw(j, end) == Kw::kInto) ++j;
                if (!tableName(j, end, true)) return false;
                return body(j, end, depth, false);
            }
            case Kw::kUpdate:
                node(t_gsp_updateStatement);
                return body(i + 1, end, depth, true);
            case Kw::kDelete:
                node(t_gsp_deleteStatement);
                return body(i + 1, end, depth, true);
            case Kw::kMerge: {
                node(t_gsp_mergeStatement);
                std::size_t j = i + 1;
                if (kw(j, end) == Kw::kInto) ++j;
                if (!tableName(j, end, true)) return false;
                return body(j, end, depth, false);
            }
            case Kw::kTruncate: {
                node(t_gsp_unknownStatement);
                std::size_t j = i + 1;
                if (kw(j, end) == Kw::kTable) ++j;
                if (kw(j, end) == Kw::kOnly) ++j;
                if (!tableName(j, end, true)) return false;
                return body(j, end, depth, false);
            }
            case Kw::kCreate:
                return create(i + 1, end, depth);
            case Kw::kDrop:
                return drop(i + 1, end, depth);
            case Kw::kAlter:
                return alter(i + 1, end, depth);
            case Kw::kOtherVerb:
                if (isWord(i, "PREPARE")) {  // PREPARE name [(types)] AS statement: the statement counts
                    std::size_t j = i + 1;
                    while (j < end && kw(j, end) != Kw::kAs)
                        j = m_t[j].type == Tok::lparen ? m_t[j].match + 1 : j + 1;
                    if (j + 1 < end && startsVerb(kw(j + 1, end))) {
                        node(t_gsp_unknownStatement);
                        return simple(j + 1, end, depth + 1);
                    }
                }
                [[fallthrough]];
            case Kw::kSet:
            case Kw::kDeclare:
            case Kw::kBegin:
            case Kw::kEnd:
            case Kw::kValues:
            case Kw::kDo:
                node(t_gsp_unknownStatement);
                return groups(i + 1, end, depth);
            default:
                if (i < end && m_t[i].type == Tok::lparen) return body(i, end, depth, false);
                return false;
        }
    }

    bool with(std::size_t i, std::size_t end, int depth) {
        std::size_t j = i + 1;
        if (kw(j, end) == Kw::kRecursive) ++j;
        for (;;) {
            if (j >= end || (m_t[j].type != Tok::word && m_t[j].type != Tok::ident)) return false;
            m_p.cte.push_back(static_cast<std::uint32_t>(j));
            ++j;
            if (j < end && m_t[j].type == Tok::lparen) j = m_t[j].match + 1;
            if (kw(j, end) != Kw::kAs) return false;
            ++j;
            while (kw(j, end) == Kw::kNot || kw(j, end) == Kw::kModifier) ++j;
            if (j >= end || m_t[j].type != Tok::lparen) return false;
            if (!group(j, depth + 1)) return false;
            j = m_t[j].match + 1;
            if (j < end && m_t[j].type == Tok::comma) {
                ++j;
                continue;
            }
            break;
        }
        return simple(j, end, depth + 1);
    }

    bool create(std::size_t j, std::size_t end, int depth) {
        skipCreateModifiers(j, end);
        switch (kw(j, end)) {
            case Kw::kTable:
                node(t_gsp_createTableStatement);
                ++j;
                skipIfExists(j, end);
                if (!tableName(j, end, true)) return false;
                return body(j, end, depth, false);
            case Kw::kIndex: {
                node(t_gsp_createIndexStatement);
                while (j < end && kw(j, end) != Kw::kOn)
                    j = m_t[j].type == Tok::lparen ? m_t[j].match + 1 : j + 1;
                if (j >= end) return false;
                ++j;
                if (kw(j, end) == Kw::kOnly) ++j;
                if (!tableName(j, end, true)) return false;
                return groups(j, end, depth);
            }
            case Kw::kView:
                node(t_gsp_createViewStatement);
                while (j < end && kw(j, end) != Kw::kAs)
                    j = m_t[j].type == Tok::lparen ? m_t[j].match + 1 : j + 1;
                return body(j, end, depth, false);
            case Kw::kDatabase:
            case Kw::kSchema:
                node(t_gsp_createDatabaseStatement);
                break;
            case Kw::kSequence:
                node(t_gsp_createSequenceStatement);
                break;
            case Kw::kSynonym:
                node(t_gsp_createSynonymStatement);
                break;
            case Kw::kDirectory:
                node(t_gsp_createDirectoryStatement);
                break;
            default:
                node(t_gsp_unknownStatement);
                break;
        }
        return groups(j, end, depth);
    }

    bool drop(std::size_t j, std::size_t end, int depth) {
        while (kw(j, end) == Kw::kModifier) ++j;
        switch (kw(j, end)) {
            case Kw::kTable:
                node(t_gsp_dropTableStatement);
                ++j;
                skipIfExists(j, end);
                for (;;) {
                    if (!tableName(j, end, true)) return false;
                    if (j < end && m_t[j].type == Tok::comma) {
                        ++j;
                        continue;
                    }
                    break;
                }
                break;
            case Kw::kIndex:
                node(t_gsp_dropIndexStatement);
                while (j < end && kw(j, end) != Kw::kOn) ++j;
                if (j < end && !tableName(++j, end, true)) return false;
                break;
            case Kw::kView:
                node(t_gsp_dropViewStatement);
                break;
            case Kw::kDatabase:
            case Kw::kSchema:
                node(t_gsp_dropDatabaseStatement);
                break;
            default:
                node(t_gsp_unknownStatement);
                break;
        }
        return groups(j, end, depth);
    }

    bool alter(std::size_t j, std::size_t end, int depth) {
        while (kw(j, end) == Kw::kModifier) ++j;
        switch (kw(j, end)) {
            case Kw::kTable:
                node(t_gsp_alterTableStatement);
                ++j;
                skipIfExists(j, end);
                if (kw(j, end) == Kw::kOnly) ++j;
                if (!tableName(j, end, true)) return false;
                break;
            case Kw::kIndex:
                node(t_gsp_alterIndexStatement);
                break;
            case Kw::kDatabase:
            case Kw::kSchema:
                node(t_gsp_alterDatabaseStatement);
                break;
            default:
                node(t_gsp_unknownStatement);
                break;
        }
        return groups(j, end, depth);
    }

    // Only the bracketed groups of a range are looked into (for subqueries).
    bool groups(std::size_t j, std::size_t end, int depth) {
        for (; j < end; ++j) {
            if (m_t[j].type != Tok::lparen) continue;
            if (!group(j, depth + 1)) return false;
            j = m_t[j].match;
        }
        return true;
    }

    // The bracket at `open`: a nested statement, or an expression whose groups may hold one.
    bool group(std::size_t open, int depth) {
        if (depth > GSP_MAX_DEPTH) return false;
        std::size_t b = open + 1, e = m_t[open].match;
        Kw k = kw(b, e);
        if (k == Kw::kSelect || k == Kw::kWith || k == Kw::kInsert || k == Kw::kUpdate || k == Kw::kDelete ||
            (b < e && m_t[b].type == Tok::lparen && startsStatement(b))) {
            std::size_t i = b;
            while (i < e) {
                std::size_t se = statementEnd(i, e);
                if (!simple(i, se, depth + 1)) return false;
                i = se + 1;
            }
            return true;
        }
        return groups(b, e, depth);
    }

    bool startsStatement(std::size_t open) const {
        std::size_t i = open;
        while (i < m_t.size() && m_t[i].type == Tok::lparen) ++i;
        return kw(i, m_t.size()) == Kw::kSelect;
    }

    // Clauses of a DML statement: FROM/JOIN/USING lists give tables; `targets`
    // starts with a table list (UPDATE, DELETE).
    bool body(std::size_t i, std::size_t end, int depth, bool targets) {
        if (depth > GSP_MAX_DEPTH) return false;
        bool list = targets;    // inside a table list: a comma brings the next table
        bool expect = targets;  // a table reference comes next
        bool optional = targets;
        while (i < end) {
            const Token& t = m_t[i];
            if (expect) {
                Kw k = kw(i, end);
                if (k == Kw::kLateral || k == Kw::kOnly || (optional && k == Kw::kModifier) ||
                    (optional && k == Kw::kFrom)) {
                    ++i;
                    continue;
                }
                if (t.type == Tok::lparen) {
                    bool ok = startsStatement(i) || kw(i + 1, end) == Kw::kWith
                                  ? group(i, depth + 1)
                                  : body(i + 1, t.match, depth + 1, true);
                    if (!ok) return false;
                    i = t.match + 1;
                    expect = optional = false;
                    continue;
                }
                if (!tableName(i, end, !optional, true)) return false;
                expect = optional = false;
                continue;
            }
            if (t.type == Tok::lparen) {
                if (!group(i, depth + 1)) return false;
                i = t.match + 1;
                continue;
            }
            if (t.type == Tok::comma) {
                if (list) expect = true;
                ++i;
                continue;
            }
            switch (kw(i, end)) {
                case Kw::kUsing:
                    if (i + 1 < end && m_t[i + 1].type == Tok::lparen && !startsStatement(i + 1) &&
                        kw(i + 2, end) != Kw::kWith) {  // USING (columns) of a join
                        i = m_t[i + 1].match + 1;
                        continue;
                    }
                    list = expect = true;
                    break;
                case Kw::kFrom:
                    list = expect = true;
                    break;
                case Kw::kJoin:
                case Kw::kApply:
                    expect = true;
                    break;
                case Kw::kSelect:
                    node(t_gsp_selectStatement);
                    break;
                case Kw::kSet:
                case Kw::kWhere:
                case Kw::kGroup:
                case Kw::kOrder:
                case Kw::kHaving:
                case Kw::kLimit:
                case Kw::kUnion:
                case Kw::kIntersect:
                case Kw::kExcept:
                case Kw::kMinus:
                case Kw::kWindow:
                case Kw::kFetch:
                case Kw::kOffset:
                case Kw::kFor:
                case Kw::kReturning:
                case Kw::kValues:
                case Kw::kWhen:
                    list = false;
                    break;
                default:
                    break;
            }
            ++i;
        }
        return !expect || optional;
    }

    // A possibly qualified name at `i`: a table unless it is a WITH name or, in
    // a FROM list, a function (followed by a bracket). `required`: anything else rejects.
    bool tableName(std::size_t& i, std::size_t end, bool required, bool fromList = false) {
        auto part = [&](std::size_t j) {
            return j < end &&
                   (m_t[j].type == Tok::ident || (m_t[j].type == Tok::word && !reserved(m_t[j].kw)));
        };
        if (!part(i)) return !required;
        const std::size_t first = i;
        std::size_t j = i + 1;
        while (j + 1 < end && m_t[j].type == Tok::dot) {
            if (part(j + 1)) {
                j += 2;
            } else if (m_t[j + 1].type == Tok::dot) {
                ++j;  // db..t: the default schema
            } else {
                break;
            }
        }
        i = j;
        if (fromList && j < end && m_t[j].type == Tok::lparen) return true;
        if (j == first + 1 && isCte(first)) return true;
        std::uint32_t start = static_cast<std::uint32_t>(m_p.names.size());
        for (std::size_t k = first; k < j; ++k) {
            const Token& t = m_t[k];
            if (t.type == Tok::dot) {
                m_p.names.push_back('.');
                continue;
            }
            const char* s = m_p.text + t.start;
            for (std::uint32_t n = 0; n < t.length; ++n) {
                m_p.names.push_back(s[n]);
                if (t.type == Tok::ident && s[n] == t.quote) ++n;  // doubled quote
            }
        }
        m_p.nodes.push_back(Node{t_gsp_objectname, start,
                                 static_cast<std::uint32_t>(m_p.names.size()) - start, m_p.statement});
        return true;
    }

    bool isCte(std::size_t i) const {
        const Token& t = m_t[i];
        for (std::uint32_t c : m_p.cte) {
            const Token& n = m_t[c];
            if (n.length == t.length && strncasecmp(m_p.text + n.start, m_p.text + t.start, t.length) == 0)
                return true;
        }
        return false;
    }

    gsp_sqlparser& m_p;
    const std::vector<Token>& m_t;
};

std::atomic<std::uint64_t> g_created{0};

}  // namespace dpi::sql

extern "C" {

int gsp_parser_create(gsp_dbvendor vendor, gsp_sqlparser** parser) {
    if (!parser) return 1;
    if (vendor != dbvmssql && vendor != dbvoracle && vendor != dbvmysql && vendor != dbvpostgresql) return 1;
    *parser = new (std::nothrow) gsp_sqlparser(vendor);
    if (!*parser) return 1;
    dpi::sql::g_created.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int gsp_check_syntax(gsp_sqlparser* p, const char* text) {
    if (!p || !text) return 1;
    p->tokens.clear();
    p->nodes.clear();
    p->names.clear();
    p->list.clear();
    p->statements.clear();
    p->statement = 0;
    p->text = text;
    std::size_t n = std::strlen(text);
    if (n > UINT32_MAX / 2) return 1;
    p->size = static_cast<std::uint32_t>(n);
    try {
        p->tokens.reserve(n / 4 + 8);
        if (!dpi::sql::Tokenizer(*p).run() || !dpi::sql::Walker(*p).script()) {
            p->nodes.clear();
            return 1;
        }
        p->list.resize(p->nodes.size());
        p->statements.assign(p->statement, gsp_statement{nullptr});
        gsp_node* last = nullptr;
        std::uint32_t lastStatement = UINT32_MAX;
        for (std::size_t k = 0; k < p->nodes.size(); ++k) {
            const dpi::sql::Node& r = p->nodes[k];
            gsp_node& g = p->list[k];
            g = gsp_node{r.type, r.type == t_gsp_objectname ? dbobj_table : 0, nullptr,
                         r.type == t_gsp_objectname ? p->names.data() + r.nameStart : nullptr, r.nameLength};
            if (r.statement != lastStatement) {
                p->statements[r.statement].first = &g;
                lastStatement = r.statement;
            } else if (last) {
                last->next = &g;
            }
            last = &g;
        }
    } catch (const std::bad_alloc&) {
        p->nodes.clear();
        p->list.clear();
        p->statements.clear();
        return 1;
    }
    p->text = nullptr;
    return 0;
}

int32_t gsp_statement_count(const gsp_sqlparser* p) {
    return p ? static_cast<int32_t>(p->statements.size()) : 0;
}

const gsp_statement* gsp_statement_at(const gsp_sqlparser* p, int32_t i) {
    if (!p || i < 0 || static_cast<std::size_t>(i) >= p->statements.size()) return nullptr;
    return &p->statements[static_cast<std::size_t>(i)];
}

char* gsp_node_text(const gsp_node* node) {
    if (!node || !node->text) return nullptr;
    char* out = static_cast<char*>(std::malloc(node->textLength + 1));
    if (!out) return nullptr;
    std::memcpy(out, node->text, node->textLength);
    out[node->textLength] = '\0';
    return out;
}

void gsp_free(void* text) { std::free(text); }

void gsp_parser_free(gsp_sqlparser* p) { delete p; }

uint64_t gsp_parsers_created(void) { return dpi::sql::g_created.load(std::memory_order_relaxed); }
}
