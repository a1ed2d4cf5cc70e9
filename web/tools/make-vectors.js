// SPDX-License-Identifier: GPL-2.0-or-later
// Writes the tunnel's interop table (fixed keys, so that it never changes): node tools/make-vectors.js > FILE.
// The helper's own code and the page's code must each produce every line of it.
import * as tunnel from '../src/tunnel.js';

const hex = (bytes) => (bytes.length ? Buffer.from(bytes).toString('hex') : '-');
const pattern = (size, seed) => Uint8Array.from({ length: size }, (_, i) => (i * 31 + seed * 17 + 7) & 0xff);
const text = (words) => new TextEncoder().encode(words);

const cases = [
  {
    number: '123456789',
    v2s: [['stream', text('RFB 003.008\n')], ['stream', pattern(300, 1)], ['stream', new Uint8Array(0)]],
    s2v: [['stream', text('RFB 003.008\n')], ['notice', text('view-only')], ['stream', pattern(16384, 2)],
      ['stream', new Uint8Array(0)]],
  },
  {
    number: '900000001',
    v2s: [['stream', pattern(1, 3)]],
    s2v: [['notice', text('a-word-not-known')], ['stream', pattern(64, 4)]],
  },
];

await tunnel.ready();
const lines = ['# SPDX-License-Identifier: GPL-2.0-or-later',
  '# The tunnel between a viewer side and a shared side, for fixed keys: every value in hex, "-" for none.',
  '# Made by web/tools/make-vectors.js; checked by the helper\'s code and by the page\'s code.'];
for (const [index, c] of cases.entries()) {
  const viewerPrivate = pattern(32, 10 + index);
  const sharedPrivate = pattern(32, 20 + index);
  const viewerPublic = tunnel.announcingNotices(tunnel.publicKeyOf(viewerPrivate));
  const sharedPublic = tunnel.publicKeyOf(sharedPrivate);
  const secret = tunnel.sharedSecret(viewerPrivate, sharedPublic);
  const keys = await tunnel.deriveSessionKeys(secret, c.number, viewerPublic, sharedPublic);
  lines.push('', 'vector', `number ${c.number}`, `viewer_private ${hex(viewerPrivate)}`,
    `shared_private ${hex(sharedPrivate)}`, `viewer_hello ${hex(tunnel.helloMessage(viewerPublic))}`,
    `shared_hello ${hex(tunnel.helloMessage(sharedPublic))}`, `shared_secret ${hex(secret)}`,
    `viewer_to_shared ${hex(keys.viewerToShared)}`, `shared_to_viewer ${hex(keys.sharedToViewer)}`);
  const sealers = { v2s: new tunnel.RecordSealer(keys.viewerToShared), s2v: new tunnel.RecordSealer(keys.sharedToViewer) };
  let firstShared;
  for (const direction of ['v2s', 's2v'])
    for (const [kind, plain] of c[direction]) {
      const record = sealers[direction].seal(plain, kind);
      if (direction === 's2v' && !firstShared) firstShared = record;
      lines.push(`record ${direction} ${kind} ${hex(plain)} ${hex(record)}`);
    }
  // The first shared-side record with one byte of its ciphertext changed: opening it must fail.
  const tampered = Uint8Array.from(firstShared);
  tampered[3] ^= 0x01;
  lines.push(`tampered s2v ${hex(tampered)}`, 'end');
}
console.log(lines.join('\n'));
