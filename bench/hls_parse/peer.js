// The peer of hls_parse_bench: Node's m3u8-parser on the same playlist
// text, timed the same way (warm-up, then rounds of parses).
//   node peer.js <playlist file> <parses per round> <rounds>
'use strict';
const fs = require('fs');
const { Parser } = require('m3u8-parser');

const [file, perRoundArg, roundsArg] = process.argv.slice(2);
const text = fs.readFileSync(file, 'utf8');
const perRound = Number(perRoundArg);
const rounds = Number(roundsArg);

function parseOnce() {
  const p = new Parser();
  p.push(text);
  p.end();
  return p.manifest;
}

let sink = 0;
for (let i = 0; i < perRound; i++) sink += (parseOnce().playlists || []).length;
const perParse = [];
for (let r = 0; r < rounds; r++) {
  const start = process.hrtime.bigint();
  for (let i = 0; i < perRound; i++) sink += (parseOnce().playlists || []).length;
  perParse.push(Number(process.hrtime.bigint() - start) / 1e6 / perRound);
}
perParse.sort((a, b) => a - b);
// The median milliseconds per parse, and what was found (to check both
// sides read the same playlist).
const m = parseOnce();
console.log(JSON.stringify({ ms: perParse[Math.floor(rounds / 2)], variants: (m.playlists || []).length,
  segments: (m.segments || []).length, sink }));
