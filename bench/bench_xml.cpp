// Throughput of the incoming XML reader against bare expat on the same bytes,
// and of escaping.
#include <benchmark/benchmark.h>
#include <expat.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "xml/escape.h"
#include "xml/xmlstream.h"
#include "xmpp/elements.h"

namespace {

using namespace nw::xmpp;

using namespace nw::xml;

const char kHeader[] =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams' "
    "id='c2s-7a1f' from='example.com' version='1.0' xml:lang='en'>";

// A run of typical stanzas: chat messages with bodies, presences, IQs with
// payloads, with the odd keep-alive white space between them.
std::string stanzas(int count) {
    // Of every four rounds two give a message, one a presence and one a pair of IQs, so four
    // rounds make five stanzas: 40000 rounds make 50000. The numbers in the ids and texts come
    // from the round, so the same count always gives the same bytes.
    std::string s;
    for (int i = 0; i < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 4) {
            case 0:
            case 1:
                s += "<message from='alice@example.com/laptop-" + n + "' to='bot@example.com/nudgewire' type='chat' id='m" + n +
                     "' xml:lang='en'><body>The build #" + n +
                     " finished: 1532 tests passed, 0 failed &amp; 3 skipped. See the log for the details, "
                     "caf\xC3\xA9.</body><active xmlns='http://jabber.org/protocol/chatstates'/></message>";
                break;
            case 2:
                s += "<presence from='carol@example.org/phone' to='bot@example.com/nudgewire'><show>away</show>"
                     "<status>In a meeting until 3</status><priority>5</priority>"
                     "<c xmlns='http://jabber.org/protocol/caps' hash='sha-1' node='https://example.org/client' "
                     "ver='QgayPKawpkPSDYmwT/WM94uAlu0='/></presence>";
                break;
            default:
                s += "<iq from='example.com' to='bot@example.com/nudgewire' id='ping-" + n +
                     "' type='get'><ping xmlns='urn:xmpp:ping'/></iq>\n"
                     "<iq from='example.com' to='bot@example.com/nudgewire' id='disco-" + n +
                     "' type='get'><query xmlns='http://jabber.org/protocol/disco#info' "
                     "node='urn:xmpp:x'><identity category='client' type='bot'/></query></iq>";
                break;
        }
        // Rounds divisible by 16 are messages, so this white space falls between stanzas and never
        // inside one.
        if (i % 16 == 0) s += "\n";
    }
    return s;
}

// Built once, on the first call, and kept until the program ends, so sources may hold a reference
// to it.
const std::string& testStream() {
    static const std::string s = std::string(kHeader) + stanzas(40000) + "</stream:stream>";
    return s;
}

// Keeps a reference, so the data must outlive the source. At the end of the data n becomes 0,
// which is how the reader learns that the input is over.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::string& data) : data_(data) {}
    nw::Result<size_t> read(char* buf, size_t len) override {
        const size_t n = std::min(len, data_.size() - pos_);
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    const std::string& data_;
    size_t pos_ = 0;
};

// One pass of the stream through readElement; the number of elements read.
size_t readerPass(const std::string& data, benchmark::State& state) {
    MemorySource src(data);
    XmlReader reader(src, nullptr);
    auto header = reader.nextStartTag();
    if (!header) state.SkipWithError(header.error().text.c_str());
    size_t elements = 0;
    for (;;) {
        auto e = readElement(reader);
        if (!e) {
            // The loop can only end through an error. The text "EOF" is the expected one, after
            // the closing tag of the stream; any other marks the benchmark as failed.
            if (e.error().text != "EOF") state.SkipWithError(e.error().text.c_str());
            break;
        }
        ++elements;
        benchmark::DoNotOptimize(e);
    }
    return elements;
}

// The same bytes through expat alone, namespace-aware, no handlers, in the
// same 4096-byte blocks.
void expatPass(const std::string& data, benchmark::State& state) {
    // With namespaces on, expat joins URI and local name with this separator, a character that XML
    // 1.0 does not allow in a document.
    XML_Parser p = XML_ParserCreateNS("UTF-8", '\x01');
    for (size_t pos = 0; pos < data.size(); pos += 4096) {
        const size_t n = std::min<size_t>(4096, data.size() - pos);
        // Copying into expat's own buffer costs one memcpy a block, as MemorySource does for the
        // reader, so neither side is spared that work.
        void* buf = XML_GetBuffer(p, 4096);
        std::memcpy(buf, data.data() + pos, n);
        if (XML_ParseBuffer(p, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) state.SkipWithError("expat");
    }
    // The empty final call makes expat check that the document is complete, which holds because
    // the test stream closes its root element.
    if (XML_ParseBuffer(p, 0, XML_TRUE) != XML_STATUS_OK) state.SkipWithError("expat final");
    XML_ParserFree(p);
}

// Both side by side, in turns within every iteration, so that a change in the
// machine's speed during the run touches both figures alike. The time shown
// is the reader's; the counters give both rates and their ratio.
void BM_ReaderAgainstExpat(benchmark::State& state) {
    using Clock = std::chrono::steady_clock;
    const std::string& data = testStream();
    double readerSeconds = 0, expatSeconds = 0;
    size_t elements = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        elements += readerPass(data, state);
        const auto t1 = Clock::now();
        expatPass(data, state);
        const auto t2 = Clock::now();
        const double r = std::chrono::duration<double>(t1 - t0).count();
        readerSeconds += r;
        expatSeconds += std::chrono::duration<double>(t2 - t1).count();
        // Only the reader's share is reported. UseManualTime also makes MinTime count just this
        // share, so the run lasts longer than three seconds by the time expat takes.
        state.SetIterationTime(r);
    }
    const double mb = static_cast<double>(state.iterations()) * static_cast<double>(data.size()) / 1e6;
    state.counters["reader_MB/s"] = mb / readerSeconds;
    state.counters["expat_MB/s"] = mb / expatSeconds;
    // The ratio of the rates is the inverse ratio of the times, as both sides handle the same
    // bytes: 2 s for the reader and 1 s for expat give 0.5, half of expat's speed.
    state.counters["reader/expat"] = expatSeconds / readerSeconds;
    state.counters["elements/s"] = static_cast<double>(elements) / readerSeconds;
}
BENCHMARK(BM_ReaderAgainstExpat)->UseManualTime()->MinTime(3)->Unit(benchmark::kMillisecond);

// An endless stream made on the fly: the reader's memory must not grow with
// the amount read.
class EndlessSource : public ByteSource {
public:
    EndlessSource() : block_(stanzas(64)), head_(kHeader) {}
    // Serves the header once, then the same block again and again. An emptied head_ is the sign
    // that the header is done. A read stops at the end of the current piece, so it may return less
    // than len, but it never returns 0 for a len above 0.
    nw::Result<size_t> read(char* buf, size_t len) override {
        const std::string& from = head_.empty() ? block_ : head_;
        const size_t n = std::min(len, from.size() - pos_);
        std::memcpy(buf, from.data() + pos_, n);
        pos_ += n;
        if (pos_ == from.size()) {
            pos_ = 0;
            head_.clear();
        }
        total += n;
        return n;
    }
    size_t total = 0;

private:
    std::string block_;
    std::string head_;
    size_t pos_ = 0;
};

// Linux gives this figure in KiB. It is the highest value so far and never falls, so a difference
// of two calls tells by how much the peak rose in between.
long maxRssKiB() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

void BM_ReadElementLongStream(benchmark::State& state) {
    const long before = maxRssKiB();
    size_t total = 0;
    for (auto _ : state) {
        EndlessSource src;
        XmlReader reader(src, nullptr);
        if (!reader.nextStartTag()) state.SkipWithError("header");
        // The argument is in MiB: 256 stands for 268435456 bytes. The source counts what it has
        // handed out, which may be ahead of what has been parsed, and the check comes between
        // elements, so the total can pass the limit a little.
        while (src.total < static_cast<size_t>(state.range(0)) << 20) {
            auto e = readElement(reader);
            if (!e) {
                state.SkipWithError(e.error().text.c_str());
                break;
            }
            benchmark::DoNotOptimize(e);
        }
        total += src.total;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
    state.counters["maxrss_growth_KiB"] = static_cast<double>(maxRssKiB() - before);
}
BENCHMARK(BM_ReadElementLongStream)->Arg(256)->Iterations(1)->Unit(benchmark::kMillisecond);

// Tokens just under the reader's 1 MiB bound, one after another, where the
// stream features are awaited: a parser that scanned an unfinished token again
// from its start at every block would take time quadratic in its size. The
// tokens' fillers hold what a watch for their ends has to look at and pass.
std::string nearLimit(const std::string& open, const std::string& unit, const std::string& close) {
    // A unit is added only while the result stays below the bound less 1024 bytes. With a bound of
    // 1048576, the plain comment token stops at 1047551 bytes, one short of 1047552.
    std::string s = open;
    while (s.size() + unit.size() + close.size() < kMaxElementBytes - 1024) s += unit;
    return s + close;
}

// Serves the header, then the token `left_` times, then the features. now_ points at the current
// piece, at first at this object's own head_, so a copy of the object would still point into the
// first one. The token is held by reference and must outlive the source.
class NearLimitSource : public ByteSource {
public:
    NearLimitSource(const std::string& token, int count) : token_(token), left_(count) {}
    nw::Result<size_t> read(char* buf, size_t len) override {
        // Moves on only when the current piece is used up, so pieces never mix within one read. A
        // loop rather than a single step, so that an empty piece is passed over instead of
        // returning 0, which would mean the end of the input.
        while (pos_ == now_->size()) {
            pos_ = 0;
            if (left_ > 0) {
                --left_;
                now_ = &token_;
            } else if (now_ != &tail_) {
                now_ = &tail_;
            } else {
                return size_t{0};
            }
        }
        const size_t n = std::min(len, now_->size() - pos_);
        std::memcpy(buf, now_->data() + pos_, n);
        pos_ += n;
        total += n;
        return n;
    }
    size_t total = 0;

private:
    const std::string head_ = kHeader;
    const std::string& token_;
    const std::string tail_ = "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/></stream:features>";
    const std::string* now_ = &head_;
    size_t pos_ = 0;
    int left_;
};

// BENCHMARK_CAPTURE evaluates nearLimit as an argument of this call, so the token is built before
// the timed loop starts and lives until the function returns, as the source's reference needs.
void BM_NearLimitTokens(benchmark::State& state, const std::string& token) {
    size_t total = 0;
    for (auto _ : state) {
        NearLimitSource src(token, static_cast<int>(state.range(0)));
        XmlReader reader(src, nullptr);
        if (!reader.nextStartTag()) state.SkipWithError("header");
        for (;;) {  // the elements before the features are unexpected
            auto e = readElement(reader);
            // The features are the first element that is accepted, so success ends the pass. An
            // "unexpected" error means that one token was read and refused, and the loop goes on;
            // any other error ends the run.
            if (e) break;
            if (!e.error().text.starts_with("unexpected XMPP message")) {
                state.SkipWithError(e.error().text.c_str());
                break;
            }
        }
        total += src.total;
    }
    state.SetBytesProcessed(static_cast<int64_t>(total));
}
// One iteration is enough: 300 tokens of nearly 1 MiB make about 314 MB.
BENCHMARK_CAPTURE(BM_NearLimitTokens, comments, nearLimit("<!--", "c", "-->"))
    ->Arg(300)->Iterations(1)->Unit(benchmark::kMillisecond);
// Each dash could be the start of the comment's end and has to be ruled out by the letter after
// it.
BENCHMARK_CAPTURE(BM_NearLimitTokens, comments_with_dashes, nearLimit("<!--", "-c", "-->"))
    ->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
// The value is in single quotes, so neither the greater-than sign nor the double quote in the
// filler ends the tag or the value.
BENCHMARK_CAPTURE(BM_NearLimitTokens, attributes, nearLimit("<x a='", "b>\"", "'/>"))
    ->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);
// Each question mark could begin the end of the instruction, but a dash follows it until the real
// end.
BENCHMARK_CAPTURE(BM_NearLimitTokens, instructions, nearLimit("<?p ", "?-", "?>"))
    ->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond);

// The text mixes long plain stretches with a few markup characters, quotes, a line break and a
// three-byte UTF-8 dash. The rate counts the input's bytes, not those of the escaped result.
void BM_EscapeXml(benchmark::State& state) {
    const std::string text =
        "Disk /var is 93% full on host db-2 (12.4 GiB left).\nRun 'du -sh /var/*' & check <logs>; "
        "contact ops@example.com \xE2\x80\x94 ticket #4711.";
    for (auto _ : state) benchmark::DoNotOptimize(escapeXml(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_EscapeXml);

}  // namespace

BENCHMARK_MAIN();
