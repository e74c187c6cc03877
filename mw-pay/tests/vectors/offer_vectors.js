// Compute-offer vectors: the offer message layout written out by hand, hashed and signed with
// Node's own crypto. Key A is seed 0..31, key B seed 32..63.
'use strict';
const { sha256, keyFromSeed, sign, seedOf, u32, u64, txt, z } = require('../../../mw-core/tests/vectors/common');

const A = keyFromSeed(seedOf(0));
const B = keyFromSeed(seedOf(32));
const cat = (...parts) => Buffer.concat(parts);
const lzb = (d) => { let n = 0; for (const b of d) { if (b === 0) { n += 8; continue; } return n + Math.clz32(b) - 24; } return n; };
const score = (key, nonce) => lzb(sha256(txt('marrowfen:pow:'), key.pub, u64(nonce)));
const firstWith = (key, bits) => { let n = 0; while (score(key, n) !== bits) n++; return n; };

console.log('keyA', A.pub.toString('hex'));
console.log('addressA', sha256(txt('marrowfen:compute:'), A.pub).toString('hex'));

// cpu 8, ram 16384, disk 100000, gpu, 1000 sats an hour, 2 jobs at once.
const offer = (key, chains, rate, nonce) => cat(txt('marrowfen:compute-offer:'), key.pub, u32(8), u64(16384), u64(100000),
  Buffer.from([1]), u64(rate), ...chains.flatMap((c) => [txt(c), z]), u32(2), u64(nonce));
const n17 = firstWith(A, 17);
console.log('nonce17', n17);
console.log('sig17', sign(A, sha256(offer(A, ['lightning', 'eth-base', 'dogecoin'], 1000, n17))).toString('hex'));
// Worker B's own offer with a nonce of exactly 16 bits.
const nb16 = firstWith(B, 16);
console.log('keyB', B.pub.toString('hex'));
console.log('nonceB16', nb16);
console.log('sigB16', sign(B, sha256(offer(B, ['lightning'], 1000, nb16))).toString('hex'));
