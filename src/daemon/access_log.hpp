// One forwarded connection as the operator sees it: its bytes count into the
// child's totals as they move, and when it is over the "korlan" facility
// logs one debug line with the child, the first request's method and path,
// the bytes each way, the duration and how it ended.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "conn/httpconn.hpp"
#include "conn/proxy2streams.hpp"
#include "metrics/counters.hpp"

namespace korlan::daemon {

class ForwardRecord {
 public:
  ForwardRecord(std::string_view child, const conn::FirstRequest& first);
  ForwardRecord(const ForwardRecord&) = delete;
  ForwardRecord& operator=(const ForwardRecord&) = delete;
  // Logs the line.
  ~ForwardRecord();

  // For the splice, whose `a` is the client and `b` the child's stream: the
  // child's running totals, and this connection's own account (only while
  // the line is wanted).
  conn::SpliceTotals totals() const { return totals_; }
  std::shared_ptr<conn::SpliceTraffic> traffic() const { return traffic_; }

 private:
  // What the line tells, kept only while the facility debugs: a forwarded
  // connection costs no more memory than it must.
  struct Line {
    metrics::Clock::time_point began;
    std::string child;
    std::string method;
    std::string path;  // never the query: it may carry a secret
  };
  conn::SpliceTotals totals_;
  std::unique_ptr<Line> line_;
  std::shared_ptr<conn::SpliceTraffic> traffic_;
};

// How a splice ended, in the access line's words.
std::string_view forwardEndName(const conn::SpliceTraffic& t);

}  // namespace korlan::daemon
