// Byte sinks for log lines. A line reaches its sink in one Write call, so a
// sink that writes it with one system call never interleaves lines.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>

#include "utils/error.hpp"

namespace korlan::logger {

class Writer {
 public:
  virtual ~Writer() = default;
  // May change the bytes it is handed (the control stripper does).
  virtual utils::Result<std::size_t> Write(std::span<char> bytes) = 0;
};

// Standard output, one write(2) per call (retried only on a short write).
class StdoutWriter final : public Writer {
 public:
  utils::Result<std::size_t> Write(std::span<char> bytes) override;
};

class DiscardWriter final : public Writer {
 public:
  utils::Result<std::size_t> Write(std::span<char> bytes) override { return bytes.size(); }
};

// Turns control bytes into spaces before they reach a terminal or a log
// collector; line feed and carriage return pass.
class controlStripper final : public Writer {
 public:
  explicit controlStripper(Writer& w) : w_(w) {}
  utils::Result<std::size_t> Write(std::span<char> bytes) override;

 private:
  Writer& w_;
};

// Two slots; slot 0 is fixed at construction, slot 1 is filled by Switch.
// Writers are borrowed, not owned.
class SwitchWriter final : public Writer {
 public:
  explicit SwitchWriter(Writer& slot0) : w_{&slot0, nullptr} {}
  utils::Result<std::size_t> Write(std::span<char> bytes) override;

  // Switch(nullptr) returns to slot 0. Switch(w) fills slot 1 and selects it,
  // once: while slot 1 is selected it answers false and changes nothing.
  bool Switch(Writer* w);

 private:
  std::mutex switchMu_;  // serialises Switch calls; Write never takes it
  std::atomic<int> idx_{0};
  std::atomic<Writer*> w_[2];
};

}  // namespace korlan::logger
