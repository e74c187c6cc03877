// The views against a real daemon. The pytest driver (tests/e2e/test_web_ui.py) starts the
// daemon, fills it with fixture repositories and proposals, and passes what the views must
// show in the JSON file named by MW_WEB_EXPECT; MW_WEB_BASE is the daemon's address.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { launch, openPage, screenshot } from './browser.mjs';

const base = process.env.MW_WEB_BASE;
const expect = JSON.parse(fs.readFileSync(process.env.MW_WEB_EXPECT, 'utf8'));
// A client from another machine: the page is served without the session cookie.
const remote = Boolean(expect.remote);
const prefix = remote ? 'remote-' : 'daemon-';
// Without the repository routes (the API server alone) only the node views are checked.
const noRepos = { skip: expect.repos ? false : 'no repository routes in this build' };
// Likewise the access-list, merge-request and patch routes.
const noCollab = { skip: expect.repos && expect.collab ? false : 'no collaboration routes in this build' };

let browser;
// What the browser holds once it has loaded the interface, to load it again after the daemon
// has stopped.
const held = {};

// The answer to the one-time login link, opened once before the views.
let login;

before(async () => {
  browser = await launch();
  // Clipboard permissions exist only for secure origins, which loopback addresses are.
  if (!remote) await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: base });
  // The node's user logs in with the link that `marrowfen login` printed.
  const page = await openPage(browser.context);
  const response = await page.goto(expect.login_url);
  login = { url: page.url(), status: response.status(), text: await page.locator('body').innerText() };
  await page.close();
});

after(async () => {
  await browser?.close();
});

async function load() {
  const page = await openPage(browser.context);
  const response = await page.goto(base + '/');
  held['/'] = { body: await response.body(), headers: await response.allHeaders() };
  return page;
}

async function texts(page, selector) {
  return page.locator(selector).allInnerTexts();
}

test('page answer: policy header, and the session cookie only through the login link on this machine', async () => {
  const page = await load();
  const cookies = await browser.context.cookies(base);
  const session = cookies.find((c) => c.name === 'marrowfen_session');
  if (remote) {
    assert.equal(session, undefined);
    assert.equal(login.status, 403);
    assert.match(login.text, /marrowfen login/);
  } else {
    // The link led back to the interface.
    assert.equal(login.url, base + '/');
    assert.equal(login.status, 200);
    assert.ok(session, 'session cookie set');
    assert.equal(session.value, expect.session_value);
    assert.notEqual(session.value, expect.api_token);
    assert.equal(session.httpOnly, true);
    assert.equal(session.sameSite, 'Strict');
    assert.equal(session.path, '/');
  }
  // The script cannot read an HttpOnly cookie.
  assert.equal(await page.evaluate(() => document.cookie), '');
  // Without a session the header points to the login page.
  await page.locator('#login-link[data-session]').waitFor({ state: 'attached' });
  assert.equal(await page.locator('#login-link').isVisible(), remote);
  assert.equal(await page.locator('#login-link').getAttribute('href'), '/login');
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('the login link works once: a second visit tells how to log in', async () => {
  const page = await openPage(browser.context);
  const response = await page.goto(expect.login_url);
  assert.equal(response.status(), 403);
  assert.match(await page.locator('body').innerText(), /marrowfen login/);
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('header badge and identity view show the peer id', async () => {
  const page = await load();
  await page.locator('#peer-badge', { hasText: expect.peer_id.slice(0, 16) + '...' }).waitFor();
  assert.equal(await page.locator('#peer-badge').getAttribute('title'), expect.peer_id);
  await page.locator('.tab', { hasText: 'Identity' }).click();
  assert.equal(await page.locator('#identity-peer-id').innerText(), expect.peer_id);
  await screenshot(page, prefix + 'identity');
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('repos view lists the hosted repositories, markup shown as text', noRepos, async () => {
  const page = await load();
  await page.locator('.repo-card').first().waitFor();
  assert.deepEqual(await texts(page, '.repo-card .repo-name'), expect.repos.map((r) => r.name));
  assert.deepEqual(await texts(page, '.repo-card .badge'), expect.repos.map((r) => (r.seeding ? 'seeding' : 'paused')));
  assert.deepEqual(await texts(page, '.repo-card .repo-desc'),
    expect.repos.filter((r) => r.description).map((r) => r.description));
  assert.deepEqual(await texts(page, '.repo-card .clone-line'), expect.repos.map((r) => 'git clone ' + r.clone_url));
  // The fixture description holds tags: none of them became an element.
  assert.equal(await page.locator('#repo-list .repo-desc *').count(), 0);
  await screenshot(page, prefix + 'repos');
  assert.deepEqual(await page.cspViolations(), []);
  assert.deepEqual(page.pageErrors, []);
  await page.close();
});

test('repository detail shows commits, branches and the access list', noRepos, async () => {
  const page = await load();
  for (const repo of expect.repos) {
    await page.locator('.tab', { hasText: 'Repos' }).click();
    await page.locator('.repo-name', { hasText: repo.name }).first().click();
    if (remote && !repo.seeding) {
      // An unseeded repository's history is for the node's own user only.
      await page.locator('#commit-list .note.error', { hasText: 'Failed to load commits.' }).waitFor();
      assert.equal(await page.locator('#commit-list .row').count(), 0);
      await page.locator('.subtab', { hasText: 'Branches' }).click();
      await page.locator('#branch-list .note.error', { hasText: 'Failed to load branches.' }).waitFor();
      continue;
    }
    await page.locator('#commit-list .row').first().waitFor();
    assert.deepEqual(await texts(page, '#commit-list .sha'), repo.commits.map((c) => c.short_sha));
    assert.deepEqual(await texts(page, '#commit-list .row-title'), repo.commits.map((c) => c.message));
    for (const line of await texts(page, '#commit-list .small')) {
      assert.match(line, new RegExp('^' + repo.commits[0].author + ' \u00b7 .+ ago$'));
    }
    await screenshot(page, prefix + 'repo-' + repo.name + '-commits');
    await page.locator('.subtab', { hasText: 'Branches' }).click();
    await page.locator('#branch-list .row').first().waitFor();
    assert.deepEqual((await texts(page, '#branch-list .branch-name')).sort(), repo.branches.map((b) => b.name).sort());
    await screenshot(page, prefix + 'repo-' + repo.name + '-branches');
    if (!expect.collab) continue;
    await page.locator('.subtab', { hasText: 'Access' }).click();
    const acl = page.locator('#acl-view');
    if (repo.acl) {
      await acl.locator('.acl-head').waitFor();
      assert.match(await acl.innerText(), new RegExp(`Owner: ${repo.acl.owner.slice(0, 16)}\\.\\.\\.`));
      assert.match(await acl.innerText(), new RegExp(`ACL version: ${repo.acl.version}`));
      assert.deepEqual(await texts(page, '#acl-view tbody td:first-child'),
        repo.acl.grants.map((g) => g.peer_id.slice(0, 16) + '...'));
      assert.deepEqual(await texts(page, '#acl-view tbody .badge-blue'), repo.acl.grants.map((g) => g.ref_pattern));
    } else {
      await acl.locator('.note', { hasText: 'ACL not available for this repo.' }).waitFor();
    }
    await screenshot(page, prefix + 'repo-' + repo.name + '-access');
  }
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('revoking a grant: allowed with the session cookie, refused without', noCollab, async () => {
  const repo = expect.repos.find((r) => r.acl && r.acl.grants.length > 0);
  const page = await load();
  await page.locator('.repo-name', { hasText: repo.name }).first().click();
  await page.locator('.subtab', { hasText: 'Access' }).click();
  await page.locator('#acl-view a', { hasText: 'revoke' }).first().click();
  if (remote) {
    await page.locator('.toast', { hasText: 'Failed to revoke access' }).waitFor();
    assert.match(await page.locator('#acl-view').innerText(), new RegExp(`ACL version: ${repo.acl.version}`));
  } else {
    await page.locator('.toast', { hasText: 'Access revoked' }).waitFor();
    await page.locator('#acl-view', { hasText: `ACL version: ${repo.acl.version + 1}` }).waitFor();
  }
  await page.close();
});

test('proposals view gathers merge requests and patches of every repository', noCollab, async () => {
  const page = await load();
  await page.locator('.tab', { hasText: 'Proposals' }).click();
  await page.locator('#mr-list .proposal').nth(expect.merge_requests.length - 1).waitFor();
  const mrs = await texts(page, '#mr-list .proposal');
  assert.equal(mrs.length, expect.merge_requests.length);
  expect.merge_requests.forEach((mr, i) => {
    assert.ok(mrs[i].includes(mr.title), mrs[i]);
    assert.ok(mrs[i].includes(`${mr.source_branch} \u2192 ${mr.target_branch}`), mrs[i]);
    assert.ok(mrs[i].includes(`by ${expect.peer_id.slice(0, 8)}... in ${mr.repo}`), mrs[i]);
  });
  await screenshot(page, prefix + 'proposals-merge-requests');
  await page.locator('.subtab', { hasText: 'Patches' }).click();
  const patches = await texts(page, '#patch-list .proposal');
  assert.equal(patches.length, expect.patches.length);
  expect.patches.forEach((p, i) => {
    assert.ok(patches[i].includes(p.title), patches[i]);
    assert.ok(patches[i].includes(`${p.patch_count} patch(es) for ${p.target_branch}`), patches[i]);
  });
  await screenshot(page, prefix + 'proposals-patches');
  await page.close();
});

test('network view shows the node figures', async () => {
  const page = await load();
  await page.locator('.tab', { hasText: 'Network' }).click();
  await page.locator('#net-p2p-port', { hasText: String(expect.status.p2p_port) }).waitFor();
  assert.equal(await page.locator('#net-hosted').innerText(), String(expect.status.repos_hosted));
  assert.equal(await page.locator('#net-seeding').innerText(), String(expect.status.repos_seeding));
  assert.match(await page.locator('#net-connected').innerText(), /^\d+$/);
  await screenshot(page, prefix + 'network');
  assert.deepEqual(await page.cspViolations(), []);
  await page.close();
});

test('badge reads "daemon offline" once the daemon has stopped', { skip: remote || !expect.stop_url }, async () => {
  const page = await load();
  await page.locator('#peer-badge', { hasText: expect.peer_id.slice(0, 16) }).waitFor();
  for (const name of ['/app.js', '/app.css']) {
    const r = await fetch(base + name);
    held[name] = { body: Buffer.from(await r.arrayBuffer()), headers: Object.fromEntries(r.headers) };
  }
  const stopped = await fetch(expect.stop_url, { method: 'POST', headers: { authorization: 'Bearer ' + expect.api_token } });
  assert.equal(stopped.status, 200);
  // Wait until the port refuses connections.
  for (let i = 0; i < 100; i++) {
    try { await fetch(base + '/api/id'); } catch (e) { break; }
    await new Promise((r) => setTimeout(r, 100));
  }
  // The page as the browser already holds it; its calls now reach a stopped daemon.
  await page.route((url) => url.pathname in held, (route) => {
    const { body, headers } = held[new URL(route.request().url()).pathname];
    return route.fulfill({ status: 200, body, headers: {
      'content-type': headers['content-type'], 'content-security-policy': headers['content-security-policy'] } });
  });
  await page.reload();
  await page.locator('#peer-badge', { hasText: 'daemon offline' }).waitFor();
  await page.locator('#repo-list', { hasText: 'Cannot connect to daemon. Is it running?' }).waitFor();
  await screenshot(page, prefix + 'offline');
  await page.close();
});
