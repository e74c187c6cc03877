// Shared helpers for the vector scripts: Node's own SHA-256 and Ed25519, nothing of ours.
'use strict';
const crypto = require('crypto');

const sha256 = (...parts) => {
  const h = crypto.createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};

// Ed25519 key from a raw 32-byte seed via its PKCS#8 wrapping.
const keyFromSeed = (seed) => {
  const der = Buffer.concat([Buffer.from('302e020100300506032b657004220420', 'hex'), seed]);
  const priv = crypto.createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  const pub = crypto.createPublicKey(priv).export({ format: 'der', type: 'spki' }).subarray(12);
  return { priv, pub };
};
const sign = (key, msg) => crypto.sign(null, msg, key.priv);

const seedOf = (start) => Buffer.from(Array.from({ length: 32 }, (_, i) => (start + i) & 0xff));
const u32 = (n) => { const b = Buffer.alloc(4); b.writeUInt32LE(n); return b; };
const u64 = (n) => { const b = Buffer.alloc(8); b.writeBigUInt64LE(BigInt(n)); return b; };
const i64 = (n) => { const b = Buffer.alloc(8); b.writeBigInt64LE(BigInt(n)); return b; };
const i32 = (n) => { const b = Buffer.alloc(4); b.writeInt32LE(n); return b; };
const f32 = (x) => { const b = Buffer.alloc(4); b.writeFloatLE(x); return b; };
const txt = (s) => Buffer.from(s, 'utf8');
const z = Buffer.from([0]);

module.exports = { crypto, sha256, keyFromSeed, sign, seedOf, u32, u64, i64, i32, f32, txt, z };
