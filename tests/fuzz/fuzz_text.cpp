// The line-safe text, the cut text and the debug echo's filter over any
// bytes, checked against a reading of UTF-8 of this target's own: the table
// of well-formed byte sequences of the Unicode standard (Table 3-7), and its
// maximal subparts (section 3.9) where a sequence is not well formed.
//
// The first byte is the cut's limit; the second picks how the rest, the
// text, is split into blocks for the echo filter.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "util/text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// Table 3-7: for each row, the range of each byte of the sequence.
struct Row {
    std::size_t length;
    unsigned char lo[4], hi[4];
};
constexpr Row kWellFormed[] = {
    {1, {0x00}, {0x7F}},
    {2, {0xC2, 0x80}, {0xDF, 0xBF}},
    {3, {0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}},
    {3, {0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}},
    {3, {0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}},
    {3, {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}},
    {4, {0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}},
    {4, {0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}},
    {4, {0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}},
};

// What starts at `s[at]`: a well-formed sequence and its code point, or the
// maximal subpart there (the longest start of a row's sequence, at least one
// byte).
struct Unit {
    std::size_t length;
    bool wellFormed;
    char32_t cp;
};

Unit unitAt(std::string_view s, std::size_t at) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[at + k]); };
    for (const Row& r : kWellFormed) {
        if (byte(0) < r.lo[0] || byte(0) > r.hi[0]) continue;
        std::size_t k = 1;
        while (k < r.length && at + k < s.size() && byte(k) >= r.lo[k] && byte(k) <= r.hi[k]) ++k;
        if (k < r.length) return {k, false, 0};
        // The payload bits: 7 of a lone byte, 5, 4 or 3 of a lead byte, 6 of the others.
        char32_t cp = byte(0) & (r.length == 1 ? 0x7F : 0x7F >> r.length);
        for (k = 1; k < r.length; ++k) cp = (cp << 6) | (byte(k) & 0x3F);
        return {r.length, true, cp};
    }
    return {1, false, 0};
}

bool isC1(char32_t cp) { return cp >= 0x80 && cp <= 0x9F; }
bool isSeparator(char32_t cp) { return cp == 0x2028 || cp == 0x2029; }
// The characters of the Bidi_Control property.
bool isBidiControl(char32_t cp) {
    return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

// What may not stand in a line: C0, DEL, C1, bidirectional controls, U+2028/9.
bool breaksALine(char32_t cp) { return cp < 0x20 || cp == 0x7F || isC1(cp) || isSeparator(cp) || isBidiControl(cp); }

// What may not reach a terminal from the echo: C0 but tab, LF and CR; DEL; C1; U+2028/9.
bool drivesATerminal(char32_t cp) {
    return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || cp == 0x7F || isC1(cp) || isSeparator(cp);
}

// Calls `f(at, unit)` for each unit of `s` in turn.
template <class F>
void forEachUnit(std::string_view s, F f) {
    for (std::size_t at = 0; at < s.size();) {
        const Unit u = unitAt(s, at);
        f(at, u);
        at += u.length;
    }
}

// Whether `s` is well-formed UTF-8, and holds no character that `banned` names.
bool wellFormed(std::string_view s, bool (*banned)(char32_t) = nullptr) {
    bool ok = true;
    forEachUnit(s, [&](std::size_t, const Unit& u) { ok = ok && u.wellFormed && !(banned && banned(u.cp)); });
    return ok;
}

// The line-safe text: each character that may stand in a line as it was,
// U+FFFD for any other and for each maximal subpart. Where the text was clean
// already, this is the text itself.
std::string expectedLine(std::string_view s) {
    std::string out;
    forEachUnit(s, [&](std::size_t at, const Unit& u) {
        out.append(u.wellFormed && !breaksALine(u.cp) ? s.substr(at, u.length) : kReplacement);
    });
    return out;
}

// The echo's view: well-formed characters kept unless they drive a
// terminal, ill-formed bytes one by one, as received unless they are C1.
std::string expectedEcho(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const Unit u = unitAt(s, i);
        if (u.wellFormed) {
            if (drivesATerminal(u.cp))
                out.append(kReplacement);
            else
                out.append(s.substr(i, u.length));
            i += u.length;
            continue;
        }
        if (isC1(static_cast<unsigned char>(s[i])))
            out.append(kReplacement);
        else
            out.push_back(s[i]);
        ++i;
    }
    return out;
}

// The echo over `text` cut into blocks of sizes from `seed` (0 to `most` bytes each).
std::string echoInBlocks(std::string_view text, std::uint8_t seed, std::size_t most) {
    nw::EchoFilter filter;
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        seed = static_cast<std::uint8_t>(seed * 73 + 41);
        const std::size_t n = std::min(text.size() - at, static_cast<std::size_t>(seed) % (most + 1));
        out += filter.take(text.substr(at, n));
        at += n;
    }
    return out + filter.rest();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const std::size_t limit = data[0];
    const std::uint8_t seed = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);

    // The line-safe text: valid UTF-8, nothing that breaks a line, and the
    // text itself wherever it was clean.
    const std::string line = nw::oneLine(text);
    if (!wellFormed(line, breaksALine)) std::abort();
    if (line != expectedLine(text)) std::abort();

    // The cut: at most limit + 3 bytes, valid UTF-8; the line-safe text when
    // that fits, else the longest start of it that fits and ends between
    // characters, marked.
    const std::string cut = nw::cutText(text, limit);
    if (cut.size() > limit + kEllipsis.size() || !wellFormed(cut)) std::abort();
    if (line.size() <= limit) {
        if (cut != line) std::abort();
    } else {
        if (!cut.ends_with(kEllipsis)) std::abort();
        const std::string_view kept = std::string_view(cut).substr(0, cut.size() - kEllipsis.size());
        if (kept.size() > limit || !line.starts_with(kept)) std::abort();
        if (kept.size() + unitAt(line, kept.size()).length <= limit) std::abort();
    }

    // The echo: the same over any split of the text into blocks as over the
    // whole at once, and what the reading above expects.
    nw::EchoFilter once;
    std::string whole = once.take(text);
    whole += once.rest();
    if (whole != expectedEcho(text)) std::abort();
    if (echoInBlocks(text, seed, 5) != whole || echoInBlocks(text, seed ^ 0x5A, 64) != whole) std::abort();
    return 0;
}
