#include "transport/proxy.h"

#include <clocale>
#include <climits>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include <cstdlib>

#include "transport/connection.h"
#include "util/text.h"

namespace nw::transport {

namespace {

// glibc's C.UTF-8 locale carries the Unicode case tables; made once.
locale_t utf8Locale() {
    static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return loc;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view stripLineEnd(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

// Judges a proxy reply head line by line as the lines arrive.
class ReplyHead {
public:
    enum Step { More, Open, Refused };

    Step line(std::string_view raw) {
        std::string_view l = stripLineEnd(raw);
        if (!statusSeen_) return statusLine(l);
        if (l.empty()) return verdict();
        // A header line needs a colon; a line that starts with a blank
        // continues the previous header.
        if (!seenHeader_ && (l.front() == ' ' || l.front() == '\t'))
            return fail("malformed MIME header initial line: " + cutText(l));
        if (l.front() != ' ' && l.front() != '\t' && l.find(':') == std::string_view::npos)
            return fail("malformed MIME header line: " + cutText(l));
        seenHeader_ = true;
        return More;
    }

    const Error& error() const { return error_; }

private:
    Step fail(std::string text) {
        error_ = makeError(std::move(text));
        return Refused;
    }

    Step statusLine(std::string_view l) {
        auto blank = l.find(' ');
        if (blank == std::string_view::npos) return fail("malformed HTTP response \"" + cutText(l) + "\"");
        std::string_view proto = l.substr(0, blank);
        std::string_view status = l.substr(blank + 1);
        while (!status.empty() && status.front() == ' ') status.remove_prefix(1);
        auto codeEnd = status.find(' ');
        std::string_view code = status.substr(0, codeEnd);
        if (code.size() != 3 || !isDigit(code[0]) || !isDigit(code[1]) || !isDigit(code[2]))
            return fail("malformed HTTP status code \"" + cutText(code) + "\"");
        if (proto.size() != 8 || proto.substr(0, 5) != "HTTP/" || !isDigit(proto[5]) || proto[6] != '.' ||
            !isDigit(proto[7]))
            return fail("malformed HTTP version \"" + cutText(proto) + "\"");
        code_ = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
        codeText_ = std::string(code);
        if (codeEnd != std::string_view::npos) reason_ = std::string(status.substr(codeEnd + 1));
        statusSeen_ = true;
        return More;
    }

    Step verdict() {
        if (code_ == 200) return Open;
        if (reason_.empty()) return fail("proxy refused the tunnel with status " + codeText_);
        return fail(cutText(reason_));
    }

    bool statusSeen_ = false;
    bool seenHeader_ = false;
    int code_ = 0;
    std::string codeText_;
    std::string reason_;
    Error error_;
};

const char* const kUnexpectedEof = "unexpected EOF";

// Largest reply head line the tunnel accepts.
constexpr size_t kProxyReplyBuffer = 4096;

// Upper case by the Unicode simple case mapping; bytes that are not valid
// UTF-8 are kept as they are.
std::string toUpperUnicode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    locale_t loc = utf8Locale();
    if (loc == locale_t(0)) {
        for (char c : text) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        return out;
    }
    locale_t previous = uselocale(loc);
    std::mbstate_t in{};
    size_t i = 0;
    while (i < text.size()) {
        wchar_t wc = 0;
        size_t n = std::mbrtowc(&wc, text.data() + i, text.size() - i, &in);
        if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2) || n == 0) {
            // Not valid UTF-8 (or a NUL byte): the byte stays as it is.
            out += text[i];
            in = std::mbstate_t{};
            ++i;
            continue;
        }
        char buf[MB_LEN_MAX];
        std::mbstate_t st{};
        size_t m = std::wcrtomb(buf, static_cast<wchar_t>(towupper_l(static_cast<wint_t>(wc), loc)), &st);
        if (m == static_cast<size_t>(-1)) {
            out.append(text.data() + i, n);
        } else {
            out.append(buf, m);
        }
        i += n;
    }
    uselocale(previous);
    return out;
}

// Entries cut at every comma, untrimmed; an empty entry matches everything.
bool excludedByNoProxy(const std::string& address, const std::string& list) {
    const std::string target = toUpperUnicode(address);
    size_t start = 0;
    for (;;) {
        size_t comma = list.find(',', start);
        std::string entry = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (target.find(toUpperUnicode(entry)) != std::string::npos) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

// The host[:port] part of a proxy URL; a value without "scheme://" is taken
// as host[:port] itself.
std::string proxyHostPort(const std::string& url) {
    std::string s = url;
    auto scheme = s.find("://");
    if (scheme != std::string::npos) s = s.substr(scheme + 3);
    s = s.substr(0, s.find_first_of("/?#"));
    auto at = s.rfind('@');
    if (at != std::string::npos) s = s.substr(at + 1);
    return s;
}

}  // namespace

std::optional<std::string> processEnv(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

namespace {

// The variable's value, when it is set and not empty.
std::optional<std::string> nonEmpty(EnvLookup env, const char* name) {
    auto v = env(name);
    if (v && !v->empty()) return v;
    return std::nullopt;
}

}  // namespace

const char* proxyVariable(EnvLookup env) {
    // Under CGI a request header "Proxy:" arrives as HTTP_PROXY: a web client
    // must not pick the proxy. The lower-case name cannot come from a header.
    if (!env("REQUEST_METHOD") && nonEmpty(env, "HTTP_PROXY")) return "HTTP_PROXY";
    if (nonEmpty(env, "http_proxy")) return "http_proxy";
    return nullptr;
}

std::optional<std::string> proxyFor(const std::string& address, EnvLookup env) {
    const char* variable = proxyVariable(env);
    if (!variable) return std::nullopt;
    const std::optional<std::string> url = env(variable);
    auto list = nonEmpty(env, "NO_PROXY");
    if (!list) list = nonEmpty(env, "no_proxy");
    if (list && excludedByNoProxy(address, *list)) return std::nullopt;
    return proxyHostPort(*url);
}

Result<void> proxyTunnel(Connection& conn, const std::string& target) {
    // A failed write shows up as a failed read of the reply.
    conn.sendUnchecked("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n");

    ReplyHead judge;
    char buf[kProxyReplyBuffer];
    size_t used = 0;
    for (;;) {
        NW_TRY_ASSIGN(const size_t got,
                      conn.deadline().worded(conn.read(buf + used, sizeof buf - used), "the proxy reply"));
        if (got == 0) return makeError(kUnexpectedEof);
        used += got;
        // Every complete line is judged as it comes; whatever follows the
        // empty line in the same read is dropped.
        size_t start = 0;
        for (size_t nl; (nl = std::string_view(buf, used).find('\n', start)) != std::string_view::npos; start = nl + 1) {
            switch (judge.line(std::string_view(buf + start, nl - start))) {
                case ReplyHead::Open: return {};
                case ReplyHead::Refused: return judge.error();
                case ReplyHead::More: break;
            }
        }
        if (start == 0 && used == sizeof buf)
            return makeError("malformed HTTP response: a line of the proxy reply is longer than " +
                             std::to_string(kProxyReplyBuffer) + " bytes");
        std::copy(buf + start, buf + used, buf);
        used -= start;
    }
}

}  // namespace nw::transport
