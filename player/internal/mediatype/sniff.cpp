/*
 * Judges a media type from leading bytes by a fixed series of tests in which the first match wins:
 * HTML tags, XML, exact prefixes, masked patterns, MP4, WebM, and last text against binary. The
 * HTML, XML and text tests skip leading whitespace; the others need their signature at its fixed
 * place from byte 0. The text test has to come late, because signatures such as "%PDF-" are
 * printable and would pass as plain text.
 */
#include "player/internal/mediatype/sniff.h"

#include <array>
#include <cstdint>

namespace quillon::player::mediatype {
namespace {

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// WHATWG "binary data byte".
bool IsBinaryByte(unsigned char c) {
  // Tab, line feed, form feed, carriage return and escape (0x1b) are left out, and so are bytes
  // from 0x20 up, so UTF-8 text does not count as binary.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

std::string_view SkipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && IsWhitespace(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// An HTML opening sequence, matched without letter case and followed by a
// tag-terminating byte (space or ">").
bool MatchesHtml(std::string_view data, std::string_view tag) {
  data = SkipWhitespace(data);
  // The extra byte is the terminator, so "<html" at the very end of the data is no match.
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    unsigned char c = data[i], t = tag[i];
    // Clearing bit 0x20 turns "h" (0x68) into "H" (0x48). It is done only where the tag has a
    // letter, so "<", "!" and digits must match exactly, and the tags must be written in upper
    // case.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;  // upper-case letters of the input
    if (c != t) return false;
  }
  unsigned char end = data[tag.size()];
  return end == ' ' || end == '>';
}

// pattern and mask of equal length; 0x00 in the mask ignores that byte.
bool MatchesMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
  if (data.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    // Only the data is masked, so the pattern must hold 0 wherever the mask does, or it could
    // never match.
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) != static_cast<unsigned char>(pattern[i]))
      return false;
  }
  return true;
}

// The caller makes sure that four bytes exist from at. The uint8_t casts keep bytes of 0x80 and
// above from being sign-extended into the higher bits.
uint32_t BigEndian32(std::string_view d, size_t at) {
  return (uint32_t(uint8_t(d[at])) << 24) | (uint32_t(uint8_t(d[at + 1])) << 16) | (uint32_t(uint8_t(d[at + 2])) << 8) |
         uint32_t(uint8_t(d[at + 3]));
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  uint32_t box = BigEndian32(d, 0);
  // The data has already been cut to kSniffLength, so a box that claims more than that is refused
  // too. Past this check, box bounds each read in the loop below.
  if (box % 4 != 0 || d.size() < box || d.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each, and comparing three accepts "mp41" and "mp42" alike. A box of 28
  // bytes is checked at 8, 16, 20 and 24.
  for (uint32_t at = 8; at + 3 <= box; at += 4) {
    if (at == 12) continue;  // the minor version, not a brand
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska stream whose DocType element says "webm".
bool IsWebm(std::string_view d) {
  if (d.size() < 4 || d.substr(0, 4) != "\x1a\x45\xdf\xa3") return false;
  // Looks for the DocType element's ID, 0x42 0x82, after the four-byte mark and only at offsets
  // below 38. The first pair found decides the answer.
  for (size_t i = 4; i + 1 < d.size() && i < 38; ++i) {
    if (d[i] != '\x42' || d[i + 1] != '\x82') continue;
    size_t at = i + 2;
    if (at >= d.size()) return false;
    // The element size is a variable-length integer; its first byte tells the length.
    unsigned char first = d[at];
    // The length is the position of the first set bit: 0x84 gives 1 and 0x40 gives 2. A zero byte
    // runs the count to 9 and is refused.
    size_t len = 1;
    while (len <= 8 && !(first & (0x80 >> (len - 1)))) ++len;
    if (len > 8) return false;
    at += len;
    return d.substr(at, 4) == "webm";
  }
  return false;
}

bool IsText(std::string_view d) {
  // Empty or all-blank data has no binary byte and so counts as text.
  for (unsigned char c : SkipWhitespace(d)) {
    if (IsBinaryByte(c)) return false;
  }
  return true;
}

struct Exact {
  std::string_view prefix;
  const char* type;
};

// Order does not matter here, since the terminating byte keeps "<B" from matching "<BODY" and "<P"
// from matching "<pre>".
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};

using namespace std::string_view_literals;

// The sv suffix keeps NUL bytes in the prefix. Without it "\x00\x00\x01\x00" would end at its
// first byte and become an empty prefix, which matches any data.
const Exact kExact[] = {
    {"%PDF-"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "application/postscript"},
    {"\xfe\xff"sv, "text/plain; charset=utf-16be"},
    {"\xff\xfe"sv, "text/plain; charset=utf-16le"},
    {"\xef\xbb\xbf"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "image/x-icon"},
    {"BM"sv, "image/bmp"},
    {"GIF87a"sv, "image/gif"},
    {"GIF89a"sv, "image/gif"},
    {"\x89PNG\r\n\x1a\n"sv, "image/png"},
    {"\xff\xd8\xff"sv, "image/jpeg"},
    {"ID3"sv, "audio/mpeg"},
    {"OggS\x00"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "audio/midi"},
    {"\x00\x01\x00\x00"sv, "font/ttf"},
    {"OTTO"sv, "font/otf"},
    {"ttcf"sv, "font/collection"},
    {"wOFF"sv, "font/woff"},
    {"wOF2"sv, "font/woff2"},
    {"\x1f\x8b\x08"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, "application/zip"},
    {"Rar!\x1a\x07\x00"sv, "application/x-rar-compressed"},
    {"Rar!\x1a\x07\x01\x00"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6d"sv, "application/wasm"},
};

// The mask must be at least as long as the pattern, because MatchesMasked indexes both by the
// pattern's length.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  const char* type;
};

// In RIFF and FORM files bytes 4 to 7 hold a size that differs from file to file, so they are
// masked out and the name at offset 8 tells the formats apart.
const Masked kMasked[] = {
    {"RIFF\0\0\0\0WEBPVP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff"sv, "image/webp"},
    {"FORM\0\0\0\0AIFF"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "audio/aiff"},
    {"RIFF\0\0\0\0AVI "sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "video/avi"},
    {"RIFF\0\0\0\0WAVE"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv, "audio/wave"},
    // Embedded OpenType: "LP" at offset 34.
    {"\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv,
     "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff"sv,
     "application/vnd.ms-fontobject"},
};

}  // namespace

std::string SniffContentType(std::string_view data) {
  // Cutting here, before the first test, puts the same limit on all of them.
  if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);

  for (std::string_view tag : kHtmlTags) {
    if (MatchesHtml(data, tag)) return "text/html; charset=utf-8";
  }
  if (SkipWhitespace(data).starts_with("<?xml")) return "text/xml; charset=utf-8";
  for (const Exact& e : kExact) {
    if (data.starts_with(e.prefix)) return e.type;
  }
  for (const Masked& m : kMasked) {
    if (MatchesMasked(data, m.pattern, m.mask)) return m.type;
  }
  if (IsMp4(data)) return "video/mp4";
  if (IsWebm(data)) return "video/webm";
  if (IsText(data)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace quillon::player::mediatype
