// A small stand-in for the daemon: serves the interface's three files the way the daemon does
// and answers the API routes the views call with recorded answers of the daemon's shape.
// `fixtures` can be changed between page loads to make single routes fail.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = process.env.MW_WEB_DIR || path.resolve(here, '../../../mw-web');

export const CSP = "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
  + "connect-src 'self'; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

const TYPES = { html: 'text/html', js: 'text/javascript', css: 'text/css' };

export const PEER = '3fa9c0de11223344556677889900aabbccddeeff00112233445566778899aabb';
export const FRIEND = 'b0b0b0b0c1c1c1c1d2d2d2d2e3e3e3e3f4f4f4f4a5a5a5a59696969687878787';

function repo(name, description, seeding) {
  return {
    clone_url: `marrowfen://${PEER}/${name}`,
    description,
    name,
    owner: PEER,
    path: `/srv/${name}`,
    seeding,
  };
}

export function defaultFixtures() {
  return {
    id: { peer_id: PEER, peer_name: null },
    repos: [
      repo('tools', 'Build tools for <b>everyone</b> <img src=x onerror=alert(1)>', true),
      repo('notes', null, false),
      repo('broken', '', true),
    ],
    log: {
      tools: [
        { author: 'Ada', message: 'Add the <script>alert(1)</script> linter', sha: 'a'.repeat(40), short_sha: 'aaaaaaa', time: '2 hours ago' },
        { author: 'Bo', message: 'Initial commit', sha: 'b'.repeat(40), short_sha: 'bbbbbbb', time: '3 days ago' },
      ],
      notes: [{ author: 'Cy', message: 'First note', sha: 'c'.repeat(40), short_sha: 'ccccccc', time: '5 minutes ago' }],
    },
    branches: {
      tools: [
        { message: 'Add the linter', name: 'main', sha: 'aaaaaaa' },
        { message: 'Work in progress', name: 'feature/x', sha: 'ddddddd' },
      ],
      notes: [{ message: 'First note', name: 'main', sha: 'ccccccc' }],
    },
    acl: {
      tools: { grants: [{ peer_id: FRIEND, ref_pattern: 'refs/heads/*' }], owner: PEER, repo_name: 'tools', version: 2 },
    },
    aclPost: { status: 200 },
    mergeRequests: {
      tools: [{
        author: PEER, description: 'd', id: '0b3e8a4e-1111-4222-8333-444455556666', source_branch: 'feature/x',
        source_repo: 'tools', status: 'open', target_branch: 'main', title: 'Merge <i>feature</i> x',
      }],
      notes: [{
        author: FRIEND, description: '', id: '1b3e8a4e-1111-4222-8333-444455556666', source_branch: 'draft',
        source_repo: 'notes', status: 'open', target_branch: 'main', title: 'Notes draft',
      }],
    },
    patches: {
      tools: [{ author: PEER, description: '', id: '2b3e8a4e-1111-4222-8333-444455556666', patch_count: 3, target_branch: 'main', title: 'Fix typos' }],
    },
    // Repositories whose collaboration lists answer 500.
    failing: new Set(['broken']),
    status: {
      api_port: 7878, dht_alive: true, p2p_port: 9418, peer_id: PEER, peer_name: null,
      peer_served: { by_model: {}, elapsed_ms: 0, requests: 0, stream_requests: 0 },
      pid: 4242, repos_hosted: 3, repos_seeding: 2, version: '0.1.11',
    },
    peers: { bootstrap_peers: [], connected: 5, discovered_peers: [], known_addresses: 0, peers: [] },
    offline: false,
    answers: {},
  };
}

function send(res, status, body, headers = {}) {
  res.writeHead(status, headers);
  res.end(body);
}

function json(res, value) {
  send(res, 200, JSON.stringify(value), { 'content-type': 'application/json' });
}

export async function startStub() {
  const stub = { fixtures: defaultFixtures(), posts: [] };
  const server = http.createServer((req, res) => {
    const f = stub.fixtures;
    const url = new URL(req.url, 'http://stub');
    const parts = url.pathname.split('/').slice(1).map((s) => decodeURIComponent(s));
    if (url.pathname.startsWith('/api/')) {
      if (f.offline) { req.socket.destroy(); return; }
      const [, a, b, c] = parts;
      if (req.method === 'POST' && a === 'repos' && c === 'acl') {
        let body = '';
        req.on('data', (d) => { body += d; });
        req.on('end', () => {
          stub.posts.push({ repo: b, type: req.headers['content-type'], body: JSON.parse(body) });
          if (f.aclPost.status !== 200) { send(res, f.aclPost.status, ''); return; }
          const acl = f.acl[b];
          acl.grants = acl.grants.filter((g) => g.peer_id !== JSON.parse(body).peer_id);
          acl.version += 1;
          json(res, { status: 'updated', version: acl.version });
        });
        return;
      }
      // Recorded answers keyed by method and path, for the compute, workflow, blob and model views.
      const recorded = f.answers && f.answers[req.method + ' ' + url.pathname];
      if (recorded) {
        stub.posts.push({ path: url.pathname, method: req.method });
        return send(res, recorded.status || 200, recorded.body === undefined ? '' : JSON.stringify(recorded.body),
          { 'content-type': 'application/json' });
      }
      if (parts.length === 2 && a === 'id') return json(res, f.id);
      if (parts.length === 2 && a === 'status') return json(res, f.status);
      if (parts.length === 2 && a === 'peers') return json(res, f.peers);
      if (parts.length === 2 && a === 'repos') return json(res, f.repos);
      if (parts.length === 4 && a === 'repos') {
        if (f.failing.has(b) && (c === 'merge-requests' || c === 'patches' || c === 'log' || c === 'branches')) {
          return send(res, 500, '');
        }
        if (c === 'log') return f.log[b] ? json(res, f.log[b]) : send(res, 404, '');
        if (c === 'branches') return f.branches[b] ? json(res, f.branches[b]) : send(res, 404, '');
        if (c === 'acl') return f.acl[b] ? json(res, f.acl[b]) : send(res, 404, '');
        if (c === 'merge-requests') return json(res, f.mergeRequests[b] || []);
        if (c === 'patches') return json(res, f.patches[b] || []);
      }
    }
    // The daemon's fallback: a named file, otherwise the page.
    const name = url.pathname.replace(/^\/+/, '') || 'index.html';
    const file = ['index.html', 'app.js', 'app.css'].includes(name) ? name : 'index.html';
    const ext = file.split('.').pop();
    send(res, 200, fs.readFileSync(path.join(WEB_DIR, file)), {
      'content-type': file === name ? TYPES[ext] : 'text/html',
      'content-security-policy': CSP,
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  stub.url = `http://127.0.0.1:${server.address().port}`;
  stub.close = () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); });
  return stub;
}
