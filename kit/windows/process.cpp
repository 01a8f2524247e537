// Windows child processes for the child-process plugin.
//
// How it works: `spawn` makes three anonymous pipes whose child ends alone are made inheritable,
// and starts the program with CreateProcessW: the command line quoted by the rules that
// CommandLineToArgvW documents, the parent's environment with the overrides replacing names
// without regard to case (sorted as Windows expects a block to be), CREATE_NO_WINDOW so that a
// console program gets no console window, and PROC_THREAD_ATTRIBUTE_HANDLE_LIST so that the
// three pipe ends are the only handles the child inherits, even while other threads start
// processes. The child is put in a job object of its own, created suspended and resumed once it
// is in: the job ends it when the job's last handle closes, which is this process's when this
// process ends in any way (killed outright too), and lets the child's own children leave the job
// silently (JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK), so that they outlive it as before. Where the
// job cannot be made or joined, the child runs without it. Three threads own the parent's
// side, as on Linux: one reads standard output into one batch of lines per read, one reads
// error output in pieces, one waits for the process, then for both readers (for a short while: a
// process the child started may keep the pipes), and sends the termination (exit code, never a
// signal) last; the readers' later output is dropped. `kill` is TerminateProcess with exit code 1
// and a wait for the process to be gone.
#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "../src/process_common.h"
#include "kit/core/lines.h"
#include "kit/process.h"
#include "process_win32.h"
#include "win32.h"

namespace kit {

namespace detail {

struct ChildState {
  win32::Handle process;
  DWORD pid = 0;
  std::mutex mutex;
  std::condition_variable changed;
  bool ended = false;
  int open_streams = 2;
  EventGate gate;  // the readers' events pass through it, the end last
  std::mutex input_mutex;
  win32::Handle input;
  win32::Handle job;  // ends the child when this process ends; see above
};

}  // namespace detail

namespace platform {

namespace {

constexpr std::wstring_view executable_suffix = L".exe";
constexpr std::wstring_view blank_characters = L" \t\n\v";
// The exit code a terminated child reports.
constexpr UINT terminated_exit_code = 1;
// Pipe buffers as large as one read: a chatty child writes on while the shell reads.
constexpr DWORD pipe_buffer_bytes = read_chunk;
// From this length on, a path is given to the system in extended-length form: without the
// prefix, the classic limit of 260 units, terminator included, applies to programs and files.
constexpr std::size_t long_path_units = MAX_PATH;
// The prefix of an extended-length path (Win32 "Naming Files, Paths, and Namespaces").
constexpr std::wstring_view extended_prefix = L"\\\\?\\";

bool names_equal(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

bool name_less(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                              static_cast<int>(b.size()), TRUE) == CSTR_LESS_THAN;
}

// The name of "NAME=value". Names of the hidden per-drive entries begin with "=" ("=C:=C:\x").
std::wstring_view entry_name(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals);
}

}  // namespace

std::wstring quote_argument(std::wstring_view argument) {
  if (!argument.empty() && argument.find_first_of(blank_characters) == std::wstring_view::npos &&
      argument.find(L'"') == std::wstring_view::npos) {
    return std::wstring(argument);
  }
  std::wstring out(1, L'"');
  std::size_t backslashes = 0;
  for (const wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they are literal.
    if (c == L'"') {
      out.append(backslashes * 2 + 1, L'\\');
    } else {
      out.append(backslashes, L'\\');
    }
    backslashes = 0;
    out.push_back(c);
  }
  // Before the closing quote, every backslash is doubled.
  out.append(backslashes * 2, L'\\');
  out.push_back(L'"');
  return out;
}

std::wstring command_line(std::wstring_view program, std::span<const std::wstring> arguments) {
  std::wstring out;
  out.push_back(L'"');
  out += program;
  out.push_back(L'"');
  for (const auto& argument : arguments) {
    out.push_back(L' ');
    out += quote_argument(argument);
  }
  return out;
}

std::wstring environment_block(
    const std::vector<std::wstring>& parent,
    const std::vector<std::pair<std::wstring, std::wstring>>& overrides) {
  std::vector<std::wstring> entries;
  for (const auto& entry : parent) {
    const auto name = entry_name(entry);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(),
                                      [&](const auto& o) { return names_equal(o.first, name); });
    if (!replaced && !entry.empty()) entries.push_back(entry);
  }
  for (const auto& [name, value] : overrides) {
    std::erase_if(entries, [&](const std::wstring& e) { return names_equal(entry_name(e), name); });
    entries.push_back(name + L"=" + value);
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return name_less(entry_name(a), entry_name(b));
  });
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block.push_back(L'\0');
  }
  // An empty block still needs its two terminating NULs.
  if (entries.empty()) block.push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

std::vector<std::wstring> current_environment() {
  std::vector<std::wstring> out;
  wchar_t* block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* entry = block; *entry != L'\0';) {
    const std::wstring_view text(entry);
    out.emplace_back(text);
    entry += text.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::filesystem::path long_path_form(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < long_path_units || text.starts_with(extended_prefix)) return path;
  if (text.starts_with(L"\\\\")) return std::filesystem::path(L"\\\\?\\UNC\\" + text.substr(2));
  if (text.size() > 2 && text[1] == L':' && text[2] == L'\\') {
    return std::filesystem::path(L"\\\\?\\" + text);
  }
  return path;
}

bool is_full_path(const std::filesystem::path& path) {
  return path.native().starts_with(extended_prefix) || path.is_absolute();
}

}  // namespace platform

namespace {

using EventChannel = Channel<ProcessEvent>;

struct Pipe {
  win32::Handle read;
  win32::Handle write;
  [[nodiscard]] bool open() {
    HANDLE r = nullptr;
    HANDLE w = nullptr;
    if (CreatePipe(&r, &w, nullptr, platform::pipe_buffer_bytes) == FALSE) return false;
    read.reset(r);
    write.reset(w);
    return true;
  }
};

bool make_inheritable(const win32::Handle& handle) {
  return SetHandleInformation(handle.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT) != FALSE;
}

// Reads until the write ends are all closed; `on_piece` gets each piece read.
template <class OnPiece>
std::optional<std::string> read_all(HANDLE pipe, OnPiece&& on_piece) {
  std::string buffer(read_chunk, '\0');
  for (;;) {
    DWORD n = 0;
    if (ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) == FALSE) {
      const DWORD error = GetLastError();
      if (error == ERROR_BROKEN_PIPE) return std::nullopt;  // end of the stream
      return win32::error_text("read", error);
    }
    if (n > 0) on_piece(std::string_view(buffer.data(), n));
  }
}

void stream_ended(detail::ChildState& state) {
  const std::scoped_lock lock(state.mutex);
  --state.open_streams;
  state.changed.notify_all();
}

void read_output(const std::shared_ptr<win32::Handle>& pipe,
                 const std::shared_ptr<EventChannel>& events,
                 const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    core::LineSplitter splitter(max_output_line);
    OutputLines lines;
    const auto send_lines = [&] {
      if (!lines.empty()) (void)state->gate.send(*events, std::exchange(lines, OutputLines{}));
    };
    auto failed = read_all(pipe->get(), [&](std::string_view piece) {
      splitter.feed(piece, lines);
      send_lines();
    });
    splitter.finish(lines);
    send_lines();
    if (failed) {
      (void)state->gate.send(*events, ProcessError{"reading standard output failed: " + *failed});
    }
  } catch (...) {
    // nothrow-boundary: a thread body must not end the process
  }
  pipe->reset();
  stream_ended(*state);
}

void read_error_output(const std::shared_ptr<win32::Handle>& pipe,
                       const std::shared_ptr<EventChannel>& events,
                       const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    auto failed = read_all(pipe->get(), [&](std::string_view piece) {
      (void)state->gate.send(*events, ErrorOutput{std::string(piece)});
    });
    if (failed) {
      (void)state->gate.send(*events, ProcessError{"reading error output failed: " + *failed});
    }
  } catch (...) {
    // nothrow-boundary: a thread body must not end the process
  }
  pipe->reset();
  stream_ended(*state);
}

void wait_for_end(const std::shared_ptr<EventChannel>& events,
                  const std::shared_ptr<detail::ChildState>& state) noexcept {
  try {
    const DWORD waited = WaitForSingleObject(state->process.get(), INFINITE);
    std::optional<Termination> termination;
    DWORD code = 0;
    if (waited == WAIT_OBJECT_0 && GetExitCodeProcess(state->process.get(), &code) != FALSE) {
      // Exit codes are 32-bit unsigned; NTSTATUS values such as 0xC0000005 read as negative.
      termination = Termination{static_cast<int>(code), std::nullopt};
    }
    const DWORD wait_error = termination ? 0 : GetLastError();
    {
      std::unique_lock lock(state->mutex);
      state->ended = true;
      state->changed.notify_all();
      // Output still in the pipes comes first, for a short while: a process the child started
      // may hold them open long after the child's end.
      (void)state->changed.wait_for(lock, detail::output_drain_after_exit,
                                    [&] { return state->open_streams == 0; });
    }
    if (termination) {
      state->gate.end(*events, *termination);
    } else {
      state->gate.end(
          *events, ProcessError{win32::error_text("waiting for the process failed", wait_error)});
    }
  } catch (...) {
    // nothrow-boundary: a thread body must not end the process
  }
  events->close();
}

// The attribute list that limits what the child inherits to `handles`.
class InheritOnly {
 public:
  explicit InheritOnly(std::span<HANDLE> handles) : handles_(handles.begin(), handles.end()) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (InitializeProcThreadAttributeList(list_, 1, 0, &size) == FALSE) {
      list_ = nullptr;
      return;
    }
    if (UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                  static_cast<void*>(handles_.data()),
                                  handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritOnly(const InheritOnly&) = delete;
  InheritOnly& operator=(const InheritOnly&) = delete;
  ~InheritOnly() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<std::byte> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// A job that ends its processes when its last handle closes and lets their children leave it;
// empty where it cannot be made.
win32::Handle ending_job() {
  win32::Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return {};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags =
      JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK;
  if (SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits)) == FALSE) {
    return {};
  }
  return job;
}

}  // namespace

Result<Spawned> Command::spawn() const {
  if (!platform::is_full_path(program_)) {
    return fail(Errc::invalid_argument, "the program must be given by its full path");
  }
  Pipe in;
  Pipe out;
  Pipe err;
  if (!in.open() || !out.open() || !err.open()) {
    return fail(Errc::spawn_failed, win32::error_text("cannot create pipes"));
  }
  if (!make_inheritable(in.read) || !make_inheritable(out.write) || !make_inheritable(err.write)) {
    return fail(Errc::spawn_failed, win32::error_text("cannot prepare the pipes"));
  }
  std::array<HANDLE, 3> inherited{in.read.get(), out.write.get(), err.write.get()};
  const InheritOnly attributes(inherited);
  if (attributes.get() == nullptr) {
    return fail(Errc::spawn_failed, win32::error_text("cannot prepare the process attributes"));
  }

  std::vector<std::wstring> arguments;
  arguments.reserve(args_.size());
  for (const auto& argument : args_) arguments.push_back(win32::to_wide(argument));
  std::wstring line = platform::command_line(program_.native(), arguments);
  std::vector<std::pair<std::wstring, std::wstring>> overrides;
  overrides.reserve(env_.size());
  for (const auto& [name, value] : env_) {
    overrides.emplace_back(win32::to_wide(name), win32::to_wide(value));
  }
  std::wstring environment =
      platform::environment_block(platform::current_environment(), overrides);

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = in.read.get();
  startup.StartupInfo.hStdOutput = out.write.get();
  startup.StartupInfo.hStdError = err.write.get();
  startup.lpAttributeList = attributes.get();
  PROCESS_INFORMATION started{};
  if (CreateProcessW(program_.c_str(), line.data(), nullptr, nullptr, TRUE,
                     EXTENDED_STARTUPINFO_PRESENT | CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                         CREATE_SUSPENDED,
                     environment.data(), nullptr, &startup.StartupInfo, &started) == FALSE) {
    const DWORD error = GetLastError();
    return fail(Errc::spawn_failed,
                win32::error_text("cannot start " + win32::to_utf8(program_.native()), error,
                                  program_.filename().native()));
  }
  // In the job before it runs a single instruction, so that nothing it starts escapes the rule.
  win32::Handle job = ending_job();
  if (job && AssignProcessToJobObject(job.get(), started.hProcess) == FALSE) job.reset();
  ResumeThread(started.hThread);
  CloseHandle(started.hThread);
  // The child has its copies; with ours closed, the streams end when the child's do.
  in.read.reset();
  out.write.reset();
  err.write.reset();

  auto state = std::make_shared<detail::ChildState>();
  state->process.reset(started.hProcess);
  state->pid = started.dwProcessId;
  state->input = std::move(in.write);
  state->job = std::move(job);
  auto events = std::make_shared<EventChannel>(process_event_budget, detail::event_weight);
  auto out_pipe = std::make_shared<win32::Handle>(std::move(out.read));
  auto err_pipe = std::make_shared<win32::Handle>(std::move(err.read));
  try {
    std::thread(read_output, out_pipe, events, state).detach();
  } catch (...) {
    out_pipe->reset();
    stream_ended(*state);
  }
  try {
    std::thread(read_error_output, err_pipe, events, state).detach();
  } catch (...) {
    err_pipe->reset();
    stream_ended(*state);
  }
  try {
    std::thread(wait_for_end, events, state).detach();
  } catch (...) {
    // Without a waiter nobody would ever report the end: end the child here rather than leak it.
    TerminateProcess(state->process.get(), platform::terminated_exit_code);
    WaitForSingleObject(state->process.get(), INFINITE);
    events->close();
    return fail(Errc::thread_failed, "cannot start the process waiter");
  }
  return Spawned{ProcessEvents(std::move(events)), Child(std::move(state))};
}

// --- Child ------------------------------------------------------------------------------------

int Child::pid() const {
  return state_ ? static_cast<int>(state_->pid) : -1;
}

void Child::close_input() noexcept {
  if (!state_) return;
  const std::scoped_lock lock(state_->input_mutex);
  state_->input.reset();
}

Result<void> Child::write(std::string_view bytes) {
  if (!state_) return fail(Errc::io_failed, "the child handle is empty");
  const std::scoped_lock lock(state_->input_mutex);
  if (!state_->input) return fail(Errc::io_failed, "standard input is closed");
  while (!bytes.empty()) {
    DWORD written = 0;
    if (WriteFile(state_->input.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                  nullptr) == FALSE) {
      return fail(Errc::io_failed, win32::error_text("writing to the child failed"));
    }
    bytes.remove_prefix(written);
  }
  return {};
}

Result<void> Child::kill() && {
  if (!state_) return fail(Errc::io_failed, "the child handle is empty");
  close_input();
  DWORD error = 0;
  // The process handle keeps the process object, so its id cannot name another process.
  if (TerminateProcess(state_->process.get(), platform::terminated_exit_code) == FALSE) {
    error = GetLastError();
  }
  const bool gone = WaitForSingleObject(state_->process.get(), INFINITE) == WAIT_OBJECT_0;
  state_.reset();
  // A process that had already ended refuses termination with "access denied".
  if (!gone) return fail(Errc::io_failed, win32::error_text("cannot end the child", error));
  return {};
}

// --- Plugin -----------------------------------------------------------------------------------

Result<Command> ChildProcesses::beside_executable(std::string_view name) const {
  if (name.empty() || name.find_first_of("/\\:") != std::string_view::npos) {
    return fail(Errc::invalid_argument, "a program name has no directory part");
  }
  std::filesystem::path dir;
  if (program_dir_) {
    dir = *program_dir_;
  } else {
    const std::wstring exe = win32::module_path();
    if (exe.empty()) {
      return fail(Errc::spawn_failed, "cannot determine the directory of the running executable");
    }
    dir = std::filesystem::path(exe).parent_path();
  }
  std::wstring file = win32::to_wide(name);
  const std::wstring_view suffix = platform::executable_suffix;
  if (file.size() < suffix.size() ||
      !platform::names_equal(std::wstring_view(file).substr(file.size() - suffix.size()), suffix)) {
    file += suffix;
  }
  return Command(platform::long_path_form(dir / file));
}

}  // namespace kit
