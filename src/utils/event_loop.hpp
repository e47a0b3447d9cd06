// Every process runs one event loop on one thread: tell Asio so, and it
// leaves out the locking a shared loop would need.
#pragma once

#include <boost/asio/io_context.hpp>

namespace korlan::utils {

inline constexpr int kOneThread = BOOST_ASIO_CONCURRENCY_HINT_UNSAFE;

}  // namespace korlan::utils
