// SPDX-License-Identifier: GPL-2.0-or-later
// The page's tunnel against the interop table that the helper's code also checks.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import * as tunnel from '../src/tunnel.js';
import { readVectors } from './vectors.js';

await tunnel.ready();
const vectors = readVectors();
const text = (words) => new TextEncoder().encode(words);
const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('the table holds vectors', () => assert.ok(vectors.length >= 2));

test('keys, hellos and records come out as in the table', async () => {
  for (const v of vectors) {
    const viewerPublic = tunnel.publicKeyOfHello(v.viewer_hello);
    const sharedPublic = tunnel.publicKeyOfHello(v.shared_hello);
    assert.equal(hex(tunnel.announcingNotices(tunnel.publicKeyOf(v.viewer_private))), hex(viewerPublic));
    assert.equal(hex(tunnel.publicKeyOf(v.shared_private)), hex(sharedPublic));
    assert.equal(hex(tunnel.sharedSecret(v.viewer_private, sharedPublic)), hex(v.shared_secret));
    // The shared side ignores the announcing bit and reaches the same secret.
    assert.equal(hex(tunnel.sharedSecret(v.shared_private, viewerPublic)), hex(v.shared_secret));
    const keys = await tunnel.deriveSessionKeys(v.shared_secret, v.number, viewerPublic, sharedPublic);
    assert.equal(hex(keys.viewerToShared), hex(v.viewer_to_shared));
    assert.equal(hex(keys.sharedToViewer), hex(v.shared_to_viewer));
    const sealers = { v2s: new tunnel.RecordSealer(keys.viewerToShared), s2v: new tunnel.RecordSealer(keys.sharedToViewer) };
    const openers = { v2s: new tunnel.RecordOpener(keys.viewerToShared), s2v: new tunnel.RecordOpener(keys.sharedToViewer) };
    for (const r of v.records) {
      assert.equal(hex(sealers[r.direction].seal(r.plain, r.kind)), hex(r.record));
      assert.equal(tunnel.RecordOpener.recordSize(r.record), r.record.length);
      const opened = openers[r.direction].open(r.record);
      assert.equal(opened.kind, r.kind);
      assert.equal(hex(opened.plain), hex(r.plain));
    }
    for (const t of v.tampered)
      assert.throws(() => new tunnel.RecordOpener(keys.sharedToViewer).open(t.record), tunnel.TunnelError);
  }
});

// A session as the page runs it, with the table's shared side on the other end.
function session(v) {
  const t = new tunnel.ViewerTunnel(v.number, { privateKey: v.viewer_private });
  const seen = { sent: [], data: [], notices: [], ended: null, joined: false };
  t.onsend = (bytes) => seen.sent.push(hex(bytes));
  t.ondata = (bytes) => seen.data.push(hex(bytes));
  t.onnotice = (word) => seen.notices.push(word);
  t.onjoined = () => (seen.joined = true);
  t.onended = (reason, message) => (seen.ended = { reason, message });
  return { t, seen };
}

async function joined(v) {
  const s = session(v);
  // The repeater's greeting arrives in two pieces: nothing is sent before it is whole.
  await s.t.receive(text('RFB 000'));
  assert.deepEqual(s.seen.sent, []);
  await s.t.receive(text('.000\n'));
  assert.equal(s.seen.sent[0], hex(tunnel.idBlock(v.number)));
  assert.equal(s.seen.sent[0].length, 500);
  await s.t.receive(text('QVT 001.000\n'));
  assert.equal(s.seen.sent[1], hex(v.viewer_hello));
  await s.t.receive(v.shared_hello);
  assert.ok(s.seen.joined);
  return s;
}

test('a whole session speaks the table byte for byte', async () => {
  for (const v of vectors) {
    const s = await joined(v);
    const ours = v.records.filter((r) => r.direction === 'v2s');
    for (const r of ours) (r.plain.length ? s.t.send(r.plain) : s.t.close());
    assert.deepEqual(s.seen.sent.slice(2), ours.map((r) => hex(r.record)));
  }
  const v = vectors[0];
  const s = await joined(v);
  const theirs = v.records.filter((r) => r.direction === 's2v');
  // All of the shared side's records in one piece, as a WebSocket message may bring them.
  await s.t.receive(Uint8Array.from(Buffer.concat(theirs.map((r) => r.record))));
  assert.deepEqual(s.seen.notices, ['view-only']);
  assert.deepEqual(s.seen.data, theirs.filter((r) => r.kind === 'stream' && r.plain.length).map((r) => hex(r.plain)));
  assert.equal(s.seen.ended.reason, 'peer-ended');
});

test('a tampered record ends the session and passes nothing on', async () => {
  const v = vectors[0];
  const s = await joined(v);
  await s.t.receive(v.tampered[0].record);
  assert.deepEqual(s.seen.data, []);
  assert.equal(s.seen.ended.reason, 'error');
  assert.match(s.seen.ended.message, /authentication/);
  // Nothing after it counts, not even a record that would open.
  await s.t.receive(v.records.find((r) => r.direction === 's2v').record);
  assert.deepEqual(s.seen.data, []);
});

test('handshake faults end the session with the reason', async () => {
  const v = vectors[0];
  const cases = [
    { bytes: [text('HTTP/1.1 400')], message: /did not greet/ },
    { bytes: [text('RFB 000.000\n'), text('RFB 003.008\n')], message: /not an enciphering tunnel helper/ },
    { bytes: [text('RFB 000.000\nQVT 001.000\n'), Uint8Array.of(2, ...v.shared_hello.subarray(1))], message: /another tunnel version/ },
    { bytes: [text('RFB 000.000\nQVT 001.000\n'), Uint8Array.of(1, ...new Uint8Array(32))], message: /low-order/ },
    { bytes: [text('RFB 000.000\nQVT 001.000\n'), v.shared_hello, Uint8Array.of(0x40, 0x01)], message: /exceeds the limit/ },
    { bytes: [text('RFB 000.000\nQVT 001.000\n'), v.shared_hello, Uint8Array.of(0x80, 0x00)], message: /notice length/ },
  ];
  for (const c of cases) {
    const s = session(v);
    for (const b of c.bytes) await s.t.receive(b);
    assert.equal(s.seen.ended?.reason, 'error', String(c.message));
    assert.match(s.seen.ended.message, c.message);
  }
  const early = session(v);
  await early.t.receive(text('RFB 000.000\n'));
  await early.t.networkEnded();
  assert.equal(early.seen.ended.reason, 'error');
  const late = await joined(v);
  await late.t.networkEnded();
  assert.equal(late.seen.ended.reason, 'peer-ended');
});
