import test from 'node:test';
import assert from 'node:assert/strict';
import { LABORATORIES_PATH, webAppUrl } from '../src/uploader/links.js';

test('web-app pages follow the configured origin', () => {
  const cases = [
    ['https://app.quarn.korvane.cloud', 'https://app.quarn.korvane.cloud/sections/cockpit/laboratories'],
    ['http://127.0.0.1:8123', 'http://127.0.0.1:8123/sections/cockpit/laboratories'],
    ['http://127.0.0.1:8123/', 'http://127.0.0.1:8123/sections/cockpit/laboratories'],
    ['http://[::1]:9000//', 'http://[::1]:9000/sections/cockpit/laboratories'],
  ];
  for (const [origin, expected] of cases) {
    assert.equal(webAppUrl(origin, LABORATORIES_PATH), expected, origin);
  }
});

