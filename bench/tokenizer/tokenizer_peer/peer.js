// The peer of tokenizer_bench: the Hugging Face tokenizers library (native
// build) armed with a tokenizer.json, on one thread; and the NFC form of
// node's own Unicode library.
//
//   node peer.js MODE TOKENIZER_JSON TEXT_FILE OUT_FILE ITERATIONS
//
// MODE is one of
//   arm         build the tokenizer from the file
//   whole       encode the whole text in one call
//   paragraphs  encode its paragraphs (cut after every two line feeds) as one
//               batch, which runs on one thread when RAYON_NUM_THREADS=1
//   nfc         String.prototype.normalize('NFC') of the whole text
// The work runs once untimed and then ITERATIONS times; prints one JSON line
// {"ms": the mean time of one run, "iterations": ITERATIONS} and writes what
// the last run made to OUT_FILE: the ids as little-endian u32 for the
// encodes, the UTF-8 text for nfc, nothing for arm.
'use strict';
const fs = require('fs');
const { Tokenizer } = require('@anush008/tokenizers');

function idsBuffer(lists) {
  const n = lists.reduce((a, l) => a + l.length, 0);
  const out = Buffer.alloc(4 * n);
  let k = 0;
  for (const l of lists) for (const id of l) out.writeUInt32LE(id, 4 * k++);
  return out;
}

async function main() {
  const [mode, jsonPath, textPath, outFile, iterationsArg] = process.argv.slice(2);
  const iterations = parseInt(iterationsArg || '', 10);
  if (!outFile || !(iterations >= 1) || !['arm', 'whole', 'paragraphs', 'nfc'].includes(mode)) {
    console.error('usage: node peer.js arm|whole|paragraphs|nfc TOKENIZER_JSON TEXT_FILE OUT_FILE ITERATIONS');
    process.exit(2);
  }
  const text = fs.readFileSync(textPath).toString('utf8');
  const parts = text.split(/(?<=\n\n)/);
  const opts = { addSpecialTokens: false };
  const tokenizer = mode === 'arm' || mode === 'nfc' ? null : Tokenizer.fromFile(jsonPath);

  const work = {
    arm: async () => Tokenizer.fromFile(jsonPath),
    whole: async () => tokenizer.encode(text, null, opts),
    paragraphs: async () => tokenizer.encodeBatch(parts, opts),
    nfc: async () => text.normalize('NFC'),
  }[mode];

  let last = await work();
  const t0 = process.hrtime.bigint();
  for (let r = 0; r < iterations; ++r) last = await work();
  const ms = Number(process.hrtime.bigint() - t0) / 1e6 / iterations;

  if (mode === 'whole') fs.writeFileSync(outFile, idsBuffer([last.getIds()]));
  if (mode === 'paragraphs') fs.writeFileSync(outFile, idsBuffer(last.map((e) => e.getIds())));
  if (mode === 'nfc') fs.writeFileSync(outFile, Buffer.from(last, 'utf8'));
  if (mode === 'arm') fs.writeFileSync(outFile, '');
  console.log(JSON.stringify({ ms, iterations }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
