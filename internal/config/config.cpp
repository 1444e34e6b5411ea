/*
 * Reads and writes the configuration's JSON text and keeps the live record consistent between
 * threads. One table of persisted fields drives both directions: decoding looks up each row's key
 * in the document, encoding walks the same rows, so a setting without a row is neither read nor
 * written. A change takes update_mu_ first and mu_ second; Update edits a copy while readers carry
 * on, swaps it in under the write lock, and saves before it lets the next change start.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <mutex>
#include <type_traits>

#include "common/base/file.h"
#include "common/base/format.h"
#include "common/base/json.h"
#include "common/base/random.h"
#include "common/base/strings.h"
#include "internal/logger/fs_util.h"

namespace quillon::config {
namespace {

using base::OrderedJson;

// Row order matters twice: it is the key order of the written file, and it decides which problem
// DecodeInto reports first when several values are wrong.
const FileField kFileFields[] = {
    {"local", &Settings::Local},
    {"proxy", &Settings::Proxy},
    {"deleteSegments", &Settings::DeleteSegments},
    {"maxRunner", &Settings::MaxRunner},
    {"maxConversionRunner", &Settings::MaxConversionRunner},
    {"downloadProxySwitch", &Settings::DownloadProxySwitch},
    {"apiKey", &Settings::ApiKey},
    {"mcpEnabled", &Settings::MCPEnabled},
    {"mcpToken", &Settings::MCPToken, /*omit_empty=*/true},
    {"mode", &Settings::Mode},
    {"allowedHosts", &Settings::AllowedHosts, /*omit_empty=*/true},
    {"allowedOrigins", &Settings::AllowedOrigins, /*omit_empty=*/true},
    {"hooks", &Settings::Hooks, /*omit_empty=*/true},
    {"onComplete", &Settings::OnComplete, /*omit_empty=*/true},
};

// ParseHooks spells these names out again in its error text, so a new event has to be added there
// too.
constexpr std::string_view kHookEvents[] = {"download-success", "download-failed", "job-succeeded", "job-failed"};

// A number is shown with its digits, as in "number 2.5"; other kinds are only named, so the text
// of a mistyped key or token does not end up in an error message.
std::string Describe(const OrderedJson& v) {
  if (v.is_number()) return "number " + v.dump();
  return std::string(base::JsonKindName(v));
}

base::Error TypeError(const OrderedJson& v, std::string_view key, std::string_view type) {
  return base::Error::New(base::Sprintf("cannot unmarshal %s into field %q of type %s", Describe(v), key, type));
}

// Sets one field from a JSON value of the matching type.
base::Status Assign(Settings& cfg, const FileField& f, const OrderedJson& v) {
  // Has one overload for each alternative of FieldRef; std::visit does not compile if a new
  // alternative is added without one.
  struct Visitor {
    Settings& cfg;
    const FileField& f;
    const OrderedJson& v;
    base::Status operator()(std::string Settings::*m) const {
      if (!v.is_string()) return base::Fail(TypeError(v, f.key, "string"));
      cfg.*m = v.get<std::string>();
      return base::Ok();
    }
    base::Status operator()(bool Settings::*m) const {
      if (!v.is_boolean()) return base::Fail(TypeError(v, f.key, "bool"));
      cfg.*m = v.get<bool>();
      return base::Ok();
    }
    base::Status operator()(int Settings::*m) const {
      // The JSON library stores non-negative integers as unsigned and also reports them as
      // integers, so the two ranges are tested apart and a huge unsigned value is never read as a
      // negative one. 3000000000 fails against INT_MAX (2147483647), -1 passes by the signed
      // branch, and 2.5 is neither kind.
      bool fits = (v.is_number_unsigned() && v.get<uint64_t>() <= INT_MAX) ||
                  (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= INT_MIN &&
                   v.get<int64_t>() <= INT_MAX);
      if (!fits) return base::Fail(TypeError(v, f.key, "int"));
      cfg.*m = static_cast<int>(v.get<int64_t>());
      return base::Ok();
    }
    base::Status operator()(std::vector<std::string> Settings::*m) const {
      // Collected aside, so that a bad item late in the list leaves the field as it was.
      std::vector<std::string> items;
      if (!v.is_array()) return base::Fail(TypeError(v, f.key, "[]string"));
      for (const OrderedJson& item : v) {
        if (!item.is_string()) return base::Fail(TypeError(item, f.key, "[]string"));
        items.push_back(item.get<std::string>());
      }
      cfg.*m = std::move(items);
      return base::Ok();
    }
    base::Status operator()(std::vector<Hook> Settings::*m) const {
      // All or nothing: one unusable hook refuses the whole list, and the field keeps its former
      // hooks.
      auto hooks = ParseHooks(base::Json(v));
      if (!hooks) return base::Fail(base::Error::New(base::Sprintf("field %q: %s", f.key, hooks.error().Message())));
      cfg.*m = std::move(*hooks);
      return base::Ok();
    }
  };
  return std::visit(Visitor{cfg, f, v}, f.ref);
}

// The secret is a parameter rather than taken from h, so the caller decides what is shown in its
// place; an empty one leaves the key out.
OrderedJson HookJson(const Hook& h, std::string_view secret) {
  OrderedJson j = OrderedJson::object();
  j["url"] = h.URL;
  j["events"] = h.Events;
  if (!secret.empty()) j["secret"] = secret;
  return j;
}

OrderedJson Encode(const Settings& cfg) {
  OrderedJson doc = OrderedJson::object();
  for (const FileField& f : kFileFields) {
    OrderedJson value = std::visit(
        [&](const auto& ref) -> OrderedJson {
          if constexpr (std::is_same_v<std::decay_t<decltype(ref)>, std::vector<Hook> Settings::*>) {
            OrderedJson list = OrderedJson::array();
            for (const Hook& h : cfg.*ref) list.push_back(HookJson(h, h.Secret));
            return list;
          } else {
            return cfg.*ref;
          }
        },
        f.ref);
    // Only empty strings and lists can be left out; a bool or an int is written even when it is
    // false or 0.
    if (f.omit_empty &&
        ((value.is_string() && value.get_ref<const std::string&>().empty()) || (value.is_array() && value.empty()))) {
      continue;
    }
    doc[std::string(f.key)] = std::move(value);
  }
  return doc;
}

}  // namespace

namespace {

// EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL that its
// result does not count. For 32 bytes that is a buffer of 45, a result of 44 and, once the single
// '=' is dropped, 43 characters.
std::string Base64URLNoPadding(std::span<const unsigned char> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace

std::span<const FileField> FileFields() { return kFileFields; }

std::span<const std::string_view> HookEvents() { return kHookEvents; }

base::Result<std::vector<Hook>> ParseHooks(const base::Json& value) {
  if (!value.is_array()) return base::Fail("hooks must be a list of {\"url\", \"events\", \"secret\"} objects");
  std::vector<Hook> hooks;
  for (size_t i = 0; i < value.size(); ++i) {
    const base::Json& item = value[i];
    // Hooks are counted from 1 in messages: the entry at index 0 is "hook 1".
    const std::string where = "hook " + std::to_string(i + 1);
    if (!item.is_object()) return base::Fail(where + " is not an object");
    Hook h;
    const base::Json* url = base::FindKeyFold(item, "url");
    if (!url || !url->is_string()) return base::Fail(where + ": url must be a string");
    h.URL = std::string(base::TrimSpace(url->get<std::string>()));
    std::string lower = base::ToLower(h.URL);
    size_t host_at = lower.starts_with("http://") ? 7 : lower.starts_with("https://") ? 8 : 0;
    if (host_at == 0 || h.URL.size() <= host_at || h.URL[host_at] == '/') {
      return base::Fail(where + ": url must be an absolute http or https URL");
    }
    const base::Json* events = base::FindKeyFold(item, "events");
    if (!events || !events->is_array() || events->empty()) return base::Fail(where + ": events must be a non-empty list");
    for (const base::Json& e : *events) {
      // An item that is not a string becomes an empty name, which matches no event and so meets
      // the same error as an unknown one.
      std::string name = e.is_string() ? e.get<std::string>() : std::string();
      bool known = false;
      for (std::string_view k : kHookEvents) known = known || k == name;
      if (!known) {
        return base::Fail(where + ": events must be of download-success, download-failed, job-succeeded, job-failed");
      }
      h.Events.push_back(std::move(name));
    }
    // A null secret counts as none given.
    if (const base::Json* secret = base::FindKeyFold(item, "secret"); secret && !secret->is_null()) {
      if (!secret->is_string()) return base::Fail(where + ": secret must be a string");
      h.Secret = secret->get<std::string>();
    }
    hooks.push_back(std::move(h));
  }
  return hooks;
}

std::optional<base::Error> DecodeInto(std::string_view text, Settings& cfg) {
  auto parsed = base::ParseOrderedJson(text);
  if (!parsed) return parsed.error();
  const OrderedJson& doc = *parsed;
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) {
    return base::Error::New(base::Sprintf("cannot unmarshal %s into the configuration, an object", Describe(doc)));
  }
  std::optional<base::Error> first;
  for (const FileField& f : kFileFields) {
    const OrderedJson* v = base::FindKeyFold(doc, f.key);
    if (!v || v->is_null()) continue;
    // Assign runs for the remaining rows even after a failure; only the first error is kept.
    if (auto st = Assign(cfg, f, *v); !st && !first) first = st.error();
  }
  return first;
}

base::Status AppConfig::Save() const {
  std::string text;
  std::string path;
  {
    base::ReaderLock lock(mu_);
    path = values_.ConfigPath;
    if (path.empty()) return base::Ok();
    // Encoded under the lock, written after it is released, so a slow disk holds up no reader. The
    // replace handler turns invalid UTF-8 into U+FFFD, where the default one would throw.
    text = Encode(values_).dump(1, '\t', false, OrderedJson::error_handler_t::replace);
  }
  std::string dir = logger::DirName(path);
  if (auto st = logger::MkdirAll(dir, 0755); !st) return st;
  // A full disk or a crash leaves the old file (and the API key in it) whole.
  return base::WriteFileAtomic(path, text, 0600);
}

base::Result<bool> AppConfig::EnsureMCPToken() { return EnsureMCPTokenWith(base::RandomBytes); }

// A token of white space alone counts as none. When the random source fails, s is left untouched.
base::Result<bool> EnsureMCPToken(Settings& s, const AppConfig::RandomSource& random) {
  if (!s.MCPEnabled || !base::TrimSpace(s.MCPToken).empty()) return false;
  std::array<unsigned char, 32> bytes{};
  if (auto st = random(bytes); !st) return base::Fail(st.error());
  s.MCPToken = Base64URLNoPadding(bytes);
  return true;
}

// Holding update_mu_ keeps a running Update from overwriting the new token with its older copy.
// The random source runs under the write lock, so readers wait for it and it must not call back
// into this record.
base::Result<bool> AppConfig::EnsureMCPTokenWith(const RandomSource& random) {
  base::MutexLock order(update_mu_);
  base::WriterLock lock(mu_);
  return config::EnsureMCPToken(values_, random);
}

std::string AppConfig::GetDownloadProxy() const {
  base::ReaderLock lock(mu_);
  return values_.DownloadProxySwitch ? values_.Proxy : std::string();
}

AppConfig::KeyCheck AppConfig::GetKeyCheck() const {
  base::ReaderLock lock(mu_);
  return {values_.Mode, values_.ApiKey};
}

Settings AppConfig::Snapshot() const {
  base::ReaderLock lock(mu_);
  return values_;
}

// change runs with update_mu_ held but not mu_: it may use the getters, but not a setter or Update
// of the same record, which would take update_mu_ again.
base::Status AppConfig::Update(const Change& change) {
  base::MutexLock order(update_mu_);
  Settings next = Snapshot();
  if (auto st = change(next); !st) return st;
  {
    base::WriterLock lock(mu_);
    values_ = std::move(next);
  }
  // update_mu_ is still held here, so files are written in the order the values were applied.
  return Save();
}

}  // namespace quillon::config
