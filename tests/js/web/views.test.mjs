// The compute, workflow, blob and model views against a real daemon. The pytest driver
// (tests/e2e/test_web_views.py) fills the daemon through its commands and routes and passes the
// routes' answers in the JSON file named by MW_WEB_EXPECT; MW_WEB_CLI names the command line and
// its environment, for changes the refresh timers must pick up.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { launch, logIn, openPage, screenshot } from './browser.mjs';

const expect = JSON.parse(fs.readFileSync(process.env.MW_WEB_EXPECT, 'utf8'));
const cli = JSON.parse(process.env.MW_WEB_CLI);
const base = expect.base;

let browser;

before(async () => {
  browser = await launch();
  await logIn(browser.context, base, expect.session_value);
  await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
});

after(async () => {
  await browser?.close();
});

function marrowfen(...args) {
  return execFileSync(cli.bin, args, { env: cli.env, encoding: 'utf8', timeout: 60000 });
}

// Sizes as the views must print them, worked out here on their own.
function size(n) {
  if (!n) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (i < units.length - 1 && n >= 1024 ** (i + 1)) i += 1;
  return i === 0 ? `${n} B` : `${(n / 1024 ** i).toFixed(1)} ${units[i]}`;
}

// The page, with the session of a logged-in user, and the requests the views send.
async function load(tab) {
  const page = await openPage(browser.context);
  page.sent = [];
  page.on('request', (r) => {
    if (r.url().includes('/api/')) page.sent.push({ method: r.method(), path: new URL(r.url()).pathname, body: r.postData() });
  });
  await page.goto(base + '/');
  if (tab) await page.locator('.tab', { hasText: tab }).click();
  return page;
}

// The daemon's own answer, through the browser's session.
async function api(page, route) {
  const r = await page.request.get(base + route);
  assert.equal(r.status(), 200, route);
  return r.json();
}

async function clean(page) {
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.pageErrors, []);
}

async function texts(page, selector) {
  return page.locator(selector).allInnerTexts();
}

function short(id, n) {
  return String(id).slice(0, n) + '...';
}

// The names the page shows for the chains an offer carries in their record form.
const CHAIN_NAMES = { BitcoinLightning: 'lightning', Solana: 'solana' };
const NETWORK_NAMES = { Arbitrum: 'eth-arbitrum', Optimism: 'eth-optimism', Base: 'eth-base', Polygon: 'eth-polygon' };
function chainName(c) {
  return typeof c === 'string' ? CHAIN_NAMES[c] : NETWORK_NAMES[c.EthereumL2];
}

test('compute: jobs with their badges and buttons, and a log box', async () => {
  const page = await load('Compute');
  // Newest first, as the list sorts them (a stable sort keeps the route's order for equal times).
  const when = (j) => Date.parse(j.created_at) || 0;
  const jobs = [...expect.jobs].sort((a, b) => when(b) - when(a));
  await page.locator('#job-list .job').nth(jobs.length - 1).waitFor();
  assert.equal(await page.locator('#job-count').innerText(), String(jobs.length));
  const entries = page.locator('#job-list .job');
  assert.equal(await entries.count(), jobs.length);
  for (let i = 0; i < jobs.length; i++) {
    const j = jobs[i];
    const entry = entries.nth(i);
    const head = await entry.locator('.row-title').innerText();
    assert.equal(head, `${j.name ? j.name + ' \u00b7 ' : ''}${j.repo_name} @ ${j.commit_sha.slice(0, 8)}`);
    const colour = j.status === 'pending' ? 'orange' : j.status === 'completed' ? 'green' : 'blue';
    assert.equal(await entry.locator('.job-head .badge').first().innerText(), j.status);
    assert.match(await entry.locator('.job-head .badge').first().getAttribute('class'), new RegExp('badge-' + colour));
    const body = await entry.innerText();
    const unit = j.id === expect.made.evm ? 'wei' : 'sats';
    assert.ok(body.includes(`${j.id.slice(0, 8)}... \u00b7 Max: ${j.max_payment_sats} ${unit}`), body);
    const buttons = await entry.locator('button').allInnerTexts();
    const want = [];
    if (j.env_approval_pending && j.status === 'pending') want.push(`Approve for ${j.environment}`, 'Reject');
    if (['pending', 'blocked', 'matched', 'verifying', 'running'].includes(j.status)) want.push('Cancel job');
    if (['completed', 'failed'].includes(j.status)) want.push('View logs');
    assert.deepEqual(buttons, want, j.name);
    if (j.env_approval_pending && j.status === 'pending') {
      assert.ok(body.includes('awaiting approval'), body);
    }
  }
  // Two jobs held for their environments, one waiting for a repository: all found above.
  assert.equal(jobs.filter((j) => j.env_approval_pending).length, 2);
  await screenshot(page, 'views-compute-jobs');

  // The finished job's logs: exit code, worker and time, with its output as text.
  const done = expect.made.done;
  const entry = page.locator(`#job-list .job[data-job="${done.id}"]`);
  await entry.locator('button', { hasText: 'View logs' }).click();
  const box = entry.locator('.log-box');
  await box.locator('pre').first().waitFor();
  const r = done.result;
  assert.equal(await box.locator('.log-head').innerText(),
    `Exit code: ${r.exit_code} \u00b7 Worker: ${r.worker_id} \u00b7 Time: ${r.execution_time_ms} ms`);
  assert.deepEqual(await box.locator('.field-label').allTextContents(), ['stdout', 'stderr']);
  assert.deepEqual(await box.locator('pre').allTextContents(), [r.stdout_tail, r.stderr_tail]);
  assert.equal(await box.locator('pre *').count(), 0);
  await screenshot(page, 'views-compute-logs');
  // A second click closes it, and the refresh keeps it closed.
  await entry.locator('button', { hasText: 'View logs' }).click();
  await page.locator(`#job-list .job[data-job="${done.id}"] .log-box`).waitFor({ state: 'detached' });
  await clean(page);
  await page.close();
});

test('compute: approve, reject and cancel reach their routes and the list changes', async () => {
  const page = await load('Compute');
  const [approve, reject] = expect.jobs.filter((j) => j.env_approval_pending);
  const waiting = expect.made.waiting;
  await page.locator('#job-list .job').first().waitFor();

  await page.locator(`.job[data-job="${approve.id}"] button`, { hasText: `Approve for ${approve.environment}` }).click();
  await page.locator('.toast', { hasText: 'Job approved for its environment' }).waitFor();
  await page.locator(`.job[data-job="${approve.id}"]:not(:has-text("awaiting approval"))`).waitFor();
  assert.equal((await api(page, `/api/compute/jobs/${approve.id}`)).env_approval_pending, false);

  await page.locator(`.job[data-job="${reject.id}"] button`, { hasText: 'Reject' }).click();
  await page.locator('.toast', { hasText: 'Job rejected' }).waitFor();
  const rejected = await api(page, `/api/compute/jobs/${reject.id}`);
  assert.notEqual(rejected.status, 'pending');
  await page.locator(`.job[data-job="${reject.id}"] .job-head .badge`, { hasText: rejected.status }).first().waitFor();

  await page.locator(`.job[data-job="${waiting.id}"] button`, { hasText: 'Cancel job' }).click();
  await page.locator('.toast', { hasText: 'Job cancelled' }).waitFor();
  assert.equal((await api(page, `/api/compute/jobs/${waiting.id}`)).status, 'cancelled');
  await page.locator(`.job[data-job="${waiting.id}"] .job-head .badge`, { hasText: 'cancelled' }).waitFor();
  assert.equal(await page.locator(`.job[data-job="${waiting.id}"] button`).count(), 0);

  for (const [verb, id] of [['approve', approve.id], ['reject', reject.id], ['cancel', waiting.id]]) {
    assert.ok(page.sent.some((s) => s.method === 'POST' && s.path === `/api/compute/jobs/${id}/${verb}`), verb);
  }
  await clean(page);
  await page.close();
});

test('compute: the submit form, prefilled from the repository, sends its fields', async () => {
  const page = await load('Compute');
  const yaml = page.locator('#job-yaml');
  await page.waitForFunction(() => document.getElementById('job-yaml').value !== '');
  assert.deepEqual(await page.locator('#job-repo option').allInnerTexts(), ['tools', 'notes']);
  assert.equal(await yaml.inputValue(), expect.job_file);
  assert.equal(await page.locator('#job-commit').inputValue(), 'HEAD');
  assert.equal(await page.locator('#job-max-sats').inputValue(), '10000');
  assert.equal(await page.locator('#job-chain').inputValue(), 'lightning');
  // A repository without the job file empties the text and says so.
  await page.locator('#job-repo').selectOption('notes');
  await page.waitForFunction(() => document.getElementById('job-yaml').value === '');
  assert.equal(await yaml.getAttribute('placeholder'), 'No .marrowfen-ci.yml in this repo \u2014 paste job config here');
  await page.locator('#job-repo').selectOption('tools');
  await page.waitForFunction(() => document.getElementById('job-yaml').value !== '');
  assert.equal(await yaml.inputValue(), expect.job_file);

  // An empty commit goes as HEAD, an empty payment as 0.
  await page.locator('#job-commit').fill('');
  await page.locator('#job-max-sats').fill('');
  await page.locator('#job-chain').selectOption('eth-base');
  await page.screenshot({ path: path.join(process.env.MW_WEB_ARTIFACTS, 'views-compute-submit-form.png') });
  await page.locator('button', { hasText: 'Submit job' }).click();
  await page.locator('#submit-result', { hasText: 'Job submitted: ' }).waitFor();
  const sent = page.sent.find((s) => s.method === 'POST' && s.path === '/api/compute/jobs');
  assert.deepEqual(JSON.parse(sent.body), {
    repo_name: 'tools', commit_sha: 'HEAD', job_config_yaml: expect.job_file, max_payment_sats: 0,
    preferred_chain: 'eth-base',
  });
  const result = await page.locator('#submit-result').innerText();
  const id = /Job submitted: (\S+)/.exec(result)[1];
  assert.match(result, /Status: \S+/);
  await page.locator('.toast', { hasText: 'Job submitted' }).waitFor();
  await page.locator(`#job-list .job[data-job="${id}"]`).waitFor();
  const view = await api(page, `/api/compute/jobs/${id}`);
  assert.equal(view.preferred_chain, 'eth-base');
  assert.equal(view.max_payment_sats, 0);
  await page.locator('#job-count', { hasText: String(expect.jobs.length + 1) }).waitFor();
  await clean(page);
  await page.close();
});

test('compute: workers and payment channels', async () => {
  const page = await load('Compute');
  await page.locator('.subtab', { hasText: 'Workers' }).click();
  const offers = await page.request.get(base + '/api/compute/offers');
  const isJson = (offers.headers()['content-type'] || '').startsWith('application/json');
  if (offers.status() === 200 && isJson) {
    const list = await offers.json();
    if (list.length === 0) {
      await page.locator('#worker-list', { hasText: 'No workers found.' }).waitFor();
    } else {
      await page.locator('#worker-list tbody tr').nth(list.length - 1).waitFor();
      assert.deepEqual(await texts(page, '#worker-list tbody td:first-child'), list.map((o) => short(o.worker_id, 12)));
      const first = await page.locator('#worker-list tbody tr').first().innerText();
      const o = list[0];
      for (const part of [`${o.cpu_cores} cores`, `${o.ram_mb} MB`, o.has_gpu ? 'Yes' : 'No',
        `${o.hourly_rate_sats} sats/hr`, `${o.current_load}/${o.max_concurrent_jobs}`,
        `${Math.round(o.reputation * 100)}%`, ...o.accepted_chains.map(chainName)]) assert.ok(first.includes(part), part);
    }
    assert.equal(await page.locator('#worker-count').innerText(), String(list.length));
  } else {
    // A daemon without the market: one calm note, not a failure on every refresh.
    await page.locator('#worker-list', { hasText: 'Worker offers are not available on this daemon.' }).waitFor();
    assert.equal(await page.locator('#worker-count').innerText(), '-');
  }
  await screenshot(page, 'views-compute-workers');

  await page.locator('.subtab', { hasText: 'Payments' }).click();
  const channels = expect.payments;
  if (channels.length === 0) {
    await page.locator('#payment-list', { hasText: 'No payment channels.' }).waitFor();
  } else {
    await page.locator('#payment-list tbody tr').nth(channels.length - 1).waitFor();
    assert.deepEqual(await texts(page, '#payment-list tbody td:first-child'), channels.map((c) => short(c.id, 8)));
  }
  assert.equal(await page.locator('#channel-count').innerText(), String(channels.length));
  await screenshot(page, 'views-compute-payments');
  await clean(page);
  await page.close();
});

test('blobs: table, figures, remove, and a blob added by the command line', async () => {
  const page = await load('Blobs');
  const blobs = expect.blobs;
  await page.locator('#blob-list tbody tr').nth(blobs.length - 1).waitFor();
  assert.equal(await page.locator('#blob-count').innerText(), String(blobs.length));
  assert.equal(await page.locator('#blob-total-size').innerText(), size(blobs.reduce((s, b) => s + b.size, 0)));
  const rows = page.locator('#blob-list tbody tr');
  for (let i = 0; i < blobs.length; i++) {
    const b = blobs[i];
    const cells = await rows.nth(i).locator('td').allInnerTexts();
    assert.deepEqual(cells, [short(b.blob_id, 16), size(b.size), String(b.piece_count), size(b.piece_size),
      String(b.seeders), String(b.leechers), 'remove']);
  }
  await screenshot(page, 'views-blobs-blobs');

  // A click on the id copies the full id.
  await rows.first().locator('td').first().click();
  await page.locator('.toast', { hasText: 'Copied to clipboard' }).waitFor();
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), blobs[0].blob_id);

  const gone = expect.made.blob_a;
  const i = blobs.findIndex((b) => b.blob_id === gone);
  await rows.nth(i).locator('a', { hasText: 'remove' }).click();
  await page.locator('.toast', { hasText: 'Blob removed' }).waitFor();
  await page.locator('#blob-count', { hasText: String(blobs.length - 1) }).waitFor();
  assert.ok(!(await texts(page, '#blob-list tbody td:first-child')).includes(short(gone, 16)));
  assert.ok(page.sent.some((s) => s.method === 'DELETE' && s.path === `/api/blobs/${gone}`));
  // A removal the daemon refuses (an id that is no blob id): the toast says so, the list stays.
  const link = page.locator('#blob-list tbody tr').first().locator('a', { hasText: 'remove' });
  await link.evaluate((a) => { a.dataset.arg = 'not-a-blob-id'; });
  await link.click();
  await page.locator('.toast', { hasText: 'Failed to remove blob' }).waitFor();
  assert.equal(await page.locator('#blob-list tbody tr').count(), blobs.length - 1);

  // The periodic refresh shows a blob the command line added.
  const file = path.join(cli.tmp, 'late.bin');
  fs.writeFileSync(file, 'added later by the command line\n');
  marrowfen('blob', 'add', file);
  await page.locator('#blob-count', { hasText: String(blobs.length) }).waitFor({ timeout: 40000 });
  await clean(page);
  await page.close();
});

test('blobs: collections with markup as text, and a collection detail', async () => {
  const page = await load('Blobs');
  await page.locator('.subtab', { hasText: 'Collections' }).click();
  const items = expect.collections;
  await page.locator('#collection-list .collection').nth(items.length - 1).waitFor();
  assert.equal(await page.locator('#collection-count').innerText(), String(items.length));
  assert.deepEqual(await texts(page, '#collection-list .collection-name'), items.map((c) => c.name));
  // No tag of a name, description or metadata became an element.
  assert.equal(await page.locator('#collection-list img, #collection-list script, #collection-list u, #collection-list b').count(), 0);
  const marked = items.find((c) => c.name.includes('<img'));
  const card = page.locator('#collection-list .collection', { hasText: marked.name });
  const body = await card.innerText();
  assert.ok(body.includes(`${marked.file_count} file(s)`), body);
  assert.ok(body.includes(size(marked.total_size)), body);
  assert.ok(body.includes(`Owner: ${short(marked.owner, 16)}`), body);
  assert.ok(body.includes(`Created: ${new Date(marked.created_at).toLocaleDateString()}`) || body.includes('Created: '), body);
  assert.deepEqual(await card.locator('.meta .badge').allInnerTexts(),
    Object.entries(marked.metadata).map(([k, v]) => `${k}: ${v}`));
  await screenshot(page, 'views-blobs-collections');

  await card.locator('.collection-name').click();
  const detail = page.locator('#collection-list .collection-detail');
  await detail.waitFor();
  const view = expect.collection_view;
  assert.equal(await detail.locator('.run-title').innerText(), view.name);
  assert.equal(await detail.locator('.job-head .badge').innerText(), view.verified ? 'verified' : 'unverified');
  const rows = await page.locator('#collection-list table.files tbody tr').evaluateAll((trs) =>
    trs.map((tr) => [...tr.cells].map((td) => td.innerText)));
  assert.deepEqual(rows, view.files.map((f) => [f.path, short(f.blob_id, 16), size(f.size), f.media_type || '-']));
  assert.equal(await page.locator('#collection-list i, #collection-list img').count(), 0);
  await screenshot(page, 'views-blobs-collection-detail');
  await page.locator('#collection-list a', { hasText: 'Back to collections' }).click();
  await page.locator('#collection-list .collection').nth(items.length - 1).waitFor();
  await clean(page);
  await page.close();
});

test('blobs: transfers and build caches, with a cache removed', async () => {
  const page = await load('Blobs');
  await page.locator('.subtab', { hasText: 'Transfers' }).click();
  if (expect.transfers.length === 0) {
    await page.locator('#transfer-list', { hasText: 'No active transfers.' }).waitFor();
  } else {
    await page.locator('#transfer-list .transfer').nth(expect.transfers.length - 1).waitFor();
    assert.deepEqual(await texts(page, '#transfer-list .transfer .mono'), expect.transfers.map((t) => t.blob_id.slice(0, 20)));
  }
  await screenshot(page, 'views-blobs-transfers');

  await page.locator('.subtab', { hasText: 'Caches' }).click();
  const local = expect.caches.local;
  await page.locator('#cache-list table.caches-local tbody tr').nth(local.length - 1).waitFor();
  assert.equal(await page.locator('#cache-list h3').first().innerText(), 'Stored on this daemon');
  const cells = await page.locator('#cache-list table.caches-local tbody tr').first().locator('td').allInnerTexts();
  assert.deepEqual(cells, [local[0].key, size(local[0].size), new Date(local[0].created_at).toLocaleString(), 'remove']);
  await screenshot(page, 'views-blobs-caches');
  await page.locator('#cache-list a', { hasText: 'remove' }).first().click();
  await page.locator('.toast', { hasText: `Cache removed, freed ${size(local[0].size)}` }).waitFor();
  assert.ok(page.sent.some((s) => s.method === 'DELETE' && s.path === `/api/caches/${encodeURIComponent(local[0].key)}`));
  if (local.length === 1 && expect.caches.remote.length === 0) {
    await page.locator('#cache-list', { hasText: 'marrowfen/cache' }).waitFor();
  }
  assert.deepEqual((await api(page, '/api/caches/list')).local.map((c) => c.key), local.slice(1).map((c) => c.key));
  await clean(page);
  await page.close();
});

function runBadge(s) {
  if (s.failed > 0) return ['failed', 'red'];
  if (s.running > 0) return ['running', 'blue'];
  if (s.pending > 0 || s.blocked > 0) return ['pending', 'orange'];
  if (s.cancelled > 0) return ['cancelled', 'orange'];
  if (s.total > 0 && s.completed === s.total) return ['passed', 'green'];
  return ['empty', 'blue'];
}

test('workflows: runs, one run in detail, and a run dispatched by the command line', async () => {
  const page = await load('Workflows');
  const runs = await api(page, '/api/workflows/runs');
  await page.locator('#run-list .run').nth(runs.length - 1).waitFor();
  assert.equal(await page.locator('#run-count').innerText(), String(runs.length));
  assert.deepEqual(await texts(page, '#run-list .run-name'), runs.map((r) => `${r.workflow} in ${r.repo}`));
  for (let i = 0; i < runs.length; i++) {
    const r = runs[i];
    const card = page.locator('#run-list .run').nth(i);
    const [label, colour] = runBadge(r.summary);
    assert.equal(await card.locator('.badge').innerText(), label);
    assert.match(await card.locator('.badge').getAttribute('class'), new RegExp('badge-' + colour));
    const line = await card.locator('.run-summary').innerText();
    let want = `${r.summary.completed}/${r.summary.total} jobs passed`;
    for (const k of ['failed', 'cancelled', 'running', 'pending', 'blocked']) if (r.summary[k] > 0) want += ` \u00b7 ${r.summary[k]} ${k}`;
    assert.ok(line.startsWith(want), line);
    assert.ok((await card.innerText()).includes(`${r.event} \u00b7 ${r.branch || '?'} \u00b7 ${r.commit_sha.slice(0, 8)}`));
  }
  assert.ok(runs.some((r) => r.workflow === 'broken' && runBadge(r.summary)[0] === 'failed'));
  await screenshot(page, 'views-workflows-runs');

  const pipeline = runs.find((r) => r.workflow === 'pipeline');
  await page.locator('#run-list .run-name', { hasText: 'pipeline in tools' }).click();
  const detail = page.locator('#run-detail');
  await detail.locator('table').waitFor();
  const view = await api(page, `/api/workflows/runs/${pipeline.id}`);
  assert.ok((await detail.innerText()).includes(`${view.repo} \u00b7 ${view.file}`));
  assert.ok((await detail.innerText()).includes(view.commit_sha));
  const rows = await detail.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => [...tr.cells].map((td) => td.innerText)));
  assert.deepEqual(rows, view.jobs.map((j) => [j.name || j.id, short(j.id, 12), j.status, String(Number(j.steps_skipped) || 0)]));
  // Each job's steps with their statuses, and why a job still waits; no value shows as "null".
  for (const j of view.jobs) {
    const box = detail.locator(`.run-steps[data-job="${j.id}"]`);
    assert.deepEqual(await box.locator('.run-step-name').allInnerTexts(), j.steps.map((st) => st.name));
    assert.deepEqual(await box.locator('.run-step .badge').allInnerTexts(), j.steps.map((st) => st.status));
    if (j.waiting_reason) assert.ok((await box.innerText()).includes(`Waiting: ${j.waiting_reason}`));
  }
  assert.ok(view.jobs.some((j) => j.steps.some((st) => st.status === 'success' && st.log.includes('built'))));
  // What reading the file warned of.
  assert.equal(view.warnings.length, 1);
  assert.deepEqual(await detail.locator('.run-warning').allInnerTexts(),
    view.warnings.map((w) => `Warning in ${w.file}: ${w.warning}`));
  assert.match(view.warnings[0].warning, /GITHUB_SHA.*git rev-parse HEAD/);
  await detail.locator('.run-job-log pre').first().waitFor();
  assert.ok(!/\bnull\b/.test(await detail.innerText()), await detail.innerText());
  await screenshot(page, 'views-workflows-run-detail');
  assert.equal(await page.locator('#run-list').isVisible(), false);
  await detail.locator('a', { hasText: 'Back to runs' }).click();
  await page.locator('#run-list .run').first().waitFor();

  // The periodic refresh picks up a run the command line dispatched.
  marrowfen('workflow', 'dispatch', 'tools', '--workflow', 'broken');
  await page.locator('#run-count', { hasText: String(runs.length + 1) }).waitFor({ timeout: 40000 });
  await clean(page);
  await page.close();
});

test('models: search, card, test inference and the access list', async () => {
  const page = await load('Models');
  const models = expect.models;
  await page.locator('#model-list .model').nth(models.length - 1).waitFor();
  assert.equal(await page.locator('#model-count').innerText(), String(models.length));
  const m = models[0];
  const card = page.locator(`#model-list .model[data-model="${m.manifest_id}"]`);
  assert.equal(await card.locator('.model-name').innerText(), m.name);
  assert.equal(await card.locator('.model-line').innerText(),
    `${m.architecture} \u00b7 ${(m.parameter_count / 1e9).toFixed(1)}B params \u00b7 ${m.quantization} \u00b7 ${m.format}`);
  assert.equal(await card.locator('.badge').innerText(), m.local ? 'local' : 'remote');
  assert.ok((await card.innerText()).includes(`${m.seeders} seeder(s)`));
  assert.ok((await card.innerText()).includes(`Owner: ${m.owner.slice(0, 16)}...`));
  assert.deepEqual(await card.locator('.job-actions button').allInnerTexts(),
    [...(m.local ? [] : ['Pull weights']), 'Test inference', 'Access']);
  await screenshot(page, 'views-models');

  // Search: nothing, then the model by part of its name.
  await page.locator('#model-search').fill('no such model');
  await page.locator('button', { hasText: 'Search' }).click();
  await page.locator('#model-list', { hasText: 'No models found.' }).waitFor();
  assert.ok(page.sent.some((s) => s.path === '/api/models/search'));
  await page.locator('#model-search').fill('  tiny ');
  await page.locator('button', { hasText: 'Search' }).click();
  await card.waitFor();
  const searched = await page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name)
    .filter((n) => n.includes('/api/models/search?')));
  assert.ok(searched.some((n) => n.endsWith('/api/models/search?text=tiny')), searched.join(' '));

  // Test inference: an empty prompt is refused, a real one answers from the runner.
  await card.locator('button', { hasText: 'Test inference' }).click();
  const infer = card.locator('.infer-box');
  assert.equal(await infer.locator('input').getAttribute('placeholder'), 'Say hello');
  await infer.locator('button', { hasText: 'Run' }).click();
  await page.locator('.toast', { hasText: 'Enter a prompt first' }).waitFor();
  await infer.locator('input').fill('echo hello <b>world</b>');
  await infer.locator('button', { hasText: 'Run' }).click();
  await infer.locator('.completion').waitFor({ timeout: 30000 });
  const completion = await infer.locator('.completion').textContent();
  assert.match(completion, /^model=tiny-q4\.gguf sha256=[0-9a-f]{64} n=256 /);
  assert.ok(completion.endsWith('hello <b>world</b> '), completion);
  assert.equal(await infer.locator('.completion *').count(), 0);
  assert.match(await infer.locator('.infer-head').innerText(), /^Backend: \S+llm_runner\.sh \u00b7 \d+ ms$/);
  await screenshot(page, 'views-models-infer');
  // A run whose backend fails: the box gives the daemon's reason after the status.
  await infer.locator('input').fill('fail');
  await infer.locator('button', { hasText: 'Run' }).click();
  await infer.locator('.infer-result .note', { hasText: /^Inference failed: / }).waitFor({ timeout: 30000 });
  const failed = await page.evaluate(async (id) => {
    const r = await fetch(`/api/models/${id}/infer`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ prompt: 'fail', max_tokens: 8 }),
    });
    return { status: r.status, body: await r.json() };
  }, m.manifest_id);
  assert.equal(failed.status, 502);
  assert.ok(failed.body.error.includes('exit status: 3'), failed.body.error);
  assert.equal(await infer.locator('.infer-result .note').innerText(), `Inference failed: HTTP 502: ${failed.body.error}`);
  await card.locator('button', { hasText: 'Test inference' }).click();
  assert.equal(await infer.isVisible(), false);

  // Access: open, restricted to the owner, a grant, its revoke, and open again.
  await card.locator('button', { hasText: 'Access' }).click();
  const acl = card.locator('.acl-box');
  await acl.locator('.badge', { hasText: 'open' }).waitFor();
  assert.ok((await acl.innerText()).includes('any peer may infer'));
  await acl.locator('button', { hasText: 'Grant' }).click();
  await page.locator('.toast', { hasText: 'Enter a peer ID first' }).waitFor();
  await acl.locator('button', { hasText: 'Restrict to owner' }).click();
  await acl.locator('.badge', { hasText: 'restricted' }).waitFor();
  let view = await api(page, `/api/models/${m.manifest_id}/acl`);
  assert.equal(view.restricted, true);
  assert.ok((await acl.innerText()).includes(`Owner: ${view.owner.slice(0, 16)}... \u00b7 version ${view.version}`));
  await acl.locator('input').fill(expect.other_peer);
  await acl.locator('button', { hasText: 'Grant' }).click();
  await acl.locator('.model-grants li').first().waitFor();
  assert.deepEqual(await texts(page, `#model-list .model[data-model="${m.manifest_id}"] .model-grants .mono`),
    [short(expect.other_peer, 24)]);
  view = await api(page, `/api/models/${m.manifest_id}/acl`);
  assert.deepEqual(view.grants, [expect.other_peer]);
  await screenshot(page, 'views-models-access');
  await acl.locator('.model-grants a', { hasText: 'revoke' }).click();
  await acl.locator('.model-grants').waitFor({ state: 'detached' });
  assert.deepEqual((await api(page, `/api/models/${m.manifest_id}/acl`)).grants, []);
  await acl.locator('button', { hasText: 'Open to all' }).click();
  await acl.locator('.badge', { hasText: 'open' }).waitFor();
  assert.equal((await api(page, `/api/models/${m.manifest_id}/acl`)).restricted, false);
  const posts = page.sent.filter((s) => s.method === 'POST' && s.path === `/api/models/${m.manifest_id}/acl`)
    .map((s) => JSON.parse(s.body));
  assert.deepEqual(posts, [{ action: 'restrict' }, { action: 'grant', peer_id: expect.other_peer },
    { action: 'revoke', peer_id: expect.other_peer }, { action: 'open' }]);
  await clean(page);
  await page.close();
});
