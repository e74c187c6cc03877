// Shared browser set-up: Debian's Chromium, headless, kept off every network but loopback.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM = process.env.MW_CHROMIUM || '/usr/bin/chromium';

export async function launch() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'mw-web-profile-'));
  // launchPersistentContext is the only way to hand Chromium a fresh --user-data-dir.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
    viewport: { width: 1100, height: 760 },
  });
  const close = async () => {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

// The node's user is logged in: the session cookie a login link sets, whose value the pytest
// driver works out from the API token.
export async function logIn(context, base, sessionValue) {
  await context.addCookies([{ name: 'marrowfen_session', value: sessionValue, url: base, httpOnly: true, sameSite: 'Strict' }]);
}

// A page that records every Content-Security-Policy violation and every console message
// that reports one.
export async function openPage(context) {
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const violations = [];
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => {
      window.__cspViolations.push(e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  page.on('console', (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  page.cspViolations = async () => violations.concat(await page.evaluate(() => window.__cspViolations || []));
  page.pageErrors = pageErrors;
  return page;
}

export function artifactDir() {
  const dir = process.env.MW_WEB_ARTIFACTS || path.join(os.tmpdir(), 'mw-web-artifacts');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  const file = path.join(artifactDir(), name + '.png');
  await page.screenshot({ path: file, fullPage: true });
  return file;
}
