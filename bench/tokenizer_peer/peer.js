// The peer of tokenizer_bench: the Hugging Face tokenizers library (native
// build) armed with a tokenizer.json, encoding one text on one thread.
//
//   node peer.js TOKENIZER_JSON TEXT_FILE OUT_DIR REPEATS
//
// Times, each the best of REPEATS: arming; encoding the whole text in one
// call; encoding its paragraphs (cut after every two line feeds) as one batch,
// which runs on one thread when RAYON_NUM_THREADS=1 is set. Prints one JSON
// line and writes the ids of both encodes to OUT_DIR/ids_whole.bin and
// OUT_DIR/ids_paragraphs.bin as little-endian u32.
'use strict';
const fs = require('fs');
const path = require('path');
const { Tokenizer } = require('@anush008/tokenizers');

const ms = (t0) => Number(process.hrtime.bigint() - t0) / 1e6;

function writeIds(file, lists) {
  const n = lists.reduce((a, l) => a + l.length, 0);
  const out = Buffer.alloc(4 * n);
  let k = 0;
  for (const l of lists) for (const id of l) out.writeUInt32LE(id, 4 * k++);
  fs.writeFileSync(file, out);
}

async function main() {
  const [jsonPath, textPath, outDir, repeatsArg] = process.argv.slice(2);
  if (!outDir) {
    console.error('usage: node peer.js TOKENIZER_JSON TEXT_FILE OUT_DIR REPEATS');
    process.exit(2);
  }
  const repeats = Math.max(1, parseInt(repeatsArg || '3', 10));
  const text = fs.readFileSync(textPath).toString('utf8');
  const parts = text.split(/(?<=\n\n)/);
  const opts = { addSpecialTokens: false };

  let armMs = Infinity;
  let tokenizer;
  for (let r = 0; r < repeats; ++r) {
    const t0 = process.hrtime.bigint();
    tokenizer = Tokenizer.fromFile(jsonPath);
    armMs = Math.min(armMs, ms(t0));
  }

  let wholeMs = Infinity;
  let whole;
  for (let r = 0; r < repeats; ++r) {
    const t0 = process.hrtime.bigint();
    whole = await tokenizer.encode(text, null, opts);
    wholeMs = Math.min(wholeMs, ms(t0));
  }

  let paragraphsMs = Infinity;
  let batch;
  for (let r = 0; r < repeats; ++r) {
    const t0 = process.hrtime.bigint();
    batch = await tokenizer.encodeBatch(parts, opts);
    paragraphsMs = Math.min(paragraphsMs, ms(t0));
  }

  writeIds(path.join(outDir, 'ids_whole.bin'), [whole.getIds()]);
  writeIds(path.join(outDir, 'ids_paragraphs.bin'), batch.map((e) => e.getIds()));
  console.log(JSON.stringify({
    arm_ms: armMs, whole_ms: wholeMs, paragraphs_ms: paragraphsMs, paragraphs: parts.length,
  }));
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
