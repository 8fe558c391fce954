// Build-time generator of the printable-character table used by the quoted
// form of the command line's messages and listing.
//
//   cli_unicode_gen <UnicodeData.txt> <output.cpp>
//
// A code point counts as printable when its general category is a letter (L*),
// mark (M*), number (N*), punctuation (P*) or symbol (S*), or when it is
// U+0020. Everything else (other spaces, separators, controls, format
// characters, surrogates, private use, unassigned) is not. Ranges written as a
// "<..., First>" / "<..., Last>" pair of lines take the category of the pair.

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Range {
    std::uint32_t first;
    std::uint32_t last;
};

bool parseHex(const std::string& s, std::uint32_t& out) {
    if (s.empty() || s.size() > 6) return false;
    std::uint32_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    if (v > 0x10FFFF) return false;
    out = v;
    return true;
}

bool endsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool printableCategory(const std::string& cat) {
    if (cat.size() != 2) return false;
    switch (cat[0]) {
        case 'L': case 'M': case 'N': case 'P': case 'S': return true;
        default: return false;
    }
}

int fail(const std::string& where, const std::string& what) {
    std::cerr << "cli_unicode_gen: " << where << ": " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: cli_unicode_gen <UnicodeData.txt> <output.cpp>\n";
        return 2;
    }
    const std::string inPath = argv[1];
    const std::string outPath = argv[2];

    std::ifstream in(inPath);
    if (!in) return fail(inPath, "cannot open");

    std::vector<Range> ranges;
    auto add = [&ranges](std::uint32_t first, std::uint32_t last) {
        if (!ranges.empty() && ranges.back().last + 1 == first) ranges.back().last = last;
        else ranges.push_back({first, last});
    };

    std::string line;
    long lineNo = 0;
    bool havePrev = false;
    std::uint32_t prev = 0;
    bool inPair = false;          // a "<..., First>" line awaits its "Last"
    std::uint32_t pairFirst = 0;
    std::string pairCategory;
    std::size_t entries = 0;

    while (std::getline(in, line)) {
        ++lineNo;
        const std::string where = inPath + ":" + std::to_string(lineNo);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;

        std::vector<std::string> fields;
        std::stringstream ss(line);
        std::string f;
        while (std::getline(ss, f, ';')) fields.push_back(f);
        if (fields.size() < 3) return fail(where, "fewer than three fields");

        std::uint32_t cp;
        if (!parseHex(fields[0], cp)) return fail(where, "bad code point \"" + fields[0] + "\"");
        if (havePrev && cp <= prev) return fail(where, "code points out of order");
        havePrev = true;
        prev = cp;
        ++entries;

        const std::string& name = fields[1];
        const std::string& cat = fields[2];
        const bool isFirst = !name.empty() && name.front() == '<' && endsWith(name, ", First>");
        const bool isLast = !name.empty() && name.front() == '<' && endsWith(name, ", Last>");

        if (inPair) {
            if (!isLast) return fail(where, "range start without its \"Last\" line");
            if (cat != pairCategory) return fail(where, "range ends with another category");
            if (printableCategory(pairCategory)) add(pairFirst, cp);
            inPair = false;
            continue;
        }
        if (isLast) return fail(where, "\"Last\" line without a range start");
        if (isFirst) {
            inPair = true;
            pairFirst = cp;
            pairCategory = cat;
            continue;
        }
        if (printableCategory(cat) || cp == 0x20) add(cp, cp);
    }
    if (in.bad()) return fail(inPath, "read error");
    if (inPair) return fail(inPath, "file ends inside a range");
    if (entries < 1000) return fail(inPath, "too few entries for a character database");

    std::ofstream out(outPath, std::ios::trunc);
    if (!out) return fail(outPath, "cannot create");
    out << "// Generated at build time by cli_unicode_gen from UnicodeData.txt. Do not edit.\n"
        << "#include \"cli/unicode_table.h\"\n\n"
        << "namespace nw::cli::unicode {\n\n"
        << "namespace {\n"
        << "constexpr CodeRange kPrintable[] = {\n";
    char buf[64];
    for (const Range& r : ranges) {
        std::snprintf(buf, sizeof buf, "    {0x%05X, 0x%05X},\n", static_cast<unsigned>(r.first),
                      static_cast<unsigned>(r.last));
        out << buf;
    }
    out << "};\n"
        << "}  // namespace\n\n"
        << "std::span<const CodeRange> printableRanges() { return kPrintable; }\n\n"
        << "}  // namespace nw::cli::unicode\n";
    out.close();
    if (!out) {
        std::remove(outPath.c_str());
        return fail(outPath, "write error");
    }
    return 0;
}
