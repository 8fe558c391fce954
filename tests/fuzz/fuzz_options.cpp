// The option reader over fuzzed argument lists (words separated by NUL bytes;
// the first word also serves as configured server and user name).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/options.h"
#include "cli/quote.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> words(1);
    for (size_t i = 0; i < size; i++) {
        if (data[i] == 0) words.emplace_back();
        else words.back().push_back(static_cast<char>(data[i]));
    }
    nw::config::cfgStruct cfg;
    cfg.srv = words.front();
    cfg.usr = words.size() > 1 ? words[1] : "";
    cfg.notls = size % 2;
    std::vector<std::string> args(words.begin() + (words.size() > 2 ? 2 : words.size()), words.end());
    auto out = nw::cli::parseOptions(cfg, args);
    auto usage = nw::cli::usageText(cfg);
    auto q = nw::cli::quoteText(words.front());
    if (q.size() < 2 || q.front() != '"' || q.back() != '"') std::abort();
    (void)out;
    (void)usage;
    return 0;
}
