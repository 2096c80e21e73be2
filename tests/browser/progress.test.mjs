// Long runs: the upload's progress bar and its 取消, the dialog's lock while a request is in
// flight, results kept when their dialog closes, and the client side of the service's run
// progress (GET and DELETE /progress/<runId>), with the progress answers played by the test.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  card, dropFile, eventually, launchBrowser, listApps, openPage, packages, pageIdOf, screenshot,
  startStack, text,
} from './harness.mjs';

// The multipart field `name` of a request body.
function field(body, name) {
  const m = new RegExp(`name="${name}"\\r\\n\\r\\n([^\\r]*)\\r\\n`).exec(body);
  return m ? m[1] : null;
}

describe('long runs', () => {
  let stack;
  let browser;
  let pk;
  let big;
  before(async () => {
    pk = packages();
    big = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'wex-browser-big-')), 'big.wex');
    fs.writeFileSync(big, crypto.randomBytes(3 << 20));
    stack = await startStack();
    browser = await launchBrowser();
  });
  after(async () => {
    await browser?.close();
    await stack?.stop();
    if (big) fs.rmSync(path.dirname(big), { recursive: true, force: true });
  });

  async function openUpload(s) {
    await s.page.locator('.app-card').first().waitFor();
    await s.page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    const dialog = s.page.getByRole('dialog', { name: '上传 WEX 文件' });
    await dialog.waitFor();
    return dialog;
  }

  it('an upload shows its bytes going out on a bar and in per cent, and 取消 stops it', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    // A slow line: 3 MiB at 384 KiB/s take about 8 s.
    const cdp = await s.context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', {
      offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 384 * 1024,
    });
    const dialog = await openUpload(s);
    await dialog.locator('#fileInput').setInputFiles(big);
    const start = dialog.getByRole('button', { name: '开始处理' });
    await start.click();

    const bar = dialog.getByRole('progressbar', { name: '上传进度' });
    await bar.waitFor();
    const line = dialog.locator('#uploadProgress .progress-text');
    const seen = [];
    await eventually(async () => {
      const value = await bar.evaluate((b) => b.value);
      if (!seen.includes(value)) seen.push(value);
      assert.ok(seen.filter((v) => v > 0 && v < 100).length >= 2, `values so far: ${seen}`);
    }, 30000, 100);
    for (let k = 1; k < seen.length; k++) assert.ok(seen[k] >= seen[k - 1], `the bar never goes back: ${seen}`);
    assert.match(await text(line), /^上传中 \d{1,2}% · [\d.]+ (KB|MB) \/ 3\.0 MB$/);
    const pct = Number(/上传中 (\d+)%/.exec(await text(line))[1]);
    assert.ok(pct > 0 && pct < 100);
    assert.equal(await text(dialog.locator('#uploadStartBtn')), '处理中...');
    assert.equal(await dialog.locator('#uploadStartBtn').isDisabled(), true);
    await screenshot(page, 'upload-progress');

    await dialog.locator('#uploadProgress').getByRole('button', { name: '取消' }).click();
    await dialog.locator('#uploadProgress').waitFor({ state: 'hidden' });
    assert.equal(await text(start), '开始处理');
    assert.equal(await start.isEnabled(), true);
    assert.ok(await dialog.locator('#uploadForm').isVisible());
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: big.wex');
    assert.deepEqual(s.alerts, [], 'a cancelled upload is no failure');
    assert.equal(s.sent('/upload').length, 1);
    // The list of this visit's runs says it was cancelled.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await page.getByRole('button', { name: /本次结果/ }).click();
    const runs = page.getByRole('dialog', { name: '本次结果' });
    assert.deepEqual(await runs.locator('.result-row .status').allTextContents(), ['已取消']);
    assert.deepEqual(await runs.locator('.result-row .result-title').allTextContents(), ['上传 big.wex']);
    await s.close();
  });

  it('while an upload is in flight nothing in its dialog sends another; closed, its result is kept', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/upload', async (route) => { await held; await route.continue(); });
    const dialog = await openUpload(s);
    assert.equal(await page.getByRole('button', { name: /本次结果/ }).count(), 0, 'no runs yet');
    await dialog.locator('#fileInput').setInputFiles(pk.paths.notes);
    const start = dialog.locator('#uploadStartBtn');
    await start.click();
    await dialog.getByRole('progressbar', { name: '上传进度' }).waitFor();
    assert.equal(await text(start), '处理中...');

    // The picker does not open, a dropped file is not taken, the button stays disabled.
    let choosers = 0;
    page.on('filechooser', () => { choosers++; });
    assert.equal(await dialog.locator('#dropZone').getAttribute('aria-disabled'), 'true');
    // (Playwright itself refuses to click what is marked disabled: the events are sent directly.)
    await dialog.locator('#dropZone').dispatchEvent('click');
    await dialog.locator('#dropZone').focus();
    await page.keyboard.press('Enter');
    await dropFile(page, '#dropZone', 'board.wex', fs.readFileSync(pk.paths.board));
    assert.equal(await text(dialog.locator('#chosenFile')), '已选择: notes.wex');
    assert.equal(await dialog.locator('#uploadStartBtn').isDisabled(), true);
    await start.click({ force: true }).catch(() => {});
    await page.waitForTimeout(300);
    assert.equal(choosers, 0);
    assert.equal(s.sent('/upload').length, 1);

    // Closed while it runs: the result arrives later and is kept in the list of this visit.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const runsBtn = page.getByRole('button', { name: /本次结果/ });
    assert.equal(await text(runsBtn.locator('.runs-count')), '1');
    release();
    await runsBtn.click();
    const runs = page.getByRole('dialog', { name: '本次结果' });
    await eventually(async () => assert.deepEqual(await runs.locator('.status').allTextContents(), ['成功生成 1 个应用']));
    await runs.getByRole('button', { name: '查看' }).click();
    await runs.waitFor({ state: 'hidden' });
    const result = dialog.locator('#uploadResult');
    await result.waitFor();
    assert.equal(await text(result.locator('h3')), '成功生成 1 个应用');
    assert.deepEqual(await result.locator('.result-file').allTextContents(), ['notes-clone1.wex']);
    // Installed from there, closed and reopened again: the row keeps its state.
    await result.getByRole('button', { name: '安装' }).click();
    await eventually(async () => assert.equal(await text(result.locator('.status').first()), '已安装'), 30000);
    await dialog.getByRole('button', { name: '关闭' }).click();
    await runsBtn.click();
    await runs.getByRole('button', { name: '查看' }).click();
    assert.equal(await text(dialog.locator('#uploadResult .status').first()), '已安装');
    assert.deepEqual(s.alerts, []);

    // A fresh opening of the dialog starts from the form as always.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    assert.ok(await dialog.locator('#uploadForm').isVisible());
    assert.equal(await dialog.locator('#uploadResult').isVisible(), false);

    // 完成 ends the visit's list with the reload.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await runsBtn.click();
    await runs.getByRole('button', { name: '查看' }).click();
    await Promise.all([page.waitForEvent('load'), dialog.getByRole('button', { name: '完成' }).click()]);
    await page.locator('.app-card').first().waitFor();
    assert.equal(await page.getByRole('button', { name: /本次结果/ }).count(), 0);
    await s.close();
  });

  it('a clone run holds its dialog: no second request, no tab switch, the result kept when closed', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    let release;
    const held = new Promise((resolve) => { release = resolve; });
    await page.route('**/clone-wex', async (route) => { await held; await route.continue(); });
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone);
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const startBtn = dialog.locator('#cloneStartBtn');
    assert.equal(await text(startBtn), '处理中...');
    for (const tab of ['克隆', '编辑 Manifest']) {
      assert.equal(await dialog.getByRole('tab', { name: tab }).isDisabled(), true, tab);
    }
    assert.equal(s.sent('/get-manifest/').length, 0);
    await dialog.getByRole('button', { name: '关闭' }).click();
    release();
    const runsBtn = page.getByRole('button', { name: /本次结果/ });
    await runsBtn.click();
    const runs = page.getByRole('dialog', { name: '本次结果' });
    await eventually(async () => assert.deepEqual(await runs.locator('.status').allTextContents(), ['成功生成 1 个应用']));
    assert.deepEqual(await runs.locator('.result-title').allTextContents(), [`克隆 ${source.title}`]);
    await runs.getByRole('button', { name: '查看' }).click();
    assert.equal(await text(dialog.locator('h2')), source.title);
    assert.equal(await text(dialog.locator('#cloneResult h3')), '成功生成 1 个应用');
    assert.equal(await dialog.getByRole('tab', { name: '编辑 Manifest' }).isEnabled(), true);
    assert.equal(s.sent('/clone-wex').length, 1);
    assert.deepEqual(s.alerts, []);
    await s.close();
  });

  it('the runs of the page are followed on the real service to their end', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    const progressOf = async (runId) => {
      const r = await page.request.get(`${stack.url}/progress/${runId}`);
      return r.status() === 200 ? r.json() : r.status();
    };
    await page.locator('.app-card').first().waitFor();
    const source = (await listApps(page)).find((a) => !a.isClone);
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('拷贝数量').fill('3');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    await dialog.locator('#cloneResult').waitFor();
    const cloneRun = field(s.sent('/clone-wex')[0].body, 'runId');
    assert.deepEqual(await progressOf(cloneRun), { phase: 'done', done: 3, total: 3 });
    await dialog.getByRole('button', { name: '关闭' }).click();

    let body = null;
    await page.route('**/upload', async (route) => {
      body = route.request().postDataBuffer().toString('latin1');
      await route.continue();
    });
    const upload = await openUpload(s);
    await upload.locator('#fileInput').setInputFiles(pk.paths.notes);
    await upload.getByLabel('拷贝数量').fill('2');
    await upload.getByRole('button', { name: '开始处理' }).click();
    await upload.locator('#uploadResult').waitFor();
    // The run id comes first, so that the service follows the file as it arrives.
    assert.ok(body.indexOf('name="runId"') < body.indexOf('name="file"'));
    assert.deepEqual(await progressOf(field(body, 'runId')), { phase: 'done', done: 2, total: 2 });
    assert.equal(await progressOf('never-started-run'), 404);
    assert.deepEqual(s.alerts, []);
    await s.close();
  });

  // The service's progress of runs, with the progress answers played by the test.
  async function openWithRunIds(progressAnswers) {
    const s = await openPage(browser, stack.url, { goto: false });
    const { page } = s;
    const progress = [];
    await page.route('**/progress/**', async (route) => {
      const req = route.request();
      const runId = decodeURIComponent(new URL(req.url()).pathname.split('/').pop());
      progress.push({ method: req.method(), runId });
      const answer = progressAnswers(req.method(), progress.filter((p) => p.method === req.method()).length);
      await route.fulfill({ status: answer.status, contentType: 'application/json', body: JSON.stringify(answer.body) });
    });
    await page.goto(stack.url + '/');
    await page.locator('.app-card').first().waitFor();
    return { s, page, progress };
  }

  it('with run ids on, a clone run shows n / N from the service and 取消 cancels it there', async () => {
    const { s, page, progress } = await openWithRunIds((method, n) => (method === 'GET'
      ? { status: 200, body: { phase: 'cloning', done: Math.min(n, 2), total: 3 } }
      : { status: 200, body: { phase: 'cancelled', done: 2, total: 3 } }));
    await page.route('**/clone-wex', async () => { /* held until cancelled */ });
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone);
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog');
    await dialog.getByLabel('拷贝数量').fill('3');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const line = dialog.locator('#cloneProgress .progress-text');
    await eventually(async () => assert.equal(await text(line), '2 / 3'));
    const bar = dialog.getByRole('progressbar', { name: '克隆进度' });
    assert.ok(Math.abs((await bar.evaluate((b) => b.value)) - 66.7) < 0.1);

    const body = s.sent('/clone-wex')[0].body;
    const runId = field(body, 'runId');
    assert.match(runId, /^[A-Za-z0-9_-]{8,64}$/);
    assert.equal(field(body, 'pageId'), pageIdOf(source));
    assert.ok(progress.every((p) => p.runId === runId));

    await dialog.locator('#cloneProgress').getByRole('button', { name: '取消' }).click();
    await eventually(() => assert.ok(progress.some((p) => p.method === 'DELETE')));
    assert.deepEqual(progress.filter((p) => p.method === 'DELETE').map((p) => p.runId), [runId]);
    await dialog.locator('#cloneProgress').waitFor({ state: 'hidden' });
    assert.equal(await text(dialog.locator('#cloneStartBtn')), '开始拷贝');
    assert.equal(await dialog.locator('#cloneStartBtn').isEnabled(), true);
    assert.deepEqual(s.alerts, []);
    await s.close();
  });

  it('with run ids on, an upload goes on to 生成中 n / N; without progress (404) it only waits', async () => {
    let answers = 'progress';
    const { s, page, progress } = await openWithRunIds((method, n) => (answers === 'progress'
      ? { status: 200, body: { phase: n < 2 ? 'extracting' : 'cloning', done: n < 2 ? 0 : 1, total: 2 } }
      : { status: 404, body: { error: 'unknown run' } }));
    let release;
    let held = new Promise((resolve) => { release = resolve; });
    await page.route('**/upload', async (route) => { await held; await route.continue(); });
    const dialog = await openUpload(s);
    await dialog.locator('#fileInput').setInputFiles(pk.paths.notes);
    await dialog.getByLabel('拷贝数量').fill('2');
    await dialog.getByRole('button', { name: '开始处理' }).click();
    const line = dialog.locator('#uploadProgress .progress-text');
    await eventually(async () => assert.equal(await text(line), '生成中 1 / 2'));
    assert.match(field(s.sent('/upload')[0].body, 'runId'), /^[A-Za-z0-9_-]{8,64}$/);
    release();
    await dialog.locator('#uploadResult').waitFor();
    assert.equal(await text(dialog.locator('#uploadResult h3')), '成功生成 2 个应用');

    // No progress for this run: one question, then the page just waits for the answer.
    answers = 'none';
    held = new Promise((resolve) => { release = resolve; });
    const before = progress.length;
    await dialog.getByRole('button', { name: '关闭' }).click();
    await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    await dialog.locator('#fileInput').setInputFiles(pk.paths.notes);
    await dialog.getByRole('button', { name: '开始处理' }).click();
    await eventually(() => assert.equal(progress.length, before + 1));
    await page.waitForTimeout(1500);
    assert.equal(progress.length, before + 1, 'a 404 ends the questions');
    assert.match(await text(line), /^上传中 /, 'the page shows what it knows itself');
    release();
    await dialog.locator('#uploadResult').waitFor();
    assert.deepEqual(s.alerts, []);
    await s.close();
  });
});
