// Keyboard and screen readers: every dialog takes the focus when it opens, keeps it inside while
// open (Tab and Shift+Tab cycle), gives it back when it closes, and has its role and name; axe-core
// finds nothing on the main view and on each dialog in either theme, other than the contrast that
// the theme's fixed colours decide.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  accessibilityViolations, card, eventually, launchBrowser, listApps, openPage, packages, pageIdOf, startStack,
} from './harness.mjs';

describe('keyboard and screen readers', () => {
  let stack;
  let browser;
  let pk;
  before(async () => {
    pk = packages();
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  // A description of the focused element, and whether it lies in the open dialog.
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    const dialog = [...document.querySelectorAll('.overlay')].filter((o) => !o.hidden).pop();
    return {
      inDialog: !!dialog && dialog.contains(a),
      what: `${a.tagName.toLowerCase()}#${a.id}.${a.className}:${(a.textContent || '').trim().slice(0, 20)}`,
    };
  });

  // Presses Tab (or Shift+Tab) twice as often as the dialog has stops: the focus never leaves
  // the dialog and comes round to where it started.
  async function cyclesInside(page, key) {
    const startAt = (await focused(page)).what;
    const seen = [];
    for (let k = 0; k < 40; k++) {
      await page.keyboard.press(key);
      const f = await focused(page);
      assert.ok(f.inDialog, `${key} ${k + 1} left the dialog for ${f.what}`);
      seen.push(f.what);
    }
    assert.ok(new Set(seen).size >= 2, `stops: ${[...new Set(seen)]}`);
    assert.ok(seen.includes(startAt), `${key} comes round to ${startAt}: ${seen}`);
  }

  it('each dialog takes the focus, keeps it, and gives it back', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone && apps.some((c) => c.isClone && c.basePackageId === pageIdOf(a)));

    // Application dialog, from the keyboard.
    const open = card(page, pageIdOf(source)).getByRole('button', { name: '打开' });
    await open.focus();
    await page.keyboard.press('Enter');
    const appDialog = page.getByRole('dialog', { name: source.title });
    await appDialog.waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'cloneCount'));
    await cyclesInside(page, 'Tab');
    await cyclesInside(page, 'Shift+Tab');
    await page.keyboard.press('Escape');
    await appDialog.waitFor({ state: 'hidden' });
    assert.equal(await open.evaluate((b) => b === document.activeElement), true, 'back on 打开');

    // Sync dialog: the focus goes to its "全选".
    const syncBtn = card(page, pageIdOf(source)).getByRole('button', { name: '同步克隆' });
    await syncBtn.focus();
    await page.keyboard.press('Enter');
    const syncDialog = page.getByRole('dialog', { name: '批量同步克隆应用' });
    await syncDialog.waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'syncSelectAllCandidates'));
    await cyclesInside(page, 'Tab');
    await cyclesInside(page, 'Shift+Tab');
    await syncDialog.getByRole('button', { name: '关闭' }).click();
    assert.equal(await syncBtn.evaluate((b) => b === document.activeElement), true, 'back on 同步克隆');

    // Upload dialog, with the options open.
    const uploadBtn = page.locator('header').getByRole('button', { name: '上传 WEX' });
    await uploadBtn.focus();
    await page.keyboard.press('Enter');
    const uploadDialog = page.getByRole('dialog', { name: '上传 WEX 文件' });
    await uploadDialog.waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'dropZone'));
    await uploadDialog.locator('#uploadOptions summary').click();
    await cyclesInside(page, 'Tab');
    await cyclesInside(page, 'Shift+Tab');
    await page.keyboard.press('Escape');
    assert.equal(await uploadBtn.evaluate((b) => b === document.activeElement), true, 'back on 上传 WEX');

    // The list of this visit's results.
    await uploadBtn.click();
    await uploadDialog.locator('#fileInput').setInputFiles(pk.paths.notes);
    await uploadDialog.locator('#uploadStartBtn').click();
    await uploadDialog.locator('#uploadResult').waitFor();
    await page.keyboard.press('Escape');
    const runsBtn = page.getByRole('button', { name: /本次结果/ });
    await runsBtn.focus();
    await page.keyboard.press('Enter');
    const runs = page.getByRole('dialog', { name: '本次结果' });
    await runs.waitFor();
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.textContent), '查看'));
    await cyclesInside(page, 'Tab');
    await page.keyboard.press('Escape');
    assert.equal(await runsBtn.evaluate((b) => b === document.activeElement), true, 'back on 本次结果');
    assert.deepEqual(s.errors, []);
    await s.close();
  });

  it('a dialog does not take the focus back from a field the user went to first', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone);
    // Open the dialog and go to its auto-install box at once, before the dialog's own first focus.
    await page.evaluate((id) => {
      const card = [...document.querySelectorAll('.app-card')].find((c) => c.textContent.includes(id));
      [...card.querySelectorAll('button')].find((b) => b.textContent === '打开').click();
      document.getElementById('cloneAutoInstall').focus();
    }, pageIdOf(source));
    await page.waitForTimeout(400);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cloneAutoInstall');
    await s.close();
  });

  it('axe-core finds nothing on the main view and on each dialog, in both themes', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone && apps.some((c) => c.isClone && c.basePackageId === pageIdOf(a)));
    const clone = apps.find((a) => a.isClone);
    const found = [];
    const check = async (what) => {
      for (const line of await accessibilityViolations(page)) found.push(`${what}: ${line}`);
    };
    const views = [
      ['main view', async () => {}, async () => {}],
      ['application dialog', async () => {
        await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
        await page.locator('#cloneOptions summary').click();
      }, () => page.keyboard.press('Escape')],
      ['application dialog of a clone', async () => {
        await card(page, pageIdOf(clone)).click();
        await page.locator('#cloneOfClone').waitFor();
      }, () => page.keyboard.press('Escape')],
      ['upload dialog', async () => {
        await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
        await page.locator('#uploadOptions summary').click();
        await page.locator('#fileInput').setInputFiles(pk.paths.notes);
      }, () => page.keyboard.press('Escape')],
      ['sync dialog', async () => {
        await card(page, pageIdOf(source)).getByRole('button', { name: '同步克隆' }).click();
        await page.locator('#syncCandidates input').first().uncheck();
      }, () => page.keyboard.press('Escape')],
      ['clone result', async () => {
        await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
        await page.locator('#cloneStartBtn').click();
        await page.locator('#cloneResult .result-row').first().waitFor();
      }, () => page.keyboard.press('Escape')],
      ['list of results', async () => {
        await page.getByRole('button', { name: /本次结果/ }).click();
        await page.getByRole('dialog', { name: '本次结果' }).waitFor();
      }, () => page.keyboard.press('Escape')],
    ];
    for (const theme of ['light', 'dark']) {
      if (theme === 'dark') await page.getByRole('button', { name: '切换主题' }).click();
      for (const [what, show, hide] of views) {
        if (theme === 'dark' && what === 'clone result') continue;  // one run is enough
        await show();
        await page.waitForTimeout(250);  // past the short colour transitions
        await check(`${theme} ${what}`);
        await hide();
      }
    }
    assert.deepEqual(found, []);
    await s.close();
  });
});
