// A raw client of a running instance's hand-off endpoint, for tests that need a peer the
// program itself would never be: another user, an unknown data identifier, an oversized or a
// silent message. Prints what became of it: "answered", "closed" (ended without an answer) or
// "no-answer" (nothing within the wait), then the milliseconds it took.
// Usage: handoff_client SOCKET send DATA_ID PIECE...   (pieces joined by NUL, or "|" for 1542)
//        handoff_client SOCKET send-token TOKEN DATA_ID PIECE...   (then a token frame, as is)
//        handoff_client SOCKET oversize | silent
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "kit/core/handoff.h"

namespace {

constexpr int wait_ms = 8'000;
constexpr int usage_status = 2;

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage_status;
  const std::string mode = argv[2];
  std::string frame;
  const bool with_token = mode == "send-token" && argc >= 5;
  if ((mode == "send" && argc >= 4) || with_token) {
    const int first = with_token ? 4 : 3;
    const auto data_id = static_cast<std::uint32_t>(std::stoul(argv[first]));
    const char separator = data_id == kit::core::legacy_handoff_data_id ? '|' : '\0';
    std::string payload;
    for (int i = first + 1; i < argc; ++i) {
      if (i > first + 1) payload.push_back(separator);
      payload += argv[i];
    }
    frame = kit::core::encode_frame(data_id, payload);
    if (with_token) frame += kit::core::encode_frame(kit::core::activation_token_data_id, argv[3]);
  } else if (mode == "oversize") {
    frame = kit::core::encode_frame(kit::core::handoff_data_id, "")
                .substr(0, kit::core::handoff_frame_header_size);
    const auto too_large = static_cast<std::uint32_t>(kit::core::handoff_max_payload + 1);
    for (int i = 0; i < 4; ++i) frame[4 + i] = static_cast<char>((too_large >> (8 * i)) & 0xFF);
  } else if (mode != "silent") {
    return usage_status;
  }

  const auto started = std::chrono::steady_clock::now();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return usage_status;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    std::printf("unreachable\n");
    return 0;
  }
  if (!frame.empty()) (void)::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);

  pollfd p{fd, POLLIN, 0};
  const char* outcome = "no-answer";
  if (::poll(&p, 1, wait_ms) > 0) {
    char answer = 0;
    outcome = ::recv(fd, &answer, 1, 0) == 1 && answer == kit::core::handoff_answer ? "answered"
                                                                                    : "closed";
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  std::printf("%s %lld\n", outcome, static_cast<long long>(took.count()));
  ::close(fd);
  return 0;
}
