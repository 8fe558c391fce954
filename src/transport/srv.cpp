#include "transport/srv.h"

#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>

#include "util/thread.h"

namespace nw::transport {

bool fitsDns(std::string_view name) {
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return false;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        const size_t len = (dot == std::string_view::npos ? name.size() : dot) - start;
        if (len == 0 || len > 63) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

namespace {

SrvAnswer failed(std::string why) {
    SrvAnswer a;
    a.kind = SrvAnswer::Kind::Failed;
    a.failure = std::move(why);
    return a;
}

SrvAnswer ofKind(SrvAnswer::Kind kind) {
    SrvAnswer a;
    a.kind = kind;
    return a;
}

// The resolver's reason for a failed query, in its h_errno terms.
SrvAnswer queryFailure(int herr) {
    switch (herr) {
        case HOST_NOT_FOUND:
        case NO_DATA:
            return ofKind(SrvAnswer::Kind::NoRecord);
        case TRY_AGAIN:
            // No reply in the time resolv.conf allows, a refusal and a server
            // failure all end up here, and the resolver tells them apart no further.
            return failed("no usable answer from the DNS server");
        case NO_RECOVERY:
            return failed("the DNS server could not answer (unrecoverable failure)");
        default:
            return failed(std::string("lookup failed: ") + hstrerror(herr));
    }
}

bool isLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Whether `name` (without the final dot) is a host name. The resolver's
// spelling of a name marks every other byte with a backslash, and a dot
// inside a label too, so that a dot here always ends a label.
bool isHostName(std::string_view name) {
    if (name.ends_with('.') || !fitsDns(name)) return false;
    for (std::size_t start = 0;;) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
        if (label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isLetterOrDigit(c) && c != '-') return false;
        }
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

}  // namespace

SrvAnswer parseSrvAnswer(const unsigned char* msg, int len) {
    ns_msg parsed;
    if (ns_initparse(msg, len, &parsed) < 0) return failed("malformed DNS answer");
    SrvAnswer a;
    bool dotOnly = false;
    const int count = ns_msg_count(parsed, ns_s_an);
    for (int i = 0; i < count; ++i) {
        ns_rr rr;
        if (ns_parserr(&parsed, ns_s_an, i, &rr) < 0) return failed("malformed DNS answer");
        // The answer may also hold the alias records that led to the name.
        if (ns_rr_type(rr) != ns_t_srv || ns_rr_class(rr) != ns_c_in) continue;
        const unsigned char* rd = ns_rr_rdata(rr);
        if (ns_rr_rdlen(rr) < 7) return failed("malformed SRV record");
        SrvTarget t;
        t.priority = static_cast<std::uint16_t>(ns_get16(rd));
        t.weight = static_cast<std::uint16_t>(ns_get16(rd + 2));
        t.port = static_cast<std::uint16_t>(ns_get16(rd + 4));
        char name[NS_MAXDNAME];
        if (dn_expand(ns_msg_base(parsed), ns_msg_end(parsed), rd + 6, name, sizeof name) < 0)
            return failed("malformed SRV record");
        t.host = name;
        if (!t.host.empty() && t.host.back() == '.') t.host.pop_back();
        if (t.host.empty()) {
            dotOnly = true;  // the root: "not offered here"
            continue;
        }
        // A name such as "[x]" or "a:b" would not even make an address to
        // connect to, and would end the route before the targets after it.
        if (!isHostName(t.host)) {
            a.dropped.emplace_back(name);
            continue;
        }
        if (t.port == 0) continue;  // nothing to connect to
        a.targets.push_back(std::move(t));
    }
    if (!a.targets.empty()) {
        a.kind = SrvAnswer::Kind::Targets;
        return a;
    }
    a.kind = dotOnly ? SrvAnswer::Kind::NotOffered : SrvAnswer::Kind::NoRecord;
    return a;
}


SrvAnswer querySrv(const std::string& name) {
    // The resolver would refuse it without asking any server.
    if (!fitsDns(name)) return failed("the name is longer than DNS allows");
    // A resolver state of this thread's own: res_ninit reads resolv.conf.
    struct __res_state state {};
    if (res_ninit(&state) != 0) return failed("the resolver could not be set up");
    std::vector<unsigned char> answer(NS_MAXMSG);
    const int len = res_nquery(&state, name.c_str(), ns_c_in, ns_t_srv, answer.data(), static_cast<int>(answer.size()));
    const int herr = state.res_h_errno;
    res_nclose(&state);
    if (len < 0) return queryFailure(herr);
    return parseSrvAnswer(answer.data(), len);
}

struct SrvLookup::Shared {
    std::mutex m;
    std::condition_variable cv;
    std::optional<SrvAnswer> answer;
};

SrvLookup::SrvLookup(const std::string& name) : shared_(std::make_shared<Shared>()) {
    // The resolver has a time limit of its own, but one that resolv.conf sets
    // and that may exceed the opening's: the caller stops waiting at its own.
    started_ = startDetached(
        [shared = shared_, name] {
            SrvAnswer a = querySrv(name);
            std::lock_guard lock(shared->m);
            shared->answer = std::move(a);
            shared->cv.notify_all();
        },
        "the SRV lookup");
}

Result<SrvAnswer> SrvLookup::wait(const Deadline& deadline) {
    if (!started_) return started_.error();
    std::unique_lock lock(shared_->m);
    auto answered = [&] { return shared_->answer.has_value(); };
    if (deadline.unlimited()) {
        shared_->cv.wait(lock, answered);
    } else if (!shared_->cv.wait_until(lock, deadline.when, answered)) {
        return timedOut();
    }
    return *shared_->answer;
}

SrvDraw srvDrawFrom(RandomSource random) {
    return [random = std::move(random)](std::uint32_t bound) -> Result<std::uint32_t> {
        NW_TRY_ASSIGN(const std::uint64_t drawn, random());
        return static_cast<std::uint32_t>(drawn % (static_cast<std::uint64_t>(bound) + 1));
    };
}

Result<std::vector<SrvTarget>> orderSrvTargets(std::vector<SrvTarget> targets, const SrvDraw& draw) {
    // Within a priority, the weights alone decide: ties in the order of the
    // names, so that the order of the answer does not matter.
    std::sort(targets.begin(), targets.end(), [](const SrvTarget& a, const SrvTarget& b) {
        if (a.priority != b.priority) return a.priority < b.priority;
        if (a.weight != b.weight) return a.weight < b.weight;
        if (a.host != b.host) return a.host < b.host;
        return a.port < b.port;
    });
    std::vector<SrvTarget> ordered;
    ordered.reserve(targets.size());
    auto group = targets.begin();
    while (group != targets.end()) {
        auto end = std::find_if(group, targets.end(), [&](const SrvTarget& t) { return t.priority != group->priority; });
        std::vector<SrvTarget> left(group, end);  // weight 0 first, from the sort
        while (left.size() > 1) {
            std::uint32_t sum = 0;
            for (const auto& t : left) sum += t.weight;
            NW_TRY_ASSIGN(const std::uint32_t drawn, draw(sum));
            const std::uint32_t pick = std::min(drawn, sum);
            std::uint32_t running = 0;
            size_t chosen = left.size() - 1;
            for (size_t i = 0; i < left.size(); ++i) {
                running += left[i].weight;
                if (running >= pick) {
                    chosen = i;
                    break;
                }
            }
            ordered.push_back(std::move(left[chosen]));
            left.erase(left.begin() + static_cast<long>(chosen));
        }
        if (!left.empty()) ordered.push_back(std::move(left.front()));
        group = end;
    }
    return ordered;
}

}  // namespace nw::transport
