import test from 'node:test';
import assert from 'node:assert/strict';
import { rateText, tailTruncate, seedProgress, errorText, baseName, fileCount } from '../src/lib/format.js';

test('rate text chooses the decimal unit before rounding', () => {
  const cases = [
    [999, '999 B/s'],
    [1000, '1.0 KB/s'],
    [1_234_567, '1.2 MB/s'],
    [999_950, '1000.0 KB/s'],
    [999_949, '999.9 KB/s'],
    [5e12, '5.0 TB/s'],
    [2.5e15, '2500.0 TB/s'],
    [0.4, '0 B/s'],
    [0, '0 B/s'],
    [-5, '0 B/s'],
    [NaN, '0 B/s'],
    [Infinity, '0 B/s'],
    [null, '0 B/s'],
    ['1000', '0 B/s'],
  ];
  for (const [value, text] of cases) assert.equal(rateText(value), text, `rate of ${value}`);
});

test('tail truncation keeps the last 39 code units after an ellipsis', () => {
  const forty = 'a'.repeat(30) + '0123456789';
  assert.equal(tailTruncate(forty), forty);
  const fortyOne = 'X' + forty;
  assert.equal(tailTruncate(fortyOne), '…' + forty.slice(1));
  assert.equal(tailTruncate(fortyOne).length, 40);
  // An astral character counts as two units, as the web platform counts.
  const astral = '😀'.repeat(20);
  assert.equal(tailTruncate(astral), astral);
  assert.equal(tailTruncate('b' + astral).length, 40);
  assert.equal(tailTruncate(''), '');
});

test('seeding percentage floors, caps and survives a zero total', () => {
  assert.deepEqual(seedProgress(10, 3), { done: 7, total: 10, percent: 70 });
  assert.deepEqual(seedProgress(3, 2), { done: 1, total: 3, percent: 33 });
  assert.deepEqual(seedProgress(3, 1), { done: 2, total: 3, percent: 67 });
  assert.deepEqual(seedProgress(10, 12), { done: 0, total: 10, percent: 0 });
  assert.deepEqual(seedProgress(0, 0), { done: 0, total: 0, percent: 0 });
  assert.deepEqual(seedProgress(0, 5), { done: 0, total: 0, percent: 0 });
  assert.deepEqual(seedProgress(8, 0), { done: 8, total: 8, percent: 100 });
});

test('error text shows a message alone and never the kind or hint', () => {
  const toolError = { kind: 'KEY_REJECTED', retryable: false, message: 'Quarn refused the key.', hint: 'h', http_status: 401 };
  assert.equal(errorText(toolError), 'Quarn refused the key.');
  assert.equal(errorText('plain words'), 'plain words');
  assert.equal(errorText(''), '');
  assert.equal(errorText(new Error('broken')), 'broken');
  assert.equal(errorText(new TypeError('')), 'TypeError');
  assert.equal(errorText(42), '42');
  assert.equal(errorText({ message: '' }), '[object Object]');
  assert.equal(errorText({ message: 7 }), '[object Object]');
  assert.equal(errorText(null), 'null');
  assert.equal(errorText(undefined), 'undefined');
});

test('base names take backslashes as slashes', () => {
  assert.equal(baseName('/home/ana/run 1/plate.csv'), 'plate.csv');
  assert.equal(baseName('C:\\data\\run\\img.tif'), 'img.tif');
  assert.equal(baseName('/home/ana/folder/'), 'folder');
  assert.equal(baseName('single'), 'single');
});

test('file counts use the singular for one', () => {
  assert.equal(fileCount(1), '1 file');
  assert.equal(fileCount(0), '0 files');
  assert.equal(fileCount(12), '12 files');
});
