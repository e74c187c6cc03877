// Signed peer-call vectors for the key of seed 0..31.
'use strict';
const { sha256, keyFromSeed, sign, seedOf, txt, z } = require('./common');

const key = keyFromSeed(seedOf(0));
const ts = (n) => { const b = Buffer.alloc(8); b.writeBigInt64BE(BigInt(n)); return b; };
const payload = (method, path, t, body) =>
  Buffer.concat([txt('marrowfen:peer-call:v2:'), key.pub, txt(method), z, txt(path), z, ts(t), sha256(body)]);

for (const [m, p, t, body] of [['GET', '/api/blobs', 1, ''], ['POST', '/api/blobs/x/pieces', 1700000000, 'hello'],
                                ['GET', '/', -5, '']]) {
  const pl = payload(m, p, t, txt(body));
  console.log(m, p, t, JSON.stringify(body), 'len', pl.length);
  console.log('  payload', pl.toString('hex'));
  console.log('  sig', sign(key, pl).toString('hex'));
}
