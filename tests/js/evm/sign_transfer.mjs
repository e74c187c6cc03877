// An external transaction signer for the EVM backend tests: signs the native-coin transfer that
// the TX_ variables describe as a replay-protected legacy transaction (EIP-155) with noble's
// secp256k1, and prints the raw transaction as hex. Usage: node sign_transfer.mjs KEY_FILE [LOG]
// KEY_FILE holds the account's secret key in hex; LOG, when given, gets one line per call.
import { appendFileSync, readFileSync } from 'node:fs';
import { keccak_256 } from '@noble/hashes/sha3';
import { secp256k1 } from '@noble/curves/secp256k1';

const [keyFile, logFile] = process.argv.slice(2);
const key = readFileSync(keyFile, 'utf8').trim().replace(/^0x/, '');

function big(name) {
  const v = process.env[name];
  if (v === undefined || !/^[0-9]+$/.test(v)) throw new Error(`${name} is not a decimal number`);
  return BigInt(v);
}
function bigBytes(x) {
  if (x === 0n) return Buffer.alloc(0);
  let h = x.toString(16);
  if (h.length % 2) h = '0' + h;
  return Buffer.from(h, 'hex');
}
function lenPrefix(n, base) {
  if (n < 56) return Buffer.from([base + n]);
  const l = bigBytes(BigInt(n));
  return Buffer.concat([Buffer.from([base + 55 + l.length]), l]);
}
function rlp(item) {
  if (Array.isArray(item)) {
    const body = Buffer.concat(item.map(rlp));
    return Buffer.concat([lenPrefix(body.length, 0xc0), body]);
  }
  const b = Buffer.from(item);
  if (b.length === 1 && b[0] < 0x80) return b;
  return Buffer.concat([lenPrefix(b.length, 0x80), b]);
}

const to = Buffer.from(process.env.TX_TO.replace(/^0x/, ''), 'hex');
const fields = [big('TX_NONCE'), big('TX_GAS_PRICE_WEI'), big('TX_GAS_LIMIT')].map(bigBytes);
const value = bigBytes(big('TX_VALUE_WEI'));
const chainId = big('TX_CHAIN_ID');
const unsigned = rlp([...fields, to, value, Buffer.alloc(0), bigBytes(chainId), Buffer.alloc(0), Buffer.alloc(0)]);
const sig = secp256k1.sign(keccak_256(unsigned), key);
const v = chainId * 2n + 35n + BigInt(sig.recovery);
const raw = rlp([...fields, to, value, Buffer.alloc(0), bigBytes(v), bigBytes(sig.r), bigBytes(sig.s)]);
if (logFile) appendFileSync(logFile, `${process.env.TX_NONCE} ${process.env.TX_TO} ${process.env.TX_VALUE_WEI}\n`);
process.stdout.write('0x' + raw.toString('hex') + '\n');
