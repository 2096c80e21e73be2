// The app grid: cards, search, the three empty states, and the header.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  card, eventually, launchBrowser, listApps, openPage, pageIdOf, screenshot, startStack, text,
} from './harness.mjs';

describe('app list', () => {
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

  it('shows one card per installed app in the order of the list', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    assert.ok(apps.length >= 3, 'the stand-in starts with sample apps');
    assert.ok(apps.some((a) => a.isClone) && apps.some((a) => !a.isClone));

    const cards = page.locator('.app-card');
    assert.equal(await cards.count(), apps.length);
    for (let i = 0; i < apps.length; i++) {
      const app = apps[i];
      const c = cards.nth(i);
      assert.equal(await text(c.locator('.app-title')), app.title);
      assert.equal(await text(c.locator('.app-id')), pageIdOf(app));
      assert.equal(await text(c.locator('.app-version')), '版本: ' + app.version);
      if (app.isClone) {
        assert.equal(await text(c.locator('.clone-badge')), 'Clone #' + app.cloneIndex);
        assert.equal(await c.getByRole('button').count(), 0, 'a clone card has no buttons');
      } else {
        assert.equal(await c.locator('.clone-badge').count(), 0);
        assert.deepEqual(await c.getByRole('button').allTextContents(), ['打开', '同步克隆']);
      }
      if (app.icon) {
        assert.equal(await c.locator('.app-icon img').getAttribute('src'), app.icon);
      } else {
        assert.equal(await text(c.locator('.app-icon')), '📱');
      }
    }
    assert.equal(await page.title(), 'WEX Cloner');
    assert.equal(await page.locator('html').getAttribute('lang'), 'zh-CN');
    assert.ok(await page.locator('#searchRow').isVisible());
    assert.equal(await page.getByRole('button', { name: '清空搜索' }).count(), 0, 'no clear button while empty');
    assert.deepEqual(s.errors, []);
    await screenshot(page, 'list-light');
    await s.close();
  });

  it('a click on a clone card opens the application dialog', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const clone = (await listApps(page)).find((a) => a.isClone);
    await card(page, pageIdOf(clone)).locator('.app-version').click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    assert.equal(await text(dialog.locator('h2')), clone.title);
    assert.deepEqual(await dialog.getByRole('tab').allTextContents(), ['克隆', '编辑 Manifest']);
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'hidden',
      'the page behind a dialog does not scroll');
    // The count field takes the focus shortly after the dialog opens.
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'cloneCount'));
    // A click on the overlay outside the dialog closes it and unlocks the page.
    await page.mouse.click(5, 5);
    await dialog.waitFor({ state: 'hidden' });
    assert.equal(await page.evaluate(() => getComputedStyle(document.body).overflow), 'visible');
    await s.close();
  });

  it('search filters by title and page id, ignoring case and surrounding spaces', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const search = page.getByPlaceholder('搜索应用名称或包名...');
    const clear = page.getByRole('button', { name: '清空搜索' }).first();

    const shown = async () => page.locator('.app-card .app-id').allTextContents();
    const expectFor = (term) => apps.filter((a) => a.title.toLowerCase().includes(term) ||
      pageIdOf(a).toLowerCase().includes(term)).map(pageIdOf);

    // By page id, upper-cased, with spaces around it.
    const target = apps.find((a) => !a.isClone);
    const idTerm = pageIdOf(target).split('.').pop();
    await search.fill(`  ${idTerm.toUpperCase()} `);
    assert.deepEqual(await shown(), expectFor(idTerm.toLowerCase()));
    assert.ok(await clear.isVisible());

    // By title.
    const titleTerm = target.title.slice(0, 3);
    await search.fill(titleTerm);
    assert.deepEqual(await shown(), expectFor(titleTerm.toLowerCase()));

    // No match: the term is named, and 清空搜索 brings the whole list back with the focus in the field.
    const term = 'zz-没有这个应用-<b>x</b>';
    await search.fill(term);
    const none = page.locator('#noMatchState');
    await none.waitFor();
    assert.equal(await text(none.locator('h2')), '未找到应用');
    assert.ok((await text(none.locator('p'))).includes(term), 'the line names the term as typed');
    assert.equal(await none.locator('b').count(), 0, 'the term is text, not markup');
    assert.equal(await page.locator('.app-card').count(), 0);
    await none.getByRole('button', { name: '清空搜索' }).click();
    assert.equal(await search.inputValue(), '');
    assert.equal(await page.locator('.app-card').count(), apps.length);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
    assert.ok(!(await clear.isVisible()), 'the clear button hides with the text');

    // The × in the field does the same.
    await search.fill(idTerm);
    await clear.click();
    assert.equal(await page.locator('.app-card').count(), apps.length);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'searchInput');
    await s.close();
  });

  it('the header stays at the top and gains a shadow once the page scrolls', async () => {
    const s = await openPage(browser, stack.url, { viewport: { width: 1280, height: 300 } });
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const header = page.locator('#siteHeader');
    const shadow = () => header.evaluate((h) => getComputedStyle(h).boxShadow);
    assert.equal(await shadow(), 'none');
    await page.evaluate(() => { document.body.style.minHeight = '3000px'; window.scrollTo(0, 400); });
    await eventually(async () => assert.notEqual(await shadow(), 'none'));
    assert.equal(Math.round((await header.boundingBox()).y), 0, 'the header is still at the top');
    await page.evaluate(() => window.scrollTo(0, 5));
    await eventually(async () => assert.equal(await shadow(), 'none'));
    await s.close();
  });

  it('an empty list shows 暂无应用, no search row, and a button that opens the upload dialog', async () => {
    // The stand-in installs its samples for the default user only.
    const s = await openPage(browser, stack.url, { headers: { 'X-HC-User-ID': 'nobody-here' } });
    const { page } = s;
    const empty = page.locator('#emptyState');
    await empty.waitFor();
    assert.equal(await text(empty.locator('h2')), '暂无应用');
    assert.equal(await text(empty.locator('p')), '当前没有可用的应用');
    assert.ok(!(await page.locator('#searchRow').isVisible()));
    await empty.getByRole('button', { name: '上传 WEX' }).click();
    const dialog = page.getByRole('dialog', { name: '上传 WEX 文件' });
    await dialog.waitFor();
    await screenshot(page, 'empty-list-upload');
    await s.close();
  });
});

describe('app list when the platform is down', () => {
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

  it('shows 加载失败 and reloads the page from its button', async () => {
    await stack.stopPlatform();
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const failed = page.locator('#errorState');
    await failed.waitFor();
    assert.equal(await text(failed.locator('h2')), '加载失败');
    assert.equal(await text(failed.locator('p')), '无法加载应用列表，请刷新重试');
    assert.ok(!(await page.locator('#searchRow').isVisible()));
    assert.equal(await page.locator('.app-card').count(), 0);
    await screenshot(page, 'list-failed');

    const before = s.sent('/get-all-wex').length;
    await Promise.all([page.waitForEvent('load'), failed.getByRole('button', { name: '刷新页面' }).click()]);
    await failed.waitFor();
    assert.equal(s.sent('/get-all-wex').length, before + 1, 'the reload asks for the list again');
    await s.close();
  });
});
