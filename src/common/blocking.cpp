#include "common/blocking.hpp"

#include <algorithm>
#include <thread>

namespace velmora {

boost::asio::thread_pool& blocking_pool() {
    // Blocking work is mostly waiting on disks, so the pool is wider than the
    // core count.
    static boost::asio::thread_pool pool(
        std::max<std::size_t>(8, 2 * std::max(1u, std::thread::hardware_concurrency())));
    return pool;
}

}  // namespace velmora
