// Prints the expected values of the EVM key store and signer tests, computed with noble's
// Keccak-256 and secp256k1 and Node's own PBKDF2 and ChaCha20-Poly1305, so that the C++ tests
// compare against a computation that shares no code with ours. Run: npm ci && node vectors.mjs
import { createCipheriv, pbkdf2Sync } from 'node:crypto';
import { strict as assert } from 'node:assert';
import { keccak_256 } from '@noble/hashes/sha3';
import { secp256k1 } from '@noble/curves/secp256k1';

const hex = (b) => Buffer.from(b).toString('hex');
const unhex = (s) => Uint8Array.from(Buffer.from(s.replace(/^0x/, ''), 'hex'));

// Minimal RLP: byte strings and lists.
function rlp(item) {
  if (Array.isArray(item)) {
    const body = Buffer.concat(item.map(rlp));
    return Buffer.concat([lenPrefix(body.length, 0xc0), body]);
  }
  const b = Buffer.from(item);
  if (b.length === 1 && b[0] < 0x80) return b;
  return Buffer.concat([lenPrefix(b.length, 0x80), b]);
}
function lenPrefix(n, base) {
  if (n < 56) return Buffer.from([base + n]);
  const l = bigBytes(BigInt(n));
  return Buffer.concat([Buffer.from([base + 55 + l.length]), l]);
}
// Minimal big-endian bytes; zero is empty.
function bigBytes(x) {
  if (x === 0n) return Buffer.alloc(0);
  let h = x.toString(16);
  if (h.length % 2) h = '0' + h;
  return Buffer.from(h, 'hex');
}

function address(secret) {
  const pub = secp256k1.getPublicKey(secret, false);
  return '0x' + hex(keccak_256(pub.slice(1)).slice(12));
}

function signTransfer(secret, t) {
  const to = unhex(t.to);
  const fields = [bigBytes(t.nonce), bigBytes(t.gasPrice), bigBytes(t.gasLimit), to, bigBytes(t.value), Buffer.alloc(0)];
  const hash = keccak_256(rlp([...fields, bigBytes(t.chainId), Buffer.alloc(0), Buffer.alloc(0)]));
  const sig = secp256k1.sign(hash, secret, { lowS: true });
  const v = t.chainId * 2n + 35n + BigInt(sig.recovery);
  return { raw: hex(rlp([...fields, bigBytes(v), bigBytes(sig.r), bigBytes(sig.s)])), recovery: sig.recovery, v, r: sig.r, s: sig.s };
}

// The worked example of the replay-protection proposal itself checks the script.
const eipKey = unhex('46'.repeat(32));
const eip = signTransfer(eipKey, { nonce: 9n, gasPrice: 20000000000n, gasLimit: 21000n, to: '0x' + '35'.repeat(20), value: 10n ** 18n, chainId: 1n });
assert.equal(eip.raw, 'f86c098504a817c800825208943535353535353535353535353535353535353535880de0b6b3a76400008025a028ef61340bd939bc2195fe537567866003e1a15d3c71ff63e1590620aa636276a067cbe9d8997f761aecb703304b3800ccf555c9f3dc64214b297fb1966a3b6d83');

console.log('# Keccak-256');
for (const text of ['', 'abc', 'a'.repeat(135), 'a'.repeat(136), 'a'.repeat(137), 'b'.repeat(300)]) {
  console.log(JSON.stringify(text.length > 3 ? `${text[0]} x ${text.length}` : text), hex(keccak_256(Buffer.from(text))));
}

console.log('# addresses');
const key = unhex('4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318');
for (const k of [eipKey, key]) console.log(hex(k), address(k));

console.log('# transfers');
const to = '0x' + 'ab'.repeat(20);
const base = { gasPrice: 100000000n, gasLimit: 21000n, to };
const show = (label, t) => {
  const s = signTransfer(key, t);
  console.log(label, JSON.stringify({ ...t, nonce: String(t.nonce), gasPrice: String(t.gasPrice), gasLimit: String(t.gasLimit), value: String(t.value), chainId: String(t.chainId) }), 'v', String(s.v), 'r', s.r.toString(16).padStart(64, '0'), 's', s.s.toString(16).padStart(64, '0'));
  console.log('  raw', s.raw);
  return s;
};
show('eip155', { nonce: 9n, gasPrice: 20000000000n, gasLimit: 21000n, to: '0x' + '35'.repeat(20), value: 10n ** 18n, chainId: 1n });
show('zero nonce and value, base', { ...base, nonce: 0n, value: 0n, chainId: 8453n });
show('upper-case destination, optimism', { ...base, to: '0x' + 'AB'.repeat(20), nonce: 7n, value: 123456789n, chainId: 10n });
const seen = {};
for (let n = 1n; n < 2000n && Object.keys(seen).length < 4; n++) {
  const t = { ...base, nonce: n, value: 1000000000000000n, chainId: 42161n };
  const s = signTransfer(key, t);
  const label = s.r < 1n << 248n ? 'short r' : s.s < 1n << 248n ? 'short s' : `arbitrum recovery ${s.recovery}`;
  if (!seen[label]) { seen[label] = true; show(label, t); }
}

console.log('# key store');
// A key store made with another iteration count, its hex in upper case.
const salt = unhex('11'.repeat(16));
const nonce = unhex('22'.repeat(12));
const password = 'hunter2 ';
const cipherKey = pbkdf2Sync(Buffer.from(password), salt, 1000, 32, 'sha256');
const c = createCipheriv('chacha20-poly1305', cipherKey, nonce, { authTagLength: 16 });
const ct = Buffer.concat([c.update(key), c.final(), c.getAuthTag()]);
console.log(JSON.stringify({ address: address(key), crypto: { cipher: 'chacha20poly1305', kdf: 'pbkdf2-sha256', iterations: 1000, salt: hex(salt).toUpperCase(), nonce: hex(nonce).toUpperCase(), ciphertext: hex(ct).toUpperCase() } }));
console.log('derive_passphrase_key("correct horse", 00..1f)', hex(pbkdf2Sync(Buffer.from('correct horse'), Uint8Array.from({ length: 32 }, (_, i) => i), 210000, 32, 'sha256')));
