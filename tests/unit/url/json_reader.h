// A small JSON reader for test data (RFC 8259). Strings come out as UTF-8; a lone UTF-16
// surrogate escape becomes U+FFFD, as a JavaScript string would when converted to a USVString.
#pragma once

#include "kit/core/text.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace test_json {

// One parsed value; kind tells which of the other members to read.
struct Value {
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  Kind kind = Kind::null;
  bool boolean = false;
  double number = 0;
  std::string string;
  std::vector<Value> array;
  std::map<std::string, Value, std::less<>> object;

  [[nodiscard]] bool is_null() const { return kind == Kind::null; }
  [[nodiscard]] bool is_string() const { return kind == Kind::string; }
  [[nodiscard]] bool is_object() const { return kind == Kind::object; }
  // The member `key`, or nullptr when absent.
  [[nodiscard]] const Value* find(std::string_view key) const {
    // The transparent std::less<> lets a string_view be looked up without building a std::string.
    // The pointer leads into this Value and is good only as long as it.
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
  }
};

// Recursive descent over one cursor: value picks a parser by the first character, and array and
// object call value again for their content. Each parser starts on its first character and leaves
// pos_ just past what it read; false is passed straight up and ends the whole read. Use a Reader
// for one read, since the cursor is not reset, and keep the text alive meanwhile, since only a
// view is stored.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // The document's value, or nullopt when the text is not valid JSON.
  [[nodiscard]] std::optional<Value> read() {
    Value v;
    if (!value(v)) return std::nullopt;
    skip_space();
    // Only white space may follow the value, so "1 2" gives nullopt.
    if (pos_ != text_.size()) return std::nullopt;
    return v;
  }

 private:
  static constexpr char32_t kReplacement = 0xFFFD;
  // Bounds the recursion: 64 arrays inside one another are read if the innermost is empty, but a
  // number in it would be level 65 and fails.
  static constexpr int kMaxDepth = 64;

  void skip_space() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' ||
                                   text_[pos_] == '\r' || text_[pos_] == '\t')) {
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    // substr stops at the end of the text, so a cut-off "tru" simply compares unequal.
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  bool value(Value& v) {
    if (++depth_ > kMaxDepth) return false;
    skip_space();
    if (pos_ >= text_.size()) return false;
    bool ok = false;
    switch (text_[pos_]) {
      case 'n':
        ok = literal("null");
        v.kind = Value::Kind::null;
        break;
      case 't':
        ok = literal("true");
        v.kind = Value::Kind::boolean;
        v.boolean = true;
        break;
      case 'f':
        ok = literal("false");
        v.kind = Value::Kind::boolean;
        break;
      case '"':
        v.kind = Value::Kind::string;
        ok = string(v.string);
        break;
      case '[':
        v.kind = Value::Kind::array;
        ok = array(v.array);
        break;
      case '{':
        v.kind = Value::Kind::object;
        ok = object(v.object);
        break;
      // Whatever else comes here is tried as a number; a stray character such as ] leaves number
      // with an empty run and so fails.
      default:
        v.kind = Value::Kind::number;
        ok = number(v.number);
        break;
    }
    --depth_;
    return ok;
  }

  // Collects the run of characters a number can hold and converts it: in "-1.5e3," the run ends at
  // the comma and gives -1500.
  bool number(double& out) {
    const std::size_t start = pos_;
    while (pos_ < text_.size() &&
           std::string_view("+-0123456789.eE").find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == start) return false;
    out = std::stod(std::string(text_.substr(start, pos_ - start)));
    return true;
  }

  bool array(std::vector<Value>& out) {
    ++pos_;  // "["
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      out.emplace_back();
      if (!value(out.back())) return false;
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == ']') {
        ++pos_;
        return true;
      }
      // A comma must be followed by another value: after "[1," a ] reaches value and is refused.
      if (text_[pos_++] != ',') return false;
    }
  }

  bool object(std::map<std::string, Value, std::less<>>& out) {
    ++pos_;  // "{"
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      skip_space();
      std::string key;
      // string skips its opening quote unchecked, so the quote is tested first. This also refuses
      // a comma before }.
      if (pos_ >= text_.size() || text_[pos_] != '"' || !string(key)) return false;
      skip_space();
      if (pos_ >= text_.size() || text_[pos_] != ':') return false;
      ++pos_;
      if (!value(out[key])) return false;
      skip_space();
      if (pos_ >= text_.size()) return false;
      if (text_[pos_] == '}') {
        ++pos_;
        return true;
      }
      if (text_[pos_++] != ',') return false;
    }
  }

  bool hex4(char32_t& out) {
    // Checked once for all four digits, so the loop can read without a bounds test. 20AC builds up
    // as 2, 0x20, 0x20A, 0x20AC.
    if (pos_ + 4 > text_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[pos_++];
      int d = 0;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      out = out * 16 + static_cast<char32_t>(d);
    }
    return true;
  }

  bool string(std::string& out) {
    ++pos_;  // opening quote
    while (pos_ < text_.size()) {
      const char c = text_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        // Bytes outside escapes are copied as they are, so UTF-8 sequences pass through whole.
        out += c;
        continue;
      }
      if (pos_ >= text_.size()) return false;
      const char e = text_[pos_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && text_.substr(pos_, 2) == "\\u") {
            const std::size_t save = pos_;
            pos_ += 2;
            char32_t low = 0;
            if (!hex4(low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // not a pair: the high surrogate stands alone
              cp = kReplacement;
            }
          } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
          }
          kit::core::append_code_point(cp, out);
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  std::string_view text_;
  // Stays within 0 to text_.size(), which substr needs in order not to throw.
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace test_json
