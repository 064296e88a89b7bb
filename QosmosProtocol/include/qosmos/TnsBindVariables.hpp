// Bind variables of Oracle SQL and PL/SQL texts sent over one TNS flow: values
// assigned with ":name := value" or as the target of "SELECT ... INTO :name"
// are remembered per flow and put in place of later references to the name.
// Plain functions over plain records; failure is a null result. Everything is
// bounded: variables per flow, the size of a name and a value, and the text
// after substitution (a text that would outgrow it is left as sent).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace qosmos::handlers {

inline constexpr std::size_t kTnsMaxVariables = 1000;
inline constexpr std::size_t kTnsMaxName = 128;  // the leading ':' included
inline constexpr std::size_t kTnsMaxValue = 4096;
inline constexpr std::size_t kTnsMaxQuery = 256 * 1024;  // text after substitution

struct tns_bind {
    std::string name;  // with its leading ':'
    std::string value;
};

// A reference met in the text being scanned: the variable as it was then.
struct tns_sub {
    tns_bind bind;
    std::size_t position = 0;  // offset of the reference's ':'
};

struct tns_ctx {
    std::deque<tns_bind> vars;  // newest first
    std::vector<tns_sub> subs;  // in text order, during one scan
    std::int32_t var_count = 0;
};

void tns_ctx_init(tns_ctx& ctx);
void tns_ctx_cleanup(tns_ctx& ctx);
// Stores copies (up to the lengths or an earlier NUL byte) as the newest
// variable; beyond kTnsMaxVariables the oldest goes. A name or value over its
// bound is not stored.
void tns_ctx_store_var(tns_ctx& ctx, const char* name, std::size_t nameLength, const char* value,
                       std::size_t valueLength);
void tns_ctx_add_sub(tns_ctx& ctx, const tns_bind& variable, std::size_t position);
// Scans the text: remembers its assignments, and returns it with the known
// references replaced by their values; null when nothing was replaced or the
// result would exceed kTnsMaxQuery.
std::optional<std::string> tnsparser_process(const char* text, std::size_t length, tns_ctx& ctx,
                                             std::size_t& outLength);
// tnsparser_process on the text up to its first NUL byte within maxLength;
// null for a null text or a maximum of 0.
std::optional<std::string> tns_query_sub_bind_vars_string(tns_ctx& ctx, const char* text,
                                                          std::size_t maxLength, std::size_t& outLength);

}  // namespace qosmos::handlers
