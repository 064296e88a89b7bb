// The captured-traffic HTTP parser on the reassembled streams of the HTTP
// capture fixtures (tests/http/), as the DPI dissector and the HTTP decoder
// feed it: piece by piece, each direction with its own parser.
#include "http_fixture_streams.hpp"

#include <benchmark/benchmark.h>
#include <dozi/http/parser.hpp>

#include <memory>
#include <string>
#include <vector>

namespace {

using bench_http::Piece;
using bench_http::Stream;
using bench_http::streams;

// Parses one direction of a stream; returns its bytes.
std::size_t parseDirection(const Stream& s, bool fromClient, std::size_t max_content, bool digest) {
    dozi::http::parser p(fromClient, max_content);
    std::size_t sum = 0;
    if (digest)
        p.set_body_callback([&](std::string_view b) { sum += static_cast<unsigned char>(b.front()); });
    dozi::http::request req;
    dozi::http::response res;
    dozi::http::message& m = fromClient ? static_cast<dozi::http::message&>(req) : res;
    std::size_t bytes = 0;
    boost::system::error_code ec;
    for (const Piece& piece : s) {
        if (piece.fromClient != fromClient) continue;
        bytes += piece.data.size();
        p.set_read_buffer(piece.data.data(), piece.data.size());
        while (p.bytes_available() > 0) {
            const boost::tribool r = p.parse(m, ec);
            if (r == true || r == false) {
                m.clear();
                p.reset();
            }
        }
    }
    benchmark::DoNotOptimize(sum);
    return bytes;
}

// Bodies not kept (maximum 0), with a callback that sees every body byte
// (where a digest would run), and bodies kept up to the default maximum.
void BM_ParseFixtures(benchmark::State& state) {
    const std::size_t max_content = state.range(0) ? dozi::http::parser::DEFAULT_MAX_CONTENT_LENGTH : 0;
    const bool digest = state.range(1) != 0;
    std::size_t bytes = 0;
    for (auto _ : state)
        for (const Stream& s : streams())
            bytes +=
                parseDirection(s, true, max_content, digest) + parseDirection(s, false, max_content, digest);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_ParseFixtures)->ArgNames({"kept", "callback"})->Args({0, 0})->Args({0, 1})->Args({1, 0});

}  // namespace
