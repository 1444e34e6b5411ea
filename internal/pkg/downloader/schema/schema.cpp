#include "internal/pkg/downloader/schema/schema.h"

#include <limits>

#include "common/base/strings.h"

namespace quillon::schema {
namespace {

using base::OrderedJson;

// Reads typed fields out of one JSON object, naming the offending field by
// its dotted path when a value has the wrong kind.
class ObjectReader {
 public:
  ObjectReader(const OrderedJson& obj, std::string path) : obj_(obj), path_(std::move(path)) {}

  // The value under key (any letter case), or nullptr when absent or null.
  // Of several spellings the last non-null one counts.
  const OrderedJson* Find(std::string_view key) const {
    const OrderedJson* found = nullptr;
    ForEach(key, [&](const OrderedJson& v) { found = &v; });
    return found;
  }

  base::Status String(std::string_view key, std::string& out) const {
    return Each(key, [&](const OrderedJson& v) -> base::Status {
      if (!v.is_string()) return Mismatch(v, key, "string");
      out = v.get<std::string>();
      return base::Ok();
    });
  }

  base::Status StringList(std::string_view key, std::vector<std::string>& out) const {
    return Each(key, [&](const OrderedJson& v) -> base::Status {
      if (!v.is_array()) return Mismatch(v, key, "[]string");
      out.clear();
      for (const OrderedJson& item : v) {
        if (item.is_null()) {
          out.emplace_back();
        } else if (item.is_string()) {
          out.push_back(item.get<std::string>());
        } else {
          return Mismatch(item, key, "string");
        }
      }
      return base::Ok();
    });
  }

  // Only an integer literal within range fits: 1.5, 1.0 and 1e2 do not.
  base::Status Integer(std::string_view key, std::optional<int64_t>& out) const {
    return Each(key, [&](const OrderedJson& v) -> base::Status {
      if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) return Mismatch(v, key, "int");
        out = static_cast<int64_t>(v.get<uint64_t>());
      } else if (v.is_number_integer()) {
        out = v.get<int64_t>();
      } else {
        return Mismatch(v, key, "int");
      }
      return base::Ok();
    });
  }

  // Decodes every spelling of an object-valued key in turn into one record,
  // as later keys refine what earlier ones set.
  template <class F>
  base::Status Object(std::string_view key, F&& decode) const {
    return Each(key, [&](const OrderedJson& v) -> base::Status {
      if (!v.is_object()) return Mismatch(v, key, "object");
      return decode(ObjectReader(v, PathOf(key)));
    });
  }

  const OrderedJson& Value() const { return obj_; }

  std::string PathOf(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }

  base::Status Mismatch(const OrderedJson& v, std::string_view key, std::string_view want) const {
    std::string msg = "cannot unmarshal ";
    msg += base::JsonKindName(v);
    if (v.is_number()) {
      msg += ' ';
      msg += v.dump();
    }
    msg += " into field \"";
    msg += PathOf(key);
    msg += "\" of type ";
    msg += want;
    return base::Fail(std::move(msg));
  }

 private:
  template <class F>
  void ForEach(std::string_view key, F&& fn) const {
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      if (base::EqualFold(it.key(), key) && !it.value().is_null()) fn(it.value());
    }
  }
  // Applies every non-null spelling of key in input order; null is a no-op.
  template <class F>
  base::Status Each(std::string_view key, F&& apply) const {
    base::Status st = base::Ok();
    ForEach(key, [&](const OrderedJson& v) {
      if (st) st = apply(v);
    });
    return st;
  }

  const OrderedJson& obj_;
  std::string path_;
};

// Runs the steps in order and stops at the first failure.
#define RETURN_IF_ERROR(expr)                                    \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

base::Status ReadConsoleReg(const ObjectReader& r, ConsoleReg& out) {
  RETURN_IF_ERROR(r.String("percent", out.Percent));
  RETURN_IF_ERROR(r.String("speed", out.Speed));
  RETURN_IF_ERROR(r.String("error", out.Error));
  RETURN_IF_ERROR(r.String("start", out.Start));
  RETURN_IF_ERROR(r.String("isLive", out.IsLive));
  RETURN_IF_ERROR(r.String("destination", out.Destination));
  return base::Ok();
}

base::Status ReadArgDef(const OrderedJson& v, const std::string& path, ArgDef& out) {
  out.Raw = v;
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) {
    return base::Fail("cannot unmarshal " + std::string(base::JsonKindName(v)) + " into field \"" + path +
                      "\" of type object");
  }
  ObjectReader r(v, path);
  RETURN_IF_ERROR(r.String("type", out.Type));
  if (const OrderedJson* d = r.Find("default")) out.Default = *d;
  RETURN_IF_ERROR(r.Integer("index", out.Index));
  return base::Ok();
}

base::Status ReadSchema(const ObjectReader& r, Schema& out) {
  RETURN_IF_ERROR(r.String("type", out.Type));
  RETURN_IF_ERROR(r.Object("args", [&](const ObjectReader& args) -> base::Status {
    const OrderedJson& obj = args.Value();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      ArgDef def;
      RETURN_IF_ERROR(ReadArgDef(it.value(), args.PathOf(it.key()), def));
      out.Args[it.key()] = std::move(def);
    }
    return base::Ok();
  }));
  RETURN_IF_ERROR(r.Object("consoleReg", [&](const ObjectReader& c) { return ReadConsoleReg(c, out.ConsoleReg); }));
  return base::Ok();
}

}  // namespace

base::Result<PluginConfig> ParsePluginConfig(std::string_view text) {
  auto doc = base::ParseOrderedJson(text);
  if (!doc) return base::Fail(doc.error());
  PluginConfig cfg;
  if (doc->is_null()) return cfg;
  if (!doc->is_object()) {
    return base::Fail("cannot unmarshal " + std::string(base::JsonKindName(*doc)) + " into plugin config");
  }
  ObjectReader r(*doc, "");
  RETURN_IF_ERROR(r.String("id", cfg.ID));
  RETURN_IF_ERROR(r.String("name", cfg.Name));
  RETURN_IF_ERROR(r.String("type", cfg.Type));
  RETURN_IF_ERROR(r.String("version", cfg.Version));
  RETURN_IF_ERROR(r.String("author", cfg.Author));
  RETURN_IF_ERROR(r.String("binName", cfg.BinName));
  RETURN_IF_ERROR(r.String("script", cfg.Script));
  RETURN_IF_ERROR(r.String("description", cfg.Description));
  RETURN_IF_ERROR(r.String("homepage", cfg.Homepage));
  RETURN_IF_ERROR(r.StringList("defaultMatches", cfg.DefaultMatches));
  RETURN_IF_ERROR(r.Object("schema", [&](const ObjectReader& sr) { return ReadSchema(sr, cfg.Schema); }));
  if (const OrderedJson* v = r.Find("formLayout")) cfg.FormLayout = *v;
  if (const OrderedJson* v = r.Find("i18n")) cfg.I18n = *v;
  return cfg;
}

}  // namespace quillon::schema
