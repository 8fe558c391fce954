// Finding a domain's XMPP server through DNS SRV records: the query through
// the system's resolver (libresolv, which honours /etc/resolv.conf), a bounded
// wait for it, and the order in which the targets are tried.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/deadline.h"
#include "util/random.h"
#include "util/result.h"
#include "transport/bytestream.h"

namespace nw::transport {

struct SrvTarget {
    std::string host;  // as the record names it, without the final dot
    std::uint16_t port = 0;
    std::uint16_t priority = 0;
    std::uint16_t weight = 0;
};

// What one SRV query found.
struct SrvAnswer {
    enum class Kind {
        Targets,     // at least one target to connect to
        NoRecord,    // no such name, or no SRV record under it
        NotOffered,  // the only target is ".": the service is not offered there
        Failed,      // the lookup itself failed; `failure` says why
    };
    Kind kind = Kind::Failed;
    std::vector<SrvTarget> targets;  // in the order of the answer
    // The targets left out because their names are not host names, as the
    // resolver spells them (a byte that is not printable ASCII as \DDD, a
    // dot inside a label as \.), in the order of the answer. They count for
    // nothing: an answer with no other target is one without a record.
    std::vector<std::string> dropped;
    std::string failure;
};

// Whether `name` can be asked for in DNS at all: at most 253 bytes without
// its final dot, and at most 63 between two dots, none empty.
bool fitsDns(std::string_view name);

// The SRV records of a DNS answer message of `len` bytes, as res_nquery
// returns it. Alias records are passed over; a target of port 0 is left
// out, and so is one whose name is not a host name (RFC 1035 2.3.1, RFC 1123
// 2.1: labels of letters, digits and hyphens, 1 to 63 bytes each, neither
// beginning nor ending with a hyphen, at most 253 bytes in all), which goes
// to `dropped`. Failed when the message or a record cannot be read.
SrvAnswer parseSrvAnswer(const unsigned char* msg, int len);

// One query for the SRV records of `name` (such as
// "_xmpp-client._tcp.example.org"), blocking for as long as the resolver's
// own time-outs allow.
SrvAnswer querySrv(const std::string& name);

// A query on a helper thread. The thread is left behind, and finishes on its
// own, when the caller stops waiting.
class SrvLookup {
public:
    explicit SrvLookup(const std::string& name);
    // Whether the query runs; why not, when its thread could not be started.
    const Result<void>& started() const { return started_; }
    // The answer, or a TimedOut error when `deadline` passes first.
    Result<SrvAnswer> wait(const Deadline& deadline);

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    Result<void> started_;
};

// A number from 0 to `bound`, both included, or the random source's failure.
using SrvDraw = std::function<Result<std::uint32_t>(std::uint32_t bound)>;

// Draws from `random`, each number from 0 to the bound alike (but for a bias
// of at most 2^-32).
SrvDraw srvDrawFrom(RandomSource random);

// The order in which to try `targets`: by priority, lowest first, and within
// one priority by weighted random choice, each step choosing a target with a
// chance in proportion to its weight (a weight of 0 only rarely comes before
// the others). A choice of one needs no draw. Fails when a draw does.
Result<std::vector<SrvTarget>> orderSrvTargets(std::vector<SrvTarget> targets, const SrvDraw& draw);

}  // namespace nw::transport
