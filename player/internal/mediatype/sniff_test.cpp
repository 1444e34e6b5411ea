/*
 * Runs SniffContentType over small hand-made samples, one or more for most kinds of test it makes,
 * and then checks the limit on how far it looks. Several samples are near misses that must fall
 * through to plain text or to application/octet-stream, which guards the order of the tests as
 * well as the signatures.
 */
#include "player/internal/mediatype/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace quillon::player::mediatype {
namespace {

using namespace std::string_literals;

// Samples with the s suffix keep their NUL bytes; the others end at the first NUL, so the "gif"
// data is seven bytes long. In the minor-version sample "mp42" stands at offset 12, which the
// brand search skips, and the NUL bytes then rule out text. The overlong box claims 0x400 = 1024
// bytes in 16 bytes of data.
TEST(SniffContentType, FollowsTheSniffingTable) {
  struct Case {
    std::string name;
    std::string data;
    std::string want;
  } cases[] = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"doctype in lower case after blanks", " \n\t<!doctype html><p>x", "text/html; charset=utf-8"},
      {"tag closed at once", "<P>hello", "text/html; charset=utf-8"},
      {"comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag name that merely starts the same", "<pre>x</pre>", "text/plain; charset=utf-8"},
      {"tag without a terminating byte", "<html", "text/plain; charset=utf-8"},
      {"xml", "\r\n<?xml version=\"1.0\"?><a/>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"utf-16 big-endian mark", "\xfe\xff\0a"s, "text/plain; charset=utf-16be"},
      {"utf-8 mark", "\xef\xbb\xbfhello", "text/plain; charset=utf-8"},
      {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
      {"gif", "GIF89a\x01\0", "image/gif"},
      {"icon", "\0\0\1\0\1\0"s, "image/x-icon"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"avi", "RIFF\x24\0\0\0AVI LIST"s, "video/avi"},
      {"ogg", "OggS\0\2"s, "application/ogg"},
      {"mp3 with tag", "ID3\4\0", "audio/mpeg"},
      {"mp4 with an mp4 brand among the compatible ones", "\0\0\0\x1c" "ftypisom\0\0\2\0" "isomiso2mp41"s, "video/mp4"},
      {"mp4 brand only as minor version", "\0\0\0\x14" "ftypisom" "mp42" "isom"s, "application/octet-stream"},
      {"box longer than the data", "\0\0\4\0" "ftypmp42\0\0\0\0"s, "application/octet-stream"},
      {"webm", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
      {"matroska", "\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\x82\x88matroska"s, "application/octet-stream"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"zip", "PK\3\4\x14\0", "application/zip"},
      {"gzip", "\x1f\x8b\x08\0"s, "application/x-gzip"},
      {"wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"plain text", "just words, numbers 123\n", "text/plain; charset=utf-8"},
      {"binary", "ab\x01\x02" "cd", "application/octet-stream"},
  };
  // The name is printed on failure, and the loop goes on to the remaining samples.
  for (const Case& c : cases) EXPECT_EQ(SniffContentType(c.data), c.want) << c.name;
}

TEST(SniffContentType, LooksOnlyAtTheFirst512Bytes) {
  std::string text(kSniffLength, 'a');
  // The binary bytes sit at offsets 512 and 513, just past the limit, and must not count. Below,
  // the one at offset 511 is the last byte looked at and must.
  EXPECT_EQ(SniffContentType(text + "\x01\x02"), "text/plain; charset=utf-8");
  EXPECT_EQ(SniffContentType(std::string(kSniffLength - 1, 'a') + "\x01"), "application/octet-stream");
}

}  // namespace
}  // namespace quillon::player::mediatype
