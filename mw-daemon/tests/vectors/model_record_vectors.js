// Model announcement vectors for the model records: layouts written out by hand, hashed and
// signed with Node's own crypto. Key A is seed 0..31 (the owner), key B seed 32..63 (a seeder).
'use strict';
const { sha256, keyFromSeed, sign, seedOf, u64, txt, z } = require('../../../mw-core/tests/vectors/common');

const A = keyFromSeed(seedOf(0));
const B = keyFromSeed(seedOf(32));
const cat = (...parts) => Buffer.concat(parts);
const payload = (owner, id, name, arch, count, quant, format) =>
  sha256(cat(txt('marrowfen:model-announce:'), owner, txt(id), z, txt(name), z, txt(arch), z, u64(count), txt(quant), z, txt(format)));

// The manifest of the record tests: id "3f2c...", name "TinyLlama", llama, 1.1B, Q8_0, gguf.
const id = '3f2c1b7e-8a4d-4c5e-9f60-1a2b3c4d5e6f';
const owned = payload(A.pub, id, 'TinyLlama', 'llama', 1100000000, 'Q8_0', 'gguf');
console.log('owner_sig', sign(A, owned).toString('hex'));
console.log('seeder_sig', sign(B, owned).toString('hex'));

// Model keys of a name and an architecture outside ASCII, lower-cased by JavaScript.
const name = '\u00dcber-\u039f\u0394\u039f\u03a3';
console.log('name_key', sha256(txt('marrowfen:model-name:'), txt(name.toLowerCase())).toString('hex'));
console.log('arch_key', sha256(txt('marrowfen:model-arch:'), txt('\u0130-Llama'.toLowerCase())).toString('hex'));

// The keys the TinyLlama announcement is put under.
console.log('tiny_name_key', sha256(txt('marrowfen:model-name:'), txt('tinyllama')).toString('hex'));
console.log('tiny_arch_key', sha256(txt('marrowfen:model-arch:'), txt('llama')).toString('hex'));
