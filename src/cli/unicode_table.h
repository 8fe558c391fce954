// Which code points the quoted form may show as they are.
#pragma once

#include <cstdint>
#include <span>

namespace nw::cli::unicode {

// A closed range of code points, first <= last.
struct CodeRange {
    std::uint32_t first;
    std::uint32_t last;
};

// The printable code points (general categories L, M, N, P, S, plus U+0020)
// as ascending, disjoint, non-adjacent ranges. The table is generated at build
// time from UnicodeData.txt.
std::span<const CodeRange> printableRanges();

}  // namespace nw::cli::unicode
