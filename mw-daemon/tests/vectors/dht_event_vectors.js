// Records that the DHT event consumer reads, laid out by hand from the record formats and signed
// with Node's own crypto. Key A is seed 0..31.
'use strict';
const { sha256, keyFromSeed, sign, seedOf, u32, u64, i64, txt, z } = require('../../../mw-core/tests/vectors/common');

const A = keyFromSeed(seedOf(0));
const cat = (...parts) => Buffer.concat(parts);
const signed = (name, msg) => console.log(`${name} ${sign(A, sha256(msg)).toString('hex')}`);
const blobId = sha256(txt('blob content'));
console.log('blobId', blobId.toString('hex'));

// A blob of 10 pieces; the count of pieces held is outside the signature.
signed('blob10', cat(txt('marrowfen:blob-announce:'), A.pub, blobId, u64(40960), u32(10)));
// A collection announcement of manifest "col-1", name "weights", 2 files, 300 bytes.
signed('collection', cat(txt('marrowfen:collection-announce:'), A.pub, txt('col-1'), z, txt('weights'), z, u32(2), u64(300)));
// A model announcement of manifest "m-1" by its owner: llama-7b, llama, 7e9 parameters, Q4_K_M, gguf.
signed('model', cat(txt('marrowfen:model-announce:'), A.pub, txt('m-1'), z, txt('llama-7b'), z, txt('llama'), z,
  u64(7000000000), txt('Q4_K_M'), z, txt('gguf')));
// A cache advert for key "cargo-linux", 4096 bytes, updated at 1700000000.
signed('cache', cat(txt('marrowfen:cache-announce:'), A.pub, txt('cargo-linux'), z, blobId, u64(4096), i64(1700000000)));
