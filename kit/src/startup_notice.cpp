/*
 * Turns a start-up failure into the texts of a dialog. The error code picks a reason and an advice
 * from fixed templates, `replaced` puts the names into them, and `startup_notice` joins them with
 * the technical detail. Nothing is shown here and no state is kept.
 */
#include "startup_notice.h"

namespace kit {

namespace {

constexpr std::string_view headline_end = " couldn't start.";
constexpr std::string_view details_label = "Details: ";
constexpr std::string_view download_question = "Open the runtime's download page now?";

std::string replaced(std::string_view text, std::string_view product, std::string_view engine,
                     std::string_view support) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // A marker is exactly three characters. In "Reinstall {p}." the brace is at 10 and the closing
    // one at 12; `at` moves to 12, the loop's own step makes it 13, and copying goes on with the
    // full stop. Inserted text isn't scanned again, so a product name that contains "{s}" stays as
    // it is.
    if (text[at] == '{' && at + 2 < text.size() && text[at + 2] == '}') {
      switch (text[at + 1]) {
        case 'p':
          out += product;
          at += 2;
          continue;
        case 'e':
          out += engine;
          at += 2;
          continue;
        case 's':
          out += support;
          at += 2;
          continue;
        // An unknown marker such as "{x}" is copied unchanged, one character at a time.
        default:
          break;
      }
    }
    out += text[at];
  }
  return out;
}

// Views without an owner: they must point at literals or constants, as `words_for` returns them by
// value.
struct Words {
  std::string_view reason;
  std::string_view advice;
};

// {p} is the product's name, {e} the web engine's, {s} the support address.
constexpr std::string_view reinstall = "Reinstall {p}. If it still doesn't start, write to {s}.";

Words words_for(Errc cause) {
  switch (cause) {
    case Errc::web_engine_missing:
      return {
          "It needs the {e}, which is not installed on this computer.",
          "Install the runtime, then start {p} again. If it still doesn't start, write to {s}."};
    case Errc::handoff_failed:
      return {"It is running already, but its open window did not answer.",
              "Close {p} and start it again. If it still doesn't start, restart the computer or "
              "reinstall {p}, and write to {s} if that does not help."};
    case Errc::spawn_failed:
      return {"A part of {p} is missing or damaged.", reinstall};
    case Errc::no_sandbox:
      return {"This system does not let it start the sandbox that keeps web pages apart.",
              "The details say what to change; then start {p} again. If it still doesn't "
              "start, write to {s}."};
    case Errc::no_display:
    case Errc::window_failed:
      return {"Its window could not be opened.", reinstall};
    case Errc::path_unavailable:
    case Errc::io_failed:
      return {"It could not use its folders on this computer.", reinstall};
    case Errc::thread_failed:
      return {"This computer could not give it the resources it needs right now.",
              "Close some programs and start {p} again. If it still doesn't start, reinstall it "
              "or write to {s}."};
    default:
      return {"Something it needs could not be set up.", reinstall};
  }
}

}  // namespace

StartupNotice startup_notice(const StartupFailure& failure, const WebEngine& engine) {
  const Words words = words_for(failure.cause);
  const auto fill = [&](std::string_view text) {
    return replaced(text, failure.product, engine.name, failure.support_address);
  };
  StartupNotice notice;
  notice.title = failure.product;
  notice.headline = failure.product + std::string(headline_end);
  notice.body = fill(words.reason) + "\n\n" + fill(words.advice);
  // Added without `fill`, so braces in an error message are kept as they are.
  const std::string& detail = failure.detail.empty() ? failure.line : failure.detail;
  if (!detail.empty()) notice.body += "\n\n" + std::string(details_label) + detail;
  // The offer needs both the right cause and an address to open; an engine without a download page
  // leaves it unset.
  if (failure.cause == Errc::web_engine_missing && !engine.download_url.empty()) {
    notice.offer = StartupOffer{std::string(download_question), std::string(engine.download_url)};
  }
  return notice;
}

}  // namespace kit
