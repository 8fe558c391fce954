// Loading speed and memory of the INI reader.
//
//   bench_ini                 Google Benchmark cases, then the file table below
//   bench_ini --table-only    only the file table
//   bench_ini --load PATH     (internal) load one file, print the seconds it took
//   bench_ini --read PATH     (internal) read one file with read(2), the same
//   bench_ini --peak MODE PATH (internal) run "--load"/"--read" PATH, then print its peak RSS
//
// The table generates files in $TMPDIR (default /tmp), 100 MB and 1 GB (or
// 10 MB and 100 MB with NW_BENCH_SMALL=1), of key lines such as
// "key123 = some value 123 ; comment 123" under a few section headers, in two
// kinds: every key name new, and key names repeating within a bounded set. For
// each it prints side by side: the time to read the file into memory with
// read(2), the time to load it, the load rate, the ratio of the two, the CPU
// time of the load (its threads' together), and the peak memory of a process
// doing each (getrusage of the child). Every figure comes from a freshly
// started process, as a program loads its configuration once. All four files
// exist together and are measured in turns, five rounds of a read and a load
// of each, so that a change in the machine's speed from one minute to the next
// touches every figure alike; the times are the best and the median of the
// five, the memory the highest. The files are deleted afterwards.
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
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/ini.h"

namespace {

// prefix + decimal n. (Written out because g++ 12 warns falsely about
// "literal" + std::to_string(n) at -O3.)
std::string numbered(const char* prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}


using nw::config::loadIni;
using nw::config::parseIni;

// About `bytes` of key lines; `mark` goes into every name after "key".
std::string typicalLines(size_t bytes, size_t keySpace, const std::string& mark = "") {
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
            out += "key" + mark + n + " = some value " + n + " ; comment\n";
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

double cpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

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
    double cpu = -1;   // seconds of CPU time, all threads
    long peak = -1;    // bytes
};

// Runs `mode` on `path` in a fresh process.
Run child(const char* self, const char* mode, const std::string& path) {
    const std::string cmd = std::string("'") + self + "' --peak " + mode + " '" + path + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    Run run;
    if (p == nullptr) return run;
    if (std::fscanf(p, "%lf %lf %ld", &run.time, &run.cpu, &run.peak) != 3) run.peak = -1;
    ::pclose(p);
    return run;
}

struct Row {
    std::string kind;
    std::string path;
    size_t size = 0;
    std::vector<double> readTimes, loadTimes, loadCpu;
    long readPeak = 0;
    long loadPeak = 0;

    static double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
    static double median(std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    }
};

// Writes the file of `bytes` of key lines; its size.
size_t generate(const std::string& path, size_t bytes, size_t keySpace) {
    size_t size = 0;
    // Written in pieces of 100 MB, so that generating does not hold the whole file.
    FILE* f = std::fopen(path.c_str(), "wb");
    const size_t piece = std::min(bytes, size_t{100} << 20);
    for (size_t done = 0; f != nullptr && done < bytes; done += piece) {
        // Names are kept new in every piece by a mark of their own, so that
        // the file is ten pieces of the same size.
        const std::string part =
            typicalLines(piece, keySpace, keySpace == 0 && done != 0 ? numbered("p", done / piece) : "");
        std::fwrite(part.data(), 1, part.size(), f);
        size += part.size();
    }
    if (f != nullptr) {
        // Written back before anything is timed, so that the disk writes
        // do not run alongside the measurement.
        std::fflush(f);
        ::fsync(::fileno(f));
        std::fclose(f);
    }
    return size;
}

void table(const char* self) {
    const bool small = std::getenv("NW_BENCH_SMALL") != nullptr;
    const size_t base = small ? size_t{10} << 20 : size_t{100} << 20;
    const char* tmp = std::getenv("TMPDIR");
    const std::string stem = std::string(tmp ? tmp : "/tmp") + "/bench_ini." + std::to_string(::getpid());
    const double mb = 1e6;
    constexpr int kRounds = 5;

    std::vector<Row> rows;
    for (const auto& [kind, space] : {std::pair<const char*, size_t>{"new names", 0}, {"100k names", 100000}}) {
        for (const size_t bytes : {base, base * 10}) {
            Row& r = rows.emplace_back();
            r.kind = kind;
            r.path = stem + "." + std::to_string(rows.size()) + ".ini";
            r.size = generate(r.path, bytes, space);
        }
    }
    for (const Row& r : rows) readWhole(r.path.c_str());  // warm the page cache
    for (int round = 0; round < kRounds; ++round) {
        for (Row& r : rows) {
            const Run read = child(self, "--read", r.path);
            const Run load = child(self, "--load", r.path);
            if (load.time < 0) std::fprintf(stderr, "load failed\n");
            r.readTimes.push_back(read.time);
            r.loadTimes.push_back(load.time);
            r.loadCpu.push_back(load.cpu);
            r.readPeak = std::max(r.readPeak, read.peak);
            r.loadPeak = std::max(r.loadPeak, load.peak);
        }
    }
    for (const Row& r : rows) std::remove(r.path.c_str());

    std::printf("\nbest: the best of five runs; med: their median; CPU: of all the loader's threads\n");
    std::printf("%-11s %8s %9s %9s %9s %7s %8s %8s %7s %9s %11s %11s %8s\n", "keys", "file MB", "best rd s",
                "best ld s", "load MB/s", "ld/rd", "med rd s", "med ld s", "ld/rd", "med CPU s", "read RSS MB",
                "load RSS MB", "RSS/file");
    for (const Row& r : rows) {
        const double readBest = Row::best(r.readTimes), loadBest = Row::best(r.loadTimes);
        const double readMedian = Row::median(r.readTimes), loadMedian = Row::median(r.loadTimes);
        std::printf("%-11s %8.1f %9.3f %9.3f %9.0f %7.2f %8.3f %8.3f %7.2f %9.3f %11.1f %11.1f %8.2f\n",
                    r.kind.c_str(), r.size / mb, readBest, loadBest, r.size / mb / loadBest, loadBest / readBest,
                    readMedian, loadMedian, loadMedian / readMedian, Row::median(r.loadCpu), r.readPeak / mb,
                    r.loadPeak / mb,
                    static_cast<double>(r.loadPeak) / static_cast<double>(r.size));
    }
    for (size_t i = 0; i + 1 < rows.size(); i += 2)
        std::printf("%-11s 10x size: load time x%.2f (best), x%.2f (median); CPU time x%.2f (median); "
                    "read time x%.2f (best); load RSS x%.2f\n",
                    rows[i].kind.c_str(), Row::best(rows[i + 1].loadTimes) / Row::best(rows[i].loadTimes),
                    Row::median(rows[i + 1].loadTimes) / Row::median(rows[i].loadTimes),
                    Row::median(rows[i + 1].loadCpu) / Row::median(rows[i].loadCpu),
                    Row::best(rows[i + 1].readTimes) / Row::best(rows[i].readTimes),
                    static_cast<double>(rows[i + 1].loadPeak) / static_cast<double>(rows[i].loadPeak));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && (std::strcmp(argv[1], "--load") == 0 || std::strcmp(argv[1], "--read") == 0)) {
        // Timed up to the point where the bytes or the document are there,
        // not their release.
        std::unique_ptr<char[]> bytes;
        std::optional<nw::Result<nw::config::IniDocument>> doc;
        const double cpu0 = cpuSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        const bool ok = argv[1][2] == 'l' ? static_cast<bool>(*(doc = loadIni(argv[2]))) : readWhole(argv[2], &bytes);
        const auto t1 = std::chrono::steady_clock::now();
        // The loader's threads have ended by now; their time stays in the process's.
        std::printf("%.6f %.6f\n", seconds(t1 - t0), cpuSeconds() - cpu0);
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
