// One forwarded connection as the operator sees it: its bytes count into the
// child's totals as they move, and when it is over the "korlan" facility
// logs one debug line with the child, the first request's method and path,
// the bytes each way, the duration and how it ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conn/httpconn.hpp"
#include "metrics/counters.hpp"
#include "utils/proxy2streams.hpp"

namespace korlan::daemon {

class ForwardRecord {
 public:
  ForwardRecord(std::string_view child, const conn::FirstRequest& first);
  ForwardRecord(const ForwardRecord&) = delete;
  ForwardRecord& operator=(const ForwardRecord&) = delete;
  // Logs the line.
  ~ForwardRecord();

  // For the splice: the client is its `a`, the child's stream its `b`.
  std::shared_ptr<utils::SpliceTraffic> traffic() const { return traffic_; }

 private:
  std::string child_;
  std::string method_;
  std::string path_;  // never the query: it may carry a secret
  metrics::Clock::time_point began_;
  std::shared_ptr<utils::SpliceTraffic> traffic_;
};

// How a splice ended, in the access line's words.
std::string_view forwardEndName(const utils::SpliceTraffic& t);

}  // namespace korlan::daemon
