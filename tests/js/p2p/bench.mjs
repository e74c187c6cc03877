// The JavaScript side of bench/p2p.sh.
//   node bench.mjs listen                 prints "listening <addr>", serves the sink; ends on stdin close
//   node bench.mjs send <addr> <bytes>     prints "throughput <MiB/s>"
//   node bench.mjs connect <addr> <count>  prints "setup_ms <average>" (TCP, negotiation, Noise,
//                                          Yamux, identify)
import { multiaddr } from '@multiformats/multiaddr'
import { makeNode, SINK, pattern, readAll } from './node.mjs'

const [mode, target, amount] = process.argv.slice(2)

if (mode === 'listen') {
  const node = await makeNode(41)
  console.log(`listening ${node.getMultiaddrs()[0]}`)
  process.stdin.resume()
  process.stdin.on('end', async () => { await node.stop(); process.exit(0) })
} else if (mode === 'send') {
  const node = await makeNode(42, { listen: false })
  const total = Number(amount)
  const chunk = pattern(256 * 1024, 3)
  const stream = await node.dialProtocol(multiaddr(target), SINK)
  const start = performance.now()
  for (let sent = 0; sent < total; sent += chunk.length) {
    const part = total - sent >= chunk.length ? chunk : chunk.subarray(0, total - sent)
    if (!stream.send(part)) await stream.onDrain()
  }
  await stream.close()
  const ack = new TextDecoder().decode(await readAll(stream))
  const secs = (performance.now() - start) / 1000
  if (ack !== String(total)) { console.log(`FAIL sink confirmed ${ack}`); process.exit(1) }
  console.log(`throughput ${total / secs / (1024 * 1024)}`)
  await node.stop()
  process.exit(0)
} else if (mode === 'connect') {
  const node = await makeNode(43, { listen: false })
  const count = Number(amount)
  const ma = multiaddr(target)
  let sum = 0
  for (let i = 0; i < count; i++) {
    const start = performance.now()
    const identified = new Promise((resolve) => node.addEventListener('peer:identify', resolve, { once: true }))
    const conn = await node.dial(ma)
    await identified
    sum += performance.now() - start
    await conn.close()
    await new Promise((resolve) => setTimeout(resolve, 5))
  }
  console.log(`setup_ms ${sum / count}`)
  await node.stop()
  process.exit(0)
} else {
  console.error('mode must be listen, send or connect')
  process.exit(2)
}
