// Text forms (see text_forms.h).
#include "text_forms.h"

#include <cstdint>
#include <cstdio>

namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kBase64Suffix[] = "_base64";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

std::string Hex2(const char* format, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

// The JSON string of text that is valid UTF-8.
std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (byte < kFirstPrintable) {
          out += Hex2("\\u%04X", byte);
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

void AppendUtf8(uint32_t code, std::string* out) {
  if (code < 0x80) {
    *out += static_cast<char>(code);
  } else if (code < 0x800) {
    *out += static_cast<char>(0xC0 | (code >> 6));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out += static_cast<char>(0xE0 | (code >> 12));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (code >> 18));
    *out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// A JSON reader over one line.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : text_(text) {}

  void SkipSpace() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\r' || text_[at_] == '\n')) {
      ++at_;
    }
  }
  bool Take(char c) {
    SkipSpace();
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool AtEnd() {
    SkipSpace();
    return at_ == text_.size();
  }

  bool String(std::string* out, std::string* problem) {
    if (!Take('"')) return Fail("a string was expected", problem);
    out->clear();
    while (at_ < text_.size()) {
      const char c = text_[at_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < kFirstPrintable) {
        return Fail("a control character inside a string", problem);
      }
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= text_.size()) break;
      const char e = text_[at_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t code = 0;
          if (!Hex4(&code)) return Fail("a bad \\u escape", problem);
          if (code >= 0xD800 && code < 0xDC00) {
            uint32_t low = 0;
            if (at_ + 1 >= text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u') {
              return Fail("a lone surrogate", problem);
            }
            at_ += 2;
            if (!Hex4(&low) || low < 0xDC00 || low >= 0xE000) {
              return Fail("a lone surrogate", problem);
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          } else if (code >= 0xDC00 && code < 0xE000) {
            return Fail("a lone surrogate", problem);
          }
          AppendUtf8(code, out);
          break;
        }
        default:
          return Fail("an unknown escape", problem);
      }
    }
    return Fail("an unterminated string", problem);
  }

 private:
  bool Hex4(uint32_t* code) {
    if (at_ + 4 > text_.size()) return false;
    *code = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      *code = *code * 16 + digit;
    }
    return true;
  }
  static bool Fail(const char* what, std::string* problem) {
    *problem = what;
    return false;
  }

  const std::string& text_;
  size_t at_ = 0;
};

int Base64Value(char c) {
  for (int i = 0; i < 64; ++i) {
    if (kBase64Alphabet[i] == c) return i;
  }
  return -1;
}

}  // namespace

std::string PlainText(const std::string& text) {
  std::string out;
  for (const char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (byte < kFirstPrintable || byte == kDelete) {
      out += Hex2("\\x%02X", byte);
    } else {
      out += c;
    }
  }
  return out;
}

bool IsUtf8(const std::string& text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t code = 0;
    uint32_t least = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      extra = 1, code = b & 0x1F, least = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, code = b & 0x0F, least = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, code = b & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (i + extra >= n) return false;
    for (size_t k = 1; k <= extra; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      if ((c & 0xC0) != 0x80) return false;
      code = (code << 6) | (c & 0x3F);
    }
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code < 0xE000)) return false;
    i += extra + 1;
  }
  return true;
}

std::string Base64(const std::string& bytes) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kBase64Alphabet[(v >> s) & 0x3F];
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 0x3F];
    out += kBase64Alphabet[(v >> 12) & 0x3F];
    out += left == 2 ? kBase64Alphabet[(v >> 6) & 0x3F] : '=';
    out += '=';
  }
  return out;
}

bool FromBase64(const std::string& text, std::string* bytes) {
  bytes->clear();
  if (text.size() % 4 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        if (pad > 0) return false;
        v[k] = Base64Value(c);
        if (v[k] < 0) return false;
      }
    }
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    *bytes += static_cast<char>((n >> 16) & 0xFF);
    if (pad < 2) *bytes += static_cast<char>((n >> 8) & 0xFF);
    if (pad < 1) *bytes += static_cast<char>(n & 0xFF);
  }
  return true;
}

std::string JsonMember(const std::string& key, const std::string& text) {
  if (IsUtf8(text)) return JsonString(key) + ": " + JsonString(text);
  return JsonString(key + kBase64Suffix) + ": " + JsonString(Base64(text));
}

std::string JsonNote(const std::string& path, const std::string& note) {
  return "{" + JsonMember("path", path) + ", " + JsonMember("note", note) + "}";
}

bool ParseJsonObject(const std::string& line,
                     std::vector<std::pair<std::string, std::string>>* members,
                     std::string* problem) {
  members->clear();
  JsonReader reader(line);
  if (!reader.Take('{')) {
    *problem = "not a JSON object";
    return false;
  }
  if (!reader.Take('}')) {
    for (;;) {
      std::string key;
      std::string value;
      if (!reader.String(&key, problem)) return false;
      if (!reader.Take(':')) {
        *problem = "':' was expected";
        return false;
      }
      if (!reader.String(&value, problem)) return false;
      members->emplace_back(key, value);
      if (reader.Take(',')) continue;
      if (reader.Take('}')) break;
      *problem = "',' or '}' was expected";
      return false;
    }
  }
  if (!reader.AtEnd()) {
    *problem = "more after the object";
    return false;
  }
  return true;
}

int JsonText(const std::vector<std::pair<std::string, std::string>>& members,
             const std::string& key, std::string* text) {
  int found = 0;
  for (const auto& [name, value] : members) {
    if (name == key) {
      *text = value;
      ++found;
    } else if (name == key + kBase64Suffix) {
      if (!FromBase64(value, text)) return -1;
      ++found;
    }
  }
  if (found > 1) return -1;
  return found;
}
