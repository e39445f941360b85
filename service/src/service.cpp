/*
 * Writes one line to the service's log and flushes it at once; without a log, does nothing.
 */
#include "service.hpp"

namespace kada {

void write_log_line(Service& service, const std::string& line) {
  if (!service.log) return;
  std::fwrite(line.data(), 1, line.size(), service.log);
  std::fputc('\n', service.log);
  std::fflush(service.log);
}

}  // namespace kada
