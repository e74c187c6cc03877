// Interoperability of our stack with the JavaScript one, both directions.
//   node interop.mjs <mw_p2p_peer> js-dials | js-listens
import { spawn } from 'node:child_process'
import { createInterface } from 'node:readline'
import { multiaddr } from '@multiformats/multiaddr'
import { peerIdFromString } from '@libp2p/peer-id'
import { makeNode, echoCheck } from './node.mjs'

const [bin, mode] = process.argv.slice(2)
const OUR_AGENT = 'marrowfen/1.0.0 api/7878'
const OTHER_ID = '12D3KooWJ1TsijH7H5F74hfAD5XishQz3sxrmAtVY37GtNd9CqYf'
const MIB6 = 6 * 1024 * 1024 + 7

function startPeer (args) {
  const child = spawn(bin, args, { stdio: ['pipe', 'pipe', 'inherit'] })
  const lines = []
  const waiters = []
  createInterface({ input: child.stdout }).on('line', (line) => {
    console.log(`[ours] ${line}`)
    lines.push(line)
    for (const w of [...waiters]) w()
  })
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)))
  const waitLine = (pred, ms = 20000) => new Promise((resolve, reject) => {
    const check = () => {
      const l = lines.find(pred)
      if (l !== undefined) { waiters.splice(waiters.indexOf(check), 1); clearTimeout(t); resolve(l) }
    }
    const t = setTimeout(() => reject(new Error('timed out waiting for our peer')), ms)
    waiters.push(check)
    check()
  })
  return { child, lines, waitLine, exited }
}

function agentOf (node, peerId) {
  return new Promise((resolve, reject) => {
    const t = setTimeout(() => reject(new Error('no identify from our peer')), 20000)
    node.addEventListener('peer:identify', (ev) => {
      if (ev.detail.peerId.equals(peerId)) { clearTimeout(t); resolve(ev.detail) }
    })
  })
}

async function jsDials () {
  const ours = startPeer(['listen', '--seed', '21'])
  const node = await makeNode(31, { listen: false })
  try {
    const line = await ours.waitLine((l) => l.startsWith('listening '))
    const addr = multiaddr(line.split(' ')[1])
    const ourId = peerIdFromString(addr.getComponents().find((c) => c.name === 'p2p').value)
    const identified = agentOf(node, ourId)
    const conn = await node.dial(addr)
    console.log(`connected to ${conn.remotePeer}`)
    const info = await identified
    if (info.agentVersion !== OUR_AGENT) throw new Error(`agent read back as ${info.agentVersion}`)
    if (info.protocolVersion !== '/marrowfen/1.0.0') throw new Error(`protocol version ${info.protocolVersion}`)
    console.log(`identify agent=${info.agentVersion}`)
    const rtt = await node.services.ping.ping(ourId)
    console.log(`ping ${rtt} ms`)
    await echoCheck(node, ourId, MIB6, 1)
    console.log('echo ok')
    await Promise.all(Array.from({ length: 8 }, (_, i) => echoCheck(node, ourId, 256 * 1024 + i, 10 + i)))
    console.log('streams ok')
    // Our side identified the JavaScript node and pinged it.
    await ours.waitLine((l) => l.startsWith(`identified ${node.peerId}`))
    await ours.waitLine((l) => l === `ping ${node.peerId} ok`)
    await node.hangUp(ourId)
    const wrong = multiaddr(addr.toString().replace(/\/p2p\/.*/, `/p2p/${OTHER_ID}`))
    let refused = false
    try { await node.dial(wrong, { signal: AbortSignal.timeout(10000) }) } catch (e) { refused = true; console.log(`wrong id refused: ${e.name}`) }
    if (!refused) throw new Error('a wrong /p2p/ id was accepted')
  } finally {
    await node.stop()
    ours.child.stdin.end()
    await ours.exited
  }
}

async function jsListens () {
  const node = await makeNode(32)
  try {
    const addr = node.getMultiaddrs()[0]
    const wrong = addr.toString().replace(/\/p2p\/.*/, `/p2p/${OTHER_ID}`)
    let seenAgent = null
    node.addEventListener('peer:identify', (ev) => { seenAgent = ev.detail.agentVersion })
    const ours = startPeer(['dial', addr.toString(), '--seed', '22', '--echo-bytes', String(MIB6), '--streams', '8', '--wrong-id', wrong])
    const code = await ours.exited
    if (code !== 0) throw new Error(`our peer failed with ${code}`)
    const id = ours.lines.find((l) => l.startsWith('identify agent='))
    if (!id || !/agent=js-libp2p\//.test(id) || !id.includes('/ipfs/ping/1.0.0')) throw new Error(`identify read as ${id}`)
    if (seenAgent !== OUR_AGENT) throw new Error(`JavaScript side read our agent as ${seenAgent}`)
    console.log(`JavaScript node read our agent: ${seenAgent}`)
  } finally {
    await node.stop()
  }
}

try {
  if (mode === 'js-dials') await jsDials()
  else if (mode === 'js-listens') await jsListens()
  else throw new Error('mode must be js-dials or js-listens')
  console.log('PASS')
  process.exit(0)
} catch (e) {
  console.error(`FAIL: ${e.stack ?? e}`)
  process.exit(1)
}
