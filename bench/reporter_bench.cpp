// Frames per second through the reporter: a pre-encoded stream of metric
// frames (1, 10 and 100 values each) sent over the run's Unix socket into the
// write-ahead log of an offline run, beside this machine's sequential append
// ceiling measured in the same run: the same bytes appended to a file on the
// same file system in 64 KiB writes, best of three passes (the raw
// Unix-socket read rate of the stream is shown too). Each case runs three
// times; the ratio reporter / ceiling is printed as min/median/max. Memory:
// the reporter's peak RSS for a run and for one four times as long.
//
// The sender is not what is measured: it writes the pre-encoded frames in
// 1 MiB sends through a 4 MiB send buffer (BENCH_SNDBUF=bytes to change it,
// 0 for the system's default), so the stream waits in the socket ahead of
// the reporter, which reads it in 64 KiB chunks as an SDK's would arrive.
//
//   reporter_bench <velmora binary> [work dir] [megabytes per case]
//
// The files go to a new folder inside the work dir, removed at the end.
//
// Goal: at least 0.2x the append ceiling for ten-value frames, memory flat.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "wal/msgpack_writer.hpp"
#include "wal/wal.hpp"

extern char** environ;

namespace fs = std::filesystem;
using velmora::MsgpackWriter;
using Clock = std::chrono::steady_clock;

namespace {

struct Stream {
    std::string init;    // the init frame
    std::string frames;  // all metric frames, back to back
    std::vector<std::pair<std::size_t, std::size_t>> spans;  // payload offset, length
};

Stream encode_stream(std::size_t values, std::size_t count) {
    Stream s;
    MsgpackWriter init;
    init.map(4);
    init.str("type"), init.str("init");
    init.str("project"), init.str("bench");
    init.str("name"), init.str("bench");
    init.str("metric_names");
    init.array(std::uint32_t(values));
    for (std::size_t i = 0; i < values; ++i) init.str("metric_" + std::to_string(i));
    velmora::append_record(s.init, init.bytes());
    for (std::size_t step = 0; step < count; ++step) {
        MsgpackWriter m;
        m.map(5);
        m.str("type"), m.str("m");
        m.str("s"), m.u64(step);
        m.str("t"), m.f64(1700000000.0 + double(step) * 0.01);
        m.str("v");
        m.array(std::uint32_t(values));
        for (std::size_t i = 0; i < values; ++i) m.f64(double(step) * 0.001 + double(i));
        m.str("ns"), m.u64(step + 1);
        s.spans.emplace_back(s.frames.size() + 4, m.bytes().size());
        velmora::append_record(s.frames, m.bytes());
    }
    return s;
}

void send_all(int fd, const std::string& data) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::send(fd, p, std::min<std::size_t>(left, 1 << 20), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("send");
            std::exit(1);
        }
        p += n;
        left -= std::size_t(n);
    }
}

// The sender's side of the socket: a send buffer as large as the system
// lets an unprivileged process have, so that the stream is queued ahead of
// the reader instead of trickling in as the reader drains a small buffer.
void widen_send_buffer(int fd) {
    int bytes = 4 << 20;
    if (const char* env = std::getenv("BENCH_SNDBUF")) bytes = std::atoi(env);
    if (bytes > 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The kernel's own rate: the same bytes through a Unix socket, read in
// 64 KiB chunks and thrown away.
double raw_socket_rate(const Stream& s) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::exit(1);
    widen_send_buffer(sv[0]);
    auto t0 = Clock::now();
    std::thread sender([&] {
        send_all(sv[0], s.frames);
        ::close(sv[0]);
    });
    std::vector<char> buf(65536);
    while (::read(sv[1], buf.data(), buf.size()) > 0) {
    }
    sender.join();
    ::close(sv[1]);
    return double(s.spans.size()) / seconds_since(t0);
}

// The file system's own rate: the same bytes appended in 64 KiB writes, as
// frames per second of the stream.
double append_ceiling_rate(const Stream& s, const fs::path& dir) {
    fs::path p = dir / "raw-append.bin";
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644);
    if (fd < 0) std::exit(1);
    constexpr std::size_t kWrite = 64 * 1024;
    auto t0 = Clock::now();
    for (std::size_t off = 0; off < s.frames.size(); off += kWrite) {
        std::size_t n = std::min(kWrite, s.frames.size() - off);
        if (::write(fd, s.frames.data() + off, n) != ssize_t(n)) std::exit(1);
    }
    double rate = double(s.spans.size()) / seconds_since(t0);
    ::close(fd);
    fs::remove(p);
    return rate;
}

struct ReporterRun {
    double frames_per_sec = 0;
    long max_rss_kb = 0;
};

ReporterRun reporter_rate(const char* binary, const Stream& s, const fs::path& dir) {
    fs::path run_dir = dir / "run";
    fs::remove_all(run_dir);
    fs::create_directories(run_dir);
    // Spawned without copying this process (whose encoded stream would
    // otherwise count in the child's peak RSS).
    int pipefd[2];
    if (::pipe(pipefd) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[0], 0);  // stdin stays open all run
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        std::string_view kv(*e);
        if (kv.rfind("VELMORA_", 0) != 0) env_text.emplace_back(kv);
    }
    env_text.emplace_back("VELMORA_MODE=offline");
    env_text.emplace_back("VELMORA_API_KEY=bench");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string run_dir_text = run_dir.string();
    const char* args[] = {binary, "reporter", "--run-dir", run_dir_text.c_str(), "--run-id", "bead1234", nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, binary, &actions, nullptr, const_cast<char* const*>(args), envp.data()) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[0]);
    fs::path sock = run_dir / "reporter.sock";
    int fd = -1;
    for (int i = 0; i < 1000 && fd < 0; ++i) {
        int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, sock.c_str(), sizeof addr.sun_path - 1);
        if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            fd = c;
            widen_send_buffer(fd);
        } else {
            ::close(c);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    if (fd < 0) {
        std::fprintf(stderr, "reporter did not listen\n");
        std::exit(1);
    }
    // Peak resident memory, sampled from /proc while the reporter runs (the
    // kernel's own peak would count this process, shared until exec).
    std::atomic<long> peak_kb{0};
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        std::string status_path = "/proc/" + std::to_string(pid) + "/status";
        while (!done.load()) {
            if (std::FILE* f = std::fopen(status_path.c_str(), "r")) {
                char line[256];
                while (std::fgets(line, sizeof line, f))
                    if (std::strncmp(line, "VmRSS:", 6) == 0) peak_kb = std::max(peak_kb.load(), std::atol(line + 6));
                std::fclose(f);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    send_all(fd, s.init);
    auto wal = run_dir / "run-bead1234.velmora";
    std::uintmax_t expect = s.init.size() + s.frames.size();
    while (!fs::exists(wal) || fs::file_size(wal) < s.init.size())
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    auto t0 = Clock::now();
    send_all(fd, s.frames);
    double send_secs = seconds_since(t0);
    // Done when every frame is in the log.
    std::error_code ec;
    while (fs::file_size(wal, ec) < expect) std::this_thread::sleep_for(std::chrono::microseconds(100));
    double secs = seconds_since(t0);
    ::shutdown(fd, SHUT_WR);
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    done = true;
    sampler.join();
    ::close(pipefd[1]);
    if (std::getenv("BENCH_VERBOSE"))
        std::fprintf(stderr, "sent in %.3fs, logged after %.3fs, reporter cpu user %.3fs sys %.3fs\n", send_secs, secs,
                     ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
    ::close(fd);
    if (!fs::exists(wal) || fs::file_size(wal) != expect) {
        std::fprintf(stderr, "log holds %ju bytes, expected %ju\n",
                     std::uintmax_t(fs::exists(wal) ? fs::file_size(wal) : 0), expect);
        std::exit(1);
    }
    return {double(s.spans.size()) / secs, peak_kb.load()};
}

std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f/%.3f/%.3f", v.front(), v[v.size() / 2], v.back());
    return buf;
}

void print_environment(const char* binary, const fs::path& dir) {
    std::string model = "unknown CPU";
    if (std::FILE* f = std::fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, "model name", 10) == 0) {
                const char* colon = std::strchr(line, ':');
                model = colon ? colon + 2 : line;
                if (!model.empty() && model.back() == '\n') model.pop_back();
                break;
            }
        }
        std::fclose(f);
    }
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("environment: %u x %s, load %.1f %.1f %.1f; binary %s; work dir %s\n",
                std::thread::hardware_concurrency(), model.c_str(), load[0], load[1], load[2], binary,
                dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <velmora binary> [work dir] [MB per case]\n", argv[0]);
        return 2;
    }
    // The files go to a fresh folder of our own inside the one given, which
    // may hold the user's files: only what this run made is removed.
    const fs::path parent = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    double mb = argc > 3 ? std::atof(argv[3]) : 48;
    fs::create_directories(parent);
    std::string made = (parent / "velmora-reporter-bench-XXXXXX").string();
    if (::mkdtemp(made.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a folder in %s: %s\n", parent.c_str(), std::strerror(errno));
        return 2;
    }
    const fs::path dir = made;
    print_environment(argv[1], dir);
    constexpr int kRuns = 3;
    std::printf("%-7s %9s %12s %12s %12s %24s %24s %10s\n", "values", "frames", "socket f/s", "ceiling f/s",
                "reporter f/s", "/ceiling min/med/max", "/socket min/med/max", "peak RSS");
    bool ten_ok = true;
    for (std::size_t values : {1, 10, 100}) {
        std::size_t frame_bytes = 40 + 9 * values;
        std::size_t count = std::size_t(mb * 1024 * 1024) / frame_bytes;
        Stream s = encode_stream(values, count);
        std::vector<double> ratios, socket_ratios;
        double best_ceiling = 0, best_reporter = 0, best_socket = 0;
        long rss = 0;
        for (int run = 0; run < kRuns; ++run) {
            // All sides in the same round, one after the other. The socket
            // alone is a limit too: the reporter cannot log frames faster
            // than they arrive.
            // The ceiling is the best of three passes: one pass that a busy
            // machine stalls would otherwise flatter the ratio.
            double ceiling = 0;
            for (int pass = 0; pass < 3; ++pass) ceiling = std::max(ceiling, append_ceiling_rate(s, dir));
            double sock = raw_socket_rate(s);
            ReporterRun r = reporter_rate(argv[1], s, dir);
            ratios.push_back(r.frames_per_sec / ceiling);
            socket_ratios.push_back(r.frames_per_sec / sock);
            best_socket = std::max(best_socket, sock);
            best_ceiling = std::max(best_ceiling, ceiling);
            best_reporter = std::max(best_reporter, r.frames_per_sec);
            rss = std::max(rss, r.max_rss_kb);
        }
        std::sort(ratios.begin(), ratios.end());
        if (values == 10) ten_ok = ratios[kRuns / 2] >= 0.2;
        std::printf("%-7zu %9zu %12.0f %12.0f %12.0f %24s %24s %7ld kB\n", values, count, best_socket,
                    best_ceiling, best_reporter, (spread(ratios) + "x").c_str(),
                    (spread(socket_ratios) + "x").c_str(), rss);
        std::fflush(stdout);
    }
    // Memory as the run grows: the same frames, a run four times as long.
    Stream small = encode_stream(10, 250000);
    Stream large = encode_stream(10, 1000000);
    long rss_small = reporter_rate(argv[1], small, dir).max_rss_kb;
    long rss_large = reporter_rate(argv[1], large, dir).max_rss_kb;
    std::printf("peak RSS: %ld kB for 250k frames, %ld kB for 1M frames (%.2fx)\n", rss_small,
                rss_large, double(rss_large) / double(rss_small));
    fs::remove_all(dir);
    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf("load average after the runs: %.1f %.1f %.1f\n", load[0], load[1], load[2]);
    std::printf("%s\n", ten_ok ? "goal met: ten-value frames >= 0.2x the append ceiling (median)"
                               : "goal missed: ten-value frames < 0.2x the append ceiling (median)");
    return 0;
}
