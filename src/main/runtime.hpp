#pragma once
// The runtime every command runs on, and what a command may ask of the
// process before its handler starts: where its task is scheduled and how the
// allocator hands out memory. Both are set once, before any thread of the
// runtime exists, so that every thread allocates under the same rules from
// its first byte.

#include <utility>  // before Asio's awaitable.hpp (GCC 12)

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"

namespace velmora {

// Where a command's task runs. The runtime has one thread per processor
// either way: the HTTP pools' strands and the hand-backs of the blocking
// pool run on them.
enum class Scheduling {
    // The task and what it spawns on its executor may run on several
    // threads at once.
    Threads,
    // The task and everything it spawns on its executor run one at a time,
    // on a strand: the command's state is touched without locks, and a
    // request completing on another thread never resumes the task while
    // the thread that started the request is still suspending it.
    OneStrand,
};

struct ProcessSettings {
    Scheduling scheduling = Scheduling::Threads;
    // The most allocator arenas (glibc's M_ARENA_MAX); none keeps glibc's
    // default of several per processor.
    std::optional<int> arena_limit{};
    // Blocks of at least this many bytes are mapped and given back when
    // freed (a fixed M_MMAP_THRESHOLD); none keeps glibc's threshold, which
    // rises with every large block freed.
    std::optional<int> mmap_threshold{};

    friend bool operator==(const ProcessSettings&, const ProcessSettings&) = default;
};

// Applies the allocator limits of `settings`, builds the runtime, runs
// `task` as `settings.scheduling` says and returns its outcome once the
// runtime and the blocking pool are shut down. A runtime that cannot be
// built is a fatal error.
Status run_on_runtime(const ProcessSettings& settings, boost::asio::awaitable<Status> task);

}  // namespace velmora
