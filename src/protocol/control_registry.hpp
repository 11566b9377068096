#pragma once
// Every qor.control.v1 message table, for checks that walk the whole package
// (schema conformance, fuzzing).

#include <span>

namespace qor::protocol::wire {
struct MessageDesc;
}

namespace qor::protocol::control {
std::span<const wire::MessageDesc* const> all_messages();
}
