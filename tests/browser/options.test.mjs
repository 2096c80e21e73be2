// Clone options (名称格式, 数字颜色: sent only when changed) in the clone tab and the upload dialog,
// and cloning a clone: the form says so and offers the source.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import {
  artifactsDir, card, launchBrowser, listApps, openPage, packages, pageIdOf, readPackage, screenshot,
  startStack, text,
} from './harness.mjs';

// The text fields of a multipart request body, in order: [[name, value], ...], without the run
// id that every run carries (checked here).
function fields(body) {
  return withoutRunId([...body.matchAll(/name="([^"]+)"\r\n\r\n([^\r]*)\r\n/g)].map((m) => [m[1], m[2]]));
}

function withoutRunId(entries) {
  const ids = entries.filter(([k]) => k === 'runId');
  assert.equal(ids.length, 1);
  assert.match(ids[0][1], /^[A-Za-z0-9_-]{8,64}$/);
  return entries.filter(([k]) => k !== 'runId');
}

describe('clone options and cloning a clone', () => {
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

  async function downloadRow(page, row, name) {
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      row.getByRole('button', { name: '下载' }).click(),
    ]);
    const saved = path.join(artifactsDir, `options-${Date.now()}-${name}`);
    await download.saveAs(saved);
    return saved;
  }

  it('the clone tab sends a changed name pattern and colour, and the clone carries the name', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const source = apps.find((a) => !a.isClone && pageIdOf(a) === 'org.example.notes');
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    const dialog = page.getByRole('dialog', { name: source.title });
    await dialog.getByText('克隆选项').click();
    assert.equal(await dialog.getByLabel('名称格式').inputValue(), ' (Clone %d)');
    assert.equal(await dialog.getByLabel('数字颜色').inputValue(), '#ffffff');
    await dialog.getByLabel('名称格式').fill(' 副本%d');
    await dialog.getByLabel('数字颜色').fill('#ff8800');
    await screenshot(page, 'clone-options');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    const row = dialog.locator('#cloneResult .result-row').first();
    await row.waitFor();
    const sent = fields(s.sent('/clone-wex')[0].body);
    assert.deepEqual(sent, [['pageId', 'org.example.notes'], ['count', '1'],
      ['name_pattern', ' 副本%d'], ['icon_color', '#ff8800']]);
    const file = await text(row.locator('.result-file'));
    const n = /-clone(\d+)\.wex$/.exec(file)[1];
    const pkg = readPackage(await downloadRow(page, row, file));
    assert.match(pkg.manifest, new RegExp(`^name: Notes 副本${n}$`, 'm'));

    // Reopened, the options are back to their defaults and a default run sends today's fields.
    await dialog.getByRole('button', { name: '关闭' }).click();
    await card(page, pageIdOf(source)).getByRole('button', { name: '打开' }).click();
    assert.equal(await dialog.getByLabel('名称格式').inputValue(), ' (Clone %d)');
    assert.equal(await dialog.getByLabel('数字颜色').inputValue(), '#ffffff');
    await dialog.getByText('克隆选项').click();
    await dialog.getByLabel('名称格式').fill('');  // empty means the default
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    await dialog.locator('#cloneResult .result-row').first().waitFor();
    assert.deepEqual(fields(s.sent('/clone-wex')[1].body), [['pageId', 'org.example.notes'], ['count', '1']]);
    await s.close();
  });

  it('the upload dialog sends the options too', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    // The upload's form as the page hands it to XMLHttpRequest (the browser does not show a body
    // with a file to the test driver).
    await page.evaluate(() => {
      window.sentForms = [];
      const send = XMLHttpRequest.prototype.send;
      XMLHttpRequest.prototype.send = function (body) {
        if (body instanceof FormData) {
          window.sentForms.push([...body.entries()].map(([k, v]) => [k, typeof v === 'string' ? v : '(file)']));
        }
        return send.call(this, body);
      };
    });
    await page.locator('header').getByRole('button', { name: '上传 WEX' }).click();
    const dialog = page.getByRole('dialog', { name: '上传 WEX 文件' });
    await dialog.locator('#fileInput').setInputFiles(pk.paths.board);
    await dialog.getByText('克隆选项').click();
    await dialog.getByLabel('名称格式').fill(' #%d');
    await dialog.getByLabel('数字颜色').fill('#000000');
    await dialog.getByRole('button', { name: '开始处理' }).click();
    const row = dialog.locator('#uploadResult .result-row').first();
    await row.waitFor();
    assert.deepEqual((await page.evaluate(() => window.sentForms)).map(withoutRunId),
      [[['file', '(file)'], ['count', '1'], ['name_pattern', ' #%d'], ['icon_color', '#000000']]]);
    const pkg = readPackage(await downloadRow(page, row, 'board-clone1.wex'));
    assert.match(pkg.package, /^name: ['"]?Board #1['"]?$/m);
    await s.close();
  });

  it('an installed clone says it is one and offers to clone its source', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const apps = await listApps(page);
    const clone = apps.find((a) => a.isClone);
    const source = apps.find((a) => pageIdOf(a) === clone.basePackageId);
    await card(page, pageIdOf(clone)).click();
    const dialog = page.getByRole('dialog');
    const note = dialog.locator('#cloneOfClone');
    assert.ok(await note.isVisible());
    assert.equal(await text(note.locator('p')), `这是 ${clone.basePackageId} 的第 ${clone.cloneIndex} 号克隆。` +
      `再克隆它会叠加编号（${pageIdOf(clone)}.clone1）、名称和图标上的数字；通常应克隆源应用。`);
    await note.getByRole('button', { name: '改为克隆源应用' }).click();
    assert.equal(await text(dialog.locator('h2')), source.title);
    assert.equal(await note.isVisible(), false, 'the source is no clone');
    await dialog.getByRole('button', { name: '开始拷贝' }).click();
    await dialog.locator('#cloneResult .result-row').first().waitFor();
    assert.equal(fields(s.sent('/clone-wex')[0].body)[0][1], pageIdOf(source));
    await s.close();
  });

  it('a chosen package that is a clone (ZIP or TAR) says so and offers the installed source', async () => {
    const s = await openPage(browser, stack.url);
    const { page } = s;
    await page.locator('.app-card').first().waitFor();
    const upload = page.locator('header').getByRole('button', { name: '上传 WEX' });
    const dialog = page.getByRole('dialog', { name: '上传 WEX 文件' });
    const note = dialog.locator('#uploadCloneNote');
    // Clones of both package forms, made by the service.
    const made = {};
    for (const [key, file] of [['notes', 'notes-clone1.wex'], ['board', 'board-clone1.wex']]) {
      await upload.click();
      await dialog.locator('#fileInput').setInputFiles(pk.paths[key]);
      assert.equal(await note.isVisible(), false, `${key}.wex is no clone`);
      await dialog.getByRole('button', { name: '开始处理' }).click();
      const row = dialog.locator('#uploadResult .result-row').first();
      await row.waitFor();
      made[key] = await downloadRow(page, row, file);
      await dialog.getByRole('button', { name: '关闭' }).click();
    }
    for (const [key, id] of [['notes', 'org.example.notes'], ['board', 'org.example.board']]) {
      await upload.click();
      await dialog.locator('#fileInput').setInputFiles(made[key]);
      await note.waitFor();
      assert.equal(await text(note.locator('p')), `这个文件是 ${id} 的第 1 号克隆（${id}.clone1）。` +
        '再克隆它会叠加编号、名称和图标上的数字；通常应克隆源应用。');
      assert.ok(await note.getByRole('button', { name: '改为克隆源应用' }).isVisible(), 'the source is installed');
      await dialog.getByRole('button', { name: '关闭' }).click();
    }
    await upload.click();
    await dialog.locator('#fileInput').setInputFiles(made.notes);
    await note.getByRole('button', { name: '改为克隆源应用' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const appDialog = page.getByRole('dialog');
    assert.equal(await text(appDialog.locator('h2')), (await listApps(page)).find((a) => pageIdOf(a) === 'org.example.notes').title);
    assert.deepEqual(s.alerts, []);
    await s.close();
  });
});
