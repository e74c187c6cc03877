// A stand-in LND node for the Lightning backend tests. It serves LND's own published service
// definitions (the lnd-grpc package, release 0.14.4-beta) with grpc-js over TLS, and keeps:
// - a hold-invoice book: OPEN -> ACCEPTED (paid and held) -> SETTLED (with the right preimage)
//   or CANCELED;
// - scripted first updates of SendPaymentV2 (paying one of its own invoices accepts it);
// - a channel balance;
// - the macaroon check: every call must carry the expected "macaroon" metadata. Several
//   macaroons (comma-separated) make several nodes on one stand-in: once the test sets
//   "balances", each node's balance moves as a real one would (the payer's amount is held while
//   its payment is in flight, reaches the invoice's node on settle, goes back on cancel);
// - the payments it was asked to make, by payment hash, for TrackPaymentV2; the control port can
//   fail one later, as a route that breaks while the payment is in flight.
// A plain HTTP control port on loopback lets the test script it and read what was called.
//   node standin.js CERT KEY MACAROON_HEX [PORT]
// Prints one JSON line {"grpc_port":N,"control_port":M} once both listen.
'use strict';
const crypto = require('crypto');
const fs = require('fs');
const http = require('http');
const path = require('path');
const grpc = require('@grpc/grpc-js');
const loader = require('@grpc/proto-loader');

const [certFile, keyFile, macaroonList, wantPort] = process.argv.slice(2);
const macaroons = macaroonList.split(',');
const base = path.join(__dirname, 'node_modules', 'lnd-grpc', 'proto', '0.14.4-beta');
const def = loader.loadSync(
  ['lnrpc/lightning.proto', 'invoicesrpc/invoices.proto', 'routerrpc/router.proto'].map((f) => path.join(base, f)),
  {keepCase: true, longs: String, enums: Number, defaults: false, oneofs: true,
   includeDirs: [base, path.join(base, 'lnrpc'), path.join(base, 'invoicesrpc'), path.join(base, 'routerrpc')]});
const pkg = grpc.loadPackageDefinition(def);

const OPEN = 0, SETTLED = 1, CANCELED = 2, ACCEPTED = 3;
const book = new Map();  // payment hash hex -> invoice
const payments = new Map();  // payment hash hex -> {status, failure_reason, payer}
const calls = [];        // every call: method, request (bytes as hex), macaroon
const script = {
  payments: [],         // first updates of the next SendPaymentV2 calls, in order
  lookup_errors: {},    // payment hash hex -> error details of LookupInvoiceV2
  empty_payment_request: false,
  hold_invoice_delay_ms: 0,  // a slow node: AddHoldInvoice answers this much later
  balance: 0,
  balances: null,       // node index -> satoshis; null: every node answers `balance` and nothing moves
  no_local_balance: false,
};

function nodeBalance(node) {
  return script.balances && String(node) in script.balances ? script.balances[node] : script.balance;
}
function move(node, sats) {
  if (!script.balances) return;
  script.balances[node] = String(BigInt(nodeBalance(node)) + BigInt(sats));
}

function hex(b) { return Buffer.from(b || []).toString('hex'); }
function plain(req) {
  const out = {};
  for (const [k, v] of Object.entries(req)) out[k] = Buffer.isBuffer(v) ? hex(v) : v;
  return out;
}

// A BOLT 11 look-alike: "lnbcrt", the amount in nano-bitcoin (10 per satoshi), "1", then the
// hash in bech32 letters. Real enough for anything that reads the human-readable part.
const CHARSET = 'qpzry9x8gf2tvdw0s3jn54khce6mua7l';
function words(buf) {
  let acc = 0, bits = 0, out = '';
  for (const byte of buf) {
    acc = (acc << 8) | byte; bits += 8;
    while (bits >= 5) { bits -= 5; out += CHARSET[(acc >> bits) & 31]; }
  }
  if (bits > 0) out += CHARSET[(acc << (5 - bits)) & 31];
  return out;
}
function paymentRequest(sats, hash) { return `lnbcrt${BigInt(sats) * 10n}n1p${words(hash)}`; }

function guarded(name, handler) {
  return (call, callback) => {
    const got = call.metadata.get('macaroon');
    calls.push({method: name, request: plain(call.request), macaroon: got.length ? String(got[0]) : null,
                metadata: Object.keys(call.metadata.getMap()), at: Date.now()});
    const node = got.length === 1 ? macaroons.indexOf(String(got[0])) : -1;
    if (node < 0) {
      const err = {code: grpc.status.UNKNOWN, details: 'verification failed: signature mismatch after caveat verification'};
      if (callback) return callback(err);
      call.emit('error', err);
      return;
    }
    call.node = node;
    return handler(call, callback);
  };
}

function fail(callback, details, code = grpc.status.UNKNOWN) { callback({code, details}); }

const invoices = {
  AddHoldInvoice: guarded('AddHoldInvoice', (call, cb) => {
    const r = call.request;
    const h = hex(r.hash);
    if (!r.hash || r.hash.length !== 32) return fail(cb, 'payment hash must be exactly 32 bytes');
    if (book.has(h)) return fail(cb, 'invoice with payment hash already exists', grpc.status.ALREADY_EXISTS);
    const pr = paymentRequest(r.value || '0', r.hash);
    book.set(h, {state: OPEN, value: String(r.value || '0'), memo: r.memo || '', payment_request: pr,
                 expiry: String(r.expiry || '0'), cltv_expiry: String(r.cltv_expiry || '0'), preimage: null,
                 node: call.node, payer: null});
    const answer = {payment_request: script.empty_payment_request ? '' : pr, add_index: String(book.size),
                    payment_addr: crypto.randomBytes(32)};
    if (script.hold_invoice_delay_ms) return setTimeout(() => cb(null, answer), script.hold_invoice_delay_ms);
    cb(null, answer);
  }),
  LookupInvoiceV2: guarded('LookupInvoiceV2', (call, cb) => {
    const h = hex(call.request.payment_hash);
    if (script.lookup_errors[h]) return fail(cb, script.lookup_errors[h]);
    const inv = book.get(h);
    if (!inv) return fail(cb, 'unable to locate invoice');
    cb(null, {memo: inv.memo, r_hash: Buffer.from(h, 'hex'), value: inv.value, payment_request: inv.payment_request,
              expiry: inv.expiry, cltv_expiry: inv.cltv_expiry, state: inv.state, is_keysend: false,
              r_preimage: inv.preimage ? Buffer.from(inv.preimage, 'hex') : Buffer.alloc(0)});
  }),
  SettleInvoice: guarded('SettleInvoice', (call, cb) => {
    const pre = call.request.preimage || Buffer.alloc(0);
    const h = crypto.createHash('sha256').update(pre).digest('hex');
    const inv = book.get(h);
    if (!inv) return fail(cb, 'unable to locate invoice');
    if (inv.state === SETTLED) return fail(cb, 'invoice already settled');
    if (inv.state === CANCELED) return fail(cb, 'invoice already canceled');
    if (inv.state === OPEN) return fail(cb, 'invoice still open');
    inv.state = SETTLED;
    inv.preimage = hex(pre);
    move(inv.node, inv.value);
    if (payments.has(h)) payments.get(h).status = 2;
    cb(null, {});
  }),
  CancelInvoice: guarded('CancelInvoice', (call, cb) => {
    const inv = book.get(hex(call.request.payment_hash));
    if (!inv) return fail(cb, 'unable to locate invoice');
    if (inv.state === SETTLED) return fail(cb, 'invoice already settled');
    if (inv.state === ACCEPTED && inv.payer !== null) move(inv.payer, inv.value);
    inv.state = CANCELED;
    const p = payments.get(hex(call.request.payment_hash));
    if (p && p.status === 1) Object.assign(p, {status: 3, failure_reason: 4});
    cb(null, {});
  }),
};

const router = {
  SendPaymentV2: guarded('SendPaymentV2', (call) => {
    const pr = call.request.payment_request || '';
    const next = script.payments.shift();
    const own = [...book.entries()].find(([, inv]) => inv.payment_request === pr);
    let timer = null;
    call.on('cancelled', () => { if (timer) clearTimeout(timer); });
    if (next === 'close') return call.end();
    if (next && next.error) return call.emit('error', {code: grpc.status.UNKNOWN, details: next.error});
    const update = next || (own && own[1].state === OPEN ? {status: 1} : {status: 3, failure_reason: 2});
    // {"status": 1, "accept": false}: in flight, but the HTLC never reaches the invoice.
    if (own && own[1].state === OPEN && (update.status === 1 || update.status === 2) && update.accept !== false) {
      own[1].state = ACCEPTED;
      own[1].payer = call.node;
      move(call.node, -BigInt(own[1].value));
    }
    if (own) payments.set(own[0], {status: update.status, failure_reason: update.failure_reason || 0, payer: call.node});
    call.write({payment_hash: own ? own[0] : '', value_sat: own ? own[1].value : '0', payment_request: pr,
                status: update.status, failure_reason: update.failure_reason || 0, payment_index: String(calls.length)});
    // A real node goes on sending updates; a client that stops after the first cancels the stream.
    timer = setTimeout(() => { call.write({payment_request: pr, status: 2}); call.end(); }, 5000);
  }),
};

router.TrackPaymentV2 = guarded('TrackPaymentV2', (call) => {
  const h = hex(call.request.payment_hash);
  const p = payments.get(h);
  if (!p) return call.emit('error', {code: grpc.status.NOT_FOUND, details: 'payment isn\'t initiated'});
  call.write({payment_hash: h, status: p.status, failure_reason: p.failure_reason});
  call.end();
});

const lightning = {
  ChannelBalance: guarded('ChannelBalance', (call, cb) => {
    const b = nodeBalance(call.node);
    const amount = {sat: String(b), msat: String(BigInt(b) * 1000n)};
    const answer = {balance: String(b), remote_balance: {sat: '7', msat: '7000'}};
    if (!script.no_local_balance) answer.local_balance = amount;
    cb(null, answer);
  }),
};

const server = new grpc.Server();
server.addService(pkg.invoicesrpc.Invoices.service, invoices);
server.addService(pkg.routerrpc.Router.service, router);
server.addService(pkg.lnrpc.Lightning.service, lightning);

function body(req) {
  return new Promise((resolve) => {
    let data = '';
    req.on('data', (c) => { data += c; });
    req.on('end', () => resolve(data ? JSON.parse(data) : {}));
  });
}

const control = http.createServer(async (req, res) => {
  const send = (obj) => { res.writeHead(200, {'content-type': 'application/json'}); res.end(JSON.stringify(obj)); };
  const q = await body(req);
  if (req.url === '/calls') return send(calls);
  if (req.url === '/invoices') return send(Object.fromEntries(book));
  if (req.url === '/payments') return send(Object.fromEntries(payments));
  if (req.url === '/payment') {  // a payment in flight fails (or changes) later
    const p = payments.get(q.payment_hash);
    if (!p) { res.writeHead(404); return res.end(); }
    Object.assign(p, {status: q.status, failure_reason: q.failure_reason || 0});
    return send(p);
  }
  if (req.url === '/script') { Object.assign(script, q); return send(script); }
  if (req.url === '/state') {  // another node paid (ACCEPTED), or the node expired it (CANCELED), ...
    const inv = book.get(q.payment_hash);
    if (!inv) { res.writeHead(404); return res.end(); }
    inv.state = q.state;
    return send(inv);
  }
  res.writeHead(404);
  res.end();
});

const creds = grpc.ServerCredentials.createSsl(null, [{cert_chain: fs.readFileSync(certFile),
                                                       private_key: fs.readFileSync(keyFile)}], false);
server.bindAsync(`127.0.0.1:${wantPort || 0}`, creds, (err, port) => {
  if (err) { console.error(err); process.exit(1); }
  server.start();
  control.listen(0, '127.0.0.1', () => {
    process.stdout.write(JSON.stringify({grpc_port: port, control_port: control.address().port}) + '\n');
  });
});
process.on('SIGTERM', () => { server.forceShutdown(); control.close(); process.exit(0); });
