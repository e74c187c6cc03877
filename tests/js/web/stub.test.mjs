// The views against a stand-in daemon with recorded answers: texts, failure handling and
// escaping, in Debian's Chromium.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { launch, openPage, screenshot } from './browser.mjs';
import { FRIEND, PEER, defaultFixtures, startStub } from './stub_server.mjs';

let stub;
let browser;

before(async () => {
  stub = await startStub();
  browser = await launch();
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: stub.url });
});

after(async () => {
  await browser?.close();
  await stub?.close();
});

async function load() {
  const page = await openPage(browser.context);
  await page.goto(stub.url + '/');
  return page;
}

async function texts(page, selector) {
  return page.locator(selector).allInnerTexts();
}

async function clipboard(page) {
  return page.evaluate(() => navigator.clipboard.readText());
}

test('shell: title, tabs, badge and the Repos panel at load', async () => {
  stub.fixtures = defaultFixtures();
  const page = await load();
  assert.equal(await page.title(), 'marrowfen');
  assert.deepEqual(await texts(page, 'nav.tabs .tab'),
    ['Repos', 'Blobs', 'Models', 'Compute', 'Workflows', 'Network', 'Proposals', 'Identity']);
  assert.deepEqual(await page.locator('nav.tabs .tab').evaluateAll((ts) => ts.map((t) => t.getAttribute('href'))),
    ['#repos', '#blobs', '#models', '#compute', '#workflows', '#network', '#proposals', '#identity']);
  const badge = page.locator('#peer-badge');
  await assert.doesNotReject(badge.filter({ hasText: PEER.slice(0, 16) + '...' }).waitFor());
  assert.equal(await badge.getAttribute('title'), PEER);
  assert.equal(await page.locator('.panel.active').count(), 1);
  assert.equal(await page.locator('.panel.active').getAttribute('id'), 'panel-repos');

  await badge.click();
  await page.locator('.toast', { hasText: 'Peer ID copied to clipboard' }).waitFor();
  assert.equal(await clipboard(page), PEER);
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('repos: cards, badges, escaped description, clone line copy', async () => {
  stub.fixtures = defaultFixtures();
  const page = await load();
  await page.locator('.repo-card').first().waitFor();
  assert.deepEqual(await texts(page, '.repo-card .repo-name'), ['tools', 'notes', 'broken']);
  assert.deepEqual(await texts(page, '.repo-card .badge'), ['seeding', 'paused', 'seeding']);
  // Markup in a description is text: no element made from it, the characters shown as typed.
  assert.deepEqual(await texts(page, '.repo-card .repo-desc'),
    ['Build tools for <b>everyone</b> <img src=x onerror=alert(1)>']);
  assert.equal(await page.locator('.repo-desc b, .repo-desc img, #repo-list img').count(), 0);
  assert.deepEqual(await texts(page, '.repo-card .clone-line'), [
    `git clone marrowfen://${PEER}/tools`, `git clone marrowfen://${PEER}/notes`, `git clone marrowfen://${PEER}/broken`]);
  await page.locator('.clone-line').first().click();
  await page.locator('.toast', { hasText: 'Copied to clipboard' }).waitFor();
  assert.equal(await clipboard(page), `git clone marrowfen://${PEER}/tools`);
  await screenshot(page, 'stub-repos');
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('repos: empty state and daemon offline', async () => {
  stub.fixtures = defaultFixtures();
  stub.fixtures.repos = [];
  let page = await load();
  await page.locator('#repo-list .empty').waitFor();
  assert.match(await page.locator('#repo-list').innerText(), /marrowfen add <path>/);
  await page.close();

  stub.fixtures.offline = true;
  page = await load();
  await page.locator('#peer-badge', { hasText: 'daemon offline' }).waitFor();
  await page.locator('#repo-list', { hasText: 'Cannot connect to daemon. Is it running?' }).waitFor();
  await screenshot(page, 'stub-offline');
  await page.close();
});

test('repository detail: commits, branches, access and revoke', async () => {
  stub.fixtures = defaultFixtures();
  stub.posts = [];
  const page = await load();
  await page.locator('.repo-name', { hasText: 'tools' }).click();
  const detail = page.locator('#panel-repo-detail');
  assert.equal(await detail.isVisible(), true);
  assert.equal(await page.locator('#repo-detail-name').innerText(), 'tools');
  await page.locator('#commit-list .row').first().waitFor();
  assert.deepEqual(await texts(page, '#commit-list .sha'), ['aaaaaaa', 'bbbbbbb']);
  assert.deepEqual(await texts(page, '#commit-list .row-title'), ['Add the <script>alert(1)</script> linter', 'Initial commit']);
  assert.deepEqual(await texts(page, '#commit-list .small'), ['Ada \u00b7 2 hours ago', 'Bo \u00b7 3 days ago']);
  assert.match(await page.locator('.back').innerText(), /^\u2190 Back to repos$/);
  await screenshot(page, 'stub-repo-commits');

  await page.locator('.subtab', { hasText: 'Branches' }).click();
  assert.equal(await page.locator('#repo-sub-commits').isVisible(), false);
  assert.deepEqual(await texts(page, '#branch-list .branch-name'), ['main', 'feature/x']);
  assert.deepEqual(await texts(page, '#branch-list .sha'), ['aaaaaaa', 'ddddddd']);
  await screenshot(page, 'stub-repo-branches');

  await page.locator('.subtab', { hasText: 'Access' }).click();
  const acl = page.locator('#acl-view');
  await acl.locator('table').waitFor();
  assert.match(await acl.innerText(), new RegExp(`Owner: ${PEER.slice(0, 16)}\\.\\.\\.`));
  assert.match(await acl.innerText(), /ACL version: 2/);
  assert.deepEqual(await texts(page, '#acl-view tbody td:first-child'), [FRIEND.slice(0, 16) + '...']);
  assert.deepEqual(await texts(page, '#acl-view tbody .badge-blue'), ['refs/heads/*']);
  await screenshot(page, 'stub-repo-access');

  // A refused revoke: toast, and the list stays as it was.
  stub.fixtures.aclPost.status = 403;
  await page.locator('#acl-view a', { hasText: 'revoke' }).click();
  await page.locator('.toast', { hasText: 'Failed to revoke access' }).waitFor();
  assert.match(await acl.innerText(), /ACL version: 2/);

  stub.fixtures.aclPost.status = 200;
  await page.locator('#acl-view a', { hasText: 'revoke' }).click();
  await page.locator('.toast', { hasText: 'Access revoked' }).waitFor();
  await acl.locator('.note', { hasText: 'No collaborators. Only the owner can push.' }).waitFor();
  assert.match(await acl.innerText(), /ACL version: 3/);
  assert.deepEqual(stub.posts.map((p) => [p.repo, p.type, p.body]), [
    ['tools', 'application/json', { action: 'revoke', peer_id: FRIEND }],
    ['tools', 'application/json', { action: 'revoke', peer_id: FRIEND }],
  ]);

  // Back to the list, then a repository without an access list and one whose history fails.
  await page.locator('.back').click();
  assert.equal(await page.locator('#panel-repos').isVisible(), true);
  await page.locator('.repo-name', { hasText: 'notes' }).click();
  await page.locator('#commit-list .row').first().waitFor();
  assert.equal(await page.locator('#repo-sub-commits').isVisible(), true);
  await page.locator('#acl-view', { hasText: 'ACL not available for this repo.' }).waitFor({ state: 'attached' });
  assert.deepEqual(await texts(page, '#branch-list .branch-name'), ['main']);

  await page.locator('.back').click();
  await page.locator('.repo-name', { hasText: 'broken' }).click();
  await page.locator('#commit-list', { hasText: 'Failed to load commits.' }).waitFor();
  await page.locator('#branch-list', { hasText: 'Failed to load branches.' }).waitFor({ state: 'attached' });
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('repository detail: network failure of the access list', async () => {
  stub.fixtures = defaultFixtures();
  const page = await load();
  await page.locator('.repo-name', { hasText: 'tools' }).click();
  await page.locator('#acl-view table').waitFor({ state: 'attached' });
  await page.route('**/api/repos/tools/acl', (route) => route.abort());
  await page.locator('.back').click();
  await page.locator('.repo-name', { hasText: 'tools' }).click();
  await page.locator('#acl-view', { hasText: 'Failed to load access control.' }).waitFor({ state: 'attached' });
  await page.close();
});

test('proposals: every repository, a failing one skipped', async () => {
  stub.fixtures = defaultFixtures();
  const page = await load();
  await page.locator('.tab', { hasText: 'Proposals' }).click();
  await page.locator('#mr-list .proposal').nth(1).waitFor();
  const mrs = await texts(page, '#mr-list .proposal');
  assert.equal(mrs.length, 2);
  assert.match(mrs[0], /Merge <i>feature<\/i> x\s*MR/);
  assert.match(mrs[0], /feature\/x \u2192 main/);
  assert.match(mrs[0], new RegExp(`by ${PEER.slice(0, 8)}\\.\\.\\. in tools`));
  assert.match(mrs[1], new RegExp(`Notes draft[\\s\\S]*by ${FRIEND.slice(0, 8)}\\.\\.\\. in notes`));
  assert.equal(await page.locator('#mr-list .badge-purple').count(), 2);
  assert.equal(await page.locator('#mr-list i').count(), 0);
  await screenshot(page, 'stub-proposals');

  await page.locator('.subtab', { hasText: 'Patches' }).click();
  const patches = await texts(page, '#patch-list .proposal');
  assert.equal(patches.length, 1);
  assert.match(patches[0], /Fix typos\s*Patch/);
  assert.match(patches[0], /3 patch\(es\) for main/);
  assert.match(patches[0], new RegExp(`by ${PEER.slice(0, 8)}\\.\\.\\. in tools`));
  await page.close();
});

test('network and identity views', async () => {
  stub.fixtures = defaultFixtures();
  const page = await load();
  await page.locator('.tab', { hasText: 'Network' }).click();
  assert.equal(await page.evaluate(() => location.hash), '#network');
  await page.locator('#net-connected', { hasText: '5' }).waitFor();
  const cards = await page.locator('#panel-network .figure').allInnerTexts();
  assert.deepEqual(cards.map((c) => c.replace(/\s+/g, ' ').trim()),
    ['5 CONNECTED PEERS', '3 REPOS HOSTED', '2 SEEDING', '9418 P2P PORT']);
  assert.deepEqual(await texts(page, '#panel-network .figure-label'),
    ['CONNECTED PEERS', 'REPOS HOSTED', 'SEEDING', 'P2P PORT']);
  assert.deepEqual(await page.locator('#panel-network .figure-label').evaluateAll((ls) => ls.map((l) => l.textContent)),
    ['Connected Peers', 'Repos Hosted', 'Seeding', 'P2P Port']);
  await screenshot(page, 'stub-network');

  await page.locator('.tab', { hasText: 'Identity' }).click();
  assert.equal(await page.locator('#identity-peer-id').innerText(), PEER);
  assert.match(await page.locator('#panel-identity').innerText(), /marrowfen:\/\/<your-peer-id>\/<repo-name>/);
  await page.locator('#identity-peer-id').click();
  await page.locator('.toast', { hasText: 'Peer ID copied to clipboard' }).waitFor();
  await screenshot(page, 'stub-identity');
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

// ---- Compute, workflow, blob and model views, from recorded answers ----------------------

const JOB = '5f0c2a1e-aaaa-4bbb-8ccc-ddddeeeeffff';
const EVM_JOB = '0e0e0e0e-aaaa-4bbb-8ccc-ddddeeeeffff';
const FAILED_JOB = '0f0f0f0f-aaaa-4bbb-8ccc-ddddeeeeffff';
const WORKER = 'abcdef1234567890abcdef1234567890abcdef1234567890abcdef1234567890';

function answers(extra) {
  const cut = 'x'.repeat(4464);
  const kept = 'y'.repeat(65535) + 'z';
  return {
    'GET /api/compute/jobs': { body: [{ commit_sha: 'c0ffee00' + '1'.repeat(32), created_at: '2026-01-02T03:04:05+00:00',
      env_approval_pending: false, environment: '', id: JOB, max_payment_sats: 500, repo_name: 'tools', status: 'completed', unit: 'sats' },
    { commit_sha: 'beef0000' + '2'.repeat(32), created_at: '2026-01-01T03:04:05+00:00', env_approval_pending: false,
      environment: '', id: EVM_JOB, max_payment_sats: 300, repo_name: 'tools', status: 'pending', unit: 'wei' },
    { commit_sha: 'dead0000' + '3'.repeat(32), created_at: '2026-01-01T02:04:05+00:00', env_approval_pending: false,
      environment: '', id: FAILED_JOB, max_payment_sats: 200, repo_name: 'tools', status: 'failed', unit: 'sats',
      error: 'could not open payment channel for job ' + FAILED_JOB + ': Failed to connect' }] },
    [`GET /api/compute/jobs/${JOB}`]: { body: { id: JOB, status: 'completed',
      result: { exit_code: 0, worker_id: WORKER, execution_time_ms: 1234, stdout_tail: cut + kept, stderr_tail: '' } } },
    'GET /api/compute/offers': { body: [{ worker_id: WORKER, cpu_cores: 8, ram_mb: 16384, has_gpu: true, hourly_rate_sats: 500,
      current_load: 1, max_concurrent_jobs: 4, reputation: 0.934,
      accepted_chains: ['BitcoinLightning', { EthereumL2: 'Base' }, 'Solana', 'lightning', '<b>eth-base</b>'] }] },
    'GET /api/compute/payments': { body: [
      { id: 'chan-1111-2222', job_id: JOB, chain: 'lightning', escrow_amount: 500, released_amount: 500, status: 'Released', unit: 'sats' },
      { id: 'chan-3333-4444', job_id: JOB, chain: 'eth-base', escrow_amount: 900, released_amount: 0, status: 'Disputed', unit: 'wei' },
      { id: 'chan-5555-6666', job_id: JOB, chain: 'solana', escrow_amount: 10, released_amount: 0, status: 'Open', unit: 'lamports' },
      { id: 'chan-7777-8888', job_id: JOB, chain: 'eth-polygon', escrow_amount: 40, released_amount: 40, status: 'Released' }] },
    'GET /api/transfers': { body: [
      { blob_id: 'a'.repeat(64), state: 'Downloading', progress: 0.25, total_size: 4194304, pieces_done: 4, piece_count: 16, active_peers: ['p1', 'p2'] },
      { blob_id: 'b'.repeat(64), state: 'Failed: no peers', progress: 0, total_size: 1024, pieces_done: 0, piece_count: 1, active_peers: [] },
      { blob_id: 'c'.repeat(64), state: 'Verifying', progress: 1, total_size: 1536, pieces_done: 1, piece_count: 1, active_peers: ['p1'] },
      { blob_id: 'd'.repeat(64), state: 'Complete', progress: 1, total_size: 0, pieces_done: 0, piece_count: 0, active_peers: [] }] },
    'GET /api/caches/list': { status: 503 },
    'GET /api/workflows/runs': { body: [{ id: 'run-empty', workflow: 'nothing', repo: 'tools', event: null, branch: null,
      commit_sha: 'abcdef0123456789', created_at: '2026-01-02T03:04:05Z',
      summary: { completed: 0, total: 0, failed: 0, running: 0, pending: 0, blocked: 0 } },
    { id: 'run-mixed', workflow: 'mixed', repo: 'tools', event: 'push', branch: 'main', commit_sha: 'fedcba9876543210',
      created_at: '2026-01-02T03:04:05Z', summary: { completed: 1, total: 4, failed: 1, running: 2, pending: 0, blocked: 0 } }] },
    'GET /api/models/search': { body: [{ manifest_id: 'm-1', name: 'remote-model', architecture: 'llama', parameter_count: 7e9,
      quantization: null, format: 'gguf', local: false, seeders: 3, owner: FRIEND }] },
    'GET /api/models/m-1/acl': { body: { restricted: true, owner: FRIEND, version: 4, grants: [PEER] } },
    'POST /api/models/m-1/acl': { status: 403 },
    'POST /api/models/m-1/pull': { body: { status: 'complete' } },
    'POST /api/compute/jobs': { status: 402 },
    ...extra,
  };
}

test('compute: a log longer than 64 KB, the workers table, payments, a refused submit', async () => {
  stub.fixtures = defaultFixtures();
  stub.fixtures.answers = answers();
  const page = await load();
  await page.locator('.tab', { hasText: 'Compute' }).click();
  await page.locator(`.job[data-job="${JOB}"] button`, { hasText: 'View logs' }).click();
  const box = page.locator('.log-box');
  await box.locator('pre').waitFor();
  assert.deepEqual(await box.locator('.field-label').allTextContents(), ['stdout (showing last 64 KB, 4464 chars omitted)']);
  const shown = await box.locator('pre').textContent();
  assert.equal(shown.length, 65536);
  assert.equal(shown, 'y'.repeat(65535) + 'z');
  assert.equal(await box.locator('.log-head').innerText(), `Exit code: 0 \u00b7 Worker: ${WORKER} \u00b7 Time: 1234 ms`);
  // Each job's amount in its own chain's unit.
  assert.match(await page.locator(`.job[data-job="${JOB}"]`).innerText(), /\u00b7 Max: 500 sats \u00b7/);
  assert.match(await page.locator(`.job[data-job="${EVM_JOB}"]`).innerText(), /\u00b7 Max: 300 wei \u00b7/);
  // A failed job says why, its payment's reason among them; a pending one says nothing of the kind.
  assert.equal(await page.locator(`.job[data-job="${FAILED_JOB}"] .job-error`).innerText(),
    `Error: could not open payment channel for job ${FAILED_JOB}: Failed to connect`);
  assert.equal(await page.locator(`.job[data-job="${EVM_JOB}"] .job-error`).count(), 0);

  await page.locator('.subtab', { hasText: 'Workers' }).click();
  const cells = await page.locator('#worker-list tbody tr').first().locator('td').allInnerTexts();
  // Chains in the daemon's record form show by their names.
  assert.deepEqual(cells, [WORKER.slice(0, 12) + '...', '8 cores', '16384 MB', 'Yes', '500 sats/hr', '1/4', '93%',
    'lightningeth-basesolanalightning<b>eth-base</b>']);
  assert.deepEqual(await texts(page, '#worker-list tbody td:last-child .badge-purple'),
    ['lightning', 'eth-base', 'solana', 'lightning', '<b>eth-base</b>']);
  assert.equal(await page.locator('#worker-list tbody b').count(), 0);
  assert.equal(await page.locator('#worker-count').innerText(), '1');
  assert.match(await page.locator('#worker-list .badge', { hasText: 'Yes' }).getAttribute('class'), /badge-green/);

  await page.locator('.subtab', { hasText: 'Payments' }).click();
  const rows = await page.locator('#payment-list tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText)));
  assert.deepEqual(rows, [
    ['chan-111...', JOB.slice(0, 8) + '...', 'lightning', '500 sats', '500 sats', 'Released'],
    ['chan-333...', JOB.slice(0, 8) + '...', 'eth-base', '900 wei', '0 wei', 'Disputed'],
    ['chan-555...', JOB.slice(0, 8) + '...', 'solana', '10 lamports', '0 lamports', 'Open'],
    // A row without a unit takes its chain's.
    ['chan-777...', JOB.slice(0, 8) + '...', 'eth-polygon', '40 wei', '40 wei', 'Released']]);
  const colours = await page.locator('#payment-list tbody td:last-child .badge').evaluateAll((bs) => bs.map((b) => b.className));
  assert.deepEqual(colours, ['badge badge-green', 'badge badge-orange', 'badge badge-blue', 'badge badge-green']);
  await screenshot(page, 'stub-compute-payments');

  await page.locator('.subtab', { hasText: 'Jobs' }).click();
  await page.locator('button', { hasText: 'Submit job' }).click();
  await page.locator('#submit-result', { hasText: 'Submit failed: HTTP 402' }).waitFor();
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('blobs: transfer progress and badges, caches unavailable', async () => {
  stub.fixtures = defaultFixtures();
  stub.fixtures.answers = answers();
  const page = await load();
  await page.locator('.tab', { hasText: 'Blobs' }).click();
  await page.locator('.subtab', { hasText: 'Transfers' }).click();
  await page.locator('#transfer-list .transfer').nth(3).waitFor();
  assert.deepEqual(await texts(page, '#transfer-list .transfer-figures'), [
    '1.0 MB / 4.0 MB (25.0%) \u00b7 4 / 16 pieces \u00b7 2 peer(s)',
    '0 B / 1.0 KB (0.0%) \u00b7 0 / 1 pieces \u00b7 0 peer(s)',
    '1.5 KB / 1.5 KB (100.0%) \u00b7 1 / 1 pieces \u00b7 1 peer(s)',
    '0 B / 0 B (100.0%) \u00b7 0 / 0 pieces \u00b7 0 peer(s)']);
  assert.deepEqual(await texts(page, '#transfer-list .transfer .mono'), ['a', 'b', 'c', 'd'].map((c) => c.repeat(20)));
  const colours = await page.locator('#transfer-list .transfer .badge').evaluateAll((bs) => bs.map((b) => b.className));
  assert.deepEqual(colours, ['badge badge-blue', 'badge badge-orange', 'badge badge-purple', 'badge badge-green']);
  const widths = await page.locator('#transfer-list .progress-bar').evaluateAll((bs) => bs.map((b) => b.style.width));
  assert.deepEqual(widths, ['25%', '0%', '100%', '100%']);
  await screenshot(page, 'stub-blobs-transfers');
  await page.locator('.subtab', { hasText: 'Caches' }).click();
  await page.locator('#cache-list', { hasText: 'Cache directory unavailable: HTTP 503' }).waitFor();
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('workflows and models: the empty run badge, a refused access change, a complete pull', async () => {
  stub.fixtures = defaultFixtures();
  stub.fixtures.answers = answers();
  const page = await load();
  await page.locator('.tab', { hasText: 'Workflows' }).click();
  await page.locator('#run-list .run').nth(1).waitFor();
  const badges = await page.locator('#run-list .run .badge').evaluateAll((bs) => bs.map((b) => [b.textContent, b.className]));
  assert.deepEqual(badges, [['empty', 'badge badge-blue'], ['failed', 'badge badge-red']]);
  assert.deepEqual((await texts(page, '#run-list .run .muted.small')).map((t) => t.split('\n')[0]),
    ['? \u00b7 ? \u00b7 abcdef01', 'push \u00b7 main \u00b7 fedcba98']);
  assert.ok((await page.locator('#run-list .run').nth(1).locator('.run-summary').innerText())
    .startsWith('1/4 jobs passed \u00b7 1 failed \u00b7 2 running'));

  await page.locator('.tab', { hasText: 'Models' }).click();
  const card = page.locator('#model-list .model[data-model="m-1"]');
  await card.waitFor();
  assert.equal(await card.locator('.model-line').innerText(), 'llama \u00b7 7.0B params \u00b7 gguf');
  assert.equal(await card.locator('.badge').innerText(), 'remote');
  await card.locator('button', { hasText: 'Access' }).click();
  await card.locator('.acl-box .badge', { hasText: 'restricted' }).waitFor();
  assert.ok((await card.locator('.acl-box').innerText()).includes(`Owner: ${FRIEND.slice(0, 16)}... \u00b7 version 4`));
  assert.deepEqual(await texts(page, '.model-grants .mono'), [PEER.slice(0, 24) + '...']);
  await card.locator('.acl-box button', { hasText: 'Open to all' }).click();
  await page.locator('.toast', { hasText: 'Only the owner can change access' }).waitFor();
  await card.locator('button', { hasText: 'Pull weights' }).click();
  await page.locator('.toast', { hasText: 'Weights already complete' }).waitFor();
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('workflows and models: a run without error and an access list without grants show no stray text', async () => {
  stub.fixtures = defaultFixtures();
  stub.fixtures.answers = answers({
    'GET /api/workflows/runs/run-mixed': { body: { id: 'run-mixed', workflow: 'mixed', repo: 'tools', file: 'ci.yml',
      event: 'push', branch: 'main', commit_sha: 'fedcba9876543210', created_at: '2026-01-02T03:04:05Z', error: null,
      summary: { completed: 0, total: 0, failed: 0, running: 0, pending: 0, blocked: 0 }, jobs: [] } },
    'GET /api/models/m-1/acl': { body: { restricted: false, owner: FRIEND, version: 1, grants: [] } },
  });
  const page = await load();
  // The text nodes placed straight into a box: only whitespace is expected there.
  const looseTexts = (selector) => page.locator(selector).evaluate((box) =>
    [...box.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE).map((n) => n.textContent));

  await page.locator('.tab', { hasText: 'Workflows' }).click();
  await page.locator('#run-list .run-name', { hasText: 'mixed in tools' }).click();
  await page.locator('#run-detail .run-title', { hasText: 'mixed' }).waitFor();
  assert.deepEqual(await looseTexts('#run-detail'), []);
  assert.ok(!(await page.locator('#run-detail').innerText()).includes('null'));
  assert.equal(await page.locator('#run-detail .run-error').count(), 0);

  await page.locator('.tab', { hasText: 'Models' }).click();
  const card = page.locator('#model-list .model[data-model="m-1"]');
  await card.waitFor();
  await card.locator('button', { hasText: 'Access' }).click();
  await card.locator('.acl-box .badge', { hasText: 'open' }).waitFor();
  assert.deepEqual(await looseTexts('#model-list .model[data-model="m-1"] .acl-box'), []);
  assert.ok(!(await card.locator('.acl-box').innerText()).includes('null'));
  assert.equal(await card.locator('.model-grants').count(), 0);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
