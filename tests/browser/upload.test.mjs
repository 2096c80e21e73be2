// The upload dialog: picker and drop, wrong file types, a refusal by the server, auto-install,
// and markup in an installed app's title shown as text.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  card, dropFile, eventually, expectAlert, launchBrowser, listApps, openPage, packages, screenshot,
  startStack, text,
} from './harness.mjs';

describe('upload dialog', () => {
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

  async function openUpload(s) {
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    const dialog = page.getByRole('dialog', { name: '上传 WEX 文件' });
    await dialog.waitFor();
    return dialog;
  }

  it('opens reset, and a file from the picker is uploaded and cloned', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openUpload(s);
    const start = dialog.getByRole('button', { name: '开始处理' });
    assert.equal(await start.isDisabled(), true, 'nothing to process before a file is chosen');
    assert.equal(await text(dialog.locator('.drop-zone p').first()), '点击选择 WEX 文件或拖拽到此处');
    assert.equal(await text(dialog.locator('.drop-zone .hint')), '支持 .wex 格式');
    assert.equal(await dialog.locator('#fileInput').getAttribute('accept'), '.wex');
    await eventually(async () => assert.equal(await page.evaluate(() => document.activeElement.id), 'dropZone'));

    // The drop area opens the picker.
    const [chooser] = await Promise.all([page.waitForEvent('filechooser'), dialog.locator('#dropZone').click()]);
    await chooser.setFiles(pk.paths.notes);
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: notes.wex');
    assert.equal(await start.isEnabled(), true);
    await screenshot(page, 'upload-chosen');

    await dialog.getByLabel('拷贝数量').fill('3');
    const [uploaded] = await Promise.all([
      page.waitForResponse((r) => r.url().endsWith('/upload')),
      start.click(),
    ]);
    const { sessionId } = await uploaded.json();
    const result = dialog.locator('#uploadResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '成功生成 3 个应用');
    assert.deepEqual(await result.locator('.result-file').allTextContents(),
      ['notes-clone1.wex', 'notes-clone2.wex', 'notes-clone3.wex']);
    assert.deepEqual(await result.locator('.status').allTextContents(), ['就绪', '就绪', '就绪']);
    assert.equal(s.sent('/install/').length, 0, 'no install without auto-install');
    // (The file names show that the server got the file's own name and the count.)

    // 下载全部 downloads every file, 300 ms apart.
    await page.evaluate(() => {
      // Note when the page starts each download link.
      window.linkClicks = [];
      const click = HTMLAnchorElement.prototype.click;
      HTMLAnchorElement.prototype.click = function () {
        window.linkClicks.push({ href: this.getAttribute('href'), at: performance.now() });
        return click.call(this);
      };
    });
    const downloads = [];
    page.on('download', (d) => downloads.push(d.suggestedFilename()));
    await result.getByRole('button', { name: '下载全部' }).click();
    await eventually(() => assert.equal(downloads.length, 3));
    assert.deepEqual(downloads, ['notes-clone1.wex', 'notes-clone2.wex', 'notes-clone3.wex']);
    const clicks = await page.evaluate(() => window.linkClicks);
    assert.deepEqual(clicks.map((c) => c.href), downloads.map((f) => `/download/${sessionId}/${f}`));
    for (let k = 1; k < 3; k++) {
      const gap = clicks[k].at - clicks[k - 1].at;
      assert.ok(gap >= 240 && gap < 1000, `download ${k} starts ${gap} ms after the one before`);
    }

    // Reopening starts from a clean form.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'hidden' });
    await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    assert.ok(await dialog.locator('#uploadForm').isVisible());
    assert.equal(await dialog.locator('#chosenFile').isVisible(), false);
    assert.equal(await start.isDisabled(), true);
    assert.equal(await dialog.getByLabel('拷贝数量').inputValue(), '1');
    await s.close();
  });

  it('takes a dropped .wex, highlighting the area while it is dragged over', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openUpload(s);
    const zone = dialog.locator('#dropZone');
    const accent = 'rgb(218, 119, 86)';
    assert.notEqual(await zone.evaluate((z) => getComputedStyle(z).borderTopColor), accent);
    // (The colour changes with a short transition.)
    await dropFile(page, '#dropZone', 'board.wex', fs.readFileSync(pk.paths.board), async () => {
      await eventually(async () => assert.equal(await zone.evaluate((z) => getComputedStyle(z).borderTopColor), accent));
    });
    await eventually(async () => assert.equal(await zone.evaluate((z) => getComputedStyle(z).borderTopColor), 'rgb(224, 224, 224)'));
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: board.wex');
    await dialog.getByRole('button', { name: '开始处理' }).click();
    const result = dialog.locator('#uploadResult');
    await result.waitFor();
    assert.deepEqual(await result.locator('.result-file').allTextContents(), ['board-clone1.wex']);
    await s.close();
  });

  it('refuses a dropped file that is not .wex and keeps the earlier choice', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openUpload(s);
    // Nothing chosen yet: the refusal leaves nothing chosen.
    await dropFile(page, '#dropZone', 'readme.txt', fs.readFileSync(pk.paths.text));
    await expectAlert(s, '请选择 .wex 格式的文件');
    assert.equal(await dialog.locator('#chosenFile').isVisible(), false);
    assert.equal(await dialog.getByRole('button', { name: '开始处理' }).isDisabled(), true);
    // With a file chosen, the refusal keeps it.
    await dialog.locator('#fileInput').setInputFiles(pk.paths.notes);
    await dropFile(page, '#dropZone', 'picture.png', Buffer.from('png'));
    await expectAlert(s, '请选择 .wex 格式的文件');
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: notes.wex');
    assert.equal(await dialog.getByRole('button', { name: '开始处理' }).isEnabled(), true);
    assert.equal(s.sent('/upload').length, 0);
    await s.close();
  });

  it('a package the server cannot clone gives 上传失败，请重试 and leaves the form as it was', async () => {
    const s = await openPage(browser, stack.url);
    const dialog = await openUpload(s);
    await dialog.locator('#fileInput').setInputFiles(pk.paths.notpackage);
    const start = dialog.getByRole('button', { name: '开始处理' });
    await start.click();
    await expectAlert(s, '上传失败，请重试');
    assert.equal(await text(start), '开始处理');
    assert.equal(await start.isEnabled(), true);
    assert.ok(await dialog.locator('#uploadForm').isVisible());
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: broken.wex');
    await s.close();
  });

  it('auto-installs an upload, and an installed title with markup is shown as text', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const dialog = await openUpload(s);
    await dialog.locator('#fileInput').setInputFiles(pk.paths.hostile);
    await dialog.getByText('拷贝完成后自动安装').click();
    await dialog.getByRole('button', { name: '开始处理' }).click();
    const row = dialog.locator('#uploadResult .result-row');
    await eventually(async () => assert.equal(await text(row.locator('.status')), '已安装'), 30000);

    await Promise.all([page.waitForEvent('load'), dialog.getByRole('button', { name: '完成' }).click()]);
    const hostile = card(page, 'org.example.hostile.clone1');
    await hostile.waitFor();
    const app = (await listApps(page)).find((a) => a.deploy_id === 'org.example.hostile.clone1');
    assert.ok(app.title.includes('<img'), 'the stand-in lists the title as the package has it');
    assert.equal(await text(hostile.locator('.app-title')), app.title);
    assert.equal(await page.locator('.app-title img, .app-title b').count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);

    // The search term and the dialog title are text as well.
    await page.getByPlaceholder('搜索应用名称或包名...').fill('<img');
    assert.equal(await page.locator('.app-card').count(), 1);
    await hostile.click();
    assert.equal(await text(page.getByRole('dialog').locator('h2')), app.title);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    await s.close();
  });
});
