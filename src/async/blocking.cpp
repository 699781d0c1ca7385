#include "async/blocking.hpp"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace velmora {

std::size_t available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& blocking_pool() {
    // Blocking work is mostly waiting on disks, so the pool is wider than the
    // core count.
    static boost::asio::thread_pool pool(std::max<std::size_t>(8, 2 * available_processors()));
    return pool;
}

}  // namespace velmora
