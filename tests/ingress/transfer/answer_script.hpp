#pragma once

#include <string_view>

namespace qor::testing {

// A Python function the transfer tests' client scripts start with:
// whether GOT holds a whole HTTP/1.1 answer, its head and as many body
// bytes as its content-length says.
inline constexpr std::string_view kAnswerComplete = R"PY(
def answer_complete(got):
    if b"\r\n\r\n" not in got: return False
    h, rest = got.split(b"\r\n\r\n", 1)
    for line in h.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            return len(rest) >= int(line.split(b":")[1])
    return False
)PY";

}  // namespace qor::testing
