// Loading speed and memory of the INI reader.
//
//   bench_ini                 Google Benchmark cases, then the file table below
//   bench_ini --table-only    only the file table
//   bench_ini --load PATH     (internal) load one file, print the seconds it took
//   bench_ini --read PATH     (internal) read one file with read(2), the same
//   bench_ini --peak MODE PATH (internal) run "--load"/"--read" PATH, then print its peak RSS
//
// The table generates files in $TMPDIR (default /tmp) of 1, 4 and 16 MiB, the
// most the program reads (256 KiB, 1 and 4 MiB with NW_BENCH_SMALL=1), in six
// kinds, each a shape that a loader may handle in more than linear time or
// memory: short key lines such as "k123 = 123" in the default section, every
// key name new ("new names": a million keys in 16 MiB) or the names repeating
// within a bounded set ("100k names": many duplicate keys); short section
// headers ("sections": 1.7 million of them in 16 MiB); one key line holding
// the whole file ("one line": a long line); and the most keys a file can
// hold, "abcd=" with every name new ("short names": 2.8 million) or "a=" again
// and again ("one name": 5.6 million times). A load is what the
// program does: the file loaded keeping the default section only, and the
// settings read from it. For each file it prints the time to read the file
// into memory with read(2), the time to load it, the load rate, and the peak
// memory of a process doing each (getrusage of the child); for each kind, the
// load time a MB at each size. Every figure comes from a freshly started
// process, as a program loads its configuration once. All files exist together
// and are measured in turns, five rounds of a read and a load of each, so that
// a change in the machine's speed from one minute to the next touches every
// figure alike; the times are the best and the median of the five, the memory
// the highest. The files are deleted afterwards. Last, the bars for the 16 MiB
// files: loaded in under 1 s, with a peak memory of at most four times the
// file and 8 MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/ini.h"

namespace {

using nw::config::loadIni;
using nw::config::parseIni;

// About `bytes` of key lines under four section headers; `keySpace` names
// (0: every name new).
std::string typicalLines(size_t bytes, size_t keySpace) {
    std::string out;
    out.reserve(bytes + 128);
    const size_t sections = 4;
    const size_t perSection = bytes / sections;
    size_t k = 0;
    for (size_t s = 0; s < sections; ++s) {
        out += "[section" + std::to_string(s) + "]\n";
        const size_t end = out.size() + perSection;
        while (out.size() < end) {
            const std::string n = std::to_string(keySpace ? k % keySpace : k);
            out += "key" + n + " = some value " + n + " ; comment\n";
            ++k;
        }
    }
    return out;
}

void BM_SmallConfig(benchmark::State& state) {
    const std::string file =
        "; account\nnotls = no\nserver = xmpp.example.org:5222\nusername = bot@example.org\n"
        "password = `s3cr;t#`\ndest = admin@example.org\n[other]\nkey = value\n";
    for (auto _ : state) benchmark::DoNotOptimize(parseIni(file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_SmallConfig);

void BM_TypicalLines(benchmark::State& state) {
    const std::string file = typicalLines(size_t{8} << 20, static_cast<size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(parseIni(file));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}
BENCHMARK(BM_TypicalLines)->Arg(0)->Arg(10000)->Unit(benchmark::kMillisecond);

// --- the file table --------------------------------------------------------

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Leaves the file's bytes in `keep`, if given.
bool readWhole(const char* path, std::unique_ptr<char[]>* keep = nullptr) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    ::fstat(fd, &st);
    // Into memory, as a program that slurps the file would have it.
    std::unique_ptr<char[]> buf(new char[static_cast<size_t>(st.st_size) + 1]);
    size_t got = 0;
    ssize_t n;
    while ((n = ::read(fd, buf.get() + got, static_cast<size_t>(st.st_size) + 1 - got)) > 0)
        got += static_cast<size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(buf.get());
    if (keep != nullptr) *keep = std::move(buf);
    return n == 0;
}

// Peak resident memory, in bytes, of a fresh process running this binary in
// `mode`. A process's peak counts what it held before exec as well, and a child
// forked from this (by now large) process would start with all of it; so a
// freshly started "--peak" process does the fork, exec and wait4, and prints
// the figure.
long peakOf(const char* self, const char* mode, const char* path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, mode, path, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return ru.ru_maxrss * 1024L;
}

struct Run {
    double time = -1;  // seconds
    long peak = -1;    // bytes
};

// Runs `mode` on `path` in a fresh process.
Run child(const char* self, const char* mode, const std::string& path) {
    const std::string cmd = std::string("'") + self + "' --peak " + mode + " '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    Run run;
    if (p == nullptr) return run;
    if (std::fscanf(p, "%lf %ld", &run.time, &run.peak) != 2) run.peak = -1;
    ::pclose(p);
    return run;
}

struct Row {
    std::string kind;
    std::string path;
    size_t size = 0;
    std::vector<double> readTimes, loadTimes;
    long readPeak = 0;
    long loadPeak = 0;

    static double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

enum class Kind { NewNames, RepeatedNames, Sections, OneLine, ShortNames, OneName };

const char* kindName(Kind kind) {
    switch (kind) {
        case Kind::NewNames: return "new names";
        case Kind::RepeatedNames: return "100k names";
        case Kind::Sections: return "sections";
        case Kind::OneLine: return "one line";
        case Kind::ShortNames: return "short names";
        case Kind::OneName: return "one name";
    }
    return "";
}

// Writes a file of at most `bytes` (and nearly that many) of the kind; its size.
size_t generate(const std::string& path, Kind kind, size_t bytes) {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    size_t size = 0;
    std::string out;
    const auto flush = [&] {
        std::fwrite(out.data(), 1, out.size(), f);
        size += out.size();
        out.clear();
    };
    if (kind == Kind::OneLine) {
        out = "key = " + std::string(bytes - 7, 'v') + "\n";
        flush();
    } else {
        for (size_t k = 0;; ++k) {
            const std::string n = std::to_string(kind == Kind::RepeatedNames ? k % 100000 : k);
            std::string line;
            if (kind == Kind::ShortNames) {  // four letters or digits
                static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
                for (size_t i = 0, v = k; i < 4; ++i, v /= 62) line += kChars[v % 62];
                line += "=";
            } else if (kind == Kind::OneName) {
                line = "a=";
            } else {
                line = kind == Kind::Sections ? "[s" : "k";
                line.append(n).append(kind == Kind::Sections ? "]" : " = ");
                if (kind != Kind::Sections) line.append(std::to_string(k));
            }
            line += '\n';
            if (size + out.size() + line.size() > bytes) break;
            out += line;
            if (out.size() >= (size_t{8} << 20)) flush();
        }
        flush();
    }
    // Written back before anything is timed, so that the disk writes do not
    // run alongside the measurement.
    std::fflush(f);
    ::fsync(::fileno(f));
    std::fclose(f);
    return size;
}

void table(const char* self) {
    const bool small = std::getenv("NW_BENCH_SMALL") != nullptr;
    const size_t most = small ? size_t{4} << 20 : nw::config::kMaxConfigSize;
    const char* tmp = std::getenv("TMPDIR");
    const std::string stem = std::string(tmp ? tmp : "/tmp") + "/bench_ini." + std::to_string(::getpid());
    const double mb = 1e6;
    constexpr int kRounds = 5;

    std::vector<Row> rows;
    for (const Kind kind :
         {Kind::NewNames, Kind::RepeatedNames, Kind::Sections, Kind::OneLine, Kind::ShortNames, Kind::OneName}) {
        for (const size_t bytes : {most / 16, most / 4, most}) {
            Row& r = rows.emplace_back();
            r.kind = kindName(kind);
            r.path = stem + "." + std::to_string(rows.size()) + ".ini";
            r.size = generate(r.path, kind, bytes);
        }
    }
    for (const Row& r : rows) readWhole(r.path.c_str());  // warm the page cache
    for (int round = 0; round < kRounds; ++round) {
        for (Row& r : rows) {
            const Run read = child(self, "--read", r.path);
            const Run load = child(self, "--load", r.path);
            if (load.time < 0) std::fprintf(stderr, "load of %s failed\n", r.path.c_str());
            r.readTimes.push_back(read.time);
            r.loadTimes.push_back(load.time);
            r.readPeak = std::max(r.readPeak, read.peak);
            r.loadPeak = std::max(r.loadPeak, load.peak);
        }
    }
    for (const Row& r : rows) std::remove(r.path.c_str());

    std::printf("\nbest: the best of five runs; med: their median\n");
    std::printf("%-11s %8s %9s %9s %9s %8s %11s %11s %8s\n", "keys", "file MB", "best rd s", "best ld s",
                "load MB/s", "med ld s", "read RSS MB", "load RSS MB", "RSS/file");
    for (const Row& r : rows) {
        const double loadBest = Row::best(r.loadTimes);
        std::printf("%-11s %8.1f %9.3f %9.3f %9.0f %8.3f %11.1f %11.1f %8.2f\n", r.kind.c_str(), r.size / mb,
                    Row::best(r.readTimes), loadBest, r.size / mb / loadBest, Row::median(r.loadTimes),
                    r.readPeak / mb, r.loadPeak / mb, static_cast<double>(r.loadPeak) / static_cast<double>(r.size));
    }
    // In linear time the time a MB stays the same as the file grows (or grows
    // a little, once the document outgrows the caches); sixteen times the
    // size would take 256 times as long in quadratic time.
    std::printf("\nbest load time per MB, by file size\n");
    for (size_t i = 0; i + 2 < rows.size(); i += 3) {
        std::printf("%-11s", rows[i].kind.c_str());
        for (size_t j = i; j < i + 3; ++j)
            std::printf(" %6.1f MB: %5.2f ms", rows[j].size / mb, Row::best(rows[j].loadTimes) * 1e3 / (rows[j].size / mb));
        std::printf("; 16x size: load time x%.1f\n", Row::best(rows[i + 2].loadTimes) / Row::best(rows[i].loadTimes));
    }
    // The bars, for the largest files.
    for (size_t i = 2; i < rows.size(); i += 3) {
        const Row& r = rows[i];
        const double best = Row::best(r.loadTimes);
        const double bound = 4.0 * static_cast<double>(r.size) + 8e6;
        std::printf("bar for %s, %.1f MB: %.3f s (under 1: %s), peak RSS %.1f MB (at most %.1f: %s)\n",
                    r.kind.c_str(), r.size / mb, best, best < 1 ? "met" : "MISSED", r.loadPeak / mb, bound / mb,
                    static_cast<double>(r.loadPeak) <= bound ? "met" : "MISSED");
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--read") == 0)) {
        // Timed up to the point where the bytes or the document are there,
        // not their release.
        std::unique_ptr<char[]> bytes;
        std::optional<nw::Result<nw::config::IniDocument>> doc;
        const auto t0 = std::chrono::steady_clock::now();
        bool ok;
        if (argv[1][2] == 'l') {  // as the program loads its configuration
            doc = loadIni(argv[2], nw::config::kMaxConfigSize, nw::config::Keep::DefaultSection);
            ok = static_cast<bool>(*doc);
            if (ok) benchmark::DoNotOptimize(nw::config::readKeys(**doc));
        } else {
            ok = readWhole(argv[2], &bytes);
        }
        const auto t1 = std::chrono::steady_clock::now();
        std::printf("%.6f\n", seconds(t1 - t0));
        std::fflush(stdout);
        ::_exit(ok ? 0 : 1);
    }
    if (argc == 4 && std::strcmp(argv[1], "--peak") == 0) {
        std::printf("%ld\n", peakOf(argv[0], argv[2], argv[3]));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--table-only") == 0) {
        table(argv[0]);
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    table(argv[0]);
    return 0;
}
