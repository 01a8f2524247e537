// The fake platform: kit/src/platform.h implemented with a queue of posted work and a record of
// window requests. The loop runs on whichever thread calls App::run_and_return.
#include "tests/support/fake_platform.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "kit/opener.h"
#include "kit/src/lifecycle.h"
#include "kit/src/platform.h"
#include "kit/src/runtime.h"

namespace kit::platform {

// The queue and close flag that `run` waits on. `mutex_` guards both, and whoever changes either
// one notifies `work_` so that the waiting thread looks again.
class Loop {
 public:
  explicit Loop(const std::shared_ptr<Runtime>& runtime)
      : lifecycle_(runtime, [this](int /*status*/) {
          const std::scoped_lock lock(mutex_);
          close_requested_ = true;
          work_.notify_all();
        }) {}
  Lifecycle lifecycle_;
  // Holds the constructing thread until `run` replaces it with the thread that really runs the
  // loop; `on_loop_thread` compares against it.
  std::thread::id thread_ = std::this_thread::get_id();
  std::mutex mutex_;
  std::condition_variable work_;
  std::deque<std::function<void()>> posted_;
  bool close_requested_ = false;
};

void LoopDeleter::operator()(Loop* loop) const noexcept {
  delete loop;
}

}  // namespace kit::platform

namespace kit::fake {

namespace {

// State shared by the test and the application's threads, guarded by `mutex`. `changed` is
// notified for new requests only, not for changes to the directories or the count.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Request> requests;
  std::optional<std::filesystem::path> resource_dir;
  std::optional<std::filesystem::path> app_data_dir;
  // Not owned: `open` sets it and `run` clears it at its end, so that `close_all_windows` can
  // reach the current loop.
  platform::Loop* loop = nullptr;
  std::size_t most_posted = 0;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

void record(Request request) {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  r.requests.push_back(std::move(request));
  r.changed.notify_all();
}

}  // namespace

// Leaves `loop` alone, so a loop that is already open can still be closed after a reset.
void reset() {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  r.requests.clear();
  r.resource_dir.reset();
  r.app_data_dir.reset();
  r.most_posted = 0;
}

std::size_t most_posted() {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  return r.most_posted;
}

void set_resource_dir(std::optional<std::filesystem::path> dir) {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  r.resource_dir = std::move(dir);
}

void set_app_data_dir(std::optional<std::filesystem::path> dir) {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  r.app_data_dir = std::move(dir);
}

std::vector<Request> requests() {
  auto& r = recorder();
  const std::scoped_lock lock(r.mutex);
  return r.requests;
}

// `done` is tested before the first wait, so requests recorded earlier count. It runs with the
// recorder's mutex held and must not call `requests` or anything else that locks it, or it would
// deadlock.
bool wait_for(const std::function<bool(const std::vector<Request>&)>& done,
              std::chrono::milliseconds timeout) {
  auto& r = recorder();
  std::unique_lock lock(r.mutex);
  return r.changed.wait_for(lock, timeout, [&] { return done(r.requests); });
}

// Does nothing when no loop is open. The recorder's lock is released before the loop's is taken,
// so the two are not held together here.
void close_all_windows() {
  platform::Loop* loop = nullptr;
  {
    auto& r = recorder();
    const std::scoped_lock lock(r.mutex);
    loop = r.loop;
  }
  if (loop == nullptr) return;
  const std::scoped_lock lock(loop->mutex_);
  loop->close_requested_ = true;
  loop->work_.notify_all();
}

}  // namespace kit::fake

namespace kit::platform {

Result<LoopPtr> open(const std::shared_ptr<Runtime>& runtime) {
  LoopPtr loop(new Loop(runtime));
  auto& r = fake::recorder();
  const std::scoped_lock lock(r.mutex);
  r.loop = loop.get();
  return loop;
}

// Starts the lifecycle, then runs posted work one piece at a time until a close is requested.
// After that it reports the main window as destroyed, asks the lifecycle to exit and returns the
// status that `finish` gives. `runtime.loop` must be set before the call.
int run(Runtime& runtime, const RunEventHandler& handler) {
  Loop& loop = *runtime.loop;
  loop.thread_ = std::this_thread::get_id();
  loop.lifecycle_.begin(handler);
  loop.lifecycle_.start();
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock lock(loop.mutex_);
      loop.work_.wait(lock, [&] { return loop.close_requested_ || !loop.posted_.empty(); });
      // A close ends the loop only once the queue is empty, so work posted before the close still
      // runs, as does work which that work posts in turn.
      if (loop.close_requested_ && loop.posted_.empty()) break;
      // The work is moved out and the lock released before it is called, so it can itself call
      // `post` or `close_all_windows` without deadlock.
      work = std::move(loop.posted_.front());
      loop.posted_.pop_front();
    }
    try {
      work();
    } catch (...) {
      // nothrow-boundary: a thread or loop body must not end the process
    }
  }
  for (const char* label : {"main"}) {
    if (runtime.has_label(label)) {
      // The label goes first, so by the time the event is delivered `window_request` already
      // answers `window_gone` for it.
      runtime.remove_label(label);
      loop.lifecycle_.deliver(RunEvent{RunEventKind::window_event, label, "destroyed"});
    }
  }
  loop.lifecycle_.request_exit();
  const int status = loop.lifecycle_.finish();
  loop.lifecycle_.end();
  {
    auto& r = fake::recorder();
    const std::scoped_lock lock(r.mutex);
    // From here on `close_all_windows` finds no loop and returns at once.
    r.loop = nullptr;
  }
  return status;
}

Result<void> create_window(Runtime& runtime, const WindowConfig& config) {
  runtime.add_label(config.label);
  fake::record({config.label, "create", config.url});
  return {};
}

Result<void> window_request(Runtime& runtime, std::string_view label, WindowRequest request,
                            std::string_view url) {
  if (!runtime.has_label(label)) return fail(Errc::window_gone, "no such window");
  // Indexed by the numeric value of `WindowRequest`, so the order must follow that enumeration:
  // value 0 is recorded as "navigate", value 3 as "focus". A new request kind needs an entry here
  // too.
  static constexpr std::string_view kinds[] = {"navigate", "unminimize", "show", "focus"};
  fake::record(
      {std::string(label), std::string(kinds[static_cast<int>(request)]), std::string(url)});
  return {};
}

// The count is taken right after the push and includes the new piece, but not the one being run,
// which `run` has already removed. Three posts while one piece is running therefore give 3. The
// maximum is updated under the recorder's own lock, after the loop's lock is released.
void post(Runtime& runtime, std::function<void()> fn) {
  Loop& loop = *runtime.loop;
  std::size_t waiting = 0;
  {
    const std::scoped_lock lock(loop.mutex_);
    loop.posted_.push_back(std::move(fn));
    waiting = loop.posted_.size();
    loop.work_.notify_all();
  }
  auto& r = fake::recorder();
  const std::scoped_lock lock(r.mutex);
  r.most_posted = std::max(r.most_posted, waiting);
}

bool on_loop_thread(const Runtime& runtime) {
  // A runtime without a loop has no loop thread, so the answer is false on whichever thread asks.
  return runtime.loop && runtime.loop->thread_ == std::this_thread::get_id();
}

// The fake has no display to show a dialog on; the line on standard error is all there is.
void show_startup_failure(const StartupNotice& /*notice*/) {}

WebEngine web_engine() {
  return WebEngine{"web engine", {}};
}

void end_process(int status) {
  std::exit(status);
}

Result<std::filesystem::path> resource_dir() {
  auto& r = fake::recorder();
  const std::scoped_lock lock(r.mutex);
  // Fails until the test has chosen a directory, and again after `reset`, which lets a test
  // exercise the missing-directory path.
  if (!r.resource_dir) return fail(Errc::path_unavailable, "no resource directory");
  return *r.resource_dir;
}

Result<std::filesystem::path> app_data_dir(const Identity& /*identity*/) {
  auto& r = fake::recorder();
  const std::scoped_lock lock(r.mutex);
  if (!r.app_data_dir) return fail(Errc::path_unavailable, "no data directory");
  return *r.app_data_dir;
}

Result<std::filesystem::path> download_dir() {
  return fail(Errc::path_unavailable, "no download directory");
}

}  // namespace kit::platform

namespace kit {

// The fake serves nothing; its pages carry the address of a scheme of the shell's own.
AssetOrigin asset_origin() {
  return {"qel", "localhost"};
}

namespace {

// Records the hand-offs as requests with no window label: "open_url", "reveal" and "notify".
class RecordingOpener final : public Opener {
 public:
  Result<void> open_url(std::string_view url) override {
    fake::record({{}, "open_url", std::string(url)});
    return {};
  }
  Result<void> reveal_item_in_dir(const std::filesystem::path& path) override {
    fake::record({{}, "reveal", path.string()});
    return {};
  }
  Result<void> notify(std::string_view text) override {
    fake::record({{}, "notify", std::string(text)});
    return {};
  }
};

}  // namespace

std::unique_ptr<Opener> make_opener() {
  return std::make_unique<RecordingOpener>();
}

Result<void> run_on_thread(std::size_t /*stack_bytes*/, const std::function<void()>& fn) {
  // The join makes the call synchronous: `fn` has finished, and what it refers to is no longer in
  // use, when this returns. The requested stack size is ignored. An exception leaving `fn` would
  // end the process.
  std::thread(fn).join();
  return {};
}

}  // namespace kit
