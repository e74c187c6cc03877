// The Models and Transfers views of a node that found another node's model. The pytest driver
// (tests/e2e/test_web_views.py) starts both nodes; MW_WEB_EXPECT names what the views must show.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { launch, logIn, openPage, screenshot } from './browser.mjs';

const expect = JSON.parse(fs.readFileSync(process.env.MW_WEB_EXPECT, 'utf8'));
const base = expect.base;
let browser;

before(async () => { browser = await launch(); await logIn(browser.context, base, expect.session_value); });
after(async () => { await browser?.close(); });

test('a peer\'s model: shown as text, pulled through the page, its transfer, and inference while its weights are fetched', async () => {
  const page = await openPage(browser.context);
  const sent = [];
  page.on('request', (r) => { if (r.url().includes('/api/')) sent.push(r.method() + ' ' + new URL(r.url()).pathname); });
  await page.goto(base + '/');
  await page.locator('.tab', { hasText: 'Models' }).click();
  await page.locator('#model-search').fill('llama');
  await page.locator('button', { hasText: 'Search' }).click();
  const m = expect.model;
  const card = page.locator(`#model-list .model[data-model="${m.manifest_id}"]`);
  await card.waitFor();
  // The name from the other node is text: none of its tags became an element.
  assert.equal(await card.locator('.model-name').textContent(), expect.name);
  assert.equal(await page.locator('#model-list b, #model-list img').count(), 0);
  assert.equal(await card.locator('.badge').innerText(), 'remote');
  assert.equal(await card.locator('.model-line').innerText(), 'llama \u00b7 7.0M params \u00b7 gguf');
  assert.ok((await card.innerText()).includes(`Owner: ${expect.owner_peer.slice(0, 16)}...`));
  assert.deepEqual(await card.locator('.job-actions button').allInnerTexts(), ['Pull weights', 'Test inference', 'Access']);
  await screenshot(page, 'views-peer-models');

  // Before the weights are here the daemon refuses the inference, and the box says so.
  await card.locator('button', { hasText: 'Test inference' }).click();
  await card.locator('.infer-prompt').fill('echo early');
  await card.locator('button', { hasText: 'Run' }).click();
  await card.locator('.infer-result .note', { hasText: /^Inference failed: HTTP \d+/ }).waitFor();
  const early = await page.evaluate(async (id) => {
    const r = await fetch(`/api/models/${id}/infer`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ prompt: 'echo x', max_tokens: 1 }),
    });
    return { status: r.status, body: await r.text() };
  }, m.manifest_id);
  let why = '';
  try { why = JSON.parse(early.body).error || ''; } catch (e) { why = ''; }
  assert.equal(await card.locator('.infer-result .note').innerText(),
    `Inference failed: HTTP ${early.status}` + (why ? `: ${why}` : ''));

  await card.locator('button', { hasText: 'Pull weights' }).click();
  await page.locator('.toast', { hasText: 'Pull started' }).waitFor();
  assert.ok(sent.includes(`POST /api/models/${m.manifest_id}/pull`));

  // The Transfers view matches the daemon's list of active transfers (a pull this small is over
  // within a refresh period, so the list is usually empty again by now).
  await page.locator('.tab', { hasText: 'Blobs' }).click();
  await page.locator('.subtab', { hasText: 'Transfers' }).click();
  await page.locator('#transfer-list > :not(.note:text-is("Loading..."))').first().waitFor();
  const active = await (await page.request.get(base + '/api/transfers')).json();
  if (active.length === 0) {
    await page.locator('#transfer-list', { hasText: 'No active transfers.' }).first().waitFor({ timeout: 20000 });
  } else {
    const t = active[0];
    const transfer = page.locator('#transfer-list .transfer', { hasText: t.blob_id.slice(0, 20) });
    await transfer.waitFor({ timeout: 20000 });
    assert.match(await transfer.locator('.progress-bar').evaluate((n) => n.style.width), /^[\d.]+%$/);
  }
  await screenshot(page, 'views-peer-transfers');

  // Once pulled the model is local, and inference runs on its weights.
  await page.locator('.tab', { hasText: 'Models' }).click();
  await page.locator('#model-search').fill('llama');
  for (let i = 0; i < 60; i++) {
    await page.locator('button', { hasText: 'Search' }).click();
    await card.waitFor();
    if ((await card.locator('.badge').innerText()) === 'local') break;
    await page.waitForTimeout(1000);
  }
  assert.equal(await card.locator('.badge').innerText(), 'local');
  assert.deepEqual(await card.locator('.job-actions button').allInnerTexts(), ['Test inference', 'Access']);
  await card.locator('button', { hasText: 'Test inference' }).click();
  await card.locator('.infer-prompt').fill('echo from the peer');
  // The manifest is here, the weights not yet: the daemon answers "fetching" and the box says so.
  await card.locator('button', { hasText: 'Run' }).click();
  await card.locator('.infer-result .completion, .infer-result .note:not(:text-is("Running inference..."))').first()
    .waitFor({ timeout: 30000 });
  const now = await page.evaluate(async (id) => (await fetch(`/api/models/${id}/infer`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ prompt: 'echo x', max_tokens: 1 }),
  })).json(), m.manifest_id);
  if (now.status === 'fetching') {
    assert.equal(await card.locator('.infer-result').innerText(), 'Weights are still downloading; try again shortly.');
  } else {
    assert.match(await card.locator('.completion').textContent(), new RegExp(`^model=w\\.gguf sha256=${expect.weights} `));
  }
  await screenshot(page, 'views-peer-models-infer');

  await card.locator('button', { hasText: 'Access' }).click();
  await card.locator('.acl-box .badge', { hasText: 'open' }).waitFor();
  await screenshot(page, 'views-peer-models-access');
  // Only the owner changes a model's access list: the toast gives this node's reason, which names the owner.
  const refused = await page.evaluate(async (id) => {
    const r = await fetch(`/api/models/${id}/acl`, {
      method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ action: 'restrict' }),
    });
    return { status: r.status, body: await r.json() };
  }, m.manifest_id);
  assert.equal(refused.status, 403);
  assert.ok(refused.body.error.includes(expect.owner_peer), refused.body.error);
  await card.locator('.acl-box button', { hasText: 'Restrict to owner' }).click();
  await page.locator('.toast', { hasText: `Only the owner can change access: ${refused.body.error}` }).waitFor();
  assert.equal((await (await page.request.get(base + `/api/models/${m.manifest_id}/acl`)).json()).restricted, false);
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});
