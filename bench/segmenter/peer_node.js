// @node-rs/jieba or nodejieba as a benchmark peer: accurate mode with the HMM, one call per line.
//   node peer_node.js noders|nodejieba CORPUS [REPEAT]
// Prints one JSON line like segmenter_bench.
'use strict';
const fs = require('fs');
const path = require('path');

const [which, corpus, repeatArg] = process.argv.slice(2);
const repeat = Number(repeatArg || 1);
const lines = fs.readFileSync(corpus, 'utf8').split('\n');
if (lines.length && lines[lines.length - 1] === '') lines.pop();
const bytes = lines.reduce((n, l) => n + Buffer.byteLength(l, 'utf8'), 0);
const modules = path.join(__dirname, '..', 'node_modules');

const t0 = process.hrtime.bigint();
let cut, name;
if (which === 'noders') {
  const { Jieba } = require(path.join(modules, '@node-rs/jieba'));
  const { dict } = require(path.join(modules, '@node-rs/jieba/dict'));
  const jieba = Jieba.withDict(dict);
  cut = (s) => jieba.cut(s, true);
  name = '@node-rs/jieba';
} else if (which === 'nodejieba') {
  const nodejieba = require(path.join(modules, 'nodejieba'));
  nodejieba.load();
  cut = (s) => nodejieba.cut(s, true);
  name = 'nodejieba';
} else {
  console.error('usage: peer_node.js noders|nodejieba CORPUS [REPEAT]');
  process.exit(2);
}
cut('预热');  // some loaders finish on the first call
const loadMs = Number(process.hrtime.bigint() - t0) / 1e6;

let words = 0;
const c1 = process.cpuUsage();
const t1 = process.hrtime.bigint();
for (let r = 0; r < repeat; r++) for (const l of lines) words += cut(l).length;
const secs = Number(process.hrtime.bigint() - t1) / 1e9;
const cpuUsed = process.cpuUsage(c1);
const cpu = (cpuUsed.user + cpuUsed.system) / 1e6;
const hwm = /VmHWM:\s+(\d+)/.exec(fs.readFileSync('/proc/self/status', 'utf8'));
console.log(JSON.stringify({
  name, load_ms: Number(loadMs.toFixed(2)), bytes: bytes * repeat, seconds: Number(secs.toFixed(4)),
  mb_per_s: Number((bytes * repeat / 1e6 / secs).toFixed(3)),
  cpu_mb_per_s: Number((bytes * repeat / 1e6 / cpu).toFixed(3)), words, peak_rss_kb: hwm ? Number(hwm[1]) : -1,
}));
