#pragma once
// What qor-apiserver prints when it cannot start. Standard error gets
//
//   Error: <the failure's own text>
//   Detail: <the variable, file, address or configuration key concerned>
//
// the second line only when there is something to add: many texts are fixed
// ("invalid service configuration", an operating-system error) and name
// neither the setting nor the file they concern.

#include <string>

namespace qor::apiserver::process {

struct StartupError {
  std::string text;         // after "Error: "
  std::string detail = {};  // after "Detail: "; empty: no such line
};

// The lines standard error gets for `error`, each ending in a line feed.
std::string render(const StartupError& error);

}  // namespace qor::apiserver::process
