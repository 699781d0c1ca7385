#include "reporter/reporter.hpp"

#include "files/atomic_file.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <chrono>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "cloud/stop_event.hpp"
#include "async/cancel.hpp"
#include "async/sleep.hpp"
#include "async/channel.hpp"
#include "logging/log.hpp"
#include "async/signals.hpp"
#include "basics/text.hpp"
#include "basics/file_error.hpp"
#include "files/held_folder.hpp"
#include "net/url.hpp"
#include "reporter/error_log.hpp"
#include "reporter/file_watcher.hpp"
#include "reporter/finish.hpp"
#include "reporter/finish_state.hpp"
#include "reporter/frame_logging.hpp"
#include "reporter/log_target.hpp"
#include "reporter/loop_wakeups.hpp"
#include "reporter/message_handler.hpp"
#include "reporter/online_work.hpp"
#include "reporter/shutdown_limits.hpp"
#include "sync_state/aside_file_names.hpp"
#include "sync_state/histogram_handover.hpp"
#include "sync_state/inflight_batch.hpp"
#include "sync_state/recovery.hpp"
#include "sync_state/run_files.hpp"
#include "sync_state/run_lock.hpp"
#include "sync_state/run_id.hpp"
#include "sync_state/socket_folder.hpp"
#include "sync_state/state_files.hpp"
#include "reporter/snapshot_payload.hpp"
#include "reporter/socket_address.hpp"
#include "socket/frame_buffer.hpp"
#include "wal/aside_file_write.hpp"
#include "wal/wal.hpp"

namespace velmora {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using stream_protocol = asio::local::stream_protocol;
using namespace std::chrono_literals;

const char* shutdown_reason_text(ShutdownReason reason) {
    switch (reason) {
        case ShutdownReason::SdkDisconnected: return "SDK disconnected";
        case ShutdownReason::ParentExited: return "parent process exited";
        case ShutdownReason::Interrupted: return "reporter interrupted";
    }
    return "";
}

namespace {

constexpr auto kHeartbeatPeriod = 10s;
constexpr auto kDrainReadLimit = 200ms;
// How often a reporter that waits for another process of its run tries the
// run's lock again: flock has no wait that leaves the loop free.
constexpr auto kRunLockPollPeriod = 50ms;
// Replacing a file by rename can cost milliseconds (ext4 pushes the new
// data out first), so the pending snapshot file, which only mirrors the run
// state, is rewritten at most this often while frames keep coming. It never
// runs ahead of the log: it is written only after the frames it reflects.
constexpr auto kPendingSnapshotMinInterval = 100ms;

// The SDK connection and its frame buffer. The loop reads the socket itself
// (non-blocking); a waiter task only tells it when the socket becomes
// readable again, and then waits to be re-armed.
struct SdkConnection {
    SdkConnection(stream_protocol::socket s, Receiver<bool> resume)
        : stream(std::move(s)), resume(std::move(resume)) {}
    stream_protocol::socket stream;
    FrameBuffer buffer;
    // The frame being handled; its storage serves every frame of the run.
    SdkFrame frame{HeartbeatMessage{}, {}};
    Receiver<bool> resume;
};

asio::awaitable<void> wait_socket_readable(std::shared_ptr<SdkConnection> conn,
                                           Sender<ReporterEvent> events) {
    for (;;) {
        boost::system::error_code ec;
        co_await conn->stream.async_wait(stream_protocol::socket::wait_read,
                                         asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) co_return;
        // Any other error shows itself on the loop's next read.
        if (!events.try_send(loop_event::SocketReadable{})) co_return;
        // Awaited into a variable: GCC 12 miscompiles `if (co_await ...)`.
        auto resumed = co_await conn->resume.receive();
        if (!resumed) co_return;
    }
}

// One read of at most 64 KiB, appended to the frame buffer.
struct ChunkRead {
    std::size_t bytes = 0;
    boost::system::error_code error;  // eof at the end of the stream
    bool would_block = false;
};

ChunkRead read_socket_chunk(SdkConnection& conn) {
    auto room = conn.buffer.prepare(kSocketReadChunk);
    boost::system::error_code ec;
    std::size_t n = conn.stream.read_some(asio::buffer(room.data(), kSocketReadChunk), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return {0, {}, true};
    conn.buffer.commit(n);
    return {n, ec, false};
}

// An interval whose first tick is due at once; overdue ticks follow one
// another without a wait until the schedule is caught up.
asio::awaitable<void> run_interval(std::shared_ptr<asio::steady_timer> timer,
                                   std::chrono::steady_clock::duration period,
                                   Sender<ReporterEvent> events, ReporterEvent tick,
                                   std::shared_ptr<std::atomic<bool>> stopped) {
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        timer->expires_at(next);
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec || stopped->load()) co_return;
        if (!events.try_send(tick)) co_return;
        next += period;
    }
}

// Standard input is read on a thread of its own: it may be a pipe, a file
// or the null device, and only a blocking read works on all of them. Lines
// are thrown away; the end of input (or bytes that are not UTF-8, or a read
// error) means the parent process is gone.
// Bytes at the end of `text` that may begin a UTF-8 sequence continued by
// the next read (at most 3).
std::size_t incomplete_utf8_tail(std::string_view text) {
    for (std::size_t back = 1; back <= std::min<std::size_t>(3, text.size()); ++back) {
        auto b = static_cast<unsigned char>(text[text.size() - back]);
        if ((b & 0xc0) == 0x80) continue;  // a continuation byte: look further back
        std::size_t need = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
        return need > back ? back : 0;
    }
    return 0;
}

void start_stdin_reader(int fd, Sender<ReporterEvent> events) {
    std::thread([fd, events = std::move(events)] {
        // Only the current line's length and a possibly split last character
        // are kept, never the line itself: its content is not looked at.
        std::string carry;
        std::size_t line_bytes = 0;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                events.try_send(loop_event::StdinLine{0, n < 0});
                return;
            }
            std::string_view chunk(buf, std::size_t(n));
            while (!chunk.empty()) {
                auto nl = chunk.find('\n');
                std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
                std::string part = carry;
                part.append(chunk.substr(0, take));
                chunk.remove_prefix(take);
                std::size_t tail = nl == std::string_view::npos ? incomplete_utf8_tail(part) : 0;
                if (!is_valid_utf8(std::string_view(part).substr(0, part.size() - tail))) {
                    events.try_send(loop_event::StdinLine{0, true});
                    return;
                }
                carry = part.substr(part.size() - tail);
                line_bytes += part.size() - tail;
                if (nl == std::string_view::npos) break;
                if (!events.try_send(loop_event::StdinLine{line_bytes, false})) return;
                line_bytes = 0;
            }
        }
    }).detach();
}

// Message types whose handling stays in memory; every other type writes a
// file or starts a task, and the log is written out before it is handled.
bool handled_in_memory(const SdkMessage& m) {
    return std::holds_alternative<MetricsMessage>(m) || std::holds_alternative<HistogramMessage>(m) ||
           std::holds_alternative<MetricNamesMessage>(m) || std::holds_alternative<UpdateMessage>(m) ||
           std::holds_alternative<HeartbeatMessage>(m) || std::holds_alternative<SummaryMessage>(m);
}

// The events that end the reporter whatever it is doing (standard input
// at its end, Ctrl-C, SIGTERM), each logged once as it comes; none for any
// other.
std::optional<ShutdownReason> ending_event(const ReporterEvent& event) {
    if (const auto* line = std::get_if<loop_event::StdinLine>(&event)) {
        if (line->bytes > 0 && !line->failed) return std::nullopt;
        log::info(kReporterLog, "Stdin EOF — parent process exited, shutting down...");
        return ShutdownReason::ParentExited;
    }
    if (const auto* interrupt = std::get_if<loop_event::Interrupt>(&event)) {
        if (interrupt->signal == SIGTERM)
            log::info(kReporterLog, "Received SIGTERM, shutting down gracefully...");
        else
            log::info(kReporterLog, "Received Ctrl+C, shutting down gracefully...");
        return ShutdownReason::Interrupted;
    }
    return std::nullopt;
}

class Reporter {
public:
    Reporter(HeldFolder run_dir, ReporterSettings settings, ReporterIo io, asio::any_io_executor ex)
        : run_dir_(std::move(run_dir)), settings_(std::move(settings)), io_(io), ex_(std::move(ex)) {}

    asio::awaitable<Status> run();

private:
    // The run's files it reads and acts on, and `logs/errors.log`, judged
    // in one pass once the run's lock is held and before any is touched:
    // another user's file there (or a file with a second name) ends the
    // start with the refusal, so that nothing of the run goes where someone
    // else reads it or steers it.
    Status judge_run_files() const;
    // Takes the run's lock (see run_lock.hpp), waiting while another
    // reporter or a sync of the run holds it, for as long as a reporter
    // takes to end (ShutdownLimits::successor_wait); false when standard
    // input ends or Ctrl-C comes first, and the reporter ends there, its log
    // never opened. An error, said in the log too, when the lock is still
    // held at that limit or cannot be held at all: the reporter does not
    // start, and the run's files stay as they are.
    asio::awaitable<Result<bool>> take_run_lock();
    // A sync that ended before this reporter took the lock (while it
    // waited, or earlier) marked the run synced: it is not, now that this
    // reporter records it again.
    void unmark_run_synced();
    Status open_wal();
    // Renames a log that cannot be read (`why`) aside, with a warning that
    // names it, so that a fresh one can start; false when there is no such
    // file or it cannot be moved.
    bool keep_log_aside(const Error& why);
    // What an earlier reporter left in the log (online runs).
    Status load_backlog();
    // Creates the socket's folder, binds and listens; then tells the SDK
    // where a socket outside the run directory lies.
    Status listen(stream_protocol::acceptor& acceptor);
    asio::awaitable<Status> accept_sdk();
    void start_stdin_reader_once();
    void start_sources();
    void stop_sources();
    asio::awaitable<std::optional<ShutdownReason>> loop();
    // Logs and applies every complete frame in the buffer.
    void handle_buffered_frames();
    void flush_wal();
    // Rewrites the pending snapshot file if the state moved on, unless it
    // was written less than kPendingSnapshotMinInterval ago (then a timer
    // brings it up to date); `now` forces the write.
    void update_pending_snapshot_file(bool now);
    void wait_for_socket();
    asio::awaitable<void> shutdown(ShutdownReason reason);
    asio::awaitable<void> drain_socket_on_shutdown();
    asio::awaitable<void> drain_socket(std::vector<ReporterEvent>& kept_results);
    void mark_run_lost_process(const char* reason);
    void finish_run_offline();
    void remove_socket_file();
    void remove_socket_folder();

    // The run folder, held open since the command made it: what the reporter
    // writes and reads below it is reached from here, never through a link.
    HeldFolder run_dir_;
    ReporterSettings settings_;
    ReporterIo io_;
    asio::any_io_executor ex_;
    std::optional<Wal> wal_;
    std::optional<RunState> state_;
    Sender<ReporterEvent> events_tx_;
    Receiver<ReporterEvent> events_rx_;
    std::unique_ptr<OnlineWork> online_;
    RunContext ctx_;
    std::shared_ptr<SdkConnection> conn_;
    // The private folder made for a socket outside the run directory, and
    // whether `socket.path` names it.
    std::optional<PrivateSocketFolder> private_socket_dir_;
    bool socket_path_written_ = false;
    // Held from before the socket is bound in the run folder until the
    // process ends: `sync` removes a socket left there only under it.
    std::optional<HeldLock> socket_lock_;
    // Held from before the run's files are touched until the process ends:
    // no sync replays the log meanwhile, and no other reporter of the run
    // writes beside this one.
    std::optional<HeldLock> run_lock_;
    // Standard input has its reader (started by the wait for the run's lock, or
    // with the loop's sources).
    bool stdin_read_ = false;
    // The folder the socket is bound in (the run folder or that private
    // one), and its name there.
    HeldFolder socket_folder_;
    fs::path socket_name_;
    Sender<bool> resume_tx_;
    bool socket_waited_ = false;  // the readiness waiter is armed
    bool snapshot_file_stale_ = false;
    bool snapshot_timer_armed_ = false;
    std::chrono::steady_clock::time_point snapshot_written_at_{};
    std::shared_ptr<asio::steady_timer> snapshot_file_timer_;
    bool socket_ended_ = false;
    std::unique_ptr<FileWatcher> watcher_;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
    SignalListener signals_;  // in place until the reporter is gone
    std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

Status Reporter::judge_run_files() const {
    std::vector<fs::path> names = acted_on_run_files(settings_.run_id);
    names.emplace_back("logs/errors.log");
    return judge_acted_on_files(run_dir_, names);
}

asio::awaitable<Result<bool>> Reporter::take_run_lock() {
    const std::string lock_path = (run_dir_ / kSyncLockFileName).string();
    // Said where the SDK's output shows it, and in debug.log.
    auto refuse = [](std::string text) -> Result<bool> {
        log::error(kReporterLog, "{}", text);
        return Error::msg(std::move(text));
    };
    // Only while it waits: before and after, the signals keep their effect.
    std::optional<SignalListener> interrupts;
    std::chrono::steady_clock::time_point give_up_at{};
    for (;;) {
        auto lock = try_lock_run(run_dir_);
        // A lock anyone else could hold or replace would let them bring two
        // reporters of the run back.
        if (!lock)
            co_return refuse(fmt::format("{}; the reporter of run {} does not start without the run's lock: "
                                         "remove {} and start it again",
                                         lock.error().display(), settings_.run_id, lock_path));
        if (*lock) {
            run_lock_ = std::move(**lock);
            co_return true;
        }
        if (!interrupts) {
            start_stdin_reader_once();
            interrupts.emplace();
            if (io_.watch_interrupt)
                *interrupts = SignalListener(SignalPlan{
                    .signals = {SIGINT, SIGTERM},
                    .on_first = [tx = events_tx_](int signal) { tx.try_send(loop_event::Interrupt{signal}); },
                });
            // Said once a signal ends the wait: one sent on seeing this line
            // must not find its default action still in place.
            const std::string waiting =
                fmt::format("Waiting for another reporter or a sync of run {} to end", settings_.run_id);
            log::info(kReporterLog, "{}", waiting);
            std::fputs((waiting + "\n").c_str(), stderr);
            std::fflush(stderr);
            give_up_at = std::chrono::steady_clock::now() + ShutdownLimits{}.successor_wait();
        } else if (std::chrono::steady_clock::now() >= give_up_at) {
            co_return refuse(fmt::format("Another reporter of run {} still holds {}; not started", settings_.run_id,
                                         lock_path));
        }
        CancelToken poll;
        Deadline next_try(ex_, kRunLockPollPeriod, poll);
        for (;;) {
            auto event = co_await events_rx_.receive(&poll);
            if (!event) break;
            if (ending_event(*event)) co_return false;
        }
    }
}

void Reporter::unmark_run_synced() {
    Json metadata = read_metadata_object_or_empty(run_dir_);
    if (!metadata.contains("sync_completed_at_ms")) return;
    metadata.erase("sync_completed_at_ms");
    if (auto written = write_metadata_file(run_dir_, metadata); !written)
        log::warn(kReporterLog, "Failed to clear the synced mark of run {} in {}: {}", settings_.run_id,
                  (run_dir_ / kMetadataFile).string(), written.error().display());
}

Status Reporter::open_wal() {
    const fs::path name = settings_.wal_path.filename();
    auto wal = Wal::open(run_dir_, name, wal_record_decodes);
    if (!wal && keep_log_aside(wal.error())) wal = Wal::open(run_dir_, name, wal_record_decodes);
    if (!wal)
        return Error::msg(fmt::format("Failed to init WAL at {}: {}", settings_.wal_path.string(),
                                      wal.error().display()));
    wal_.emplace(std::move(*wal));
    log::info(kReporterLog, "WAL: {}", settings_.wal_path.string());
    return ok_status();
}

bool Reporter::keep_log_aside(const Error& why) {
    // Only a log that is there: a folder where none can be made is no
    // earlier reporter's leftover.
    const fs::path name = settings_.wal_path.filename();
    if (!run_dir_.stat(name)) return false;
    auto aside = move_aside(run_dir_, name, unreadable_log_aside_name(name, unix_now_ms()));
    if (!aside) {
        log::error(kReporterLog, "The write-ahead log {} an earlier reporter left cannot be read ({}), nor moved aside: {}",
                   settings_.wal_path.string(), why.display(), aside.error().display());
        return false;
    }
    log::warn(kReporterLog,
              "The write-ahead log {} an earlier reporter left cannot be read: {}; it is kept aside as {} (never "
              "compacted or deleted, its rows not sent) and a fresh log starts",
              settings_.wal_path.string(), why.display(), (run_dir_ / *aside).string());
    return true;
}

Status Reporter::load_backlog() {
    if (!online_) return ok_status();
    auto loaded = online_->load_backlog();
    if (loaded) return ok_status();
    // Read errors past the open: the log goes aside as above, never left
    // for the first compaction to drop what could not be loaded.
    if (!keep_log_aside(loaded.error()))
        return Error::msg(fmt::format("Failed to read what an earlier reporter left in {}: {}",
                                      settings_.wal_path.string(), loaded.error().display()));
    wal_.reset();
    if (auto opened = open_wal(); !opened) return opened;
    return online_->load_backlog();
}

Status Reporter::listen(stream_protocol::acceptor& acceptor) {
    // What a reporter of this run that ended without removing its socket
    // folder left: gone before `socket.path` could lead the SDK there.
    if (auto stale = remove_abandoned_socket_folder(run_dir_); !stale)
        log::warn(kReporterLog, "{}", stale.error().display());
    else if (*stale)
        log::info(kReporterLog, "Removed the socket folder {} an earlier reporter left", (*stale)->string());
    // And what one killed before `socket.path` named its folder left.
    SocketBases places(socket_fallback_paths());
    SocketFolderSweep swept = remove_unnamed_socket_folders(settings_.run_id, places);
    for (const fs::path& folder : swept.removed)
        log::info(kReporterLog, "Removed the socket folder {} an earlier reporter left", folder.string());
    for (const Error& failure : swept.failed) log::warn(kReporterLog, "{}", failure.display());
    bool fallback = socket_falls_back(settings_.run_dir, settings_.socket_path);
    if (!fallback) {
        // What stands at the socket's name is removed only under its lock,
        // held from here on: another reporter of the run listening there
        // keeps its socket, and this one binds in a folder of its own.
        auto lock = try_lock_run_socket(run_dir_);
        if (!lock) {
            log::warn(kReporterLog, "{}; the socket is bound in a folder of its own instead", lock.error().display());
            fallback = true;
        } else if (!*lock) {
            log::warn(kReporterLog, "{} is held by another process; the socket is bound in a folder of its own instead",
                      (run_dir_ / std::string(kRunSocketLockFile)).string());
            fallback = true;
        } else {
            socket_lock_ = std::move(*lock);
        }
    }
    if (!fallback) {
        // What an earlier reporter left there goes; unlinkat removes a link
        // itself, never what it leads to. What another user put there is
        // never removed: someone else may be listening on it, and the SDK
        // must not reach them, so the socket goes where only this user can
        // reach it.
        const fs::path name = fs::path(settings_.socket_path).filename();
        Status removed = run_dir_.remove(name);
        if (!removed && !removed.error().is_os()) {
            log::warn(kReporterLog, "{}; the socket is bound in a folder of its own instead", removed.error().display());
            fallback = true;
        } else if (!removed && removed.error().os_code() != ENOENT) {
            return file_error(removed.error(), "remove", settings_.socket_path);
        }
    }
    if (fallback) {
        auto made = make_private_socket_folder(settings_.run_id);
        if (!made) return made.error();
        socket_folder_ = made->made.folder;
        const bool too_long = socket_falls_back(settings_.run_dir, settings_.socket_path);
        settings_.socket_path = (made->path / fs::path(settings_.socket_path).filename()).string();
        private_socket_dir_ = std::move(*made);
        if (too_long) {
            const std::string notice = socket_fallback_notice(settings_.run_dir, settings_.socket_path);
            std::fputs(notice.c_str(), stderr);
            std::fflush(stderr);
        }
    } else {
        socket_folder_ = run_dir_;
    }
    const std::string& path = settings_.socket_path;
    socket_name_ = fs::path(path).filename();
    // Nothing stands at the name by now: what stood in the run folder was
    // removed above, and the private folder is new.
    // A socket address holds a path of at most this many bytes: the SDK
    // could not reach a longer one.
    if (path.size() >= sizeof(sockaddr_un::sun_path)) return file_error(Error::os(ENAMETOOLONG), "listen on", path);

    // Bound in the folder held open; by its path only where /proc cannot
    // reach that folder.
    const std::string address = socket_folder_.socket_address(socket_name_).value_or(path);
    boost::system::error_code ec;
    acceptor.open(stream_protocol(), ec);
    // Only the run's own user may talk to the reporter: the file mode keeps
    // others from connecting, the peer check below catches the rest. The
    // bind makes the file with the mode of the unbound socket, so it is
    // never there with a wider one, not even for a moment, and no name is
    // looked up again after the bind.
    if (!ec && ::fchmod(acceptor.native_handle(), 0600) != 0) ec.assign(errno, boost::system::system_category());
    if (!ec) acceptor.bind(stream_protocol::endpoint(address), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return file_error(Error::os(ec.value()), "listen on", path);

    // The SDK is told where to connect only once something listens there.
    if (fallback) {
        const fs::path file = settings_.run_dir / kSocketPathFile;
        socket_path_written_ = true;
        if (auto st = write_file_atomically(run_dir_, fs::path(kSocketPathFile), path, kRunFileOptions); !st)
            return file_error(st.error(), "write", file.string());
        log::info(kReporterLog, "Socket path written to {}", file.string());
    }
    return ok_status();
}

asio::awaitable<Status> Reporter::accept_sdk() {
    const std::string& path = settings_.socket_path;
    stream_protocol::acceptor acceptor(ex_);
    if (auto listening = listen(acceptor); !listening) co_return listening;

    log::info("velmora::socket", "Waiting for SDK connection on {}", path);
    boost::system::error_code ec;
    for (;;) {
        stream_protocol::socket peer(ex_);
        co_await acceptor.async_accept(peer, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return file_error(Error::os(ec.value()), "accept a connection on", path);
        ucred cred{};
        socklen_t len = sizeof cred;
        if (::getsockopt(peer.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            log::warn("velmora::socket", "Rejected a connection on {}: its credentials cannot be read: {}",
                      path, Error::last_os().display());
            continue;
        }
        // Inside a namespace that does not map the user, every other user
        // shows as the user's own uid: no peer is then the user's.
        if (!is_the_user(cred.uid)) {
            log::warn("velmora::socket",
                      "Rejected a connection on {} from process {} of user {}: not the run's user",
                      path, cred.pid, cred.uid);
            continue;
        }
        acceptor.close(ec);  // later connection attempts are refused
        peer.non_blocking(true, ec);
        auto [tx, rx] = make_channel<bool>();
        resume_tx_ = std::move(tx);
        conn_ = std::make_shared<SdkConnection>(std::move(peer), std::move(rx));
        break;
    }
    log::info(kReporterLog, "SDK connected on {}", path);
    co_return ok_status();
}

void Reporter::start_stdin_reader_once() {
    // One reader for the process: two would share out its lines and its end.
    if (io_.stdin_fd < 0 || stdin_read_) return;
    stdin_read_ = true;
    start_stdin_reader(io_.stdin_fd, events_tx_);
}

void Reporter::start_sources() {
    Sender<ReporterEvent> tx = events_tx_;
    watcher_ = watch_console_log(run_dir_, [tx] { tx.try_send(loop_event::ConsoleLogChanged{}); });
    start_stdin_reader_once();
    if (io_.watch_interrupt) {
        // SIGTERM is what schedulers and process managers send first: the
        // run ends as gracefully as after Ctrl-C.
        // Later signals are ignored while the shutdown runs.
        signals_ = SignalListener(SignalPlan{
            .signals = {SIGINT, SIGTERM},
            .on_first = [tx](int signal) { tx.try_send(loop_event::Interrupt{signal}); },
        });
    }
    asio::co_spawn(ex_, wait_socket_readable(conn_, events_tx_), asio::detached);
    socket_waited_ = true;
    const std::pair<std::chrono::seconds, ReporterEvent> intervals[] = {
        {std::chrono::seconds(std::max<std::uint64_t>(settings_.flush_interval_secs, 1)), loop_event::FlushTick{}},
        {std::chrono::seconds(std::max<std::uint64_t>(settings_.snapshot_interval_secs, 1)), loop_event::SnapshotTick{}},
        {kHeartbeatPeriod, loop_event::HeartbeatTick{}},
    };
    for (const auto& [period, tick] : intervals) {
        auto timer = std::make_shared<asio::steady_timer>(ex_);
        timers_.push_back(timer);
        asio::co_spawn(ex_, run_interval(timer, period, events_tx_, tick, stopped_), asio::detached);
    }
}

void Reporter::stop_sources() {
    stopped_->store(true);
    for (auto& t : timers_) t->cancel();
    if (snapshot_file_timer_) snapshot_file_timer_->cancel();
    if (conn_) {
        boost::system::error_code ec;
        conn_->stream.close(ec);
    }
    resume_tx_.close();
    watcher_.reset();
}

void Reporter::flush_wal() {
    if (auto st = wal_->flush(); !st) log::warn(kReporterLog, "WAL append failed: {}", st.error().display());
}

void Reporter::handle_buffered_frames() {
    ctx_.read_time_ms = unix_now_ms();
    SdkFrame& frame = conn_->frame;
    std::string error;
    for (;;) {
        FrameOutcome next = next_socket_frame(conn_->buffer, frame, error);
        if (next == FrameOutcome::None) break;
        if (next == FrameOutcome::DecodeError) {
            flush_wal();
            std::string text = "parse error: " + error;
            append_error_log(run_dir_, text);
            // The pending snapshot follows at most every 100 ms, as for
            // any message: a sender streaming garbage must not cost a file
            // rewrite per frame.
            if (state_) add_run_warning(*state_, "warning", text);
            ctx_.pending_snapshot_due = true;
            continue;
        }
        if (is_wal_logged(frame.message)) {
            ctx_.frame_log_offset = wal_->size();
            if (auto st = append_frame_to_wal(*wal_, state_ ? &*state_ : nullptr, frame.message, frame.payload); !st)
                log::warn(kReporterLog, "WAL append failed: {}", st.error().display());
        }
        if (!handled_in_memory(frame.message)) flush_wal();
        handle_sdk_message(std::move(frame.message), ctx_, state_);
    }
    ctx_.read_time_ms = 0;
    // The frames of one read reach the log with one write, and the pending
    // snapshot (which must never run ahead of the log) is rewritten once.
    flush_wal();
    if (ctx_.pending_snapshot_due) {
        ctx_.pending_snapshot_due = false;
        snapshot_file_stale_ = true;
        update_pending_snapshot_file(false);
    }
}

void Reporter::update_pending_snapshot_file(bool now) {
    if (!snapshot_file_stale_) return;
    if (!state_) {
        snapshot_file_stale_ = false;
        return;
    }
    auto t = std::chrono::steady_clock::now();
    if (now || t - snapshot_written_at_ >= kPendingSnapshotMinInterval) {
        persist_pending_snapshot(run_dir_, settings_.run_id, *state_);
        snapshot_written_at_ = t;
        snapshot_file_stale_ = false;
        return;
    }
    if (snapshot_timer_armed_) return;
    snapshot_timer_armed_ = true;
    if (!snapshot_file_timer_) snapshot_file_timer_ = std::make_shared<asio::steady_timer>(ex_);
    snapshot_file_timer_->expires_at(snapshot_written_at_ + kPendingSnapshotMinInterval);
    snapshot_file_timer_->async_wait([tx = events_tx_](const boost::system::error_code& ec) {
        if (!ec) tx.try_send(loop_event::PendingSnapshotDue{});
    });
}

void Reporter::wait_for_socket() {
    if (socket_waited_ || socket_ended_) return;
    resume_tx_.try_send(true);
    socket_waited_ = true;
}

asio::awaitable<std::optional<ShutdownReason>> Reporter::loop() {
    for (;;) {
        auto event = co_await events_rx_.receive();
        if (!event) co_return ShutdownReason::ParentExited;  // never closes while we hold a sender
        if (std::holds_alternative<loop_event::SocketReadable>(*event)) {
            socket_waited_ = false;
            for (;;) {
                ChunkRead read = read_socket_chunk(*conn_);
                if (read.would_block) {
                    wait_for_socket();
                    break;
                }
                if (read.error == asio::error::eof) {
                    socket_ended_ = true;
                    log::info(kReporterLog, "Socket EOF — SDK disconnected, shutting down...");
                    co_return ShutdownReason::SdkDisconnected;
                }
                if (read.error) {
                    log::error(kReporterLog, "Socket read error: {}", read.error.message());
                    co_return std::nullopt;
                }
                handle_buffered_frames();
                if (online_) online_->after_socket_read(state_);
                if (conn_->buffer.corrupt()) {
                    log::error(kReporterLog, "Socket stream corrupt — shutting down");
                    co_return std::nullopt;
                }
                if (online_) online_->collect_finished_media();
                // A busy socket takes its turn behind whatever else waits.
                if (events_rx_.size() > 0) {
                    events_tx_.try_send(loop_event::SocketReadable{});
                    break;
                }
            }
        } else if (auto* result = std::get_if<loop_event::TaskResult>(&*event)) {
            if (online_) online_->handle_task_result(std::move(*result), state_, *wal_);
        } else if (std::holds_alternative<loop_event::ConsoleLogChanged>(*event)) {
            if (online_) online_->on_console_log_changed(state_);
        } else if (std::holds_alternative<loop_event::FlushTick>(*event)) {
            if (online_) online_->on_flush_tick(state_, *wal_);
        } else if (std::holds_alternative<loop_event::HeartbeatTick>(*event)) {
            if (online_) online_->on_heartbeat_tick(state_);
        } else if (std::holds_alternative<loop_event::SnapshotTick>(*event)) {
            if (online_) online_->on_snapshot_tick(state_);
        } else if (auto ending = ending_event(*event)) {
            co_return *ending;
        } else if (std::holds_alternative<loop_event::PendingSnapshotDue>(*event)) {
            snapshot_timer_armed_ = false;
            update_pending_snapshot_file(false);
        }
    }
}

asio::awaitable<void> Reporter::drain_socket_on_shutdown() {
    // Task results that arrive during the drain are not applied yet, but they
    // stay queued, in order, for the shutdown's waits: a result dropped here
    // would leave its in-flight mark set, and the finish could never start.
    std::vector<ReporterEvent> kept;
    co_await drain_socket(kept);
    while (auto event = events_rx_.try_receive()) kept.push_back(std::move(*event));
    for (auto& event : kept) events_tx_.try_send(std::move(event));
}

asio::awaitable<void> Reporter::drain_socket(std::vector<ReporterEvent>& kept_results) {
    for (;;) {
        handle_buffered_frames();
        if (conn_->buffer.corrupt() || socket_ended_) co_return;
        ChunkRead read = read_socket_chunk(*conn_);
        if (read.would_block) {
            // Wait up to 200 ms for the next bytes.
            wait_for_socket();
            CancelToken limit;
            Deadline deadline(ex_, kDrainReadLimit, limit);
            for (;;) {
                auto event = co_await events_rx_.receive(&limit);
                if (!event) co_return;
                if (std::holds_alternative<loop_event::SocketReadable>(*event)) break;
                // Ticks are of no use any more; results wait for the waits.
                if (std::holds_alternative<loop_event::TaskResult>(*event))
                    kept_results.push_back(std::move(*event));
            }
            socket_waited_ = false;
            continue;
        }
        if (read.error == asio::error::eof) {
            socket_ended_ = true;
            continue;  // handle what came before it, then stop
        }
        if (read.error) {
            log::warn(kReporterLog, "shutdown socket drain failed: {}", read.error.message());
            co_return;
        }
    }
}

void Reporter::mark_run_lost_process(const char* reason) {
    if (!state_ || state_->finish.in_flight()) return;
    // The service already has this run's stop: nothing was lost.
    if (stop_already_confirmed(*state_)) return;
    auto event = load_pending_finish_state(run_dir_, *state_);
    // Rows that came after a confirmed stop go out with that same stop.
    if (!event && state_->finish.confirmed_stop) event = *state_->finish.confirmed_stop;
    if (!event) {
        log::info(kReporterLog, "Marking run {} as lost_process ({})", settings_.run_id, reason);
        event = lost_process_stop_event(reason);
    }
    persist_pending_finish_state(run_dir_, *state_, *event);
    state_->finish.pending_stop = std::move(*event);
}

void Reporter::finish_run_offline() {
    if (!state_ || !state_->finish.final_status) return;
    log::info(kReporterLog, "Run {} finished with status: {} (offline — use `velmora sync` to upload)",
              settings_.run_id, *state_->finish.final_status);
}

void Reporter::remove_socket_file() {
    if (Status removed = socket_folder_.remove(socket_name_); !removed)
        log::warn(kReporterLog, "Failed to remove socket file {}: {}", settings_.socket_path,
                  removed.error().display());
    remove_socket_folder();
}

void Reporter::remove_socket_folder() {
    // The folder and `socket.path` follow the socket: where it stays (a
    // Ctrl-C, a kill) they stay too, for a later reporter or sync of the
    // run to remove once the folder's mark is let go.
    if (!private_socket_dir_) return;
    const fs::path written{std::string(kSocketPathFile)};
    if (Status removed = socket_path_written_ ? run_dir_.remove(written) : ok_status();
        !removed && removed.error().os_code() != ENOENT)
        log::warn(kReporterLog, "Failed to remove {}: {}", (run_dir_ / written).string(), removed.error().display());
    PrivateSocketFolder& dir = *private_socket_dir_;
    if (Status removed = remove_marked_folder(dir.base, dir.made.name, dir.made.folder, dir.made.mark); !removed)
        log::warn(kReporterLog, "Failed to remove socket folder {}: {}", dir.path.string(), removed.error().display());
    private_socket_dir_.reset();
}

asio::awaitable<void> Reporter::shutdown(ShutdownReason reason) {
    const bool interrupted = reason == ShutdownReason::Interrupted;
    if (!interrupted) co_await drain_socket_on_shutdown();
    update_pending_snapshot_file(true);
    if (settings_.offline) {
        mark_run_lost_process(shutdown_reason_text(reason));
        finish_run_offline();
        log::info(kReporterLog, "Offline shutdown — metrics saved to WAL for later sync");
        if (interrupted) co_return;
        remove_socket_file();
        log::info(kReporterLog, "Managed reporter shutdown complete");
        co_return;
    }
    co_await online_->wait_for_config_upload(state_, *wal_, events_rx_);
    mark_run_lost_process(shutdown_reason_text(reason));
    if (state_) online_->spawn_run_finish(state_);
    co_await online_->wait_for_finish_tasks(state_, *wal_, events_rx_);
    co_await online_->wait_for_media_uploads();
    if (interrupted) {
        log::info(kReporterLog, "Shutdown complete");
        co_return;
    }
    remove_socket_file();
    log::info(kReporterLog, "Managed reporter shutdown complete");
}

asio::awaitable<Status> Reporter::run() {
    if (auto ok = validate_run_id(settings_.run_id); !ok) co_return ok;
    log::info(kReporterLog, "Starting velmora reporter for run {}", settings_.run_id);
    log::info(kReporterLog, "Run dir: {}", settings_.run_dir.string());
    log::info(kReporterLog, "Socket: {}", settings_.socket_path);
    log::info(kReporterLog, "Server: {}", redact_url_credentials(settings_.base_url));
    log::info(kReporterLog, "Batch flush interval: {}s", settings_.flush_interval_secs);
    log::info(kReporterLog, "Snapshot interval: {}s", settings_.snapshot_interval_secs);
    if (settings_.offline) log::info(kReporterLog, "Running in OFFLINE mode — metrics saved to WAL only");

    auto [tx, rx] = make_channel<ReporterEvent>();
    events_tx_ = std::move(tx);
    events_rx_ = std::move(rx);
    // Before any of the run's files is judged or touched: what another
    // reporter of the run still ending, or a sync, does with them is done
    // by then. Awaited into a variable: GCC 12 miscompiles a co_await in a
    // condition.
    auto locked = co_await take_run_lock();
    if (!locked) co_return locked.error();
    if (!*locked) co_return ok_status();
    if (auto judged = judge_run_files(); !judged) co_return judged;
    unmark_run_synced();
    ctx_.run_id = settings_.run_id;
    ctx_.run_dir = run_dir_;
    ctx_.offline = settings_.offline;
    if (!settings_.offline) {
        online_ = std::make_unique<OnlineWork>(settings_, run_dir_, ex_, TaskResultSender(events_tx_));
        ctx_.tasks = online_.get();
    }
    // Before the log is opened: a sync stopped in its histogram replay
    // leaves rows the log holds too. The log is emptied behind a committed
    // replay here; online, its batches go out while the SDK is awaited and
    // served, and the training never waits for them.
    auto committed = set_up_histogram_takeover(run_dir_, settings_.wal_path.filename(), settings_.run_id,
                                               kReporterLog);
    if (!committed) co_return committed.error();
    if (*committed && !online_)
        log::info(kReporterLog, "Run {} has histogram rows a sync committed but did not send; they stay for a sync",
                  settings_.run_id);
    if (auto ok = open_wal(); !ok) co_return ok;
    if (online_)
        if (auto loaded = load_backlog(); !loaded) co_return loaded;
    // A signal while it is out ends the reporter as at that moment without
    // it: by its default action until the SDK is served, by the shutdown
    // after, which leaves the replay for a sync if it does not end in time.
    if (*committed && online_) online_->start_histogram_replay();

    // Awaited into a variable: GCC 12 miscompiles a co_await in a condition.
    auto accepted = co_await accept_sdk();
    if (!accepted) {
        remove_socket_folder();
        co_return accepted;
    }
    start_sources();

    auto reason = co_await loop();
    if (reason) co_await shutdown(*reason);
    update_pending_snapshot_file(true);
    stop_sources();
    co_return ok_status();
}

// A plain coroutine function: its parameter lives in the coroutine frame
// (a capturing lambda's captures would not).
asio::awaitable<Status> run_owned(std::shared_ptr<Reporter> reporter) {
    co_return co_await reporter->run();
}

}  // namespace

asio::awaitable<Status> run_reporter(HeldFolder run_dir, ReporterSettings settings, ReporterIo io) {
    auto ex = co_await asio::this_coro::executor;
    auto reporter = std::make_shared<Reporter>(std::move(run_dir), std::move(settings), io, std::move(ex));
    co_return co_await run_owned(std::move(reporter));
}

}  // namespace velmora
