// Cost of answering pings (read, recognise, answer) and of building and
// writing the alert, over an in-memory stream so that only our code is timed.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>

#include "xmpp/stanzas.h"
#include "xmpp/stream_reader.h"

namespace {

using namespace nw::xmpp;
using namespace nw::transport;
using namespace nw::xml;

// Serves a stream header, then the same stanza over and over; swallows writes.
class EndlessStream : public ByteStream {
public:
    // The stanza must not be empty: tryRead would copy nothing from it and loop for ever. The
    // header's root element is never closed, so the reader sees one stream that goes on without
    // end.
    explicit EndlessStream(std::string stanza)
        : header_("<stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'>"),
          stanza_(std::move(stanza)) {}

    // Fills the whole buffer, running on from one copy into the next. Once the header is gone, a
    // 100-byte stanza and a len of 250 give copies of 100, 100 and 50 bytes, and pos_ stays at 50
    // for the next call. The source is chosen anew on each turn because headerLeft_ may change
    // within a call.
    nw::Result<Attempt> tryRead(char* buf, size_t len) override {
        size_t n = 0;
        while (n < len) {
            const std::string& src = headerLeft_ ? header_ : stanza_;
            size_t k = std::min(len - n, src.size() - pos_);
            std::memcpy(buf + n, src.data() + pos_, k);
            n += k;
            pos_ += k;
            if (pos_ == src.size()) {
                pos_ = 0;
                headerLeft_ = false;
            }
        }
        return Attempt{n};
    }
    nw::Result<Attempt> tryWrite(const char*, size_t len) override {
        written += len;
        return Attempt{len};
    }
    // Reads always fill the buffer and writes take everything, so there is nothing to wait for and
    // the deadline is ignored.
    nw::Result<void> waitReadable(nw::Clock::time_point) override { return {}; }
    nw::Result<void> waitWritable(nw::Clock::time_point) override { return {}; }
    nw::Result<void> close() override { return {}; }
    bool isTls() const override { return false; }

    size_t written = 0;

private:
    std::string header_;
    std::string stanza_;
    bool headerLeft_ = true;
    size_t pos_ = 0;
};

// The raw pointer is taken before ownership moves into the connection, and is valid only as long
// as the returned session keeps that connection.
XmppSession sessionOver(std::unique_ptr<EndlessStream> stream, EndlessStream** raw) {
    *raw = stream.get();
    XmppSession s;
    s.connection = std::make_unique<Connection>(std::move(stream));
    // Needs the connection in place, since it is dereferenced here. Reading the header now keeps
    // it out of the timed loops.
    s.reader = nw::xmpp::streamReader(*s.connection, nullptr);
    (void)s.reader->nextStartTag();  // the stream header
    return s;
}

void BM_AnswerPing(benchmark::State& state) {
    EndlessStream* raw = nullptr;
    XmppSession s = sessionOver(std::make_unique<EndlessStream>(
                                    "<iq type='get' from='example.com' id='c2s1'>"
                                    "<ping xmlns='urn:xmpp:ping'/></iq>\n"),
                                &raw);
    for (auto _ : state) {
        auto r = receiveNext(s);
        if (!r) {
            state.SkipWithError(r.error().text.c_str());
            break;
        }
        benchmark::DoNotOptimize(r);
    }
    state.SetItemsProcessed(state.iterations());
    // kIsRate divides the sum by the elapsed time, so this shows bytes written per second.
    state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(raw->written), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnswerPing);

void BM_SendChat(benchmark::State& state) {
    EndlessStream* raw = nullptr;
    XmppSession s = sessionOver(std::make_unique<EndlessStream>("<presence/>"), &raw);
    std::string body;
    // Seven bytes in turn: plain letters, markup characters, a line break and a two-byte UTF-8
    // letter. The sizes used leave a remainder of 1 or 2 (4096 = 7 * 585 + 1), so the body never
    // ends in the middle of that letter.
    for (int64_t i = 0; i < state.range(0); ++i) body.push_back("ab<&\n\xc3\xa9"[i % 7]);
    ChatMessage m{"romeo@example.net", "chat", body};
    for (auto _ : state) {
        auto out = sendChat(s, m, "0123456789abcdef");
        benchmark::DoNotOptimize(out);
    }
    // Counts the body before escaping, not the bytes that reach the stream.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendChat)->Arg(64)->Arg(4096)->Arg(65536);

}  // namespace

BENCHMARK_MAIN();
