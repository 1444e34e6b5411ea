#include "internal/pkg/capture/plist.h"

#include <expat.h>

#include <memory>

#include "common/base/format.h"
#include "common/base/strings.h"

namespace quillon::capture {
namespace {

struct Token {
  enum Kind { kStart, kEnd, kText } kind;
  std::string value;  // element name, or character data
};

struct Collector {
  XML_Parser parser = nullptr;
  std::vector<Token> tokens;
  std::string error;
};

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  static_cast<Collector*>(data)->tokens.push_back({Token::kStart, name});
}
void OnEnd(void* data, const XML_Char* name) { static_cast<Collector*>(data)->tokens.push_back({Token::kEnd, name}); }
void OnText(void* data, const XML_Char* s, int len) {
  auto* c = static_cast<Collector*>(data);
  if (!c->tokens.empty() && c->tokens.back().kind == Token::kText) {
    c->tokens.back().value.append(s, static_cast<size_t>(len));
  } else {
    c->tokens.push_back({Token::kText, std::string(s, static_cast<size_t>(len))});
  }
}
// A property list never declares entities; refusing them keeps expansion
// bombs out.
void OnEntityDecl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*, const XML_Char*,
                  const XML_Char*, const XML_Char*) {
  auto* c = static_cast<Collector*>(data);
  c->error = "plist declares entities";
  XML_StopParser(c->parser, XML_FALSE);
}

struct ParserDeleter {
  void operator()(XML_ParserStruct* p) const { XML_ParserFree(p); }
};

class Decoder {
 public:
  explicit Decoder(const std::vector<Token>& tokens) : tokens_(tokens) {}

  base::Result<PlistValue> Root() {
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_++];
      if (t.kind == Token::kStart && t.value != "plist") return Value(t.value, 1);
    }
    return base::Fail("plist has no value");
  }

 private:
  // Decodes the element whose start token was just consumed.
  base::Result<PlistValue> Value(const std::string& name, int depth) {
    if (depth > kMaxPlistDepth) return base::Fail("plist nesting is too deep");
    PlistValue v;
    v.kind = name;
    if (name == "dict") {
      while (true) {
        if (pos_ >= tokens_.size()) return base::Fail("unexpected end of plist");
        const Token& t = tokens_[pos_++];
        if (t.kind == Token::kEnd && t.value == "dict") return v;
        if (t.kind != Token::kStart) continue;
        if (t.value != "key") return base::Fail(base::Sprintf("unexpected <%s> in plist dictionary", t.value));
        std::string key = TextContent();
        const Token* start = NextStartInDict();
        if (start == nullptr) return base::Fail(base::Sprintf("plist key %q has no value", key));
        auto item = Value(start->value, depth + 1);
        if (!item) return item;
        v.dict.insert_or_assign(std::move(key), std::move(*item));
      }
    }
    if (name == "array") {
      while (true) {
        if (pos_ >= tokens_.size()) return base::Fail("unexpected end of plist");
        const Token& t = tokens_[pos_++];
        if (t.kind == Token::kEnd && t.value == "array") return v;
        if (t.kind != Token::kStart) continue;
        auto item = Value(t.value, depth + 1);
        if (!item) return item;
        v.array.push_back(std::move(*item));
      }
    }
    if (name == "true" || name == "false") {
      TextContent();
      v.text = name;
      return v;
    }
    if (name == "string" || name == "integer" || name == "real" || name == "data" || name == "date") {
      v.text = std::string(base::TrimSpace(TextContent()));
      return v;
    }
    return base::Fail(base::Sprintf("unsupported plist value <%s>", name));
  }

  // The character data up to the end of the element just started (nested
  // elements' text included), consuming that end.
  std::string TextContent() {
    std::string text;
    int open = 1;
    while (pos_ < tokens_.size() && open > 0) {
      const Token& t = tokens_[pos_++];
      if (t.kind == Token::kText) text += t.value;
      if (t.kind == Token::kStart) ++open;
      if (t.kind == Token::kEnd) --open;
    }
    return text;
  }

  // The next start element before the dictionary ends (left unconsumed when
  // it is the dictionary's end).
  const Token* NextStartInDict() {
    while (pos_ < tokens_.size()) {
      const Token& t = tokens_[pos_];
      if (t.kind == Token::kEnd && t.value == "dict") return nullptr;
      ++pos_;
      if (t.kind == Token::kStart) return &t;
    }
    return nullptr;
  }

  const std::vector<Token>& tokens_;
  size_t pos_ = 0;
};

int Base64Digit(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

const PlistValue* PlistValue::Find(const std::string& key) const {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : &it->second;
}

base::Result<PlistValue> DecodePlist(std::string_view data) {
  Collector collector;
  std::unique_ptr<XML_ParserStruct, ParserDeleter> parser(XML_ParserCreate("UTF-8"));
  if (!parser) return base::Fail("plist: out of memory");
  collector.parser = parser.get();
  XML_SetUserData(parser.get(), &collector);
  XML_SetElementHandler(parser.get(), OnStart, OnEnd);
  XML_SetCharacterDataHandler(parser.get(), OnText);
  XML_SetEntityDeclHandler(parser.get(), OnEntityDecl);
  // Feed in pieces: XML_Parse takes an int length.
  constexpr size_t kPiece = 1 << 20;
  size_t off = 0;
  do {
    size_t n = std::min(kPiece, data.size() - off);
    bool last = off + n == data.size();
    if (XML_Parse(parser.get(), data.data() + off, static_cast<int>(n), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!collector.error.empty()) return base::Fail(collector.error);
      return base::Fail(base::Sprintf("plist: %s at line %d", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                      static_cast<int>(XML_GetCurrentLineNumber(parser.get()))));
    }
    off += n;
  } while (off < data.size());
  return Decoder(collector.tokens).Root();
}

base::Result<std::string> DecodePlistData(const PlistValue& value) {
  std::string clean;
  for (char c : value.text) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return base::Fail("illegal base64 data: length is not a multiple of 4");
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (size_t i = 0; i < clean.size(); i += 4) {
    int d[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      bool last_group = i + 4 == clean.size();
      if (c == '=' && last_group && k >= 2 && (k == 3 || clean[i + 3] == '=')) {
        d[k] = 0;
        ++pad;
        continue;
      }
      d[k] = Base64Digit(c);
      if (d[k] < 0 || pad > 0)
        return base::Fail(base::Sprintf("illegal base64 data at input byte %d", static_cast<int>(i + k)));
    }
    uint32_t n = (uint32_t(d[0]) << 18) | (uint32_t(d[1]) << 12) | (uint32_t(d[2]) << 6) | uint32_t(d[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace quillon::capture
