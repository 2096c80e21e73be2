// The manifest editor tab: version 1 and version 2 packages, the inline diff, full screen,
// the checks before saving, saving, and installing the edited package.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  artifactsDir, card, eventually, expectAlert, launchBrowser, listApps, openPage, pageIdOf,
  readPackage, screenshot, startStack, text,
} from './harness.mjs';

describe('manifest editor', () => {
  let stack;
  let browser;
  let versions; // page id -> "v1" | "v2" of every sample app that is not a clone
  before(async () => {
    stack = await startStack();
    browser = await launchBrowser();
    const s = await openPage(browser, stack.url);
    await s.page.locator('.app-card').first().waitFor();
    versions = {};
    for (const app of (await listApps(s.page)).filter((a) => !a.isClone)) {
      const id = pageIdOf(app);
      versions[id] = await s.page.evaluate((id) => fetch('/get-manifest/' + encodeURIComponent(id))
        .then((r) => r.json()).then((j) => j.version), id);
    }
    await s.close();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
  });

  function appOf(version) {
    const id = Object.keys(versions).find((k) => versions[k] === version);
    assert.ok(id, `the stand-in has a version ${version} sample app`);
    return id;
  }

  // Opens the edit tab of `id` and waits for the editor.
  async function openEditor(s, id) {
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    await card(page, id).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.waitFor();
    const answer = page.waitForResponse((r) => r.url().includes('/get-manifest/'));
    await dialog.getByRole('tab', { name: '编辑 Manifest' }).click();
    const fetched = await (await answer).json();
    await dialog.locator('#editorHost .monaco-editor').waitFor({ timeout: 30000 });
    return { dialog, fetched };
  }

  // The text of the model on show in the plain editor, read through the editor library.
  function editorText(page) {
    return page.evaluate(() => {
      const editor = window.monaco.editor.getEditors().find((e) => e.getContainerDomNode().closest('#editorHost'));
      return editor.getModel().getValue();
    });
  }

  // Types at the end of the focused editor, as a user would.
  async function typeAtEnd(page, textToType) {
    await page.keyboard.press('Control+End');
    await page.keyboard.type(textToType);
  }

  it('edits a version 1 manifest: no file tabs, diff view, full screen, save, download and install', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const id = appOf('v1');
    const { dialog, fetched } = await openEditor(s, id);
    assert.equal(fetched.version, 'v1');
    assert.equal(await dialog.locator('#fileTabs').isVisible(), false, 'no file tabs for version 1');
    assert.equal(await editorText(page), fetched.manifest);
    assert.ok(await page.evaluate(() => document.activeElement.closest('#editorHost') !== null),
      'the editor has the focus');
    assert.deepEqual(s.errors, []);

    const added = '\n# edited in the browser\n';
    await typeAtEnd(page, added);
    const edited = fetched.manifest + added;
    assert.equal(await editorText(page), edited);

    // Inline diff of the unedited text against the edit.
    const diffBtn = dialog.getByRole('button', { name: '显示 Diff 对比' });
    await diffBtn.click();
    assert.equal(await text(dialog.locator('#diffBtn')), '隐藏 Diff 对比');
    const diff = dialog.locator('#diffHost .monaco-diff-editor');
    await diff.waitFor();
    assert.equal(await dialog.locator('#editorHost').isVisible(), false);
    await eventually(async () => assert.ok(await diff.locator('.line-insert, .char-insert').count() > 0,
      'the added lines are marked'));
    // Inline, not side by side: the unedited side is only a gutter of line numbers.
    const original = await diff.locator('.editor.original').boundingBox();
    const modified = await diff.locator('.editor.modified').boundingBox();
    assert.ok(original.width < 100 && modified.width > 600, 'inline, not side by side');
    await screenshot(page, 'editor-diff');
    await dialog.locator('#diffBtn').click();
    assert.equal(await text(dialog.locator('#diffBtn')), '显示 Diff 对比');
    await dialog.locator('#editorHost .monaco-editor').waitFor();
    assert.equal(await editorText(page), edited);

    // Full screen: the dialog fills the window and the editor takes all but 200 pixels.
    await dialog.getByRole('button', { name: '全屏' }).click();
    assert.equal(await text(dialog.locator('#fullscreenBtn')), '退出全屏');
    const viewport = page.viewportSize();
    await eventually(async () => {
      const box = await page.locator('#appDialog .dialog').boundingBox();
      assert.deepEqual([box.x, box.y, box.width, box.height], [0, 0, viewport.width, viewport.height]);
      const area = await dialog.locator('#editorArea').boundingBox();
      assert.equal(Math.round(area.height), viewport.height - 200);
      const editorBox = await dialog.locator('#editorHost .monaco-editor').boundingBox();
      assert.ok(editorBox.height > viewport.height - 210, 'the editor is laid out again');
    });
    assert.ok(await dialog.getByRole('button', { name: '保存并打包' }).isVisible());
    await screenshot(page, 'editor-fullscreen');
    await dialog.locator('#fullscreenBtn').click();
    assert.equal(await text(dialog.locator('#fullscreenBtn')), '全屏');
    await eventually(async () => assert.equal(Math.round((await dialog.locator('#editorArea').boundingBox()).height), 400));

    // Save: the request carries the edit and an empty package text.
    const [saved] = await Promise.all([
      page.waitForResponse((r) => r.url().includes('/save-manifest/')),
      dialog.getByRole('button', { name: '保存并打包' }).click(),
    ]);
    const request = s.sent('/save-manifest/', 'POST')[0];
    assert.equal(new URL(request.url).pathname, '/save-manifest/' + encodeURIComponent(fetched.sessionId));
    assert.deepEqual(JSON.parse(request.body), { manifest: edited, package: '', version: 'v1', pageId: id });
    const { filename } = await saved.json();
    const result = dialog.locator('#editResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '已成功生成修改后的 WEX');
    assert.equal(await text(result.locator('.result-file')), filename);
    assert.equal(filename, `${id}-edited.wex`);
    assert.equal(await text(result.locator('.status')), '就绪');
    assert.equal(await dialog.locator('#editView').isVisible(), false);

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      result.getByRole('button', { name: '下载' }).click(),
    ]);
    assert.equal(download.suggestedFilename(), filename);
    const file = path.join(artifactsDir, 'downloaded-' + filename);
    await download.saveAs(file);
    const pkg = readPackage(file);
    assert.equal(pkg.format, 'zip');
    assert.equal(pkg.manifest, edited);

    await result.getByRole('button', { name: '安装' }).click();
    await eventually(async () => assert.equal(await text(result.locator('.status')), '已安装'), 30000);
    assert.deepEqual(s.alerts, []);
    await Promise.all([page.waitForEvent('load'), result.getByRole('button', { name: '完成' }).click()]);
    await card(page, id).waitFor();
    await s.close();
  });

  it('edits a version 2 package: file tabs keep each text, the diff follows the tab, both are saved', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const id = appOf('v2');
    const { dialog, fetched } = await openEditor(s, id);
    assert.equal(fetched.version, 'v2');
    const tabs = dialog.locator('#fileTabs');
    assert.ok(await tabs.isVisible());
    assert.deepEqual(await tabs.getByRole('tab').allTextContents(), ['manifest.yml', 'package.yml']);
    assert.equal(await editorText(page), fetched.manifest);

    await tabs.getByRole('tab', { name: 'package.yml' }).click();
    assert.equal(await editorText(page), fetched.package);
    await page.locator('#editorHost .monaco-editor .view-lines').click();
    await typeAtEnd(page, '# package edit\n');
    const editedPackage = fetched.package + '# package edit\n';
    assert.equal(await editorText(page), editedPackage);

    await tabs.getByRole('tab', { name: 'manifest.yml' }).click();
    assert.equal(await editorText(page), fetched.manifest, 'the manifest kept its own text');
    await page.keyboard.press('Control+z');
    assert.equal(await editorText(page), fetched.manifest, 'undo of the manifest does not undo the package edit');
    await tabs.getByRole('tab', { name: 'package.yml' }).click();
    assert.equal(await editorText(page), editedPackage);

    // The diff view shows the descriptor of the tab on show, and follows a tab switch.
    await dialog.getByRole('button', { name: '显示 Diff 对比' }).click();
    const diff = dialog.locator('#diffHost .monaco-diff-editor');
    await diff.waitFor();
    await eventually(async () => assert.ok(await diff.locator('.line-insert, .char-insert').count() > 0));
    await tabs.getByRole('tab', { name: 'manifest.yml' }).click();
    await eventually(async () => assert.equal(await diff.locator('.line-insert, .char-insert').count(), 0,
      'the manifest is unchanged'));
    await dialog.locator('#diffBtn').click();
    await screenshot(page, 'editor-v2');

    await dialog.getByRole('button', { name: '保存并打包' }).click();
    const result = dialog.locator('#editResult');
    await result.waitFor();
    const request = JSON.parse(s.sent('/save-manifest/', 'POST')[0].body);
    assert.deepEqual(request, { manifest: fetched.manifest, package: editedPackage, version: 'v2', pageId: id });

    const [download] = await Promise.all([
      page.waitForEvent('download'),
      result.getByRole('button', { name: '下载' }).click(),
    ]);
    const file = path.join(artifactsDir, 'downloaded-v2-' + download.suggestedFilename());
    await download.saveAs(file);
    const pkg = readPackage(file);
    assert.equal(pkg.format, 'tar');
    assert.equal(pkg.package, editedPackage);
    assert.equal(pkg.manifest, fetched.manifest);
    await s.close();
  });

  it('refuses to save an empty manifest or an empty package.yml, and saving before the fetch', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const id = appOf('v2');

    // Hold the fetch back while 保存并打包 is pressed.
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/get-manifest/**', async (route) => { await held; await route.continue(); });
    await page.locator('.app-card').first().waitFor();
    await card(page, id).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('tab', { name: '编辑 Manifest' }).click();
    assert.ok(await dialog.getByText('加载中...').isVisible());
    await dialog.getByRole('button', { name: '保存并打包' }).click();
    await expectAlert(s, '请先加载 manifest');
    release();
    await dialog.locator('#editorHost .monaco-editor').waitFor({ timeout: 30000 });
    assert.equal(await dialog.getByText('加载中...').isVisible(), false);
    await page.unroute('**/get-manifest/**');

    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await dialog.getByRole('button', { name: '保存并打包' }).click();
    await expectAlert(s, '编辑器内容为空');
    await page.locator('#editorHost .monaco-editor .view-lines').click();
    await page.keyboard.press('Control+z');
    assert.ok((await editorText(page)).length > 0, 'undo brings the manifest back');

    await dialog.locator('#fileTabs').getByRole('tab', { name: 'package.yml' }).click();
    await page.locator('#editorHost .monaco-editor .view-lines').click();
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Delete');
    await dialog.getByRole('button', { name: '保存并打包' }).click();
    await expectAlert(s, 'package.yml 内容为空');
    assert.equal(s.sent('/save-manifest/').length, 0);
    assert.equal(await text(dialog.locator('#saveBtn')), '保存并打包');
    assert.equal(await dialog.locator('#saveBtn').isEnabled(), true);

    // Reopening the dialog starts over: clone tab in front, a new fetch for the edit tab.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await card(page, id).getByRole('button', { name: '打开' }).click();
    assert.equal(await dialog.getByRole('tab', { name: '克隆' }).getAttribute('aria-selected'), 'true');
    const before = s.sent('/get-manifest/').length;
    await dialog.getByRole('tab', { name: '编辑 Manifest' }).click();
    await dialog.locator('#editorHost .monaco-editor').waitFor();
    assert.equal(s.sent('/get-manifest/').length, before + 1);
    assert.equal(await dialog.locator('#fileTabs .file-tab[aria-selected=true]').textContent(), 'manifest.yml');
    // Going back and forth between the tabs does not fetch again.
    await dialog.getByRole('tab', { name: '克隆' }).click();
    await dialog.getByRole('tab', { name: '编辑 Manifest' }).click();
    assert.equal(s.sent('/get-manifest/').length, before + 1);
    await s.close();
  });

  it('the theme button switches an open editor between vs and vs-dark', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await openEditor(s, appOf('v1'));
    const editor = page.locator('#editorHost .monaco-editor');
    assert.match(await editor.getAttribute('class'), /\bvs\b/);
    await page.evaluate(() => document.getElementById('themeBtn').click());
    await eventually(async () => assert.match(await editor.getAttribute('class'), /\bvs-dark\b/));
    await screenshot(page, 'editor-dark');
    await page.evaluate(() => document.getElementById('themeBtn').click());
    await eventually(async () => assert.doesNotMatch(await editor.getAttribute('class'), /vs-dark/));
    await s.close();
  });
});
