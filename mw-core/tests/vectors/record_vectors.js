// Signed-record vectors: message layouts written out by hand from the record formats, hashed
// and signed with Node's own crypto. Key A is seed 0..31, key B seed 32..63.
'use strict';
const { sha256, keyFromSeed, sign, seedOf, u32, u64, i64, i32, f32, txt, z } = require('./common');

const A = keyFromSeed(seedOf(0));
const B = keyFromSeed(seedOf(32));
const cat = (...parts) => Buffer.concat(parts);
const show = (name, msg, key) => {
  const d = sha256(msg);
  console.log(`${name}.len ${msg.length}`);
  console.log(`${name}.digest ${d.toString('hex')}`);
  if (key) console.log(`${name}.sig ${sign(key, d).toString('hex')}`);
};
const blobId = sha256(txt('blob content'));
const blobId2 = sha256(txt('second blob'));
console.log('keyA', A.pub.toString('hex'));
console.log('keyB', B.pub.toString('hex'));
console.log('blobId', blobId.toString('hex'));
console.log('blobId2', blobId2.toString('hex'));

// Blob announcement: always 100 bytes.
show('blob', cat(txt('marrowfen:blob-announce:'), A.pub, blobId, u64(123456789), u32(7)), A);

// Collection announcement: zero bytes end manifest_id and name.
show('collection', cat(txt('marrowfen:collection-announce:'), A.pub, txt('ab'), z, txt('c'), z, u32(3), u64(2n ** 40n)), A);
show('collection_split', cat(txt('marrowfen:collection-announce:'), A.pub, txt('a'), z, txt('bc'), z, u32(3), u64(2n ** 40n)));

// Model announcement, owner-signed with a quantization; seeder-signed without one.
const model = (quant) => cat(txt('marrowfen:model-announce:'), A.pub, txt('m-1'), z, txt('llama-7b'), z, txt('llama'), z,
  u64(7000000000), txt(quant), z, txt('gguf'));
show('model', model('Q4_K_M'), A);
show('model_seeded', model(''), B);

// Cache announcement with a negative time.
show('cache', cat(txt('marrowfen:cache-announce:'), A.pub, txt('cargo-linux-abc'), z, blobId, u64(4096), i64(-5)), A);

// Repository announcement: plain bytes, signed as they are.
const repo = cat(A.pub, txt('proj'), txt(''), txt('main'), txt('0123456789abcdef0123456789abcdef01234567'));
console.log('repo.len', repo.length);
console.log('repo.bytes', repo.toString('hex'));
console.log('repo.sig', sign(A, repo).toString('hex'));

// Compute offer with nonce 25628 (16 leading zero bits for key A).
const offer = (chains, nonce) => cat(txt('marrowfen:compute-offer:'), A.pub, u32(8), u64(16384), u64(100000), Buffer.from([1]),
  u64(1000), ...chains.flatMap((c) => [txt(c), z]), u32(2), u64(nonce));
show('offer', offer(['lightning', 'evm'], 25628), A);
show('offer_nochains', offer([], 25628));
// The first nonce whose score is exactly 15, and an offer carrying it.
const lzb = (d) => { let n = 0; for (const b of d) { if (b === 0) { n += 8; continue; } return n + Math.clz32(b) - 24; } return n; };
let n15 = 0;
while (lzb(sha256(txt('marrowfen:pow:'), A.pub, u64(n15))) !== 15) n15++;
console.log('nonce15', n15);
show('offer15', offer(['lightning', 'evm'], n15), A);

// Job submission.
show('submission', cat(txt('marrowfen:job-submission:'), txt('job-1'), A.pub, B.pub, txt('proj'),
  txt('0123456789abcdef0123456789abcdef01234567'), txt('{"steps":[]}'), u32(4), u64(2048), u64(10000),
  Buffer.from([0]), Buffer.from([1]), u64(5000), txt('lightning')), A);

// Job result: artifact blobs hashed by name (a before z), outputs by name (k1 before k2).
show('result', cat(txt('marrowfen:job-result-msg:'), txt('job-1'), A.pub, txt('res-9'), i32(-1),
  txt('sha256:out'), txt('sha256:err'), txt('done\n'), txt(''),
  txt('a.txt'), txt('h1'), txt('b.txt'), txt('h2'),
  txt('a'), blobId2, u64(20), txt('z'), blobId, u64(10),
  txt('k1'), z, txt('v1'), z, txt('k2'), z, txt('v2'), z,
  u64(1500), f32(12.5), u64(512), u64(100), Buffer.from([1, 2, 3])), A);
// The same result with every defaulted field at its default.
show('result_defaults', cat(txt('marrowfen:job-result-msg:'), txt('job-1'), A.pub, txt('res-9'), i32(-1),
  txt('sha256:out'), txt('sha256:err'), txt('done\n'), txt(''), txt('a.txt'), txt('h1'),
  u64(1500), Buffer.alloc(4), u64(0), u64(0), Buffer.from([1, 2, 3])), A);

// Job cancel: the empty one hashes exactly the tag and the key.
show('cancel_empty', cat(txt('marrowfen:job-cancel:'), txt(''), A.pub, txt('')));
show('cancel', cat(txt('marrowfen:job-cancel:'), txt('job-1'), A.pub, txt('no longer needed')), A);

// Collection manifest: texts without separators, files as blob_id || path || size, whole seconds.
show('manifest', cat(txt('marrowfen:collection:'), txt('7c9e6679-7425-40de-944b-e07fc1f90ae7'), txt('weights'),
  txt('model files'), A.pub, blobId, txt('model.gguf'), u64(10), blobId2, txt('README.md'), u64(20), i64(1700000000)), A);
show('manifest_empty', cat(txt('marrowfen:collection:'), txt('id'), txt('n'), txt(''), A.pub, i64(0)), A);

// Push: the bundle is hashed first.
const refs = Buffer.from('[{"ref":"refs/heads/main"}]').toString('base64');
console.log('push.refs', refs);
show('push', cat(txt('marrowfen:push:'), txt('proj'), z, txt(refs), z, sha256(txt('# v2 git bundle\n'))));
show('push_empty', cat(txt('marrowfen:push:'), z, z, sha256(Buffer.alloc(0))));
