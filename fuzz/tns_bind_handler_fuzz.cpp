// Bind-variable substitution of TNS queries on hostile text: the input is cut
// at NUL-free newlines into texts sent one after the other over one flow.
#include <qosmos/TnsBindVariables.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qosmos::handlers::tns_ctx ctx;
    qosmos::handlers::tns_ctx_init(ctx);
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && data[i] != '\n') continue;
        // An exact-size copy, so that any over-read is caught.
        std::vector<char> text(data + start, data + i);
        size_t n = 0;
        auto out = qosmos::handlers::tns_query_sub_bind_vars_string(ctx, text.data(), text.size(), n);
        if (out && (out->size() != n || n > qosmos::handlers::kTnsMaxQuery)) std::abort();
        start = i + 1;
    }
    qosmos::handlers::tns_ctx_cleanup(ctx);
    return 0;
}
