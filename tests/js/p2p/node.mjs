// A JavaScript node of the same transport stack: TCP, Noise, Yamux, identify and ping, with the
// test-only echo and sink protocols.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { generateKeyPairFromSeed } from '@libp2p/crypto/keys'

export const ECHO = '/marrowfen/test/echo/1.0.0'
export const SINK = '/marrowfen/test/sink/1.0.0'

export async function makeNode (seedByte, { listen = true } = {}) {
  const privateKey = await generateKeyPairFromSeed('Ed25519', new Uint8Array(32).fill(seedByte))
  const node = await createLibp2p({
    privateKey,
    addresses: { listen: listen ? ['/ip4/127.0.0.1/tcp/0'] : [] },
    transports: [tcp()],
    connectionEncrypters: [noise()],
    streamMuxers: [yamux()],
    services: { identify: identify(), ping: ping() },
    // The set-up benchmark connects many times a second from one host.
    connectionManager: { inboundConnectionThreshold: 10000 }
  })
  await node.handle(ECHO, async (stream) => {
    for await (const chunk of stream) {
      if (!stream.send(chunk)) await stream.onDrain()
    }
    await stream.close()
  })
  await node.handle(SINK, async (stream) => {
    let total = 0
    for await (const chunk of stream) total += chunk.byteLength
    stream.send(new TextEncoder().encode(String(total)))
    await stream.close()
  })
  return node
}

export async function sendAll (stream, data, chunk = 64 * 1024) {
  for (let i = 0; i < data.length; i += chunk) {
    if (!stream.send(data.subarray(i, i + chunk))) await stream.onDrain()
  }
  await stream.close()
}

export async function readAll (stream) {
  const parts = []
  let len = 0
  for await (const chunk of stream) {
    const b = chunk.subarray ? chunk.subarray() : chunk
    parts.push(Uint8Array.from(b))
    len += b.byteLength
  }
  const out = new Uint8Array(len)
  let at = 0
  for (const p of parts) { out.set(p, at); at += p.length }
  return out
}

export function pattern (n, seed) {
  const v = new Uint8Array(n)
  let x = (Math.imul(seed, 2654435761) + 1) >>> 0
  for (let i = 0; i < n; i++) {
    x ^= x << 13; x >>>= 0
    x ^= x >>> 17
    x ^= x << 5; x >>>= 0
    v[i] = x & 0xff
  }
  return v
}

export async function echoCheck (node, target, n, seed) {
  const data = pattern(n, seed)
  const stream = await node.dialProtocol(target, ECHO)
  const [, back] = await Promise.all([sendAll(stream, data), readAll(stream)])
  if (back.length !== data.length || !back.every((b, i) => b === data[i])) {
    throw new Error(`echo of ${n} bytes differs (got ${back.length})`)
  }
}
