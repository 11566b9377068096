#include "apiserver/process/startup.hpp"

namespace qor::apiserver::process {

std::string render(const StartupError& error) {
  std::string out = "Error: " + error.text + "\n";
  if (error.detail.empty()) return out;
  // One line, whatever the cause's own words hold (a database's message
  // runs over several, indented).
  std::string detail;
  bool broken = false;
  for (const char c : error.detail) {
    if (c == '\n' || c == '\r') {
      broken = true;
      continue;
    }
    if (broken && (c == ' ' || c == '\t')) continue;
    if (broken && !detail.empty()) detail += ' ';
    broken = false;
    detail += c;
  }
  out += "Detail: " + detail + "\n";
  return out;
}

}  // namespace qor::apiserver::process
