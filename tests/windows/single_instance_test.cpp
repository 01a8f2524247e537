// The single-instance hand-off between two real processes of a program on the Windows kit
// (instance_probe.cpp), on the desktop of scripts/with-desktop under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kit/core/handoff.h"
#include "programs.h"
#include "support.h"

namespace {

using namespace qel::test;

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Bounds for things that normally take a fraction of this; a loaded machine under Wine is slow.
constexpr auto appear_limit = 60s;
constexpr auto settle_limit = 20s;
// A second start should end within a second; process start-up under Wine alone can take that.
constexpr DWORD second_exit_limit_ms = 10'000;
// How long a process that is about to end may take to do so.
constexpr DWORD settle_ms = 2000;
constexpr wchar_t kit_window_class[] = L"QelKitWindow";

std::string unhex(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

std::filesystem::path probe_path() {
  // Beside the WebView2 double, which stands in for the runtime Wine lacks.
  return own_dir() / "webview2-double" / "qel_instance_probe.exe";
}

// The probe with these arguments.
class Process : public StartedProgram {
 public:
  explicit Process(const std::vector<std::wstring>& args) : StartedProgram(probe_path(), args) {}
};

class SingleInstance : public testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    id_ = "qel-test-si-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++counter);
    wchar_t temp[MAX_PATH + 1];
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
    results_ = std::filesystem::path(temp) / (id_ + ".txt");
    std::filesystem::remove(results_);
    SetEnvironmentVariableW(L"QEL_PROBE_ID", wide(id_).c_str());
    SetEnvironmentVariableW(L"QEL_PROBE_RESULTS", results_.c_str());
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove(results_, ignored);
  }

  [[nodiscard]] HWND main_window() const {
    return FindWindowW(kit_window_class, wide(id_ + " main").c_str());
  }
  [[nodiscard]] HWND handoff_window() const {
    return FindWindowW(wide(id_ + "-sic").c_str(), wide(id_ + "-siw").c_str());
  }
  [[nodiscard]] HWND wait_for_main_window() const {
    HWND found = nullptr;
    (void)wait_until([&] { return (found = main_window()) != nullptr; }, appear_limit);
    return found;
  }
  [[nodiscard]] std::vector<std::vector<std::string>> handoffs() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(results_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> pieces;
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = line.find(',', start);
        pieces.push_back(unhex(line.substr(start, end - start)));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      out.push_back(std::move(pieces));
    }
    return out;
  }
  static void close(HWND window) { PostMessageW(window, WM_CLOSE, 0, 0); }

  std::string id_;
  std::filesystem::path results_;
};

TEST_F(SingleInstance, ASecondStartHandsOverIntactAndTheFirstComesToTheFront) {
  const Process first({});
  ASSERT_TRUE(first.started());
  const HWND window = wait_for_main_window();
  ASSERT_NE(window, nullptr);
  ASSERT_NE(handoff_window(), nullptr);
  ShowWindow(window, SW_MINIMIZE);
  ASSERT_TRUE(wait_until([&] { return IsIconic(window) != FALSE; }, settle_limit));

  const std::vector<std::wstring> args = {L"--open", L"caf\u00e9 \u65e5\u672c", L"", L"a|b"};
  const Process second(args);
  ASSERT_TRUE(second.started());
  EXPECT_EQ(second.exit_code(second_exit_limit_ms), std::optional<DWORD>(0));

  const auto received = handoffs();
  ASSERT_EQ(received.size(), 1u);
  wchar_t cwd[MAX_PATH * 4];
  GetCurrentDirectoryW(MAX_PATH * 4, cwd);
  std::vector<std::string> expected = {utf8(cwd), utf8(probe_path().native())};
  for (const auto& arg : args) expected.push_back(utf8(arg));
  EXPECT_EQ(received[0], expected);

  EXPECT_TRUE(wait_until([&] { return IsIconic(window) == FALSE; }, settle_limit))
      << "the window stays minimised";
  EXPECT_TRUE(wait_until([&] { return GetForegroundWindow() == window; }, settle_limit))
      << "the window is not in the foreground";

  close(window);
  EXPECT_EQ(first.exit_code(INFINITE), std::optional<DWORD>(0));
  // Gone with the first instance: a start now would be a first instance itself.
  EXPECT_EQ(handoff_window(), nullptr);
}

TEST_F(SingleInstance, OnlyWellFormedHandOffsWithinTheBoundAreTaken) {
  const Process first({});
  ASSERT_TRUE(first.started());
  const HWND window = wait_for_main_window();
  ASSERT_NE(window, nullptr);
  const HWND target = handoff_window();
  ASSERT_NE(target, nullptr);

  // The answer, or nothing when the message could not be delivered.
  const auto try_send = [&](ULONG_PTR id, std::string payload,
                            DWORD limit_ms = second_exit_limit_ms) -> std::optional<DWORD_PTR> {
    COPYDATASTRUCT data{};
    data.dwData = id;
    data.cbData = static_cast<DWORD>(payload.size());
    data.lpData = payload.data();
    DWORD_PTR answer = 0;
    const LRESULT sent = SendMessageTimeoutW(
        target, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_NORMAL, limit_ms, &answer);
    if (sent == 0) return std::nullopt;
    return answer;
  };
  const auto send = [&](ULONG_PTR id, std::string payload) {
    const auto answer = try_send(id, std::move(payload));
    EXPECT_TRUE(answer.has_value());
    return answer.value_or(0);
  };
  // Any process may send any size; whether or not the system delivers it, the running instance
  // refuses it and goes on. (Wine loses such a message and the sender waits out its limit.)
  for (const std::size_t huge : {std::size_t{2} << 20U, std::size_t{16} << 20U}) {
    EXPECT_NE(try_send(kit::core::handoff_data_id, std::string(huge, 'x'), settle_ms),
              std::optional<DWORD_PTR>(1))
        << huge;
    EXPECT_FALSE(first.exit_code(settle_ms).has_value())
        << "a hand-off of " << huge << " bytes ended it";
  }
  EXPECT_EQ(send(999, std::string("C:\\\0x", 5)), 0u);  // not a hand-off
  EXPECT_EQ(send(kit::core::handoff_data_id, std::string(kit::core::handoff_max_payload + 1, 'x')),
            0u);
  EXPECT_EQ(send(kit::core::handoff_data_id, std::string(kit::core::handoff_max_payload, 'x')), 1u);
  // The older form: text up to the first NUL, "|" between the pieces.
  EXPECT_EQ(send(kit::core::legacy_handoff_data_id, std::string("C:\\w|p.exe|a\0ignored", 20)), 1u);

  const auto received = handoffs();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0],
            std::vector<std::string>{std::string(kit::core::handoff_max_payload, 'x')});
  EXPECT_EQ(received[1], (std::vector<std::string>{"C:\\w", "p.exe", "a"}));
  close(window);
  EXPECT_EQ(first.exit_code(INFINITE), std::optional<DWORD>(0));
}

TEST_F(SingleInstance, AStartThatFindsNoHandOffWindowRunsIndependently) {
  // The guard exists, but nobody answers for it.
  const HANDLE guard = CreateMutexW(nullptr, TRUE, wide(id_ + "-sim").c_str());
  ASSERT_NE(guard, nullptr);
  const auto output = results_.parent_path() / (id_ + ".out");
  const StartedProgram independent(probe_path(), {L"--x"}, {}, output);
  ASSERT_TRUE(independent.started());
  const HWND window = wait_for_main_window();
  EXPECT_NE(window, nullptr) << "no window of its own";
  EXPECT_EQ(handoff_window(), nullptr);
  if (window != nullptr) close(window);
  EXPECT_EQ(independent.exit_code(INFINITE), std::optional<DWORD>(0));
  CloseHandle(guard);
  EXPECT_TRUE(handoffs().empty());
  // It says that it runs unguarded.
  EXPECT_NE(read_file(output).find(
                "probe runs without a single-instance guard: another instance holds it"),
            std::string::npos)
      << read_file(output);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
}

// A hand-off window that refuses the hand-off, or never answers it: the later start says so and
// ends with the set-up failure status instead of claiming it handed over.
struct UntakenCase {
  const char* name;
  bool answers;  // this thread pumps the window's messages (and refuses); else it never answers
  const char* why;
};

class UntakenHandOff : public SingleInstance, public testing::WithParamInterface<UntakenCase> {};

LRESULT CALLBACK refusing_window(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) return FALSE;
  return DefWindowProcW(window, message, wparam, lparam);
}

TEST_P(UntakenHandOff, EndsTheLaterStartWithAFailure) {
  const auto& c = GetParam();
  const HANDLE guard = CreateMutexW(nullptr, TRUE, wide(id_ + "-sim").c_str());
  ASSERT_NE(guard, nullptr);
  const std::wstring class_name = wide(id_ + "-sic");
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = refusing_window;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = class_name.c_str();
  ASSERT_NE(RegisterClassExW(&window_class), 0);
  const HWND stand_in = CreateWindowExW(0, class_name.c_str(), wide(id_ + "-siw").c_str(), 0, 0, 0,
                                        0, 0, nullptr, nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(stand_in, nullptr);

  const auto output = results_.parent_path() / (id_ + ".out");
  std::optional<DWORD> code;
  std::vector<std::string> boxes;
  {
    const StartedProgram later(probe_path(), {L"--x"}, {}, output);
    ASSERT_TRUE(later.started());
    const auto give_up = Clock::now() + settle_limit;
    while (!code && Clock::now() < give_up) {
      if (c.answers) {
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE) != FALSE) {
          DispatchMessageW(&message);
        }
      }
      // Started from a menu, the user would see nothing else: the start says so in a box.
      if (const HWND box = message_box_of(later.id())) {
        boxes.push_back(message_box_text(box));
        SendMessageW(GetDlgItem(box, IDOK), BM_CLICK, 0, 0);
      }
      code = later.exit_code(50);
    }
  }
  EXPECT_EQ(code, std::optional<DWORD>(101));
  ASSERT_EQ(boxes.size(), 1u) << testing::PrintToString(boxes);
  EXPECT_TRUE(boxes.front().starts_with(
      "probe\nprobe couldn't start.\n\nIt is running already, but its open window did not "
      "answer.\n\n"))
      << boxes.front();
  EXPECT_NE(read_file(output).find(std::string("couldn't reach its running window: ") + c.why),
            std::string::npos)
      << read_file(output);
  EXPECT_EQ(main_window(), nullptr) << "the later start showed a window of its own";
  DestroyWindow(stand_in);
  UnregisterClassW(class_name.c_str(), window_class.hInstance);
  CloseHandle(guard);
  std::error_code ignored;
  std::filesystem::remove(output, ignored);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, UntakenHandOff,
    testing::Values(UntakenCase{"refused", true, "it did not take the hand-off"},
                    UntakenCase{"never_answered", false, "no answer within 10000 ms"}),
    [](const testing::TestParamInfo<UntakenCase>& param_info) {
      return std::string(param_info.param.name);
    });

}  // namespace
