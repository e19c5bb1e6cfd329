// The api mode's console in headless Chromium (the system's browser, driven by Playwright): opens
// the console, signs in on the provider's login page, creates an operation, saves a client
// configuration, hires it and checks its listener carries a connection through the tunnel, fires it
// and checks the listener is gone, then logs out.
//
// Environment: BN_CONSOLE (the console's address), BN_USER_ID, BN_PASS, BN_CONFIG (the client's
// JSON configuration), BN_LOCAL (its listening address), BN_PROBE (netprobe), BN_SHOTS (folder for
// screenshots), BN_CHROMIUM (the browser, default /usr/bin/chromium); for a console served over
// https, BN_SPKI: the base64 SHA-256 of its key, the one key the browser accepts for it, as it does
// not know the deployment's root (its name is resolved to 127.0.0.1).
'use strict';
const { chromium } = require('playwright-core');
const { spawnSync } = require('child_process');

function check(cond, what) {
  if (!cond) {
    throw new Error('check failed: ' + what);
  }
}

// One connection through the client's listener to the resource and back.
function roundTrip() {
  const r = spawnSync(process.env.BN_PROBE, ['setup', process.env.BN_LOCAL, '1'], { timeout: 10000 });
  return r.status === 0;
}

(async () => {
  const env = process.env;
  const consoleHost = new URL(env.BN_CONSOLE).hostname;
  const tls = env.BN_SPKI
    ? ['--host-resolver-rules=MAP ' + consoleHost + ' 127.0.0.1', '--ignore-certificate-errors-spki-list=' + env.BN_SPKI]
    : [];
  const browser = await chromium.launch({
    executablePath: env.BN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--no-proxy-server', ...tls],
  });
  try {
    const context = await browser.newContext({ viewport: { width: 1100, height: 820 } });
    const page = await context.newPage();
    const outside = [];
    page.on('request', (req) => {
      const host = new URL(req.url()).hostname;
      if (host !== '127.0.0.1' && host !== consoleHost) {
        outside.push(req.url());
      }
    });
    const failures = [];
    page.on('pageerror', (e) => failures.push(String(e)));

    // Not signed in: the console sends the browser to the provider's login page.
    await page.goto(env.BN_CONSOLE);
    check(new URL(page.url()).pathname === '/oauth/authorize', 'at the login page, not ' + page.url());
    await page.getByLabel('Subscription ID').fill(env.BN_USER_ID);
    await page.getByLabel('Passphrase', { exact: true }).fill(env.BN_PASS);
    await Promise.all([
      page.waitForURL((u) => u.href.startsWith(env.BN_CONSOLE)),
      page.getByRole('button', { name: 'Sign in' }).click(),
    ]);
    await page.getByRole('heading', { name: 'Agent operations' }).waitFor();
    check(!page.url().includes('auth_code'), 'the code is gone from the address: ' + page.url());
    check((await context.cookies()).every((c) => c.httpOnly), 'the session cookie is HttpOnly');
    check((await context.cookies()).every((c) => c.secure === env.BN_CONSOLE.startsWith('https:')),
      'the session cookie is Secure exactly over https');

    await page.getByRole('button', { name: 'Create' }).click();
    await page.locator('#detail').waitFor({ state: 'visible' });
    const id = (await page.locator('#current').textContent()).trim();
    check(id.length === 36, 'an operation id, got ' + id);
    await page.getByLabel('Configuration (JSON)').fill(env.BN_CONFIG);
    check(await page.getByLabel('Target server id').inputValue() === JSON.parse(env.BN_CONFIG).tid,
      'the form follows the JSON editor');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.getByRole('alert').filter({ hasText: 'Saved.' }).waitFor();
    check(await page.locator('#config').textContent().then((t) => t.includes('"clientType": "client"')),
      'the settings in use are shown');
    check(!(await page.locator('#config').textContent()).includes(JSON.parse(env.BN_CONFIG).tkn),
      'the token is not shown');
    await page.screenshot({ path: env.BN_SHOTS + '/console-configured.png', fullPage: true });

    check(!roundTrip(), 'nothing listens before the hire');
    await page.getByRole('button', { name: 'Hire' }).click();
    await page.getByRole('alert').filter({ hasText: 'Hired' }).waitFor();
    await page.getByRole('status').filter({ hasText: 'running' }).waitFor();
    const listed = page.getByRole('row', { name: new RegExp(id + '.*client.*running') }).waitFor({ timeout: 10000 });
    check(await listed.then(() => true, () => false), 'listed running');
    check(roundTrip(), 'the hired client carries a connection through the tunnel');
    await page.screenshot({ path: env.BN_SHOTS + '/console-running.png', fullPage: true });

    await page.getByRole('button', { name: 'Fire' }).click();
    await page.getByRole('alert').filter({ hasText: 'Fired' }).waitFor();
    // the list is read again after the answer: wait for the row to leave it
    const gonePromise = page.getByRole('row', { name: new RegExp(id) }).waitFor({ state: 'detached', timeout: 10000 });
    check(await gonePromise.then(() => true, () => false), 'the fired operation is gone');
    let gone = false;
    for (let i = 0; i < 40 && !gone; ++i) {
      gone = !roundTrip();
      if (!gone) await new Promise((r) => setTimeout(r, 250));
    }
    check(gone, 'the fired client no longer listens');

    await page.getByRole('button', { name: 'Log out' }).click();
    await page.getByRole('heading', { name: 'You are signed out' }).waitFor();
    check((await context.cookies()).length === 0, 'the session cookie is deleted');
    check(outside.length === 0, 'no outside requests: ' + outside.join(' '));
    check(failures.length === 0, 'no script errors: ' + failures.join(' '));
    console.log('console flow done ' + id);
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
