// The values the viewer page shares with the native side come from the one
// native header that writes them: the page build's reader finds both there,
// and the page modules take what the build puts in rather than a copy.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sharedDefine, sharedValues } from '../shared.mjs';

test('the reader takes both values from the native header, and only in its form', () => {
  const values = sharedValues();
  assert.ok(Number.isInteger(values.maxChannelMessage) && values.maxChannelMessage > 0, JSON.stringify(values));
  assert.match(values.stunUrl, /^stun:[^\s"]+$/);
  assert.deepEqual(sharedDefine(values), {
    VXR_MAX_CHANNEL_MESSAGE: String(values.maxChannelMessage), VXR_STUN_URL: JSON.stringify(values.stunUrl),
  });
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vxr-shared-'));
  try {
    const file = path.join(dir, 'h.h');
    fs.writeFileSync(file, 'inline constexpr std::size_t kMaxChannelMessage = 1\'024;\n'
      + 'inline constexpr std::string_view kStunUrl = "stun:a.example:1";\n');
    assert.deepEqual(sharedValues(file), { maxChannelMessage: 1024, stunUrl: 'stun:a.example:1' });
    fs.writeFileSync(file, 'constexpr size_t kMaxChannelMessage = 1024;\n');
    assert.throws(() => sharedValues(file), /no kMaxChannelMessage or kStunUrl line/);
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('the channel limit, the blob piece and the STUN server of the page are what the build puts in', async () => {
  globalThis.VXR_PAGE_VERSION = 'test';
  globalThis.VXR_MAX_CHANNEL_MESSAGE = 1000;
  globalThis.VXR_STUN_URL = 'stun:test.invalid:1';
  const { MAX_MESSAGE_BYTES } = await import('../assets/viewer/channels.js');
  const { BLOB_CHUNK } = await import('../assets/viewer/clip_data.js');
  const { STUN_URL } = await import('../assets/viewer/client.js');
  assert.deepEqual([MAX_MESSAGE_BYTES, BLOB_CHUNK, STUN_URL], [1000, 1000, 'stun:test.invalid:1']);
});
