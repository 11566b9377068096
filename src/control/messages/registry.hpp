#pragma once
// Every qor.control.v1 message table, for checks that walk the whole package
// (schema conformance, fuzzing).

#include <span>

namespace qor::proto::wire {
struct MessageDesc;
}

namespace qor::control {
std::span<const proto::wire::MessageDesc* const> all_messages();
}
