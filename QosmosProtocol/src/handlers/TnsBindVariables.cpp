#include <qosmos/TnsBindVariables.hpp>

#include <cstring>

namespace qosmos::handlers {

namespace tns_bind_detail {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool isNameChar(char c) { return isAlnum(c) || c == '_' || c == '#' || c == '$'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

bool equalsIgnoringCase(const char* a, const char* b, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// The end of a quoted run opened at `i` (a quotation mark of either kind closes it).
std::size_t skipQuoted(const char* t, std::size_t n, std::size_t i) {
    std::size_t j = i + 1;
    while (j < n) {
        if (t[j] == '\\') {
            j += 2;
        } else if (t[j] == '\'' || t[j] == '"') {
            return j + 1;
        } else {
            ++j;
        }
    }
    return n;
}

// The first ';' or '/' outside quoted runs from `i`, or the end.
std::size_t valueEnd(const char* t, std::size_t n, std::size_t i) {
    while (i < n) {
        char c = t[i];
        if (c == '\'' || c == '"') {
            i = skipQuoted(t, n, i);
        } else if (c == '\\') {
            i += 2;
        } else if (c == ';' || c == '/') {
            return i;
        } else {
            ++i;
        }
    }
    return n;
}

// A name starts at `i` (':' and a letter or digit): its end.
std::size_t nameEnd(const char* t, std::size_t n, std::size_t i) {
    if (i + 1 >= n || t[i] != ':' || !isAlnum(t[i + 1])) return i;
    std::size_t j = i + 1;
    while (j < n && isNameChar(t[j])) ++j;
    return j;
}

std::size_t skipSpace(const char* t, std::size_t n, std::size_t i) {
    while (i < n && isSpace(t[i])) ++i;
    return i;
}

bool intoAt(const char* t, std::size_t n, std::size_t i) {
    return i > 0 && isSpace(t[i - 1]) && i + 5 < n && equalsIgnoringCase(t + i, "into", 4) &&
           isSpace(t[i + 4]);
}

bool selectAt(const char* t, std::size_t n, std::size_t i) {
    if (i + 6 >= n || !equalsIgnoringCase(t + i, "select", 6) || !isSpace(t[i + 6])) return false;
    if (i == 0) return true;
    char b = t[i - 1];
    return b == ' ' || b == '(' || b == '\t' || b == '\n' || b == '\r';
}

const tns_bind* find(const tns_ctx& ctx, const char* name, std::size_t length) {
    for (const auto& v : ctx.vars)
        if (v.name.size() == length && equalsIgnoringCase(v.name.data(), name, length)) return &v;
    return nullptr;
}

}  // namespace tns_bind_detail

void tns_ctx_init(tns_ctx& ctx) {
    ctx.vars.clear();
    ctx.subs.clear();
    ctx.var_count = 0;
}

void tns_ctx_cleanup(tns_ctx& ctx) { tns_ctx_init(ctx); }

void tns_ctx_store_var(tns_ctx& ctx, const char* name, std::size_t nameLength, const char* value,
                       std::size_t valueLength) {
    if (!name || !value) return;
    nameLength = ::strnlen(name, nameLength);
    valueLength = ::strnlen(value, valueLength);
    if (!nameLength || nameLength > kTnsMaxName || valueLength > kTnsMaxValue) return;
    ctx.vars.push_front({std::string(name, nameLength), std::string(value, valueLength)});
    if (ctx.vars.size() > kTnsMaxVariables) ctx.vars.pop_back();
    ctx.var_count = static_cast<std::int32_t>(ctx.vars.size());
}

void tns_ctx_add_sub(tns_ctx& ctx, const tns_bind& variable, std::size_t position) {
    ctx.subs.push_back({variable, position});
}

std::optional<std::string> tnsparser_process(const char* t, std::size_t n, tns_ctx& ctx,
                                             std::size_t& outLength) {
    using namespace tns_bind_detail;
    ctx.subs.clear();
    outLength = 0;
    if (!t) return std::nullopt;
    std::size_t out = n;  // the result's length, grown by each substitution
    bool tooLong = false;
    std::size_t statement = 0, firstSelect = std::string::npos;
    std::size_t i = 0;
    while (i < n) {
        char c = t[i];
        if (c == '\'' || c == '"') {
            i = skipQuoted(t, n, i);
            continue;
        }
        if (c == '\\') {
            i += 2;
            continue;
        }
        if (c == ';') {
            statement = i + 1;
            firstSelect = std::string::npos;
            ++i;
            continue;
        }
        if (c == ':') {
            std::size_t end = nameEnd(t, n, i);
            if (end == i) {
                ++i;
                continue;
            }
            std::size_t k = skipSpace(t, n, end);
            if (k + 2 < n && t[k] == ':' && t[k + 1] == '=') {
                std::size_t from = skipSpace(t, n, k + 2), to = valueEnd(t, n, from);
                if (to > from) tns_ctx_store_var(ctx, t + i, end - i, t + from, to - from);
                i = to;
                continue;
            }
            if (const tns_bind* v = find(ctx, t + i, end - i)) {
                out = out - v->name.size() + v->value.size();
                if (out > kTnsMaxQuery) tooLong = true;
                if (!tooLong) tns_ctx_add_sub(ctx, *v, i);
            }
            i = skipSpace(t, n, end);
            continue;
        }
        if (intoAt(t, n, i)) {
            std::size_t k = skipSpace(t, n, i + 4), end = nameEnd(t, n, k);
            if (end == k) {
                i += 4;
                continue;
            }
            if (firstSelect != std::string::npos) {
                std::string value = "(";
                value.append(t + firstSelect, i - firstSelect);
                value.append(t + end, valueEnd(t, n, end) - end);
                value += ")";
                tns_ctx_store_var(ctx, t + k, end - k, value.data(), value.size());
            }
            i = end;
            continue;
        }
        if (selectAt(t, n, i)) {
            if (firstSelect == std::string::npos || firstSelect < statement) firstSelect = i;
            i += 6;
            continue;
        }
        ++i;
    }
    if (ctx.subs.empty() || tooLong) {
        ctx.subs.clear();
        return std::nullopt;
    }
    std::string result;
    result.reserve(out);
    std::size_t from = 0;
    for (const auto& s : ctx.subs) {
        if (s.position < from || s.position + s.bind.name.size() > n) {
            ctx.subs.clear();
            return std::nullopt;
        }
        result.append(t + from, s.position - from);
        result += s.bind.value;
        from = s.position + s.bind.name.size();
    }
    result.append(t + from, n - from);
    ctx.subs.clear();
    if (result.size() != out) return std::nullopt;
    outLength = out;
    return result;
}

std::optional<std::string> tns_query_sub_bind_vars_string(tns_ctx& ctx, const char* text,
                                                          std::size_t maxLength, std::size_t& outLength) {
    outLength = 0;
    if (!text || !maxLength) return std::nullopt;
    return tnsparser_process(text, ::strnlen(text, maxLength), ctx, outLength);
}

}  // namespace qosmos::handlers
