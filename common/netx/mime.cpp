/*
 * Maps extensions to media types and back, and guesses a type from leading bytes. Both maps start
 * from built-in entries, are overlaid with the system's tables and are built once, on the first
 * lookup. DetectContentType uses neither: it tries signatures in a fixed order, the first match
 * wins, and a scan for binary bytes settles what is left.
 */
#include "common/netx/mime.h"

#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "common/base/strings.h"

namespace quillon::netx {
namespace {

// Leaves a type alone when it names a charset already, so a system entry cannot end up with two.
std::string WithTextCharset(std::string type) {
  if (type.starts_with("text/") && type.find("charset=") == std::string::npos) type += "; charset=utf-8";
  return type;
}

// Calls fn with the fields of every "type ext ext ..." line of the system's
// tables ("#" starts a comment); lines without an extension are skipped.
template <class F>
void ForEachSystemType(F fn) {
  // A file that cannot be opened gives no lines, so absent tables need no check of their own.
  for (const char* file : {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/apache/mime.types"}) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      // Without a "#", find gives npos and substr keeps the whole line.
      line = line.substr(0, line.find('#'));
      auto fields = base::Fields(line);
      if (fields.size() >= 2) fn(fields);
    }
  }
}

std::map<std::string, std::string> LoadTable() {
  std::map<std::string, std::string> t = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
  };
  ForEachSystemType([&t](const std::vector<std::string>& fields) {
    // Assignment replaces: system entries override the built-in ones, and a later line or file
    // overrides an earlier one for the same extension.
    for (size_t i = 1; i < fields.size(); ++i) t["." + base::ToLower(fields[i])] = WithTextCharset(fields[0]);
  });
  return t;
}

// Media type (lower case) to its first listed extension, without the dot.
std::map<std::string, std::string> LoadExtensionTable() {
  std::map<std::string, std::string> t = {
      {"application/json", "json"}, {"application/pdf", "pdf"}, {"application/x-subrip", "srt"},
      {"application/zip", "zip"},   {"audio/aac", "aac"},       {"audio/flac", "flac"},
      {"audio/mp4", "m4a"},         {"audio/mpeg", "mp3"},      {"audio/ogg", "ogg"},
      {"audio/wav", "wav"},         {"image/gif", "gif"},       {"image/jpeg", "jpg"},
      {"image/png", "png"},         {"image/webp", "webp"},     {"text/css", "css"},
      {"text/html", "html"},        {"text/plain", "txt"},      {"text/vtt", "vtt"},
      {"video/mp4", "mp4"},         {"video/mp2t", "ts"},       {"video/quicktime", "mov"},
      {"video/webm", "webm"},       {"video/x-flv", "flv"},     {"video/x-matroska", "mkv"},
      {"video/x-ms-wmv", "wmv"},    {"video/x-msvideo", "avi"}, {"application/vnd.apple.mpegurl", "m3u8"},
  };
  // System entries go into a map of their own because two rules apply: among them the first line
  // for a type wins (try_emplace), yet as a group they replace the built-in choice.
  std::map<std::string, std::string> system;
  ForEachSystemType([&system](const std::vector<std::string>& fields) {
    system.try_emplace(base::ToLower(fields[0]), base::ToLower(fields[1]));
  });
  for (auto& [type, ext] : system) t[type] = ext;
  return t;
}

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// An HTML opening such as "<HTML" (letter case ignored) followed by a space
// or ">".
bool HtmlSig(std::string_view data, std::string_view sig) {
  // The extra byte is the one that must follow the name. It keeps "<B" from matching "<BODY>".
  if (data.size() < sig.size() + 1) return false;
  for (size_t i = 0; i < sig.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(data[i]);
    unsigned char s = static_cast<unsigned char>(sig[i]);
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the signature has
    // a letter, so "<", "!" and space must match exactly.
    if (s >= 'A' && s <= 'Z') b &= 0xDF;
    if (b != s) return false;
  }
  char next = data[sig.size()];
  return next == ' ' || next == '>';
}

// Compares data & mask with pat, byte by byte. pat must hold zero wherever mask does, or it can
// never match, and mask must be at least as long as pat.
bool Masked(std::string_view data, std::string_view mask, std::string_view pat) {
  if (data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

// Looks for a brand starting with "mp4" in a leading "ftyp" box. The first four bytes are the box
// length, high byte first: 00 00 00 18 is 24, so the brands at 8, 16 and 20 are tried.
bool IsMP4(std::string_view data) {
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // The whole box must be present. DetectContentType passes at most 512 bytes, so a longer box is
  // not recognised. This check also keeps each substr below within data.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

using namespace std::string_view_literals;

struct Exact {
  std::string_view sig;
  const char* type;
};
struct MaskedSig {
  std::string_view mask, pat;
  const char* type;
};

}  // namespace

std::string TypeByExtension(std::string_view ext) {
  // Built on the first call, under the lock C++ gives local statics, and never deleted, so it
  // stays usable while the program shuts down. Later edits to the system's files are not seen.
  static const auto* table = new std::map<std::string, std::string>(LoadTable());
  // The keys include the dot, so "mp4" without one finds nothing.
  auto it = table->find(base::ToLower(ext));
  return it == table->end() ? std::string() : it->second;
}

std::string ExtensionByType(std::string_view media_type) {
  static const auto* table = new std::map<std::string, std::string>(LoadExtensionTable());
  // Parameters are not cut off: "text/html; charset=utf-8" finds nothing, so pass the bare type.
  auto it = table->find(base::ToLower(base::TrimSpace(media_type)));
  return it == table->end() ? std::string() : it->second;
}

std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  size_t ws = 0;
  while (ws < data.size() && IsWS(static_cast<unsigned char>(data[ws]))) ++ws;
  // Leading white space is skipped only for the HTML and XML checks and the last scan; the other
  // signatures must start at the first byte of data.
  std::string_view trimmed = data.substr(ws);

  static constexpr std::string_view kHtml[] = {
      "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
      "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};
  for (std::string_view sig : kHtml) {
    if (HtmlSig(trimmed, sig)) return "text/html; charset=utf-8";
  }
  // A mask of all 0xFF bytes demands an exact match, so unlike HTML the letter case counts.
  if (Masked(trimmed, "\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv)) return "text/xml; charset=utf-8";

  // The sv suffix in these tables keeps the full length of a literal; without it a signature would
  // end at its first zero byte.
  static const Exact kExact[] = {
      {"%PDF-"sv, "application/pdf"},
      {"%!PS-Adobe-"sv, "application/postscript"},
  };
  for (const auto& e : kExact) {
    if (data.starts_with(e.sig)) return e.type;
  }
  // Byte order marks come before the binary scan, because UTF-16 text is full of zero bytes that
  // the scan would take for binary data. Each pattern is four bytes long, so shorter content does
  // not match here.
  static const MaskedSig kBoms[] = {
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, "text/plain; charset=utf-8"},
  };
  for (const auto& m : kBoms) {
    if (Masked(data, m.mask, m.pat)) return m.type;
  }
  static const Exact kMedia[] = {
      {"\x00\x00\x01\x00"sv, "image/x-icon"},
      {"\x00\x00\x02\x00"sv, "image/x-icon"},
      {"BM"sv, "image/bmp"},
      {"GIF87a"sv, "image/gif"},
      {"GIF89a"sv, "image/gif"},
  };
  for (const auto& e : kMedia) {
    if (data.starts_with(e.sig)) return e.type;
  }
  if (Masked(data, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv)) {
    return "image/webp";
  }
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A"sv)) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF"sv)) return "image/jpeg";
  // Zero mask bytes skip the four length bytes that differ from file to file. Some patterns are
  // written as two literals because a hex escape takes in every hex digit after it: "\x00AIFF"
  // would read the "A" as part of the number.
  static const MaskedSig kAV[] = {
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "FORM\x00\x00\x00\x00"
       "AIFF"sv,
       "audio/aiff"},
      {"\xFF\xFF\xFF"sv, "ID3"sv, "audio/mpeg"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "OggS\x00"sv, "application/ogg"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "MThd\x00\x00\x00\x06"sv, "audio/midi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "AVI "sv,
       "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv,
       "RIFF\x00\x00\x00\x00"
       "WAVE"sv,
       "audio/wave"},
  };
  for (const auto& m : kAV) {
    if (Masked(data, m.mask, m.pat)) return m.type;
  }
  if (IsMP4(data)) return "video/mp4";
  if (data.starts_with("\x1A\x45\xDF\xA3"sv)) return "video/webm";
  // This signature sits at offset 34, hence the minimum of 36 bytes.
  if (data.size() >= 36 && data.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  static const Exact kRest[] = {
      {"\x00\x01\x00\x00"sv, "font/ttf"},
      {"OTTO"sv, "font/otf"},
      {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"},
      {"wOF2"sv, "font/woff2"},
      {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"},
      {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"},
      {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const auto& e : kRest) {
    if (data.starts_with(e.sig)) return e.type;
  }
  for (unsigned char b : trimmed) {
    // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes
    // from 0x80 up. Empty content has nothing to object to and ends as plain text.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace quillon::netx
