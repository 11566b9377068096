#pragma once

// A download that stops reading part-way until the test has changed
// something, then reads to the end. Its receive buffer is fixed small, so
// the kernel cannot soak up the body ahead of the reader however its buffer
// autotuning is set: what arrives after the change was sent after it, give
// or take the server's send buffer.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/command/run_command.hpp"
#include "testing/timeout/factor.hpp"

namespace qor::testing {

// Reads the head and READ_FIRST body bytes, creates READY, waits for GO
// (at most 30 s, scaled by the test timeout factor), then reads to the end. Prints the status, the
// body bytes received and the declared length (-1 when none).
inline constexpr std::string_view kHeldDownloadScript = R"PY(
import os, socket, sys, time
port, target, read_first, ready, go = int(sys.argv[1]), sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5]
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 65536)
s.connect(("127.0.0.1", port))
s.settimeout(60 * factor)
extra = sys.argv[6:]
if not any(h.lower().startswith("host:") for h in extra): extra.insert(0, "Host: h")
head = f"GET {target} HTTP/1.1\r\n" + "".join(h + "\r\n" for h in extra)
s.sendall((head + "\r\n").encode())
got = b""
while b"\r\n\r\n" not in got:
    data = s.recv(65536)
    if not data: break
    got += data
head, _, body = got.partition(b"\r\n\r\n")
length = -1
for line in head.split(b"\r\n"):
    if line.lower().startswith(b"content-length:"): length = int(line.split(b":")[1])
received = len(body)
while received < read_first:
    data = s.recv(65536)
    if not data: break
    received += len(data)
open(ready, "w").close()
for _ in range(600 * factor):
    if os.path.exists(go): break
    time.sleep(0.05)
try:
    while True:
        data = s.recv(1 << 20)
        if not data: break
        received += len(data)
except OSError:
    pass
print(head[9:12].decode() if head.startswith(b"HTTP/1.1 ") else "000", received, length)
)PY";

struct HeldDownload {
  unsigned status = 0;
  std::size_t received = 0;  // body bytes
  long long length = -2;     // declared; -1 when none, -2 when the run printed nothing
  std::string output;
};

// GET `target` from 127.0.0.1:`port` with `headers` ("Name: value"),
// reading `read_first` body bytes before `change` runs (on another thread)
// and the rest after it. `scratch` holds the script and its two markers.
inline HeldDownload held_download(const std::filesystem::path& scratch, std::uint16_t port,
                                  const std::string& target,
                                  const std::vector<std::string>& headers, std::size_t read_first,
                                  const std::function<void()>& change) {
  const auto script = scratch / "held_download.py";
  const auto ready = scratch / "held_ready";
  const auto go = scratch / "held_go";
  std::filesystem::remove(ready);
  std::filesystem::remove(go);
  std::ofstream(script) << python_factor_line() << kHeldDownloadScript;
  std::thread changer([&] {
    for (int i = 0; i < scaled(600) && !std::filesystem::exists(ready); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    change();
    std::ofstream(go).flush();
  });
  std::string command = "\"${QOR_PYTHON:-python3}\" " + script.string() + " " +
                        std::to_string(port) + " '" + target + "' " + std::to_string(read_first) +
                        " " + ready.string() + " " + go.string();
  for (const auto& h : headers) command += " '" + h + "'";
  HeldDownload out;
  out.output = run_command(command).output;
  changer.join();
  (void)std::sscanf(out.output.c_str(), "%u %zu %lld", &out.status, &out.received, &out.length);
  return out;
}

}  // namespace qor::testing
