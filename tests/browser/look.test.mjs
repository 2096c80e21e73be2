// Themes (stored across reloads), the colours of each, phone widths, and nothing loaded from
// outside the service.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  eventually, launchBrowser, openPage, screenshot, startStack, text,
} from './harness.mjs';

describe('look', () => {
  let stack;
  let browser;
  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  const colours = (page) => page.evaluate(() => {
    const css = (el, prop) => getComputedStyle(el)[prop];
    const c = document.querySelector('.app-card');
    return {
      page: css(document.body, 'backgroundColor'),
      card: css(c, 'backgroundColor'),
      text: css(document.body, 'color'),
      secondary: css(c.querySelector('.app-id'), 'color'),
      accent: css(document.getElementById('uploadOpenBtn'), 'backgroundColor'),
      border: css(c, 'borderTopColor'),
    };
  });

  it('starts light, and the chosen theme survives a reload', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), null);
    assert.notEqual(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.deepEqual(await colours(page), {
      page: 'rgb(253, 252, 248)', card: 'rgb(255, 255, 255)', text: 'rgb(51, 51, 51)',
      secondary: 'rgb(102, 102, 102)', accent: 'rgb(218, 119, 86)', border: 'rgb(224, 224, 224)',
    });
    await screenshot(page, 'main-light');

    await page.getByRole('button', { name: '切换主题' }).click();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
    await page.reload();
    await page.locator('.app-card').first().waitFor();
    assert.equal(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.deepEqual(await colours(page), {
      page: 'rgb(26, 26, 26)', card: 'rgb(45, 45, 45)', text: 'rgb(224, 224, 224)',
      secondary: 'rgb(160, 160, 160)', accent: 'rgb(218, 119, 86)', border: 'rgb(64, 64, 64)',
    });
    await screenshot(page, 'main-dark');

    await page.getByRole('button', { name: '切换主题' }).click();
    assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
    await page.reload();
    await page.locator('.app-card').first().waitFor();
    assert.notEqual(await page.locator('html').getAttribute('data-theme'), 'dark');
    assert.equal((await colours(page)).page, 'rgb(253, 252, 248)');
    await s.close();
  });

  it('lays the grid out in one column at phone widths, with smaller icons at 480 pixels and below', async () => {
    const s = await openPage(browser, stack.url, { viewport: { width: 1280, height: 900 } });
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const layout = () => page.evaluate(() => {
      const cards = [...document.querySelectorAll('.app-card')];
      return {
        columns: new Set(cards.map((c) => Math.round(c.getBoundingClientRect().left))).size,
        icon: Math.round(document.querySelector('.app-icon').getBoundingClientRect().width),
        minCard: Math.min(...cards.map((c) => c.getBoundingClientRect().width)),
        overflow: document.documentElement.scrollWidth > window.innerWidth,
        content: document.getElementById('content').getBoundingClientRect().width,
      };
    });
    const wide = await layout();
    assert.ok(wide.columns >= 3, 'several columns on a wide window');
    assert.ok(wide.minCard >= 280);
    assert.equal(wide.icon, 64);
    assert.ok(wide.content <= 1200);

    for (const [width, icon] of [[768, 64], [481, 64], [480, 48], [360, 48]]) {
      await page.setViewportSize({ width, height: 800 });
      await eventually(async () => {
        const l = await layout();
        assert.equal(l.columns, 1, `one column at ${width} px`);
        assert.equal(l.icon, icon, `icon size at ${width} px`);
        assert.equal(l.overflow, false, `nothing wider than the window at ${width} px`);
      });
    }
    await screenshot(page, 'phone-list');

    // The dialogs fit the phone's width.
    await page.locator('.app-card').first().click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const box = await page.locator('#appDialog .dialog').boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 360);
    assert.ok(await dialog.getByRole('button', { name: '开始拷贝' }).isVisible());
    await screenshot(page, 'phone-dialog');
    await s.close();
  });

  it('loads nothing from outside the service', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    // Let the editor library load in the background as it does on start.
    await page.waitForFunction(() => window.monaco !== undefined, null, { timeout: 30000 });
    const origin = new URL(stack.url).origin;
    const outside = s.requests.filter((r) => !r.url.startsWith(origin + '/') && !r.url.startsWith('data:'));
    assert.deepEqual(outside.map((r) => r.url), []);
    assert.ok(s.sent('/static/vs/loader.js').length === 1);
    assert.deepEqual(s.errors, []);
    assert.ok((await text(page.locator('footer'))).length > 0, 'a one-line footer');
    await s.close();
  });
});
