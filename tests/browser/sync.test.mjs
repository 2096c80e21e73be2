// The sync dialog: candidates, selection, the result view, select-all and one-by-one installs.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import {
  card, eventually, expectAlert, fetchTimings, launchBrowser, listApps, openPage, pageIdOf, screenshot, startStack,
  text,
} from './harness.mjs';

describe('sync dialog', () => {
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

  async function openSync(s, pick) {
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const clonesOf = (a) => apps.filter((c) => c.isClone && c.basePackageId === pageIdOf(a))
      .sort((x, y) => x.cloneIndex - y.cloneIndex);
    const source = apps.find((a) => !a.isClone && pick(clonesOf(a)));
    assert.ok(source, 'the stand-in has a suitable sample app');
    await card(page, pageIdOf(source)).getByRole('button', { name: '同步克隆' }).click();
    const dialog = page.getByRole('dialog', { name: '批量同步克隆应用' });
    await dialog.waitFor();
    return { source, clones: clonesOf(source), dialog };
  }

  it('an app without clones has nothing to sync', async () => {
    const s = await openPage(browser, stack.url);
    const { source, dialog } = await openSync(s, (clones) => clones.length === 0);
    assert.equal(await text(dialog.locator('#syncSourceTitle')), source.title);
    assert.equal(await text(dialog.locator('#syncSourceId')), pageIdOf(source));
    assert.ok(await dialog.getByText('当前没有可同步的同源克隆应用').isVisible());
    assert.equal(await dialog.getByRole('button', { name: '开始同步' }).isDisabled(), true);
    await dialog.getByRole('button', { name: '取消' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await s.close();
  });

  it('lists the clones in number order, all selected; rows toggle; nothing selected disables the start', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const { clones, dialog } = await openSync(s, (c) => c.length >= 2);
    const rows = dialog.locator('#syncCandidates .check-row');
    assert.deepEqual(await rows.locator('.app-id').allTextContents(), clones.map(pageIdOf));
    assert.deepEqual(await rows.locator('.result-title').allTextContents(), clones.map((c) => c.title));
    const boxes = rows.locator('input[type=checkbox]');
    for (let i = 0; i < clones.length; i++) assert.equal(await boxes.nth(i).isChecked(), true);
    await screenshot(page, 'sync-candidates');

    const start = dialog.getByRole('button', { name: '开始同步' });
    // A click on the row's background toggles its box.
    for (let i = 0; i < clones.length; i++) {
      const box = await rows.nth(i).boundingBox();
      await page.mouse.click(box.x + box.width - 8, box.y + box.height / 2);
      assert.equal(await boxes.nth(i).isChecked(), false);
    }
    assert.equal(await start.isDisabled(), true);
    await rows.nth(0).locator('.app-id').click();
    assert.equal(await boxes.nth(0).isChecked(), true);
    assert.equal(await start.isEnabled(), true);
    await s.close();
  });

  it('syncs the chosen clones, then installs the chosen results one after the other', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const { source, clones, dialog } = await openSync(s, (c) => c.length >= 3);
    const rows = dialog.locator('#syncCandidates .check-row');
    // Leave the second clone out.
    await rows.nth(1).locator('input').uncheck();
    const chosen = clones.filter((_, i) => i !== 1).map(pageIdOf);

    const [response] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/sync-clones')),
      dialog.getByRole('button', { name: '开始同步' }).click(),
    ]);
    const answer = await response.json();
    // The specified fields as they were, and the run id the page follows the sync by.
    const { runId, ...sent } = JSON.parse(s.sent('/sync-clones')[0].body);
    assert.deepEqual(sent, { sourcePageId: pageIdOf(source), targetPageIds: chosen });
    assert.match(runId, /^[A-Za-z0-9_-]{8,64}$/);

    const result = dialog.locator('#syncResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '同步完成');
    assert.equal(await text(result.locator('.result-head p')), `成功 ${chosen.length} 个，失败 0 个，共 ${chosen.length} 个`);
    const resultRows = result.locator('.result-list .result-row');
    assert.equal(await resultRows.count(), clones.length, 'one row per candidate');
    for (let i = 0; i < clones.length; i++) {
      const row = resultRows.nth(i);
      const id = pageIdOf(clones[i]);
      assert.equal(await text(row.locator('.result-title')), clones[i].title);
      if (i === 1) {
        assert.equal(await text(row.locator('.status')), '未同步');
        assert.equal(await row.getByRole('button').count(), 0);
        assert.equal(await row.locator('input').count(), 0);
      } else {
        assert.equal(await text(row.locator('.status')), '已生成');
        assert.equal(await text(row.locator('.result-file')), answer.files[id]);
        assert.equal(await row.locator('input').isChecked(), true);
        assert.deepEqual(await row.getByRole('button').allTextContents(), ['下载', '安装']);
      }
    }
    await screenshot(page, 'sync-result');

    // Select-all follows the rows, and changes only the selection.
    const all = result.getByLabel('全选安装目标');
    assert.equal(await all.isChecked(), true);
    await resultRows.nth(0).locator('input').uncheck();
    assert.equal(await all.isChecked(), false);
    await all.check();
    assert.equal(await resultRows.nth(0).locator('input').isChecked(), true);
    await all.uncheck();
    assert.equal(await resultRows.nth(0).locator('input').isChecked(), false);
    assert.equal(await resultRows.nth(2).locator('input').isChecked(), false);
    assert.equal(await text(result.locator('.result-head p')), `成功 ${chosen.length} 个，失败 0 个，共 ${chosen.length} 个`);
    const installSelected = result.locator('#syncInstallBtn');
    await installSelected.click();
    await expectAlert(s, '请先选择需要安装的项');
    assert.equal(s.sent('/install/').length, 0);

    // A click on a result row's background toggles its box as well.
    const box = await resultRows.nth(0).boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + 4);
    assert.equal(await resultRows.nth(0).locator('input').isChecked(), true);
    await all.check();

    // Installs run strictly one after the other. The first is held until the button's state
    // while they run has been read: the service answers faster than two reads of the page.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/install/**', async (route) => {
      await held;
      await route.continue();
    });
    await installSelected.click();
    assert.equal(await text(installSelected), '安装中...');
    assert.equal(await installSelected.isDisabled(), true);
    release();
    await eventually(async () => assert.equal(await text(installSelected), '安装选中项'), 60000);
    assert.equal(await installSelected.isEnabled(), true);
    const installs = s.sent('/install/', 'POST');
    assert.deepEqual(installs.map((r) => decodeURIComponent(new URL(r.url).pathname.split('/').pop())),
      chosen.map((id) => answer.files[id]));
    const times = await fetchTimings(page, '/install/');
    assert.equal(times.length, chosen.length);
    for (let k = 1; k < times.length; k++) {
      assert.ok(times[k].start >= times[k - 1].end, 'each install waits for the answer before it');
    }
    for (const i of [0, 2]) assert.equal(await text(resultRows.nth(i).locator('.status')), '已安装');

    // 下载全部 fetches every file of the answer.
    const downloads = [];
    page.on('download', (d) => downloads.push(d.suggestedFilename()));
    await result.getByRole('button', { name: '下载全部' }).click();
    await eventually(() => assert.equal(downloads.length, chosen.length));
    assert.deepEqual(downloads.sort(), Object.values(answer.files).sort());
    assert.deepEqual(s.alerts, []);
    await s.close();
  });
});
