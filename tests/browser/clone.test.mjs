// The clone tab: count checks, cloning with and without auto-install, installing and
// downloading result rows, and the reload by 完成.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  artifactsDir, card, eventually, expectAlert, fetchTimings, launchBrowser, listApps, openPage, pageIdOf,
  readPackage, screenshot, startStack, text,
} from './harness.mjs';

// The highest installed clone number of `base`.
function highestClone(apps, base) {
  return Math.max(0, ...apps.filter((a) => a.isClone && a.basePackageId === base).map((a) => a.cloneIndex));
}

describe('clone tab', () => {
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

  // Opens the application dialog of the first app that is not a clone.
  async function openSource(s) {
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone && apps.some((c) => c.isClone && c.basePackageId === pageIdOf(a))) ||
      apps.find((a) => !a.isClone);
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    return { apps, source, dialog };
  }

  it('refuses counts outside 1 to 999 without sending anything', async () => {
    const s = await openPage(browser, stack.url);
    const { dialog } = await openSource(s);
    assert.equal(await dialog.getByLabel('拷贝数量').inputValue(), '1');
    assert.equal(await dialog.getByLabel('拷贝完成后自动安装').isChecked(), false);
    for (const value of ['0', '1000', '-3']) {
      await dialog.getByLabel('拷贝数量').fill(value);
      await dialog.getByRole('button', { name: '开始拷贝' }).click();
      await expectAlert(s, '拷贝数量必须在 1-999 之间');
    }
    assert.equal(s.sent('/clone-wex').length, 0);
    await s.close();
  });

  it('clones, downloads a row, installs a row, and 完成 shows the new clone in the list', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const { apps, source, dialog } = await openSource(s);
    const id = pageIdOf(source);
    const first = highestClone(apps, id) + 1;

    await dialog.getByLabel('拷贝数量').fill('2');
    const start = dialog.locator('#cloneStartBtn');
    const answered = page.waitForResponse((r) => r.url().endsWith('/clone-wex'));
    await start.click();
    await answered;

    const result = dialog.locator('#cloneResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '成功生成 2 个应用');
    assert.ok(!(await dialog.locator('#cloneForm').isVisible()), 'the result view replaces the form');
    const rows = result.locator('.result-row');
    const names = [`${id}-clone${first}.wex`, `${id}-clone${first + 1}.wex`];
    assert.deepEqual(await rows.locator('.result-file').allTextContents(), names);
    assert.deepEqual(await rows.locator('.status').allTextContents(), ['就绪', '就绪']);
    assert.deepEqual(await result.locator('.actions button').allTextContents(), ['完成', '下载全部']);
    assert.equal(await text(start), '开始拷贝');
    assert.equal(await start.isEnabled(), true);
    const sent = s.sent('/clone-wex', 'POST');
    assert.equal(sent.length, 1);
    assert.match(sent[0].body, /name="pageId"\r\n\r\n([^\r]*)\r\n/);
    assert.equal(/name="pageId"\r\n\r\n([^\r]*)\r\n/.exec(sent[0].body)[1], id);
    assert.equal(/name="count"\r\n\r\n([^\r]*)\r\n/.exec(sent[0].body)[1], '2');
    assert.doesNotMatch(sent[0].body, /icon_color|name_pattern/);
    await screenshot(page, 'clone-result');

    // 下载: the browser saves the file under its own name; it is the clone, read with zipfile.
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      rows.nth(0).getByRole('button', { name: '下载' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), names[0]);
    const saved = path.join(artifactsDir, 'downloaded-' + names[0]);
    await download.saveAs(saved);
    const pkg = readPackage(saved);
    assert.ok(pkg.manifest.includes(`${id}.clone${first}`) || (pkg.package || '').includes(`${id}.clone${first}`),
      'the downloaded package is clone number ' + first);

    // 安装: 安装中... while the request runs, then 已安装 with the button left disabled.
    const row = rows.nth(1);
    const install = row.getByRole('button', { name: '安装' });
    const installed = page.waitForResponse((r) => r.url().includes('/install/'));
    await install.click();
    await installed;
    await eventually(async () => assert.equal(await text(row.locator('.status')), '已安装'));
    assert.equal(await install.isDisabled(), true);
    const color = await row.locator('.status').evaluate((e) => getComputedStyle(e).color);
    assert.equal(color, 'rgb(76, 175, 80)', 'the installed colour of the light theme');
    assert.deepEqual(s.alerts, []);

    // 完成 reloads the page; the installed clone is listed with its badge.
    await Promise.all([page.waitForEvent('load'), result.getByRole('button', { name: '完成' }).click()]);
    const newId = `${id}.clone${first + 1}`;
    const newCard = card(page, newId);
    await newCard.waitFor();
    assert.equal(await text(newCard.locator('.clone-badge')), `Clone #${first + 1}`);
    assert.equal(await card(page, `${id}.clone${first}`).count(), 0, 'the row not installed is not listed');
    await s.close();
  });

  it('auto-install installs every clone, one start every 500 ms', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const { apps, source, dialog } = await openSource(s);
    const id = pageIdOf(source);
    const first = highestClone(apps, id) + 1;
    await dialog.getByLabel('拷贝数量').fill('3');
    await dialog.getByText('拷贝完成后自动安装').click();
    assert.equal(await dialog.getByLabel('拷贝完成后自动安装').isChecked(), true);
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const rows = dialog.locator('#cloneResult .result-row');
    await eventually(async () => {
      assert.deepEqual(await rows.locator('.status').allTextContents(), ['已安装', '已安装', '已安装']);
    }, 60000);
    const installs = s.sent('/install/', 'POST');
    assert.equal(installs.length, 3);
    for (let k = 0; k < 3; k++) {
      assert.equal(new URL(installs[k].url).pathname.split('/').pop(), `${id}-clone${first + k}.wex`);
    }
    // Measured by the page: one start every 500 ms, without waiting for the earlier answers.
    const times = await fetchTimings(page, '/install/');
    assert.equal(times.length, 3);
    for (let k = 1; k < 3; k++) {
      const gap = times[k].start - times[k - 1].start;
      // Timers may fire a little late under load; the spacing stays near 500 ms.
      assert.ok(gap >= 400 && gap < 1500, `install ${k} starts ${gap} ms after the one before`);
    }
    const listed = (await listApps(page)).map(pageIdOf);
    for (let k = 0; k < 3; k++) assert.ok(listed.includes(`${id}.clone${first + k}`));
    await s.close();
  });

  it('an empty count is sent as it is and the server makes one clone', async () => {
    const s = await openPage(browser, stack.url);
    const { dialog } = await openSource(s);
    await dialog.getByLabel('拷贝数量').fill('');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const result = dialog.locator('#cloneResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '成功生成 1 个应用');
    assert.equal(/name="count"\r\n\r\n([^\r]*)\r\n/.exec(s.sent('/clone-wex')[0].body)[1], 'NaN');
    await s.close();
  });

  it('a refused install shows the error in the row and in an alert, and the button works again', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const { dialog } = await openSource(s);
    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/clone-wex')),
      dialog.getByRole('button', { name: '开始拷贝' }).click(),
    ]);
    const { sessionId } = await response.json();
    const row = dialog.locator('#cloneResult .result-row').first();
    await row.waitFor();
    // The session goes away behind the page's back, so the install is refused with 404.
    const cleanup = await page.evaluate((sid) => fetch('/cleanup/' + sid, { method: 'DELETE' }).then((r) => r.status), sessionId);
    assert.equal(cleanup, 200);
    const install = row.getByRole('button', { name: '安装' });
    for (let attempt = 0; attempt < 2; attempt++) {
      await install.click();
      await expectAlert(s, '安装失败: File not found');
      assert.equal(await text(row.locator('.status')), '安装失败: File not found');
      assert.equal(await install.isEnabled(), true);
    }
    assert.equal(s.sent('/install/').length, 2);
    await s.close();
  });
});
