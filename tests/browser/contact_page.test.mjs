// Drives the contact page in headless Chromium: the CAPTCHA picture, its reload,
// the audio player, the hidden honeypot, a solved submission, another one after Back,
// a wrong one whose draft comes back, and Back from a sent page kept in the
// back/forward cache.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { chromium } from 'playwright-core';

const SKIP = 77;
const binary = process.env.TARVO_BINARY;
const screenshot = process.env.TARVO_SCREENSHOT ?? join(tmpdir(), 'tarvo-page.png');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser', 'google-chrome']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`]).toString().trim();
    } catch {}
  }
  return null;
}

// The server's standard error, with a way to wait for a line.
class ServerLog {
  constructor(stream) {
    this.text = '';
    this.waiters = [];
    stream.on('data', (chunk) => {
      this.text += chunk.toString();
      this.waiters = this.waiters.filter((w) => !w());
    });
  }
  waitFor(regex, timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const m = this.text.match(regex);
        if (m) resolve(m);
        return Boolean(m);
      };
      if (check()) return;
      const timer = setTimeout(() => reject(new Error(`no ${regex} in log:\n${this.text}`)), timeoutMs);
      this.waiters.push(() => check() && (clearTimeout(timer), true));
    });
  }
}

// Fills the fields (selector: text) and the CAPTCHA's digits, sends, and expects the thanks.
async function send(page, fields, digits) {
  for (const [selector, text] of Object.entries(fields)) await page.fill(selector, text);
  await page.fill('input[name="captchaSolution"]', digits);
  await page.click('#contact-submit');
  await page.waitForURL(/status=1/);
  assert.match(await page.content(), /Thanks! Your message was sent\./);
}

const EMAIL = 'input[name="email"]';
const SUBJECT = 'input[name="subject"]';
const MESSAGE = 'textarea[name="message"]';

async function main() {
  const executablePath = findChromium();
  if (!executablePath) {
    console.log('SKIP: no Chromium found on PATH (install Debian\'s chromium or set CHROMIUM)');
    process.exit(SKIP);
  }
  const cwd = mkdtempSync(join(tmpdir(), 'tarvo-browser-'));
  const server = spawn(binary, ['-bind', '127.0.0.1', '-port', '0', '-debug'], { cwd, env: { ...process.env, TZ: 'UTC' } });
  const log = new ServerLog(server.stderr);
  // Chromium as visitors run it: with the back/forward cache that Playwright turns off by default.
  const browser = await chromium.launch({
    executablePath,
    args: ['--disable-gpu', '--disable-background-networking'],
    ignoreDefaultArgs: ['--disable-back-forward-cache'],
  });
  try {
    const [, port] = await log.waitFor(/Info: Got listener \S+:(\d+) tcp/);
    const base = `http://127.0.0.1:${port}`;
    const page = await browser.newPage({ viewport: { width: 1024, height: 800 } });

    await page.goto(base + '/');
    const image = page.locator('#image');
    await image.evaluate((img) => img.decode());
    assert.deepEqual(await image.evaluate((img) => [img.naturalWidth, img.naturalHeight]), [240, 90]);
    await page.screenshot({ path: screenshot, fullPage: true });

    // The honeypot is off-screen, and Tab goes from the message past it.
    const trap = await page.locator('input[name="tarvo_website"]').boundingBox();
    assert.ok(trap && trap.x + trap.width <= 0, `honeypot on screen at ${JSON.stringify(trap)}`);
    await page.focus('#message');
    await page.keyboard.press('Tab');
    assert.notEqual(await page.evaluate(() => document.activeElement.name), 'tarvo_website');

    const captchaId = await page.inputValue('input[name="captchaId"]');
    const before = await image.evaluate((img) => img.src);
    const reloaded = page.waitForResponse((r) => r.url().includes(`/captcha/${captchaId}.png?reload=`));
    await page.getByText('Reload Code').click();
    await reloaded;
    assert.notEqual(await image.evaluate((img) => img.src), before);
    await image.evaluate((img) => img.decode());

    assert.equal(await page.locator('#audio').isVisible(), false);
    await page.getByText('Play Audio').click();
    assert.equal(await page.locator('#audio').isVisible(), true);

    // The reload drew new digits: the newest hook line for this CAPTCHA holds them.
    const lines = [...log.text.matchAll(new RegExp(`test-hook: captcha ${captchaId} (\\d+)`, 'g'))];
    assert.ok(lines.length >= 2, 'reload logged new digits');
    const digits = lines[lines.length - 1][1];
    await send(page, { [EMAIL]: 'visitor@example.org', [SUBJECT]: 'From the browser', [MESSAGE]: 'Hello from Chromium' },
               digits);

    // Back must load a fresh page with a new CAPTCHA, never restore the used one.
    // A page restored from that cache fires no load event: wait for the commit only.
    await page.goBack({ waitUntil: 'commit' });
    assert.equal(new URL(page.url()).search, '');
    const backId = await page.inputValue('input[name="captchaId"]');
    assert.notEqual(backId, captchaId, 'Back restored the used CAPTCHA');
    await image.evaluate((img) => img.decode());
    const [, backDigits] = await log.waitFor(new RegExp(`test-hook: captcha ${backId} (\\d+)`));
    await send(page, { [EMAIL]: 'visitor@example.org', [MESSAGE]: 'Again after Back' }, backDigits);

    // A refused send keeps what the visitor typed, in this tab only: never in an address,
    // a cookie or the server's log.
    await page.goto(base + '/');
    const draft = { email: 'Visitor <draft@example.org>', subject: 'Draft & <kept>', message: 'Line one\nZq8 unsent words' };
    await page.type(EMAIL, draft.email);
    await page.type(SUBJECT, draft.subject);
    await page.type(MESSAGE, draft.message);
    await page.fill('input[name="captchaSolution"]', '0');
    await page.click('#contact-submit');
    await page.waitForURL(/status=0&r=3/);
    assert.match(await page.content(), /Your message was not sent: Bad capcha\./);
    const restored = async () => ({
      email: await page.inputValue(EMAIL),
      subject: await page.inputValue(SUBJECT),
      message: await page.inputValue(MESSAGE),
    });
    assert.deepEqual(await restored(), draft);
    const cookies = JSON.stringify(await page.context().cookies());
    for (const text of ['Zq8', 'draft@', 'Draft']) {
      assert.ok(!page.url().includes(text) && !cookies.includes(text) && !log.text.includes(text), `${text} leaked`);
    }

    // Sent from the restored page, the draft is gone; Back, with the audio never touched,
    // shows the page from the back/forward cache, which loads itself anew: a fresh CAPTCHA
    // that the next send solves.
    const sentId = await page.inputValue('input[name="captchaId"]');
    const [, sentDigits] = await log.waitFor(new RegExp(`test-hook: captcha ${sentId} (\\d+)`));
    await send(page, {}, sentDigits);
    const loadedAnew = page.waitForEvent('load');
    await page.goBack({ waitUntil: 'commit' });
    await loadedAnew;
    assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation')[0].type), 'reload');
    assert.match(page.url(), /status=0&r=3/);
    const freshId = await page.inputValue('input[name="captchaId"]');
    assert.notEqual(freshId, sentId, 'Back showed the spent CAPTCHA');
    assert.deepEqual(await restored(), { email: '', subject: '', message: '' });
    const [, freshDigits] = await log.waitFor(new RegExp(`test-hook: captcha ${freshId} (\\d+)`));
    await send(page, { [EMAIL]: 'visitor@example.org', [MESSAGE]: 'Again after Back from the cache' }, freshDigits);
    console.log(`ok: contact page works in ${executablePath}; screenshot at ${screenshot}`);
  } finally {
    await browser.close();
    server.kill('SIGKILL');
    rmSync(cwd, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
