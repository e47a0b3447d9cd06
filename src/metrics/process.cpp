/*
 * Reads three gauges for this process from the proc filesystem and writes each as a family with
 * one unlabelled sample; text that cannot be read leaves the parsed numbers at 0.
 */
#include "metrics/process.hpp"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korlan::metrics {

namespace {

std::string readWhole(const char* path) {
  std::ifstream in(path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double residentBytes() {
  std::istringstream statm(readWhole("/proc/self/statm"));
  unsigned long long size = 0, resident = 0;
  // statm counts in pages, and its second field is the resident set: 2500 pages of 4096 bytes give
  // 10240000.
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

double openFds() {
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return 0;
  double n = 0;
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(d);
  // For example, the three standard streams plus the one opened here list four entries, reported
  // as 3.
  return n - 1;  // the directory we are reading
}

// Boot time plus the process's start in clock ticks after boot.
double startTime() {
  const std::string stat = readWhole("/proc/self/stat");
  // The command name may hold blanks and parentheses: fields count from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  // Skipping the ')' and the blank after it makes the first token read field 3.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  // Field 22 is the start in clock ticks after boot.
  for (int i = 3; i <= 22 && fields >> field; ++i) {
    if (i == 22) ticks = std::stoull(field);
  }
  std::istringstream procStat(readWhole("/proc/stat"));
  std::string key;
  unsigned long long btime = 0;
  while (procStat >> key) {
    if (key == "btime") {
      procStat >> btime;
      break;
    }
  }
  // For example, 12345 ticks at 100 per second put the start 123.45 seconds after btime.
  return static_cast<double>(btime) +
         static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

void writeProcess(Exposition& out) {
  out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  out.sample("process_resident_memory_bytes", {}, residentBytes());
  out.family("process_open_fds", "gauge", "Number of open file descriptors.");
  out.sample("process_open_fds", {}, openFds());
  out.family("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.");
  out.sample("process_start_time_seconds", {}, startTime());
}

}  // namespace korlan::metrics
