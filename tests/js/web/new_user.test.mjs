// What a new user meets in the browser: links to a view, the logged-out page, the compute list,
// a run's logs, a blob that no node has, and a deep path. The pytest driver
// (tests/e2e/test_new_user.py) fills the daemon and passes what it made in MW_WEB_EXPECT.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, test } from 'node:test';
import { launch, logIn, openPage, screenshot } from './browser.mjs';

const expect = JSON.parse(fs.readFileSync(process.env.MW_WEB_EXPECT, 'utf8'));
const base = expect.base;

let browser;
let anonymous;

before(async () => {
  browser = await launch();
  await logIn(browser.context, base, expect.session_value);
  anonymous = await launch();
});

after(async () => {
  await browser?.close();
  await anonymous?.close();
});

async function activePanel(page) {
  return page.evaluate(() => document.querySelector('.panel.active')?.id);
}

test('a link to a view opens that view', async () => {
  for (const view of ['blobs', 'compute', 'workflows', 'network']) {
    const page = await openPage(browser.context);
    await page.goto(base + '/#' + view);
    await page.waitForFunction((v) => document.querySelector('.panel.active')?.id === 'panel-' + v, view);
    assert.equal(await activePanel(page), 'panel-' + view);
    assert.deepEqual(page.pageErrors, []);
    await page.close();
  }
});

test('a logged-out page says to log in, and how', async () => {
  const page = await openPage(anonymous.context);
  await page.goto(base + '/#workflows');
  await page.locator('#login-banner').waitFor();
  assert.match(await page.locator('#login-banner').innerText(), /marrowfen login/);
  // The runs route answers 401 without a session: the list says so instead of "nothing yet".
  await page.locator('#run-list .login-needed').waitFor();
  assert.doesNotMatch(await page.locator('#run-list').innerText(), /No workflow runs yet/);
  await screenshot(page, 'new-user-logged-out');
  await page.close();
});

test('compute jobs are listed newest first, each by its name', async () => {
  const page = await openPage(browser.context);
  await page.goto(base + '/#compute');
  await page.locator('#job-list .job').nth(expect.job_names.length - 1).waitFor();
  const names = await page.locator('#job-list .job .job-name').allInnerTexts();
  assert.deepEqual(names.map((n) => n.replace(/\s*\u00b7\s*$/, '')), expect.job_names);
  await page.close();
});

test("a workflow run's detail shows its jobs' logs", async () => {
  const page = await openPage(browser.context);
  await page.goto(base + '/#workflows');
  await page.locator('#run-list .run-name').first().click();
  await page.locator('#run-detail .run-job-log .log').first().waitFor();
  assert.match(await page.locator('#run-detail').innerText(), new RegExp(expect.run_output));
  await screenshot(page, 'new-user-run-logs');
  await page.close();
});

test('a blob no node has shows why it does not come', async () => {
  const page = await openPage(browser.context);
  await page.goto(base + '/#blobs');
  await page.locator('.subtab[data-arg="transfers"]').click();
  const row = page.locator('#transfer-list .transfer', { hasText: expect.blob_id.slice(0, 20) });
  await row.waitFor();
  assert.match(await row.innerText(), /Waiting/);
  assert.match(await row.innerText(), /no source known/);
  await page.close();
});

test('a deep path gives the page, with its script', async () => {
  const page = await openPage(browser.context);
  await page.goto(base + '/repos/site/merge-requests');
  await page.waitForFunction(() => document.querySelector('#peer-badge')?.title?.length === 64);
  assert.deepEqual(page.pageErrors, []);
  assert.equal(await activePanel(page), 'panel-repos');
  await page.close();
});
