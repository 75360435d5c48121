// Sends a fax with one large attachment (200 MiB by default; the first
// argument after the benchmark flags, in MiB, changes it) through `ovfax
// send`: the program, the automation server it starts, the message store and
// the .msg writer. Beside it, the peers: the same file copied twice with cp,
// the least any send that stores the file and writes it out must do; and the
// same with each copy flushed to the disk (sync --data) before going on, as
// a store that keeps the attachment and a pickup file that must survive a
// power cut both do.
//
// Each run reports wall time and the peak resident memory of the processes
// (wait4's rusage: the program and the server it waited for; the larger of
// the two). Run from a release build:
//   bench_send_large --benchmark_counters_tabular=true [MiB]
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

std::size_t g_mebibytes = 200;

struct Work {
    fs::path dir;
    fs::path file;
    Work() {
        std::string pattern = (fs::temp_directory_path() / "orvane-bench-send-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
        file = dir / "large.bin";
        std::ofstream out(file, std::ios::binary);
        std::string block(1 << 20, '\0');
        std::uint32_t state = 1;
        for (std::size_t n = 0; n < g_mebibytes; ++n) {
            for (char& c : block) {
                state = state * 1664525u + 1013904223u;
                c = static_cast<char>(state >> 24);
            }
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    ~Work() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

struct Outcome {
    bool ok = false;
    double seconds = 0;
    long peakKilobytes = 0;
};

Outcome Run(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    Outcome outcome;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return outcome;
    int status = 0;
    struct rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) return outcome;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    outcome.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    outcome.peakKilobytes = usage.ru_maxrss;
    return outcome;
}

void Report(benchmark::State& state, const Outcome& outcome, double seconds, long peak) {
    state.counters["MiB"] = static_cast<double>(g_mebibytes);
    state.counters["wall_s"] = seconds;
    state.counters["peak_rss_MiB"] = static_cast<double>(peak) / 1024.0;
    if (!outcome.ok) state.SkipWithError("the command failed");
}

// The peer: copying the file twice with cp, each copy synced to the disk
// when synced is set (as the store and the pickup file are).
void CopyTwice(benchmark::State& state, bool synced) {
    Work work;
    Outcome last;
    double seconds = 0;
    long peak = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::error_code ec;
        fs::remove(work.dir / "one", ec);
        fs::remove(work.dir / "two", ec);
        state.ResumeTiming();
        const std::string one = (work.dir / "one").string();
        const std::string two = (work.dir / "two").string();
        std::vector<std::vector<std::string>> commands{{"cp", work.file.string(), one}};
        if (synced) commands.push_back({"sync", "--data", one});
        commands.push_back({"cp", one, two});
        if (synced) commands.push_back({"sync", "--data", two});
        last.ok = true;
        seconds = 0;
        peak = 0;
        for (const std::vector<std::string>& command : commands) {
            Outcome step = Run(command);
            last.ok = last.ok && step.ok;
            seconds += step.seconds;
            peak = std::max(peak, step.peakKilobytes);
        }
        state.SetIterationTime(seconds);
    }
    Report(state, last, seconds, peak);
}

void CopyTwiceWithCp(benchmark::State& state) { CopyTwice(state, false); }
void CopyTwiceWithCpAndSync(benchmark::State& state) { CopyTwice(state, true); }

void OvfaxSendLargeAttachment(benchmark::State& state) {
    Work work;
    Outcome last;
    for (auto _ : state) {
        state.PauseTiming();
        // A fresh prefix each time: an empty store and pickup directory.
        std::error_code ec;
        fs::remove_all(work.dir / "prefix", ec);
        setenv("ORVANE_PREFIX", (work.dir / "prefix").c_str(), 1);
        state.ResumeTiming();
        last = Run({std::string(OV_BINARY_DIR) + "/ovfax", "send", "--to", "Ann;Lee;Acme;555-0100", "--subject",
                    "Large attachment", "--attach", work.file.string()});
        state.SetIterationTime(last.seconds);
    }
    Report(state, last, last.seconds, last.peakKilobytes);
}

BENCHMARK(CopyTwiceWithCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CopyTwiceWithCpAndSync)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OvfaxSendLargeAttachment)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (argc > 1) g_mebibytes = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10));
    if (g_mebibytes == 0) g_mebibytes = 200;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
