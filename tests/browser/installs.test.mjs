// Choosing what to sync (全选, 已选 n / N, the versions of clone and source) and installing many
// rows: the running count "已安装 n/N" with its failures, and no second install of a row
// already installed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  card, eventually, expectAlert, launchBrowser, listApps, openPage, pageIdOf, screenshot, startStack, text,
} from './harness.mjs';

describe('sync choice and install counts', () => {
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

  async function openSync(page, sourceId) {
    await page.locator('.app-card').first().waitFor();
    await card(page, sourceId).getByRole('button', { name: '同步克隆' }).click();
    const dialog = page.getByRole('dialog', { name: '批量同步克隆应用' });
    await dialog.waitFor();
    return dialog;
  }

  it('全选 ticks or unticks every candidate, and 已选 n / N follows the choice', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openSync(page, 'org.example.notes');
    const all = dialog.getByLabel('全选', { exact: true });
    const count = dialog.locator('#syncSelCount');
    const boxes = dialog.locator('#syncCandidates input[type=checkbox]');
    const start = dialog.getByRole('button', { name: '开始同步' });
    const n = await boxes.count();
    assert.ok(n >= 3);
    assert.equal(await all.isChecked(), true);
    assert.equal(await text(count), `已选 ${n} / ${n}`);
    await all.uncheck();
    for (let i = 0; i < n; i++) assert.equal(await boxes.nth(i).isChecked(), false);
    assert.equal(await text(count), `已选 0 / ${n}`);
    assert.equal(await start.isDisabled(), true);
    await boxes.nth(1).check();
    assert.equal(await text(count), `已选 1 / ${n}`);
    assert.equal(await all.isChecked(), false);
    assert.equal(await all.evaluate((b) => b.indeterminate), true);
    assert.equal(await start.isEnabled(), true);
    await all.check();
    for (let i = 0; i < n; i++) assert.equal(await boxes.nth(i).isChecked(), true);
    assert.equal(await text(count), `已选 ${n} / ${n}`);
    // The choice is what is sent.
    await boxes.nth(0).uncheck();
    await start.click();
    await dialog.locator('#syncResult').waitFor();
    assert.equal(JSON.parse(s.sent('/sync-clones')[0].body).targetPageIds.length, n - 1);
    await s.close();
  });

  it('shows each clone\'s version beside the source\'s and marks those behind', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    // The source moves on to 2.0.0 through the manifest editor's routes; its clones stay behind.
    const installed = await page.evaluate(async () => {
      const got = await (await fetch('/get-manifest/org.example.notes')).json();
      const manifest = got.manifest.replace(/^version: .*$/m, 'version: 2.0.0');
      const saved = await (await fetch('/save-manifest/' + got.sessionId, {
        method: 'POST', headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ manifest, package: '', version: got.version, pageId: got.pageId }),
      })).json();
      return (await fetch(`/install/${saved.sessionId}/${encodeURIComponent(saved.filename)}`, { method: 'POST' })).status;
    });
    assert.equal(installed, 200);
    await page.reload();
    const apps = await listApps(page);
    const clones = apps.filter((a) => a.isClone && a.basePackageId === 'org.example.notes')
      .sort((x, y) => x.cloneIndex - y.cloneIndex);
    assert.equal(apps.find((a) => pageIdOf(a) === 'org.example.notes').version, '2.0.0');
    const dialog = await openSync(page, 'org.example.notes');
    assert.equal(await text(dialog.locator('#syncSourceVersion')), '版本 2.0.0');
    const rows = dialog.locator('#syncCandidates .check-row');
    for (let i = 0; i < clones.length; i++) {
      assert.equal(await text(rows.nth(i).locator('.cand-version')), `版本 ${clones[i].version}，源 2.0.0`);
      assert.equal(await text(rows.nth(i).locator('.behind-mark')), '落后于源');
    }
    await screenshot(page, 'sync-versions');

    // Synced and installed, the first clone is level with its source.
    await dialog.getByLabel('全选', { exact: true }).uncheck();
    await rows.nth(0).locator('input').check();
    await dialog.getByRole('button', { name: '开始同步' }).click();
    await dialog.locator('#syncResult').waitFor();
    await dialog.locator('#syncInstallBtn').click();
    await eventually(async () => assert.equal(await text(dialog.locator('#syncInstallBtn')), '安装选中项'), 30000);
    await page.reload();
    const again = await openSync(page, 'org.example.notes');
    const first = again.locator('#syncCandidates .check-row').nth(0);
    assert.equal(await text(first.locator('.cand-version')), '版本 2.0.0，源 2.0.0');
    assert.equal(await first.locator('.behind-mark').count(), 0);
    assert.equal(await again.locator('#syncCandidates .behind-mark').count(), clones.length - 1);
    await s.close();
  });

  it('安装选中项 counts 已安装 n/N with failures, and a second press installs only what is left', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openSync(page, 'org.example.notes');
    await dialog.getByRole('button', { name: '开始同步' }).click();
    const result = dialog.locator('#syncResult');
    await result.waitFor();
    const files = await result.locator('.result-file').allTextContents();
    assert.ok(files.length >= 3);
    // The second install is refused once.
    let refuse = true;
    await page.route(`**/install/**/${files[1]}`, async (route) => {
      if (refuse) {
        refuse = false;
        await route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"disk full"}' });
      } else {
        await route.continue();
      }
    });
    const install = result.locator('#syncInstallBtn');
    const line = result.locator('.install-count');
    await install.click();
    await expectAlert(s, '安装失败: disk full');
    await eventually(async () => assert.equal(await text(install), '安装选中项'), 30000);
    assert.equal(await text(line), `已安装 ${files.length - 1}/${files.length}，失败 1`);
    assert.equal(s.sent('/install/').length, files.length);

    await install.click();
    await eventually(async () => assert.equal(await text(line), `已安装 ${files.length}/${files.length}`), 30000);
    await eventually(async () => assert.equal(await text(install), '安装选中项'));
    const installs = s.sent('/install/').map((r) => decodeURIComponent(new URL(r.url).pathname.split('/').pop()));
    assert.equal(installs.length, files.length + 1, 'only the failed row again');
    assert.equal(installs[installs.length - 1], files[1]);
    // Everything installed: a third press sends nothing and keeps the count.
    await install.click();
    await eventually(async () => assert.equal(await text(install), '安装选中项'));
    assert.equal(s.sent('/install/').length, files.length + 1);
    assert.equal(await text(line), `已安装 ${files.length}/${files.length}`);
    await screenshot(page, 'sync-installed');
    await s.close();
  });

  it('auto-install counts 已安装 n/N in the clone result', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    await card(page, 'org.example.board').getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('拷贝数量').fill('3');
    await dialog.getByText('拷贝完成后自动安装').click();
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const line = dialog.locator('#cloneResult .install-count');
    await line.waitFor();
    assert.match(await text(line), /^已安装 [0-2]\/3$/);
    await eventually(async () => assert.equal(await text(line), '已安装 3/3'), 60000);
    assert.equal(s.sent('/install/').length, 3);
    await s.close();
  });
});
