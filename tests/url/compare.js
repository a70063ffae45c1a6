'use strict';
// Differential check of our URL parser against Node's built-in URL (the WHATWG URL Standard).
//
//   node compare.js corpus.txt [emulator...] url_tool
//
// corpus.txt holds one case a line: the input, optionally a tab and a base URL, optionally a
// second tab and the href (or "failure") that the tool gives where it knowingly differs from Node.
// Lines that are empty or begin with "# " are comments. The tool must agree with Node on every
// case without a third field; on a case with one it must give that answer, and Node must still
// give another (so that an expectation that no longer differs is noticed). The third field marks
// the places where Node 20 has not caught up with the current URL Standard (or with UTS #46);
// inputs where Node's answer is simply wrong are unit tests of the parser instead.
// Escapes \t \n \r \\ \xHH stand for bytes, so that
// control characters and invalid UTF-8 survive the line format; both sides decode them the same
// way, and both turn the bytes into text with the standard's UTF-8 decoding.
const fs = require('fs');
const { spawnSync } = require('child_process');

const [corpusPath, ...tool] = process.argv.slice(2);
if (!corpusPath || tool.length === 0) {
  console.error('usage: node compare.js corpus.txt [emulator...] url_tool');
  process.exit(2);
}

function unescape(field) {
  const raw = Buffer.from(field, 'utf8');
  const out = [];
  for (let i = 0; i < raw.length; i++) {
    if (raw[i] !== 0x5c || i + 1 === raw.length) {
      out.push(raw[i]);
      continue;
    }
    const next = String.fromCharCode(raw[++i]);
    const hex = raw.subarray(i + 1, i + 3).toString('latin1');
    if (next === 't') out.push(0x09);
    else if (next === 'n') out.push(0x0a);
    else if (next === 'r') out.push(0x0d);
    else if (next === 'x' && /^[0-9a-fA-F]{2}$/.test(hex)) {
      out.push(parseInt(hex, 16));
      i += 2;
    } else out.push(raw[i]);
  }
  return new TextDecoder('utf-8').decode(Buffer.from(out));
}

function nodeHref(input, base) {
  try {
    return base === undefined ? new URL(input).href : new URL(input, base).href;
  } catch {
    return 'failure';
  }
}

const cases = fs.readFileSync(corpusPath, 'utf8').split('\n')
  .map((line) => line.replace(/\r$/, ''))
  .filter((line) => line !== '' && !line.startsWith('# '));

const run = spawnSync(tool[0], tool.slice(1), { input: cases.join('\n') + '\n', encoding: 'utf8' });
if (run.error || run.status !== 0) {
  console.error(`url_tool failed: ${run.error ? run.error.message : `exit status ${run.status}`}`);
  console.error(run.stderr);
  process.exit(1);
}
const actual = run.stdout.split('\n').map((line) => line.replace(/\r$/, ''));
if (actual[actual.length - 1] === '') actual.pop();
if (actual.length !== cases.length) {
  console.error(`url_tool printed ${actual.length} lines for ${cases.length} cases`);
  process.exit(1);
}

let mismatches = 0;
let departures = 0;
cases.forEach((line, i) => {
  const [inputField, baseField = '', ownField] = line.split('\t');
  const node = nodeHref(unescape(inputField), baseField === '' ? undefined : unescape(baseField));
  if (ownField === undefined) {
    if (actual[i] !== node) {
      mismatches++;
      console.error(`case ${JSON.stringify(line)}\n  Node:     ${node}\n  url_tool: ${actual[i]}`);
    }
    return;
  }
  departures++;
  if (actual[i] !== ownField || node === ownField) {
    mismatches++;
    console.error(`case ${JSON.stringify(line)} (a known departure from Node)\n  expected: ${ownField}\n` +
      `  Node:     ${node}\n  url_tool: ${actual[i]}`);
  }
});
const agreeing = cases.length - departures;
console.log(`${cases.length - mismatches}/${cases.length} cases as expected: ${agreeing} agree with ` +
  `Node ${process.version}, ${departures} known departures`);
process.exit(mismatches === 0 ? 0 : 1);
