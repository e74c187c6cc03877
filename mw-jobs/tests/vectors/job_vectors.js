// Compute job and job result vectors: payload layouts written out by hand from the record
// formats, hashed and signed with Node's own crypto. Key A is seed 0..31, key B seed 32..63.
//   node mw-jobs/tests/vectors/job_vectors.js
'use strict';
const { sha256, keyFromSeed, sign, seedOf, u64, i32, f32, txt, z } = require('../../../mw-core/tests/vectors/common');

const A = keyFromSeed(seedOf(0));
const B = keyFromSeed(seedOf(32));
const cat = (...parts) => Buffer.concat(parts);
const hex = (b) => b.toString('hex');
const show = (name, msg, key) => {
  const d = sha256(msg);
  console.log(`${name}.digest ${hex(d)}`);
  if (key) console.log(`${name}.sig ${hex(sign(key, d))}`);
};

// The job configuration's compact JSON form, written out by hand.
const config = '{"name":"build","steps":[{"name":"make","run":"make all","condition":"success",' +
  '"continue_on_error":false,"working_directory":null,"id":null}],"docker_image":"alpine:3",' +
  '"timeout_secs":600,"env":{},"secrets":{},"artifacts":[],"outputs":{},"services":[],' +
  '"container":null,"job_token":""}';
const job = (units) => cat(txt('marrowfen:compute-job:'), txt('5f0c6a3e-1b2d-4c8e-9f00-aa11bb22cc33'), A.pub, B.pub,
  txt('proj'), txt('0123456789abcdef0123456789abcdef01234567'), txt(config), u64(5000), u64(units));
show('job', job(0), A);
show('job_units5', job(5), A);

// A job result: artifacts in their own order, blobs by name, outputs by key with zero bytes.
const blobM = sha256(txt('blob content'));
const blobZ = sha256(txt('second blob'));
const result = cat(txt('marrowfen:job-result:'), txt('r-1'), txt('job-1'), A.pub, i32(-2),
  txt(hex(sha256(txt('hello\n')))), txt(hex(sha256(txt('')))), txt('hello\n'), txt(''),
  txt('out/b.bin'), txt(hex(sha256(txt('BBB')))), txt('a.txt'), txt(hex(sha256(txt('AAA')))),
  txt('m'), blobM, u64(2 ** 40), txt('z'), blobZ, u64(7),
  txt('a'), z, txt('x'), z, txt('ver'), z, txt('1.2'), z,
  u64(1234), f32(12.5), u64(256), u64(3));
show('result', result, A);
console.log('blobM', hex(blobM));
console.log('blobZ', hex(blobZ));
// Nothing but the required parts: empty streams, no artifacts, no outputs.
const empty = cat(txt('marrowfen:job-result:'), txt('r-0'), txt('job-0'), B.pub, i32(0),
  txt(hex(sha256(txt('')))), txt(hex(sha256(txt('')))), u64(0), f32(0), u64(0), u64(0));
show('result_empty', empty, B);
