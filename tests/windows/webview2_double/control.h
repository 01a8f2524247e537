// The test side of the WebView2 double: WebViewDouble makes the pipe pair whose base name goes
// to the program under test in QEL_WEBVIEW2_DOUBLE, then sends commands and reads records (the
// line protocol is in README.md).
//
// How it works: both pipes are overlapped server ends. A reader thread connects them, then
// queues every line the double writes; callers wait on that queue with a condition variable and
// a timeout, so a silent or dead program makes a call fail instead of hanging the test. The
// destructor stops the thread through an event, whatever it is waiting for.
#pragma once

#include <windows.h>

#include "common.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qel::webview2_double {

// The fields of a line, split at single spaces and percent-decoded (UTF-8).
inline std::vector<std::string> split_fields(std::string_view line) {
  std::vector<std::string> fields;
  for (std::size_t from = 0;;) {
    const auto space = line.find(' ', from);
    fields.push_back(percent_decode(line.substr(from, space - from)));
    if (space == std::string_view::npos) break;
    from = space + 1;
  }
  return fields;
}

// What a command gave back.
struct Answer {
  std::string line;  // the "done ..." line as written
  // Its fields after "done": key=value, the value decoded; a bare word (none, unfiltered) maps
  // to an empty value.
  std::map<std::string, std::string, std::less<>> fields;
  // The records that arrived before the "done" line and since the last call.
  std::vector<std::string> records;

  bool has(std::string_view key) const { return fields.contains(key); }
  bool has_record(std::string_view record) const {
    return std::ranges::find(records, record) != records.end();
  }
  std::string operator[](std::string_view key) const {
    const auto found = fields.find(key);
    return found != fields.end() ? found->second : std::string();
  }
};

class WebViewDouble {
 public:
  using duration = std::chrono::milliseconds;

  // Creates the pipes with a name unique on the machine; throws std::runtime_error if it cannot.
  WebViewDouble() {
    static std::atomic<unsigned> counter{0};
    name_ = L"\\\\.\\pipe\\qel-webview2-double-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
            std::to_wstring(++counter) + L"-" + std::to_wstring(GetTickCount64());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    commands_ = make_pipe(name_ + L"-commands", PIPE_ACCESS_OUTBOUND);
    records_ = make_pipe(name_ + L"-records", PIPE_ACCESS_INBOUND);
    if (stop_ == nullptr || commands_ == INVALID_HANDLE_VALUE || records_ == INVALID_HANDLE_VALUE) {
      close_handles();
      throw std::runtime_error("cannot create the pipes of the WebView2 double");
    }
    reader_ = std::thread([this] { read(); });
  }

  WebViewDouble(const WebViewDouble&) = delete;
  WebViewDouble& operator=(const WebViewDouble&) = delete;

  ~WebViewDouble() {
    SetEvent(stop_);
    reader_.join();
    close_handles();
  }

  // The value for QEL_WEBVIEW2_DOUBLE.
  const std::wstring& name() const { return name_; }

  // Waits until the double has connected both pipes and said hello.
  std::expected<void, std::string> wait_connected(duration timeout) {
    std::unique_lock lock(lock_);
    const bool ready = changed_.wait_for(lock, timeout, [&] { return !lines_.empty() || ended_; });
    if (!ready) return std::unexpected("the double did not connect in time");
    if (lines_.empty()) return std::unexpected("the double closed the pipes: " + end_reason_);
    if (lines_.front() != "hello")
      return std::unexpected("the double began with: " + lines_.front());
    lines_.pop_front();
    return {};
  }

  // Sends one command line and waits for its "done" line.
  std::expected<Answer, std::string> command(std::string_view line,
                                             duration timeout = duration(10000)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    if (auto written = write(std::string(line) + "\n", timeout); !written) {
      return std::unexpected(written.error());
    }
    std::unique_lock lock(lock_);
    const auto done_at = [&] {
      return std::ranges::find_if(lines_, [](const std::string& l) { return is_done(l); });
    };
    if (!changed_.wait_until(lock, deadline, [&] { return done_at() != lines_.end() || ended_; })) {
      return std::unexpected("no answer to \"" + std::string(line) + "\" in time");
    }
    const auto done = done_at();
    if (done == lines_.end()) {
      return std::unexpected("the double closed the pipes before answering \"" + std::string(line) +
                             "\": " + end_reason_);
    }
    Answer answer;
    answer.records.assign(lines_.begin(), done);
    answer.line = *done;
    lines_.erase(lines_.begin(), std::next(done));
    auto fields = split_fields(answer.line);
    for (const auto& field : std::span(fields).subspan(1)) {
      const auto equals = field.find('=');
      // split_fields decoded already; '=' never occurs in an encoded key.
      answer.fields.insert_or_assign(field.substr(0, equals),
                                     equals == std::string::npos ? "" : field.substr(equals + 1));
    }
    return answer;
  }

  // The records that arrived without a command, taken from the queue.
  std::vector<std::string> records() {
    const std::lock_guard lock(lock_);
    std::vector<std::string> taken;
    for (auto& line : lines_) {
      // A late "done" of a command that timed out is no record.
      if (!is_done(line)) taken.push_back(std::move(line));
    }
    lines_.clear();
    return taken;
  }

  // Waits for a record that satisfies predicate and takes it (only it) from the queue.
  std::optional<std::string> wait_for_record(const std::function<bool(std::string_view)>& predicate,
                                             duration timeout) {
    std::unique_lock lock(lock_);
    const auto found = wait_for_match(lock, predicate, timeout);
    if (!found) return std::nullopt;
    std::string line = std::move(**found);
    lines_.erase(*found);
    return line;
  }

  // Waits for the record that equals line exactly and returns it with every record that came
  // before it, in order, taking them all out of those kept.
  std::optional<std::vector<std::string>> records_through(std::string_view line, duration timeout) {
    std::unique_lock lock(lock_);
    const auto found = wait_for_match(
        lock, [line](std::string_view l) { return l == line; }, timeout);
    if (!found) return std::nullopt;
    const auto end = std::next(*found);
    std::vector<std::string> through;
    for (auto it = lines_.begin(); it != end; ++it) {
      if (!is_done(*it)) through.push_back(std::move(*it));
    }
    lines_.erase(lines_.begin(), end);
    return through;
  }

  // Waits for the record that equals line exactly.
  std::optional<std::string> wait_for_record(std::string_view line, duration timeout) {
    return wait_for_record([line](std::string_view l) { return l == line; }, timeout);
  }

  // Whether the double has closed its end (the program ended, normally or not).
  bool ended() {
    const std::lock_guard lock(lock_);
    return ended_;
  }

  // Waits until the double has closed its end; true if it has.
  bool wait_ended(duration timeout) {
    std::unique_lock lock(lock_);
    return changed_.wait_for(lock, timeout, [&] { return ended_; });
  }

  static std::string encode(std::string_view text) { return percent_encode(text); }
  static std::string decode(std::string_view text) { return percent_decode(text); }

 private:
  static bool is_done(std::string_view line) { return line == "done" || line.starts_with("done "); }

  // Waits, with lock held, until a record (never a "done") satisfies predicate, or the double
  // has closed its end or the time is up: then there is none.
  std::optional<std::deque<std::string>::iterator> wait_for_match(
      std::unique_lock<std::mutex>& lock, const std::function<bool(std::string_view)>& predicate,
      duration timeout) {
    const auto match = [&] {
      return std::ranges::find_if(
          lines_, [&](const std::string& l) { return !is_done(l) && predicate(l); });
    };
    if (!changed_.wait_for(lock, timeout, [&] { return match() != lines_.end() || ended_; })) {
      return std::nullopt;
    }
    const auto found = match();
    if (found == lines_.end()) return std::nullopt;
    return found;
  }

  static HANDLE make_pipe(const std::wstring& name, DWORD direction) {
    return CreateNamedPipeW(
        name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 1 << 16,
        1 << 16, 0, nullptr);
  }

  void close_handles() {
    for (HANDLE* handle : {&commands_, &records_}) {
      if (*handle != INVALID_HANDLE_VALUE)
        CloseHandle(std::exchange(*handle, INVALID_HANDLE_VALUE));
    }
    if (stop_ != nullptr) CloseHandle(std::exchange(stop_, nullptr));
  }

  // Waits for an overlapped operation on pipe; false when stopped, timed out or failed (the
  // operation is cancelled then, so overlapped may go away).
  bool finish(HANDLE pipe, OVERLAPPED& overlapped, DWORD& transferred, DWORD wait_ms) {
    const HANDLE events[] = {overlapped.hEvent, stop_};
    const DWORD woke = WaitForMultipleObjects(2, events, FALSE, wait_ms);
    if (woke != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &overlapped);
      GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &overlapped, &transferred, FALSE) != FALSE;
  }

  // Connects pipe; false when stopped or failed.
  bool connect(HANDLE pipe) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ConnectNamedPipe(pipe, &overlapped) != FALSE;
    if (!connected) {
      const DWORD error = GetLastError();
      DWORD ignored = 0;
      connected = error == ERROR_PIPE_CONNECTED ||
                  (error == ERROR_IO_PENDING && finish(pipe, overlapped, ignored, INFINITE));
    }
    CloseHandle(overlapped.hEvent);
    return connected;
  }

  void read() {
    std::string reason = "stopped";
    if (connect(commands_) && connect(records_)) {
      OVERLAPPED overlapped{};
      overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
      std::string pending;
      char buffer[4096];
      for (;;) {
        DWORD read = 0;
        ResetEvent(overlapped.hEvent);
        bool ok = ReadFile(records_, buffer, sizeof buffer, &read, &overlapped) != FALSE;
        if (!ok && GetLastError() == ERROR_IO_PENDING)
          ok = finish(records_, overlapped, read, INFINITE);
        if (!ok || read == 0) {
          if (WaitForSingleObject(stop_, 0) != WAIT_OBJECT_0) reason = "the program closed them";
          break;
        }
        pending.append(buffer, read);
        std::vector<std::string> lines;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
          lines.push_back(pending.substr(0, end));
          pending.erase(0, end + 1);
        }
        if (!lines.empty()) {
          const std::lock_guard lock(lock_);
          for (auto& line : lines) lines_.push_back(std::move(line));
          changed_.notify_all();
        }
      }
      CloseHandle(overlapped.hEvent);
    }
    const std::lock_guard lock(lock_);
    ended_ = true;
    end_reason_ = reason;
    changed_.notify_all();
  }

  std::expected<void, std::string> write(const std::string& text, duration timeout) {
    const std::lock_guard lock(write_lock_);
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(commands_, text.data(), static_cast<DWORD>(text.size()), &written,
                        &overlapped) != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
      ok = finish(commands_, overlapped, written, static_cast<DWORD>(timeout.count()));
    }
    CloseHandle(overlapped.hEvent);
    if (!ok || written != text.size())
      return std::unexpected("cannot send a command to the double");
    return {};
  }

  std::wstring name_;
  HANDLE stop_ = nullptr;
  HANDLE commands_ = INVALID_HANDLE_VALUE;
  HANDLE records_ = INVALID_HANDLE_VALUE;
  std::mutex write_lock_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> lines_;  // lines from the double not yet taken
  bool ended_ = false;
  std::string end_reason_;
  std::thread reader_;
};

}  // namespace qel::webview2_double
