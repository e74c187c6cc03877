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
