#pragma once
// What qor-apiserver prints when it cannot start. Standard error gets
//
//   Error: <the failure's own text>
//   Detail: <the variable, file, address or configuration key concerned>
//
// the second line only when there is something to add: many texts are fixed
// ("invalid service configuration", an operating-system error) and name
// neither the setting nor the file they concern.
//
// Every first line a start-up failure can print is one of the forms of
// `startup_messages`. docs/configuration.md's table of start-up messages shows exactly
// these forms (the test readme_reference compares the two), and the process
// tests check each failure they reach against them.

#include <span>
#include <string>
#include <string_view>

#include "base/detailed_error.hpp"

namespace qor::apiserver::process {

// Its text follows "Error: ", its detail "Detail: " (empty: no such line).
using StartupError = base::DetailedError;

// The forms of the texts a failed start-up prints after "Error: ": a form is
// the text itself or has "…" where the cause supplies words of its own (a
// variable's value, a library's or a reader's message), always after fixed
// words that name the failure.
std::span<const std::string_view> startup_messages();

// Whether the first line of `text` is one of the forms.
bool is_startup_message(std::string_view text);

// The lines standard error gets for `error`, each ending in a line feed.
std::string render(const StartupError& error);

}  // namespace qor::apiserver::process
