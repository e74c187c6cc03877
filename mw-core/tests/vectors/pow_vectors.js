// Proof-of-work vectors for the key of seed 0..31.
'use strict';
const { sha256, keyFromSeed, seedOf, u64, txt } = require('./common');

const key = keyFromSeed(seedOf(0));
const powHash = (nonce) => sha256(txt('marrowfen:pow:'), key.pub, u64(nonce));
const lzb = (d) => {
  let n = 0;
  for (const b of d) {
    if (b === 0) { n += 8; continue; }
    return n + Math.clz32(b) - 24;
  }
  return n;
};
console.log('peer', key.pub.toString('hex'));
for (const n of [0, 1, 0xffffffffffffffffn]) console.log('pow_hash', n.toString(), powHash(n).toString('hex'));
for (const bits of [8, 16, 18, 20]) {
  let n = 0;
  while (lzb(powHash(n)) < bits) n++;
  console.log('mine', bits, n, 'score', lzb(powHash(n)));
}
