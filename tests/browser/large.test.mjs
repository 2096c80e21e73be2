// A catalogue of 2,000 applications (the stand-in platform's large user, about 10 MB of list):
// every card is listed and searches find the right ones. How long the list and a search take is
// measured by the page's own clock and reported (written to large-catalogue.json beside the
// screenshots), not asserted: timings belong to measurements, not to pass or fail.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { artifactsDir, launchBrowser, openPage, screenshot, startStack, text } from './harness.mjs';

describe('large catalogue', () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack({ simArgs: ['--large-user', 'big:2000'] });
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  // Types `term` into the search field from inside the page and gives the number of cards shown
  // and the milliseconds until the next frame was painted.
  const search = (page, term) => page.evaluate((term) => new Promise((resolve) => {
    const input = document.getElementById('searchInput');
    const started = performance.now();
    input.value = term;
    input.dispatchEvent(new Event('input', { bubbles: true }));
    requestAnimationFrame(() => setTimeout(() => resolve({
      ms: performance.now() - started,
      cards: document.querySelectorAll('#appGrid .app-card').length,
    }), 0));
  }), term);

  it('lists 2,000 applications and searches them', async (t) => {
    const s = await openPage(browser, stack.url, { headers: { 'X-HC-User-ID': 'big' }, goto: false });
    const { page } = s;
    await page.goto(stack.url + '/');
    await page.locator('#appGrid .app-card').nth(1999).waitFor({ state: 'attached', timeout: 60000 });
    const listed = await page.evaluate(() => {
      const nav = performance.getEntriesByType('navigation')[0];
      return { ms: performance.now() - nav.startTime, cards: document.querySelectorAll('#appGrid .app-card').length };
    });
    assert.equal(listed.cards, 2000);
    assert.equal(await text(page.locator('.app-card .app-title').first()), 'Large App 0001');
    await screenshot(page, 'large-catalogue');

    const cases = [
      ['large app 1999', 1],
      ['org.example.large.app00', 99],
      ['APP000', 9],
      ['no such app', 0],
      ['', 2000],
    ];
    const timings = { listMs: Math.round(listed.ms), searches: [] };
    for (const [term, want] of cases) {
      const r = await search(page, term);
      assert.equal(r.cards, want, term);
      timings.searches.push({ term, cards: r.cards, ms: Math.round(r.ms) });
    }
    assert.ok(await page.getByText('未找到应用').isHidden());
    const one = await search(page, 'Large App 1234');
    assert.equal(one.cards, 1);
    assert.equal(await text(page.locator('#appGrid .app-card .app-id')), 'org.example.large.app1234');
    fs.writeFileSync(path.join(artifactsDir, 'large-catalogue.json'), JSON.stringify(timings, null, 2));
    t.diagnostic(`2,000 applications listed ${timings.listMs} ms after navigation; searches: ` +
      timings.searches.map((x) => `"${x.term}" ${x.cards} cards in ${x.ms} ms`).join(', '));
    assert.deepEqual(s.errors, []);
    await s.close();
  });
});
