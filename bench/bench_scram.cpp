// The client's share of a login's CPU: the PLAIN message against one whole
// SCRAM exchange (SASLprep, both messages, PBKDF2 at the usual 4096
// iterations, the server signature's check) for each hash.
#include <benchmark/benchmark.h>

#include <string>

#include "xmpp/sasl.h"
#include "xmpp/scram.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;


void BM_PlainAuth(benchmark::State& state) {
    for (auto _ : state) {
        std::string auth = "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" +
                           encodeBase64(plainMessage("alice", "alicepw")) + "</auth>\n";
        benchmark::DoNotOptimize(auth);
    }
}
BENCHMARK(BM_PlainAuth);

// One round: everything the client computes for a login, with the server's
// first message fixed.
void BM_ScramClient(benchmark::State& state, ScramHash hash, long iterations) {
    const std::string nonce = "fyko+d2lbbFgONRv9qkxdawL";
    const std::string serverFirst =
        "r=" + nonce + "3rfcNHYJY1ZVvWVs7j,s=QSXCR+Q6sek8bf92,i=" + std::to_string(iterations);
    for (auto _ : state) {
        auto password = saslPrep("alicepw");
        ScramClient client(hash, "alice", *password, ScramBinding{'y', {}}, nonce);
        benchmark::DoNotOptimize(client.clientFirst());
        auto final = client.clientFinal(serverFirst);
        benchmark::DoNotOptimize(final);
        // A wrong signature costs the same check as a right one.
        benchmark::DoNotOptimize(client.verify("v=AAAA").has_value());
    }
}
BENCHMARK_CAPTURE(BM_ScramClient, sha1_4096, ScramHash::Sha1, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScramClient, sha256_4096, ScramHash::Sha256, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScramClient, sha512_4096, ScramHash::Sha512, 4096)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ScramClient, sha1_10000_as_prosody, ScramHash::Sha1, 10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
