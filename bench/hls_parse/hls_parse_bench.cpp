// ParseHLS against Node's m3u8-parser on the same text, in one run: a
// 2 MiB media playlist and a 200-variant master playlist with media groups
// and I-frame playlists. Prints milliseconds per parse for both and the
// ratio (peer / ours; higher is faster).
//
//   bench_hls_parse [--rounds N]   (run through bench/hls_parse/run.sh)
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/base/json.h"
#include "common/base/temp_dir.h"
#include "common/procx/procx.h"
#include "internal/pkg/playlist/playlist.h"

using namespace quillon;
using Clock = std::chrono::steady_clock;

namespace {

// Appends three-line segments while the text is more than 200 bytes short of kMaxPlaylistBytes. An
// entry takes 100 bytes plus the digits of its number, so about 105 here, and the end tag takes
// 15. The 200-byte reserve therefore covers the last segment and the end tag, and the result stays
// below the limit.
std::string MediaPlaylist() {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n";
  for (int i = 0; text.size() < playlist::kMaxPlaylistBytes - 200; ++i) {
    text += "#EXT-X-PROGRAM-DATE-TIME:2026-12-21T06:00:00.000Z\n#EXTINF:4.004,\nsegment_" + std::to_string(i) +
            ".ts?token=abcdef0123456789\n";
  }
  return text + "#EXT-X-ENDLIST\n";
}

// Builds the same text on every run for a given count: four audio and four subtitle entries, then
// a stream entry and an I-frame entry per variant. The group names "aac" and "subs" must match
// between the media entries and the stream entries that refer to them.
std::string MasterPlaylist(int variants) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const char* lang : {"en", "de", "fr", "ja"}) {
    text += std::string("#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aac\",LANGUAGE=\"") + lang + "\",NAME=\"" + lang +
            "\",AUTOSELECT=YES,CHANNELS=\"2\",URI=\"audio/" + lang + "/index.m3u8\"\n";
    text += std::string("#EXT-X-MEDIA:TYPE=SUBTITLES,GROUP-ID=\"subs\",LANGUAGE=\"") + lang + "\",NAME=\"" + lang +
            "\",URI=\"subs/" + lang + "/index.m3u8\"\n";
  }
  const std::array<const char*, 4> sizes = {"1920x1080", "1280x720", "854x480", "640x360"};
  // Values derive from the index, so entries differ without randomness. Variant 5 gets bandwidth
  // 850000, average 745000 and, as 5 % 4 is 1, the size 1280x720.
  for (int i = 0; i < variants; ++i) {
    std::string n = std::to_string(i);
    text += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string(800000 + i * 10000) +
            ",AVERAGE-BANDWIDTH=" + std::to_string(700000 + i * 9000) + ",RESOLUTION=" + sizes[i % 4] +
            ",FRAME-RATE=29.970,CODECS=\"avc1.640028,mp4a.40.2\",AUDIO=\"aac\",SUBTITLES=\"subs\","
            "CLOSED-CAPTIONS=NONE\nv" +
            n + "/prog_index.m3u8\n";
    text += "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=" + std::to_string(90000 + i) + ",RESOLUTION=" + sizes[i % 4] +
            ",CODECS=\"avc1.640028\",URI=\"v" + n + "/iframe_index.m3u8\"\n";
  }
  return text;
}

// Result of either parser: the median milliseconds per parse, and the variant count that main
// compares to confirm both read the text alike.
struct Timing {
  double ms = 0;
  size_t variants = 0;
};

// Runs one untimed round to warm up, then times whole rounds and takes the median of their
// per-parse averages. A parse error ends the program, so failed parses don't enter the figures.
Timing Ours(const std::string& text, int per_round, int rounds) {
  size_t sink = 0;
  auto once = [&] {
    auto r = playlist::ParseHLS("https://media.example/show/ep1/master.m3u8", text);
    if (!r) {
      std::fprintf(stderr, "ParseHLS: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    // A media playlist counts as 0 variants, so the peer has to report 0 for it as well.
    return r->IsMaster ? r->Variants.size() : 0;
  };
  for (int i = 0; i < per_round; ++i) sink += once();
  std::vector<double> per_parse;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    for (int i = 0; i < per_round; ++i) sink += once();
    per_parse.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count() / per_round);
  }
  std::sort(per_parse.begin(), per_parse.end());
  // Using sink here gives the parse results a visible effect, which keeps the optimizer from
  // dropping the timed calls.
  if (sink == 42) std::puts("");
  // With 9 rounds this picks index 4 of the sorted times, the middle one; an even count picks the
  // upper of the two middle values.
  return {per_parse[per_parse.size() / 2], once()};
}

// Has node do the same rounds over the same file. The output is parsed as one JSON document, so
// the script must print an object with "ms" and "variants" and nothing else.
Timing Peer(const std::string& file, int per_round, int rounds) {
  std::string script = std::string(QUILLON_SOURCE_DIR) + "/bench/hls_parse/peer.js";
  auto r = procx::CombinedOutput(
      base::Background(),
      procx::Command{"node", {script, file, std::to_string(per_round), std::to_string(rounds)}, {}, {}});
  auto j = base::ParseJson(r.output);
  if (!r.ok() || !j) {
    std::fprintf(stderr, "node peer failed (run bench/hls_parse/run.sh, which installs it): %s\n", r.output.c_str());
    std::exit(1);
  }
  return {(*j)["ms"].get<double>(), (*j)["variants"].get<size_t>()};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 9;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[i + 1]);
  }
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::string text;
    int per_round;
  };
  const Case cases[] = {
      {"media playlist, 2 MiB", MediaPlaylist(), 5},
      {"master playlist, 200 variants", MasterPlaylist(200), 200},
  };
  std::printf("%-32s %10s %12s %12s %8s\n", "playlist", "bytes", "ours ms", "peer ms", "ratio");
  for (const auto& c : cases) {
    std::string file = dir.Join("playlist.m3u8");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // node opens it.
    std::ofstream(file, std::ios::binary) << c.text;
    Timing ours = Ours(c.text, c.per_round, rounds);
    Timing peer = Peer(file, c.per_round, rounds);
    if (ours.variants != peer.variants) {
      std::fprintf(stderr, "%s: variants differ (ours %zu, peer %zu)\n", c.name, ours.variants, peer.variants);
      return 1;
    }
    // The ratio is peer time over our time: 6 ms against 0.5 ms prints 12.0x.
    std::printf("%-32s %10zu %12.4f %12.4f %7.1fx\n", c.name, c.text.size(), ours.ms, peer.ms, peer.ms / ours.ms);
  }
  std::puts("ratio = peer time / our time per parse (median of rounds); aim: at least 10x");
  return 0;
}
