/*
 * Parses the command line into Options and writes the usage text. ParseOptions and UsageText each
 * build their own PlayerFlags, so the options accepted and the options listed come from the same
 * definitions, and no values carry over from one call to the next.
 */
#include "player/cmd/server/options.h"

#include "common/flag/flag.h"

namespace quillon::player {
namespace {

// The player's flags, defined on one set.
struct PlayerFlags {
  explicit PlayerFlags(std::string program) : fs(std::move(program)) {}
  // Must stay the first member: members are initialised in declaration order, and the references
  // below are bound by calls on this set.
  flag::FlagSet fs;
  std::string& db_path = fs.String("db-path", "", "Path to engine's SQLite database (read-only, for download history)");
  std::string& video_root = fs.String("video-root", "", "Local folder path containing video files");
  std::string& allowed_origins =
      fs.String("allowed-origins", "",
                "Comma-separated origins of other web pages that may read the player's answers (env ALLOWED_ORIGINS)");
  std::string& allowed_hosts =
      fs.String("allowed-hosts", "",
                "Comma-separated host names that may address the player besides IP addresses, localhost and this "
                "machine's names (env ALLOWED_HOSTS)");
};

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  PlayerFlags flags("quillon-player");
  if (auto st = flags.fs.Parse(args); !st) {
    // A request for help also arrives as a failed parse and has to be told apart from real errors.
    // In both cases the options keep their defaults, even those read before the failure:
    // "-video-root /v -h" returns kHelp with an empty video_root.
    if (base::Is(st.error(), flag::ErrHelp())) {
      out.kind = ParsedOptions::Kind::kHelp;
    } else {
      out.kind = ParsedOptions::Kind::kUsageError;
      out.message = st.error().Message();
    }
    return out;
  }
  out.options.db_path = flags.db_path;
  out.options.video_root = flags.video_root;
  out.options.allowed_origins = flags.allowed_origins;
  out.options.allowed_hosts = flags.allowed_hosts;
  return out;
}

std::string UsageText(std::string_view program) {
  // The braces matter: with parentheses this line would declare a function that takes a parameter
  // named program.
  PlayerFlags flags{std::string(program)};
  return "Usage of " + std::string(program) + ":\n" + flags.fs.Defaults();
}

}  // namespace quillon::player
