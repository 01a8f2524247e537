// Single-instance plugin on Linux.
//
// How it works: the instance guard is an flock(2) on the file <identifier>-sim in a directory
// private to the user: $XDG_RUNTIME_DIR where it is set and private, else the folder
// <identifier>/instance in the user's cache folder. Not a folder under the shared temporary
// directory: another user could create that name first. The cache folder is this program's own:
// when it is the user's real folder but its mode is wrong, it is made private again rather than
// given up. A folder where the guard or endpoint name is taken by something else (a folder) is
// passed over for the next; what decides is the folders' state, which every start sees alike.
// The kernel drops the lock when its holder dies, so a crash blocks no later start.
// The holder, the first instance, listens on the Unix-domain socket <identifier>-sic beside it.
// A socket's address holds a path of at most 107 bytes; a longer one is reached through this
// process's descriptor of the folder (/proc/self/fd/N/<name>, see proc(5)), which is short and
// names the same private folder.
// It binds while the application is built, so starts that arrive before the event loop runs
// wait in the socket's backlog; peers are served from GLib fd sources on the default main
// context, non-blocking, each bounded in size and time, and checked to belong to this user.
// A later start finds the lock held, connects, sends one frame (data identifier, length,
// payload), followed by a frame with its launcher's activation token when it was given one,
// waits for the one-byte answer written after the hand-off callback has returned, and ends with
// status 0; without that answer in time it says so and ends with the set-up failure status.
// Lock held but no endpoint to connect to: this process runs independently. Whenever a start
// runs without the guard (none can be had, or its holder cannot be reached or reach others) it
// says so in one line. The token is taken from the environment when the plugin is made, before
// GTK, which removes it, starts.
#include "kit/single_instance.h"

#include <errno.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "../src/runtime.h"
#include "kit/core/handoff.h"

namespace kit {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view guard_suffix = "-sim";
constexpr std::string_view endpoint_suffix = "-sic";
constexpr const char* runtime_dir_variable = "XDG_RUNTIME_DIR";
constexpr const char* instance_subdir = "instance";
constexpr mode_t private_dir_mode = 0700;
constexpr mode_t permission_bits = 07777;
constexpr mode_t guard_file_mode = 0600;
constexpr const char* cmdline_file = "/proc/self/cmdline";
// Where this process's descriptors can be named as paths (proc(5)): a folder's descriptor
// reaches the folder itself, whatever its path is.
constexpr std::string_view own_descriptors = "/proc/self/fd/";

// A later start waits this long for the running instance's answer.
constexpr milliseconds answer_timeout{10'000};
// Between taking the guard and listening, the first instance is briefly unreachable; a start in
// that moment keeps trying for this long before it runs independently.
constexpr milliseconds connect_retry_window{250};
constexpr milliseconds connect_retry_step{10};

// What the first instance allows a peer.
constexpr guint peer_time_limit_ms = 2'000;
constexpr std::size_t max_peers = 8;
constexpr int listen_backlog = 16;
// GIOCondition is a set of flags, not one of its named values.
// NOLINTNEXTLINE(clang-analyzer-optin.core.EnumCastOutOfRange)
constexpr auto peer_events = static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR);
constexpr std::size_t read_chunk = std::size_t{64} * 1024;
constexpr std::string_view wayland_token_variable = "XDG_ACTIVATION_TOKEN";
constexpr std::string_view x11_token_variable = "DESKTOP_STARTUP_ID";
constexpr std::string_view start_environment_file = "/proc/self/environ";

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

[[nodiscard]] std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// A folder that may hold the guard, kept open from its check on: the checked folder is the one
// used, and its descriptor also names it where its path is too long for a socket's address.
struct GuardFolder {
  UniqueFd fd;  // O_PATH: needs no permission on the folder itself
  std::filesystem::path path;
};

// The path by which this process reaches what its descriptor `fd` refers to.
[[nodiscard]] std::string descriptor_path(int fd) {
  return std::string(own_descriptors) + std::to_string(fd);
}

// Whether a folder of this user that is open to others (or closed to its owner) may be made
// private: only the program's own folder, never one that the desktop or the user set up.
enum class Repair : std::uint8_t { never, own_folder };

// A directory that only this user can reach: created 0700 when `create`, and refused unless it
// is a real directory (not a symlink) owned by this user with mode 0700, which `repair` sets.
[[nodiscard]] Result<GuardFolder> private_dir(const std::filesystem::path& dir, bool create,
                                              Repair repair) {
  if (create && ::mkdir(dir.c_str(), private_dir_mode) != 0 && errno != EEXIST) {
    return fail(Errc::io_failed, errno_text("cannot create " + dir.string()));
  }
  UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(Errc::io_failed, errno_text("cannot open " + dir.string()));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    return fail(Errc::io_failed, errno_text("cannot inspect " + dir.string()));
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return fail(Errc::io_failed, dir.string() + " is not a folder of this user");
  }
  if ((st.st_mode & permission_bits) != private_dir_mode) {
    if (repair == Repair::never) {
      return fail(Errc::io_failed, dir.string() + " is not a private folder of this user");
    }
    // Through the descriptor: the folder checked above, even if its name now leads elsewhere.
    // An O_PATH descriptor cannot be given to fchmod.
    if (::chmod(descriptor_path(fd.get()).c_str(), private_dir_mode) != 0) {
      return fail(Errc::io_failed, errno_text("cannot make " + dir.string() + " private"));
    }
    if (::fstat(fd.get(), &st) != 0 || (st.st_mode & permission_bits) != private_dir_mode) {
      return fail(Errc::io_failed, dir.string() + " did not become private");
    }
  }
  return GuardFolder{std::move(fd), dir};
}

// The guard file in `folder`, opened; refused when the guard's or the endpoint's name there is
// taken by something else, which would keep the guard or the endpoint from working.
[[nodiscard]] Result<UniqueFd> open_guard(const GuardFolder& folder, const std::string& guard_name,
                                          const std::string& endpoint_name) {
  const auto guard_path = folder.path / guard_name;
  // Close-on-exec like every descriptor here: a child such as the backend must not keep the
  // lock (shared through the open file) alive after this process has gone.
  UniqueFd guard(::openat(folder.fd.get(), guard_name.c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, guard_file_mode));
  if (!guard) return fail(Errc::io_failed, errno_text("cannot open " + guard_path.string()));
  struct stat st {};
  if (::fstat(guard.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(Errc::io_failed, guard_path.string() + " is not a file");
  }
  if (::fstatat(folder.fd.get(), endpoint_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return fail(Errc::io_failed, (folder.path / endpoint_name).string() + " is a folder");
  }
  return guard;
}

struct Guard {
  GuardFolder folder;
  UniqueFd file;
};

// The guard in the first folder that can hold it: $XDG_RUNTIME_DIR where it is private, else the
// program's own folder in the user's cache (made or repaired only when it comes to that); else
// why none could.
[[nodiscard]] Result<Guard> find_guard(const std::string& identifier, const std::string& guard_name,
                                       const std::string& endpoint_name) {
  std::string why;
  const auto try_folder = [&](Result<GuardFolder> folder) -> std::optional<Guard> {
    auto guard = folder ? open_guard(*folder, guard_name, endpoint_name)
                        : Result<UniqueFd>(std::unexpected(folder.error()));
    if (guard) return Guard{std::move(*folder), std::move(*guard)};
    if (!why.empty()) why += "; ";
    why += guard.error().message;
    return std::nullopt;
  };
  const char* runtime = std::getenv(runtime_dir_variable);
  if (runtime != nullptr && runtime[0] == '/') {
    if (auto guard = try_folder(private_dir(runtime, false, Repair::never))) {
      return std::move(*guard);
    }
  }
  const std::filesystem::path cache = g_get_user_cache_dir();
  if (cache.is_absolute()) {
    const auto parent = cache / identifier;
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (auto guard = try_folder(private_dir(parent / instance_subdir, true, Repair::own_folder))) {
      return std::move(*guard);
    }
  } else {
    (void)try_folder(fail(Errc::path_unavailable, "the user has no cache folder"));
  }
  return fail(Errc::io_failed, why);
}

[[nodiscard]] bool valid_identifier(std::string_view identifier) {
  return !identifier.empty() && identifier != "." && identifier != ".." &&
         identifier.find('/') == std::string_view::npos &&
         identifier.find('\0') == std::string_view::npos;
}

// The address of the socket `name` in `folder`: its path where that fits, else the same file
// reached through the folder's descriptor.
[[nodiscard]] Result<sockaddr_un> socket_address(const GuardFolder& folder,
                                                 const std::string& name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string text = (folder.path / name).native();
  if (text.size() >= sizeof(address.sun_path)) text = descriptor_path(folder.fd.get()) + "/" + name;
  if (text.size() >= sizeof(address.sun_path)) {
    return fail(Errc::invalid_argument, "socket path too long: " + text);
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// This process's arguments, the program path first.
[[nodiscard]] std::vector<std::string> own_arguments() {
  std::ifstream in(cmdline_file, std::ios::binary);
  const std::string all{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

[[nodiscard]] std::string own_working_directory() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return ec ? std::string() : cwd.string();
}

[[nodiscard]] int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::max<long long>(left, 0));
}

// Connects to the running instance's endpoint, retrying for a short while; empty when nobody
// listens.
[[nodiscard]] UniqueFd connect_endpoint(const sockaddr_un& address) {
  const auto give_up = Clock::now() + connect_retry_window;
  while (true) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return {};
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
      return fd;
    }
    if (Clock::now() >= give_up) return {};
    std::this_thread::sleep_for(connect_retry_step);
  }
}

// Waits until `fd` is ready for `events`; false once `deadline` has passed or on failure.
[[nodiscard]] bool wait_ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0 || errno != EINTR) return false;
  }
}

// Sends the frame and waits for the answer until `deadline`; the outcome does not matter.
// Sends the frames and waits for the running instance's one-byte answer, which it writes once
// its hand-off callback has returned; fails with why it did not come.
[[nodiscard]] Result<void> hand_over(int fd, std::string_view frame, Clock::time_point deadline) {
  const auto no_answer = [] {
    return fail(Errc::io_failed,
                "no answer within " + std::to_string(answer_timeout.count()) + " ms");
  };
  std::size_t sent = 0;
  while (sent < frame.size()) {
    if (!wait_ready(fd, POLLOUT, deadline)) return no_answer();
    const ssize_t n = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN && errno != EINTR)
      return fail(Errc::io_failed, errno_text("send"));
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  while (true) {
    if (!wait_ready(fd, POLLIN, deadline)) return no_answer();
    char answer = 0;
    const ssize_t n = ::recv(fd, &answer, 1, 0);
    if (n == 1) return {};
    if (n == 0) return fail(Errc::io_failed, "it closed the connection without an answer");
    if (errno != EAGAIN && errno != EINTR) return fail(Errc::io_failed, errno_text("receive"));
  }
}

// The activation token this start's launcher gave it, if one that may travel: Wayland's, or
// else X11's startup notification id. They are read from the environment the process was
// started with: DESKTOP_STARTUP_ID is already gone from the live environment when main runs
// (taken by a library linked into the program, as seen with GTK 4.8), and GTK removes both once
// it opens the display.
std::string launcher_activation_token() {
  std::ifstream in(std::string(start_environment_file), std::ios::binary);
  std::map<std::string, std::string, std::less<>> found;
  for (std::string entry; found.size() < 2 && std::getline(in, entry, '\0');) {
    const auto equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    if (name == wayland_token_variable || name == x11_token_variable) {
      found.emplace(std::string(name), entry.substr(equals + 1));
    }
  }
  for (const std::string_view variable : {wayland_token_variable, x11_token_variable}) {
    const auto it = found.find(variable);
    if (it != found.end() && core::valid_activation_token(it->second)) return it->second;
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Peer {
  SingleInstance::Impl* owner = nullptr;
  UniqueFd fd;
  std::string received;
  guint watch = 0;
  guint timer = 0;
};

struct SingleInstance::Impl {
  SecondInstanceHandler handler;
  std::string launcher_token;      // this start's activation token, passed on by a hand-off
  std::weak_ptr<Runtime> runtime;  // the runtime owns this plugin: no strong reference back
  Role role = Role::undecided;
  UniqueFd guard;
  GuardFolder folder;  // where the guard and the endpoint are, while the guard is held
  std::string endpoint_name;
  UniqueFd listener;
  guint accept_watch = 0;
  std::vector<std::unique_ptr<Peer>> peers;

  [[nodiscard]] Result<void> become_first(const sockaddr_un& address);
  void accept_peers() noexcept;
  void read_peer(Peer& peer) noexcept;
  void drop(Peer& peer) noexcept;
  void deliver(const core::Handoff& handoff, std::string activation_token) noexcept;
  void release() noexcept;
};

namespace {

gboolean accept_trampoline(gint /*fd*/, GIOCondition /*condition*/, gpointer data) noexcept {
  static_cast<SingleInstance::Impl*>(data)->accept_peers();
  return G_SOURCE_CONTINUE;
}

gboolean peer_trampoline(gint /*fd*/, GIOCondition /*condition*/, gpointer data) noexcept {
  auto* peer = static_cast<Peer*>(data);
  peer->owner->read_peer(*peer);  // may free the peer and remove this source
  return G_SOURCE_CONTINUE;
}

gboolean peer_timeout_trampoline(gpointer data) noexcept {
  auto* peer = static_cast<Peer*>(data);
  peer->timer = 0;  // this source ends by returning
  peer->owner->drop(*peer);
  return G_SOURCE_REMOVE;
}

}  // namespace

Result<void> SingleInstance::Impl::become_first(const sockaddr_un& address) {
  role = Role::first;
  // The guard is ours, so whatever socket file is there was left by a process that died.
  ::unlinkat(folder.fd.get(), endpoint_name.c_str(), 0);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return fail(Errc::io_failed, errno_text("socket"));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    return fail(Errc::io_failed, errno_text("cannot listen on " + endpoint_name));
  }
  if (::listen(fd.get(), listen_backlog) != 0) {
    const auto failed = fail(Errc::io_failed, errno_text("cannot listen on " + endpoint_name));
    ::unlinkat(folder.fd.get(), endpoint_name.c_str(), 0);
    return failed;
  }
  listener = std::move(fd);
  // On the default main context: dispatched once the event loop runs.
  accept_watch = g_unix_fd_add(listener.get(), G_IO_IN, accept_trampoline, this);
  return {};
}

void SingleInstance::Impl::accept_peers() noexcept {
  try {
    while (true) {
      UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) return;  // EAGAIN: nobody else waiting
      ucred credentials{};
      socklen_t size = sizeof(credentials);
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
          size != sizeof(credentials) || credentials.uid != ::geteuid()) {
        continue;  // another user's process: closed unanswered
      }
      if (peers.size() >= max_peers) continue;
      auto peer = std::make_unique<Peer>();
      peer->owner = this;
      peer->fd = std::move(fd);
      peer->watch = g_unix_fd_add(peer->fd.get(), peer_events, peer_trampoline, peer.get());
      peer->timer = g_timeout_add(peer_time_limit_ms, peer_timeout_trampoline, peer.get());
      peers.push_back(std::move(peer));
    }
  } catch (...) {
    // nothrow-boundary: nothing may unwind into the C library
  }
}

void SingleInstance::Impl::read_peer(Peer& peer) noexcept {
  try {
    std::array<char, read_chunk> chunk{};
    const ssize_t n = ::recv(peer.fd.get(), chunk.data(), chunk.size(), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) {
      drop(peer);  // closed or failed before a whole frame arrived
      return;
    }
    peer.received.append(chunk.data(), static_cast<std::size_t>(n));
    const auto header = core::parse_frame_header(peer.received);
    if (!header) {
      if (header.error() == core::FrameError::too_large) drop(peer);
      return;
    }
    const std::size_t frame_size = core::handoff_frame_header_size + header->length;
    if (peer.received.size() < frame_size) return;
    // The sender writes both frames at once: when nothing follows the hand-off, no token does.
    core::Trailer trailer = core::read_trailer(std::string_view(peer.received).substr(frame_size));
    if (!trailer.complete) return;
    const auto handoff = core::decode_handoff(
        header->data_id,
        std::string_view(peer.received).substr(core::handoff_frame_header_size, header->length));
    if (!handoff) {
      drop(peer);  // not a hand-off
      return;
    }
    // The peer is done sending: stop watching it while the callback runs.
    g_source_remove(peer.watch);
    g_source_remove(peer.timer);
    peer.watch = peer.timer = 0;
    deliver(*handoff, std::move(trailer.activation_token));
    (void)::send(peer.fd.get(), &core::handoff_answer, 1, MSG_NOSIGNAL);
    drop(peer);
  } catch (...) {
    drop(peer);
  }
}

void SingleInstance::Impl::deliver(const core::Handoff& handoff,
                                   std::string activation_token) noexcept {
  const auto shared = runtime.lock();
  if (!shared || !handler) return;
  try {
    shared->activation_token = std::move(activation_token);
    handler(AppHandle(shared), handoff.args, handoff.cwd);
  } catch (...) {
    // nothrow-boundary: a failing callback must not take the event loop down
  }
  // Good for this hand-off only.
  shared->activation_token.clear();
}

void SingleInstance::Impl::drop(Peer& peer) noexcept {
  if (peer.watch != 0) g_source_remove(peer.watch);
  if (peer.timer != 0) g_source_remove(peer.timer);
  peer.watch = peer.timer = 0;
  std::erase_if(peers, [&](const auto& p) { return p.get() == &peer; });
}

void SingleInstance::Impl::release() noexcept {
  if (accept_watch != 0) g_source_remove(accept_watch);
  accept_watch = 0;
  while (!peers.empty()) drop(*peers.back());
  // The endpoint goes before the guard, so the next holder never finds ours in its place.
  if (listener) {
    ::unlinkat(folder.fd.get(), endpoint_name.c_str(), 0);
    listener.reset();
  }
  if (guard) {
    ::flock(guard.get(), LOCK_UN);
    guard.reset();
  }
  folder.fd.reset();
}

// ---------------------------------------------------------------------------------------------

SingleInstance::SingleInstance(SecondInstanceHandler on_second_instance)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(on_second_instance);
  impl_->launcher_token = launcher_activation_token();
}

SingleInstance::~SingleInstance() {
  impl_->release();
}

SingleInstance::Role SingleInstance::role() const {
  return impl_->role;
}

Result<void> SingleInstance::setup(const AppHandle& app) {
  Impl& impl = *impl_;
  impl.runtime = app.runtime();
  // Whatever stands in the way of the guard, the application still runs, only on its own.
  impl.role = Role::independent;

  const Identity& identity = app.context().identity;
  const std::string& identifier = identity.identifier;
  if (!valid_identifier(identifier)) {
    report_unguarded(identity, "its identifier cannot name a file");
    return {};
  }
  const std::string guard_name = identifier + std::string(guard_suffix);
  const std::string endpoint_name = identifier + std::string(endpoint_suffix);
  auto guard = find_guard(identifier, guard_name, endpoint_name);
  if (!guard) {
    report_unguarded(identity, guard.error().message);
    return {};
  }
  const auto address = socket_address(guard->folder, endpoint_name);
  if (!address) {
    report_unguarded(identity, address.error().message);
    return {};
  }
  if (::flock(guard->file.get(), LOCK_EX | LOCK_NB) == 0) {
    impl.guard = std::move(guard->file);
    impl.folder = std::move(guard->folder);
    impl.endpoint_name = endpoint_name;
    if (const auto listening = impl.become_first(*address); !listening) {
      report_unguarded(identity,
                       "later starts cannot reach this one: " + listening.error().message);
    }
    return {};
  }
  if (errno != EWOULDBLOCK) {
    report_unguarded(identity,
                     errno_text("cannot lock " + (guard->folder.path / guard_name).string()));
    return {};
  }

  // Another instance holds the guard: hand over to it and end here.
  const UniqueFd connection = connect_endpoint(*address);
  if (!connection) {
    report_unguarded(identity, "another instance holds it but cannot be reached");
    return {};
  }
  const auto deadline = Clock::now() + answer_timeout;
  const std::string payload = core::encode_handoff(own_working_directory(), own_arguments());
  const auto handed = hand_over(connection.get(),
                                core::encode_frame(core::handoff_data_id, payload) +
                                    core::encode_activation_frame(impl.launcher_token),
                                deadline);
  if (!handed) end_after_failed_handoff(app.context(), handed.error().message);
  std::fflush(nullptr);
  std::exit(0);
}

void SingleInstance::on_event(const AppHandle& /*app*/, const RunEvent& event) {
  if (event.kind == RunEventKind::exit) impl_->release();
}

}  // namespace kit
