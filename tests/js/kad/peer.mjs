// JavaScript Kademlia (and optionally mDNS) peer, driven by the same line commands as our
// mw_kad_peer: dial <addr> | put <hexkey> <hexvalue> | get <hexkey> | closest <hexkey> |
// table | peers | quit. Records under the "/mw/" namespace are accepted as they are.
import { createLibp2p } from 'libp2p'
import { tcp } from '@libp2p/tcp'
import { noise } from '@chainsafe/libp2p-noise'
import { yamux } from '@chainsafe/libp2p-yamux'
import { identify } from '@libp2p/identify'
import { ping } from '@libp2p/ping'
import { kadDHT, passthroughMapper } from '@libp2p/kad-dht'
import { mdns } from '@libp2p/mdns'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import readline from 'node:readline'

const args = process.argv.slice(2)
const opt = (name, dflt) => { const i = args.indexOf(name); return i >= 0 ? args[i + 1] : dflt }
const listen = opt('--listen', '/ip4/127.0.0.1/tcp/0')
const useMdns = args.includes('--mdns')

const hex = (u8) => Buffer.from(u8).toString('hex')
const unhex = (s) => new Uint8Array(Buffer.from(s, 'hex'))
const out = (line) => process.stdout.write(line + '\n')
const varint = (n) => { const o = []; while (n >= 0x80) { o.push((n & 0x7f) | 0x80); n = Math.floor(n / 128) } o.push(n); return o }
const field = (num, data) => [...varint(num << 3 | 2), ...varint(data.length), ...data]
// A PUT_VALUE message (type 0 is the default and stays unwritten), with its length prefix.
const putMessage = (key, value) => {
  const body = [...field(2, key), ...field(3, [...field(1, key), ...field(2, value)])]
  return [...varint(body.length), ...body]
}
// Writes bytes on a new DHT stream to the peer and reads until the stream ends (or 3 s pass).
async function rawExchange (peer, bytes) {
  const started = Date.now()
  const stream = await node.dialProtocol(peerIdFromString(peer), '/ipfs/kad/1.0.0')
  stream.send(bytes)
  let got = 0
  const timer = setTimeout(() => stream.abort(new Error('timeout')), 3000)
  try { for await (const chunk of stream) got += chunk.byteLength } catch {}
  clearTimeout(timer)
  return `${got} ${Date.now() - started}`
}

const node = await createLibp2p({
  addresses: { listen: [listen] },
  transports: [tcp()],
  connectionEncrypters: [noise()],
  streamMuxers: [yamux()],
  peerDiscovery: useMdns ? [mdns({ interval: 1000 })] : [],
  services: {
    identify: identify(),
    ping: ping(),
    dht: kadDHT({
      protocol: '/ipfs/kad/1.0.0',
      clientMode: false,
      peerInfoMapper: passthroughMapper,
      validators: { mw: async () => {} },
      selectors: { mw: () => 0 },
      allowQueryWithZeroPeers: true
    })
  }
})
const dht = node.services.dht

if (useMdns) {
  node.addEventListener('peer:discovery', (evt) => {
    const info = evt.detail
    for (const a of info.multiaddrs) out(`mdns ${info.id.toString()} ${a.toString()}`)
    node.dial(info.id).catch(() => {})
  })
}

out(`ready ${node.peerId.toString()} ${node.getMultiaddrs().map(a => a.decapsulateCode(421).toString()).join(' ')}`)

async function command (line) {
  const [cmd, a, b] = line.trim().split(/\s+/)
  try {
    if (cmd === 'dial') {
      const c = await node.dial(multiaddr(a))
      out(`dialed ${c.remotePeer.toString()}`)
    } else if (cmd === 'put') {
      let n = 0
      for await (const e of dht.put(unhex(a), unhex(b))) {
        if (e.name === 'PEER_RESPONSE' && e.messageName === 'PUT_VALUE') n++
      }
      out(`put-done ${n}`)
    } else if (cmd === 'get') {
      let found = false
      try {
        for await (const e of dht.get(unhex(a))) {
          if (e.name === 'VALUE') {
            found = true
            out(`found ${e.from.toString()} ${hex(e.value)}`)
          }
        }
      } catch (err) {
        if (!found) { out('get-done notfound'); return }
      }
      out(found ? 'get-done found' : 'get-done notfound')
    } else if (cmd === 'closest') {
      const peers = []
      for await (const e of dht.getClosestPeers(unhex(a))) {
        if (e.name === 'FINAL_PEER') peers.push(e.peer.id.toString())
      }
      out(`closest ${peers.length} ${peers.join(' ')}`.trim())
    } else if (cmd === 'raw') {
      out(`raw-done ${await rawExchange(a, unhex(b))}`)
    } else if (cmd === 'flood') {
      // flood <peer> <count>: that many PUT_VALUE messages of distinct keys on one stream.
      const msgs = []
      for (let i = 0; i < Number(b); i++) msgs.push(...putMessage([...Buffer.from(`/mw/flood-${i}`)], [...Buffer.alloc(200, 120)]))
      out(`flood-done ${await rawExchange(a, new Uint8Array(msgs))}`)
    } else if (cmd === 'table') {
      out(`table ${dht.routingTable.size}`)
    } else if (cmd === 'peers') {
      out(`peers ${node.getConnections().length}`)
    } else if (cmd === 'quit') {
      await node.stop()
      process.exit(0)
    }
  } catch (err) {
    out(`${cmd}-failed ${String(err.message ?? err).replace(/\s+/g, ' ')}`)
  }
}

const rl = readline.createInterface({ input: process.stdin })
rl.on('line', (line) => { command(line) })
rl.on('close', async () => { await node.stop(); process.exit(0) })
