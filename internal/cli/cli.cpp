/*
 * Turns one command line into a request to the engine's automation API and prints the reply. Run
 * parses the global flags, builds the client and picks a handler by name; the handler parses its
 * own flags, checks its arguments before sending anything, and posts or gets JSON. Handlers that
 * start or look up a job pass it to FinishJob, which may poll until the job is final, then prints
 * it. Errors travel back as base::Status, and Run maps them to an error line and an exit status.
 * Results go to one stream, progress and errors to the other, so the results can be piped.
 */
#include "internal/cli/cli.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <ostream>

#include "common/base/format.h"
#include "common/base/strings.h"
#include "common/flag/flag.h"
#include "internal/cli/client.h"
#include "internal/cli/progress.h"
#include "internal/cli/records.h"

namespace quillon::cli {
namespace {

// The wait for a job was given up on an interrupt; the job goes on, and the
// line saying so is already out.
const base::Error& ErrStoppedWaiting() {
  // One instance, built on the first call, so the error FinishJob returns and the one Run tests
  // for are the same.
  static const base::Error e = base::Error::Sentinel("stopped waiting");
  return e;
}

using base::Json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// A poll hint below this floor, zero and negative ones included, is replaced by the fallback
// instead of being raised to the floor.
constexpr int64_t kMinPollMS = 250;
constexpr int64_t kFallbackPollMS = 1500;

// The state one command runs with.
struct Command {
  // Not owned; Run keeps the owner alive during the handler call. Run fills this struct by
  // position, so the field order must match the initializer there.
  const Client* client = nullptr;
  bool json = false;
  std::ostream& out;
  std::ostream& err_out;
  // The caller's context. FinishJob derives the timeout context from it and later tests this one
  // to tell an interrupt from a timeout.
  base::ContextPtr ctx;
  Terminal term;
};

// A command's own flag set; its -h writes the command's flags to standard
// error.
struct CommandFlags {
  // Handlers hold references to flag values that Parse fills in, so this object has to stay in
  // scope until they have been read.
  CommandFlags(const std::string& name, std::ostream& err) : set(name, &err) {}
  flag::FlagSet set;
};

// The context is passed apart from c.ctx because polling uses one with a deadline. An empty
// payload means a request without a body.
base::Result<Json> Request(const Command& c, const base::ContextPtr& ctx, std::string_view method,
                           std::string_view route, const std::optional<Json>& payload) {
  return c.client->RequestJSON(ctx, method, route, payload);
}

// A null leaves out as the caller made it, so a reply with null data becomes a default record and
// not an error.
template <class R>
base::Status DecodeData(const Json& data, R& out) {
  if (data.is_null()) return base::Ok();
  if (auto st = FromJson(data, out); !st) return base::Fail(base::Wrap(st.error(), "invalid Quillon response data"));
  return base::Ok();
}

base::Result<Job> PostJob(const Command& c, const base::ContextPtr& ctx, std::string_view route, const Json& body) {
  auto data = Request(c, ctx, "POST", route, body);
  if (!data) return base::Fail(data.error());
  Job job;
  if (auto st = DecodeData(*data, job); !st) return base::Fail(st.error());
  return job;
}

// The id travels in the body, so one such as download:abc needs no URL escaping.
base::Result<Job> GetJob(const Command& c, const base::ContextPtr& ctx, const std::string& id) {
  return PostJob(c, ctx, "/automation/jobs/get", Json{{"jobId", id}});
}

void WriteJSON(std::ostream& out, const base::OrderedJson& j) {
  // The replace handler writes U+FFFD for bytes that are not valid UTF-8; the default strict
  // handler would throw on them.
  out << j.dump(2, ' ', false, base::OrderedJson::error_handler_t::replace) << "\n";
  out.flush();
}

void PrintJob(const Command& c, const Job& job) {
  if (c.json) {
    WriteJSON(c.out, PrintedJson(job));
    return;
  }
  c.out << job.JobID << "\t" << job.Status << "\n";
  for (const auto& o : job.Outputs) {
    c.out << "asset " << o.AssetID << "\t" << o.Name;
    // The path column is left out when empty, so readers of the tab-separated text must accept two
    // or three columns.
    if (!o.Path.empty()) c.out << "\t" << o.Path;
    c.out << "\n";
  }
  c.out.flush();
}

// JSON mode is tested first, so progress stays silent even on a terminal.
std::unique_ptr<ProgressView> ViewFor(const Command& c) {
  if (c.json) return NewSilentProgress();
  if (c.term.is_terminal) return NewLiveProgress(c.err_out, c.term.columns);
  return NewLineProgress(c.err_out);
}

// Waits (when asked) until the job is final, prints it, and fails when it
// failed.
base::Status FinishJob(const Command& c, Job job, bool wait, nanoseconds timeout) {
  // A job that is already final skips the whole block and so shows no progress line.
  if (wait && !model::IsFinalMediaJobStatus(job.Status)) {
    base::ContextPtr wait_ctx = c.ctx;
    // Does nothing unless a timeout replaces it, which lets the code after the loop call it either
    // way.
    base::CancelFunc cancel = [] {};
    // Zero, the flag's default, and negative values mean waiting without a limit.
    if (timeout > nanoseconds::zero()) {
      std::tie(wait_ctx, cancel) = base::WithTimeout(c.ctx, timeout);
    }
    std::unique_ptr<ProgressView> view = ViewFor(c);
    base::Status st;
    for (;;) {
      // The view is updated before the final test, so the last state is shown as well.
      view->Update(job);
      if (model::IsFinalMediaJobStatus(job.Status)) break;
      // A hint of 100 waits 1500 ms, while 250 and 300 are used as they are.
      int64_t poll = job.NextPollMS < kMinPollMS ? kFallbackPollMS : job.NextPollMS;
      // True means the context ended during the pause, by interrupt or by deadline; its error
      // becomes the result.
      if (wait_ctx->WaitFor(milliseconds(poll))) {
        st = base::Fail(wait_ctx->Err().value_or(base::ErrCanceled()));
        break;
      }
      // The poll runs under wait_ctx, so the deadline also limits a slow request. One failed poll
      // ends the wait; there is no retry.
      auto next = GetJob(c, wait_ctx, job.JobID);
      if (!next) {
        st = base::Fail(next.error());
        break;
      }
      job = std::move(*next);
    }
    // Must come before the notice or the job is printed, because the live view's line has no line
    // feed until it is finished.
    view->Finish();
    cancel();
    if (!st) {
      // An interrupt ends the waiting, not the job.
      if (c.ctx->IsDone() && base::Is(st.error(), base::ErrCanceled())) {
        // Written here because Run prints nothing for ErrStoppedWaiting. A timeout does not get
        // this far: its error is not ErrCanceled, so it is returned as an ordinary failure.
        c.err_out << "Stopped waiting; job " << job.JobID << " keeps running. To cancel it: quillon cancel "
                  << job.JobID << "\n";
        return base::Fail(ErrStoppedWaiting());
      }
      return st;
    }
  }
  // Printed before the failure check, so a failed job still has its id and status on the result
  // stream. A cancelled job counts as success.
  PrintJob(c, job);
  if (job.Status == model::kMediaJobFailed) {
    std::string why = "unknown error";
    // The first text that is not blank wins: an Error of two spaces with the Message "only
    // message" reports the Message.
    for (const std::string* text : {&job.Error, &job.Message}) {
      if (!base::TrimSpace(*text).empty()) {
        why = *text;
        break;
      }
    }
    return base::Fail("job failed: " + why);
  }
  return base::Ok();
}

base::Status RunCapabilities(const Command& c, const std::vector<std::string>& args) {
  CommandFlags f("capabilities", c.err_out);
  if (auto st = f.set.Parse(args); !st) return st;
  if (!f.set.Args().empty()) return base::Fail("capabilities does not accept positional arguments");
  auto data = Request(c, c.ctx, "GET", "/automation/capabilities", std::nullopt);
  if (!data) return base::Fail(data.error());
  Capabilities caps;
  if (auto st = DecodeData(*data, caps); !st) return st;
  if (c.json) {
    WriteJSON(c.out, ToJson(caps));
    return base::Ok();
  }
  c.out << "Downloads: " << base::Join(caps.DownloadOperations.value_or(std::vector<std::string>{}), ", ") << "\n";
  // An absent list becomes an empty one and prints no rows.
  for (const auto& cap : caps.Processing.value_or(std::vector<Capability>{})) {
    std::string state = cap.Ready ? "ready" : "unavailable: " + cap.Reason;
    std::string op = cap.Operation;
    // Pads short names to 18 and leaves longer ones whole: extract_audio (13) gets five blanks,
    // transcode_video_long (20) gets none.
    if (op.size() < 18) op.resize(18, ' ');
    c.out << op << " " << state << "\n";
  }
  c.out.flush();
  return base::Ok();
}

base::Status RunDownload(const Command& c, const std::vector<std::string>& args) {
  CommandFlags f("download", c.err_out);
  std::string& name = f.set.String("name", "", "output file name");
  std::string& folder = f.set.String("folder", "", "folder relative to the Quillon download directory");
  bool& wait = f.set.Bool("wait", false, "wait until the job finishes");
  nanoseconds& timeout = f.set.Duration("timeout", {}, "maximum wait time (for example 30m)");
  std::vector<std::string>& headers = f.set.Strings("header", "request header in 'Name: Value' form (repeatable)");
  if (auto st = f.set.Parse(args); !st) return st;
  // Flags must come before the URL. In "download u --wait" the flag counts as a second positional
  // argument and is refused here.
  if (f.set.Args().size() != 1) return base::Fail("usage: quillon download [flags] <url>");
  // Checked before the request, so a malformed header queues nothing.
  auto header_map = ParseHeaders(headers);
  if (!header_map) return base::Fail(header_map.error());
  // An empty name or folder is still sent, as an empty string.
  Json body = {{"url", f.set.Args()[0]}, {"name", name}, {"folder", folder}, {"headers", *header_map}};
  auto job = PostJob(c, c.ctx, "/automation/downloads", body);
  if (!job) return base::Fail(job.error());
  return FinishJob(c, std::move(*job), wait, timeout);
}

base::Status RunProcess(const Command& c, const std::vector<std::string>& args) {
  CommandFlags f("process", c.err_out);
  std::string& settings_json = f.set.String("settings", "", "settings as a JSON object");
  bool& wait = f.set.Bool("wait", false, "wait until the job finishes");
  nanoseconds& timeout = f.set.Duration("timeout", {}, "maximum wait time (for example 30m)");
  std::vector<std::string>& sets = f.set.Strings("set", "setting in key=value form (repeatable)");
  if (auto st = f.set.Parse(args); !st) return st;
  if (f.set.Args().size() != 2) return base::Fail("usage: quillon process [flags] <operation> <asset-id>");
  auto settings = ParseSettings(settings_json, sets);
  if (!settings) return base::Fail(settings.error());
  // The operation is normalized, but the asset id goes out exactly as typed, blanks included.
  Json body = {{"operation", NormalizeOperation(f.set.Args()[0])},
               {"assetId", f.set.Args()[1]},
               {"settings", std::move(*settings)}};
  auto job = PostJob(c, c.ctx, "/automation/processes", body);
  if (!job) return base::Fail(job.error());
  return FinishJob(c, std::move(*job), wait, timeout);
}

base::Status RunJob(const Command& c, const std::vector<std::string>& args) {
  CommandFlags f("job", c.err_out);
  bool& watch = f.set.Bool("watch", false, "watch until the job finishes");
  nanoseconds& timeout = f.set.Duration("timeout", {}, "maximum watch time (for example 30m)");
  if (auto st = f.set.Parse(args); !st) return st;
  if (f.set.Args().size() != 1) return base::Fail("usage: quillon job [flags] <job-id>");
  auto job = GetJob(c, c.ctx, f.set.Args()[0]);
  if (!job) return base::Fail(job.error());
  // Even without --watch, a job found in the failed state makes the command fail.
  return FinishJob(c, std::move(*job), watch, timeout);
}

base::Status RunCancel(const Command& c, const std::vector<std::string>& args) {
  CommandFlags f("cancel", c.err_out);
  if (auto st = f.set.Parse(args); !st) return st;
  if (f.set.Args().size() != 1) return base::Fail("usage: quillon cancel <job-id>");
  auto job = PostJob(c, c.ctx, "/automation/jobs/cancel", Json{{"jobId", f.set.Args()[0]}});
  if (!job) return base::Fail(job.error());
  // Printed directly and not through FinishJob, so a reply with the failed status still counts as
  // a successful cancel command.
  PrintJob(c, *job);
  return base::Ok();
}

// Empty text is refused, so a lone "+" or "-" is not taken for a number.
bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

std::string RootUsage() {
  return "Quillon CLI — download and process media through the running Quillon app\n"
         "\n"
         "Usage:\n"
         "  quillon [global flags] <command> [command flags]\n"
         "\n"
         "Commands:\n"
         "  capabilities                  Show available download and processing features\n"
         "  download <url>                Queue a download\n"
         "  process <operation> <asset>   Run extract_audio\n"
         "  job <job-id>                  Get or watch a job\n"
         "  cancel <job-id>               Cancel a job\n"
         "\n"
         "Global flags:\n"
         "  --endpoint URL                API base (default " +
         DefaultEndpoint() +
         ")\n"
         "  --api-key KEY                 API key for server mode\n"
         "  --json                        Print machine-readable JSON\n"
         "  --version                     Print version\n"
         "\n"
         "Examples:\n"
         "  quillon download --wait https://example.com/video.m3u8\n"
         "  quillon process --wait --set format=mp3 extract-audio <asset-id>\n"
         "  quillon job --watch download:<id>\n"
         "\n"
         "Quillon must be running.";
}

base::Result<Json> ParseHeaders(const std::vector<std::string>& values) {
  Json headers = Json::object();
  for (const std::string& value : values) {
    // Splits at the first colon, so "X-Token:1:2" gives the value "1:2". Without a colon both
    // views stay empty and the check below refuses the text.
    size_t colon = value.find(':');
    std::string_view name =
        colon == std::string::npos ? std::string_view() : base::TrimSpace(std::string_view(value).substr(0, colon));
    std::string_view text =
        colon == std::string::npos ? std::string_view() : base::TrimSpace(std::string_view(value).substr(colon + 1));
    if (name.empty() || text.empty()) {
      return base::Fail("invalid header " + base::Quote(value) + "; expected 'Name: Value'");
    }
    // Keys differ by case: "Referer" and "referer" are two entries.
    headers[std::string(name)] = std::string(text);
  }
  return headers;
}

base::Result<Json> ParseSettings(std::string_view settings_json, const std::vector<std::string>& sets) {
  Json settings = Json::object();
  if (!base::TrimSpace(settings_json).empty()) {
    auto parsed = base::ParseJson(settings_json);
    // JSON null is accepted and means no settings. Arrays and scalars become an error here, so
    // they get the same prefix as a syntax error.
    if (parsed && !parsed->is_object() && !parsed->is_null()) {
      parsed = base::Fail("cannot unmarshal " + std::string(base::JsonKindName(*parsed)) + " into a settings object");
    }
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "invalid --settings JSON"));
    if (parsed->is_object()) settings = std::move(*parsed);
  }
  for (const std::string& set : sets) {
    size_t eq = set.find('=');
    // With no "=" this takes the whole text. The test below must stay ahead of eq + 1, which would
    // wrap to 0 for npos.
    std::string_view key = base::TrimSpace(std::string_view(set).substr(0, eq));
    if (eq == std::string::npos || key.empty()) {
      return base::Fail("invalid setting " + base::Quote(set) + "; expected key=value");
    }
    // Replaces a value from the JSON object. Since ParseScalar sets the type, sampleRate=48000 is
    // a number here, while "48000" inside --settings stays a string.
    settings[std::string(key)] = ParseScalar(base::TrimSpace(std::string_view(set).substr(eq + 1)));
  }
  return settings;
}

Json ParseScalar(std::string_view value) {
  // Tried before the numbers, so "1" and "0" become true and false, not integers.
  if (auto b = flag::ParseBool(value)) return *b;
  std::string_view unsigned_part = value;
  if (unsigned_part.starts_with('+') || unsigned_part.starts_with('-')) unsigned_part.remove_prefix(1);
  if (IsDigits(unsigned_part)) {
    // from_chars reads a leading "-" but not a "+", so the plus is dropped first.
    std::string_view digits = value.starts_with('+') ? value.substr(1) : value;
    int64_t i = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
    // On overflow nothing is returned yet: 9223372036854775808 goes on to the decimal branch and
    // becomes a double.
    if (ec == std::errc() && end == digits.data() + digits.size()) return i;
  }
  // Decimal and exponent forms; "inf" and "nan" have no JSON form and stay
  // text, as do numbers beyond the float range.
  std::string_view number = value.starts_with('+') ? value.substr(1) : value;
  // Without this, "+-5" would lose its plus and be read as -5; it stays text.
  bool signed_twice = value.starts_with('+') && (number.starts_with('-') || number.starts_with('+'));
  if (!number.empty() && !signed_twice && number.find_first_not_of("0123456789.eE+-") == std::string_view::npos) {
    double d = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), d);
    // Requires the whole text to be used, so "1.2.3", where parsing stops after 1.2, stays a
    // string.
    if (ec == std::errc() && end == number.data() + number.size() && std::isfinite(d)) return d;
  }
  return std::string(value);
}

// Turns " Extract-Audio " into "extract_audio". No list of known names is consulted here.
std::string NormalizeOperation(std::string_view op) {
  std::string out = base::ToLower(base::TrimSpace(op));
  for (char& ch : out) {
    if (ch == '-') ch = '_';
  }
  return out;
}

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, std::string_view version,
        const base::ContextPtr& ctx, Terminal term) {
  flag::FlagSet global("quillon", &err);
  global.SetUsage([&err] { err << RootUsage() << "\n" << std::flush; });
  std::string& endpoint = global.String("endpoint", DefaultEndpoint(), "engine API base");
  std::string& api_key = global.String("api-key", "", "API key for server mode");
  bool& json = global.Bool("json", false, "print the result as indented JSON");
  bool& show_version = global.Bool("version", false, "print the version");
  // A help request is reported as an error by Parse but exits with 0.
  if (auto st = global.Parse(args); !st) return base::Is(st.error(), flag::ErrHelp()) ? 0 : 2;
  // Answered before the client is built, so a bad endpoint does not matter here. The help command
  // comes after it and does need a valid endpoint.
  if (show_version) {
    out << version << "\n" << std::flush;
    return 0;
  }
  const std::vector<std::string>& rest = global.Args();
  if (rest.empty()) {
    err << RootUsage() << "\n" << std::flush;
    return 2;
  }
  auto client = Client::New(endpoint, api_key);
  if (!client) {
    err << "error: " << client.error().Message() << "\n" << std::flush;
    return 2;
  }
  Command c{client->get(), json, out, err, ctx, term};
  const std::string& name = rest[0];
  std::vector<std::string> command_args(rest.begin() + 1, rest.end());
  using Handler = base::Status (*)(const Command&, const std::vector<std::string>&);
  // Names match exactly, so "Download" is unknown. A new command needs an entry here and a line in
  // RootUsage.
  static const std::map<std::string, Handler, std::less<>> kCommands = {
      {"capabilities", &RunCapabilities},
      {"download", &RunDownload},
      {"process", &RunProcess},
      {"job", &RunJob},
      {"cancel", &RunCancel},
  };
  if (name == "help") {
    out << RootUsage() << "\n" << std::flush;
    return 0;
  }
  auto it = kCommands.find(name);
  if (it == kCommands.end()) {
    err << "unknown command " << base::Quote(name) << "\n\n" << RootUsage() << "\n" << std::flush;
    return 2;
  }
  base::Status st = it->second(c, command_args);
  if (!st) {
    // A command's own -h ends up here, after its flag set has written the help.
    if (base::Is(st.error(), flag::ErrHelp())) return 0;
    if (base::Is(st.error(), ErrStoppedWaiting())) return kExitInterrupted;
    err << "error: " << st.error().Message() << "\n" << std::flush;
    // Covers an interrupt outside the wait, such as during the first request: the error is
    // printed, but the status is still 130.
    if (ctx->IsDone() && base::Is(st.error(), base::ErrCanceled())) return kExitInterrupted;
    return 1;
  }
  return 0;
}

}  // namespace quillon::cli
