// Signs in on the oauth2 mode's login page in headless Chromium (the system's browser, driven by
// Playwright): a wrong passphrase first, then the right one. Prints the URL the browser lands on.
//
// Environment: BN_OAUTH2_URL (the provider), BN_CLIENT_ID, BN_USER_ID, BN_PASS, BN_REDIRECT,
// BN_SHOTS (folder for screenshots), BN_CHROMIUM (the browser, default /usr/bin/chromium).
'use strict';
const { chromium } = require('playwright-core');

function check(cond, what) {
  if (!cond) {
    throw new Error('check failed: ' + what);
  }
}

(async () => {
  const env = process.env;
  const browser = await chromium.launch({
    executablePath: env.BN_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--no-proxy-server'],
  });
  try {
    // A phone-sized window: the page must read well there.
    const context = await browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true });
    const page = await context.newPage();
    const redirect = new URL(env.BN_REDIRECT);
    const outside = [];
    page.on('request', (req) => {
      const u = new URL(req.url());
      if (u.hostname !== '127.0.0.1') {
        outside.push(req.url());
      }
    });

    const start = env.BN_OAUTH2_URL + '/oauth/authorize?' + new URLSearchParams({
      response_type: 'code', client_id: env.BN_CLIENT_ID, redirect_uri: env.BN_REDIRECT, scope: 'app.auth admin',
    });
    const first = await page.goto(start);
    check(first.status() === 200, 'the login page answers 200, got ' + first.status());
    check((await page.title()) === 'Sign in · BN Agent', 'title');
    await page.getByRole('heading', { name: 'Sign in' }).waitFor();
    const user = page.getByLabel('Subscription ID');
    const pwd = page.getByLabel('Passphrase', { exact: true });
    check(await user.isVisible() && await pwd.isVisible(), 'labelled fields');
    check(!(await page.getByRole('alert').isVisible()), 'no failure shown before signing in');
    check(await page.locator('#scope_list').textContent() === 'app.auth admin', 'requested scopes shown');
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    check(overflow <= 0, 'no sideways scrolling on a phone, overflow ' + overflow);
    await page.screenshot({ path: env.BN_SHOTS + '/login.png', fullPage: true });

    await user.fill(env.BN_USER_ID);
    await pwd.fill('not the passphrase');
    await page.getByRole('button', { name: 'Show' }).click();
    check(await pwd.getAttribute('type') === 'text', 'the passphrase can be shown');
    await Promise.all([
      page.waitForURL((u) => u.searchParams.get('err_code') === 'csc_invalid'),
      page.getByRole('button', { name: 'Sign in' }).click(),
    ]);
    const alert = page.getByRole('alert');
    await alert.waitFor();
    check((await alert.textContent()).includes('Sign-in failed'), 'failure message');
    check(await user.inputValue() === env.BN_USER_ID, 'subscription ID kept');
    check(await page.locator('#client_id').inputValue() === env.BN_CLIENT_ID, 'client kept');
    check(await page.locator('#redirect_uri').inputValue() === env.BN_REDIRECT, 'redirect kept');
    check(!page.url().includes('usr_pwd') && !page.url().includes('passphrase'), 'no passphrase in the address');
    await page.screenshot({ path: env.BN_SHOTS + '/login-failed.png', fullPage: true });

    await pwd.fill(env.BN_PASS);
    await Promise.all([
      page.waitForURL((u) => u.pathname === redirect.pathname && u.searchParams.has('auth_code'), { waitUntil: 'commit' }),
      page.getByRole('button', { name: 'Sign in' }).click(),
    ]);
    check(outside.length === 0, 'no outside requests: ' + outside.join(' '));
    console.log('landed ' + page.url());
  } finally {
    await browser.close();
  }
})().catch((e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
