// SPDX-License-Identifier: GPL-2.0-or-later
// The viewer side of the tunnel (docs/tunnel-protocol.md), byte for byte as the helper speaks it:
// X25519 from libsodium, HKDF-SHA256 from WebCrypto, ChaCha20-Poly1305 records from libsodium.
// It does no input or output: bytes from the network go into receive(), bytes for it come out
// through onsend, so the tests drive the same code the page runs.
import sodium from 'libsodium-wrappers';

export const idBlockSize = 250;
export const viewerGreeting = 'RFB 000.000\n';
export const tunnelGreeting = 'QVT 001.000\n';
export const helloVersion = 1;
export const helloSize = 33;
export const maxRecordPlaintext = 16384;
export const maxNoticeSize = 64;
const headerSize = 2;
const tagSize = 16;
const noticeFlag = 0x8000;
const kdfSalt = 'quorvin tunnel v1';

export class TunnelError extends Error {}

const ascii = (text) => new TextEncoder().encode(text);

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((sum, part) => sum + part.length, 0));
  let at = 0;
  for (const part of parts) {
    out.set(part, at);
    at += part.length;
  }
  return out;
}

export const ready = () => sodium.ready;

export function idBlock(number) {
  if (!/^[0-9]{1,246}$/.test(number)) throw new TunnelError('the number holds digits only');
  const block = new Uint8Array(idBlockSize);
  block.set(ascii('ID:' + number));
  return block;
}

export function publicKeyOf(privateKey) {
  return sodium.crypto_scalarmult_base(privateKey);
}

// The top bit of the key's last byte tells the shared side that this side reads notices; X25519
// ignores it, and the keys bind the bytes as sent.
export function announcingNotices(publicKey) {
  const announced = Uint8Array.from(publicKey);
  announced[31] |= 0x80;
  return announced;
}

export function helloMessage(publicKey) {
  return concat(Uint8Array.of(helloVersion), publicKey);
}

export function publicKeyOfHello(message) {
  if (message.length !== helloSize || message[0] !== helloVersion)
    throw new TunnelError('the other helper speaks another tunnel version');
  return message.slice(1);
}

export function sharedSecret(privateKey, peerPublicKey) {
  let secret;
  try {
    secret = sodium.crypto_scalarmult(privateKey, peerPublicKey);
  } catch {
    throw new TunnelError('key agreement failed (low-order or invalid peer key)');
  }
  if (secret.every((byte) => byte === 0)) throw new TunnelError('key agreement failed (low-order or invalid peer key)');
  return secret;
}

export async function deriveSessionKeys(secret, number, viewerPublicKey, sharedPublicKey) {
  const info = concat(ascii('keys'), Uint8Array.of(number.length), ascii(number), viewerPublicKey, sharedPublicKey);
  const key = await crypto.subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
  const bits = new Uint8Array(
    await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt: ascii(kdfSalt), info }, key, 512),
  );
  return { viewerToShared: bits.slice(0, 32), sharedToViewer: bits.slice(32, 64) };
}

function nonceOf(counter) {
  const nonce = new Uint8Array(12);
  new DataView(nonce.buffer).setBigUint64(4, counter);
  return nonce;
}

export class RecordSealer {
  constructor(key) {
    this.key = key;
    this.counter = 0n;
  }

  // One record; a notice holds 1 to maxNoticeSize bytes, an empty stream record closes the stream.
  seal(plain, kind = 'stream') {
    const notice = kind === 'notice';
    if (plain.length > maxRecordPlaintext) throw new TunnelError('record too large');
    if (notice && (plain.length === 0 || plain.length > maxNoticeSize)) throw new TunnelError('a notice holds 1 to 64 bytes');
    const field = plain.length | (notice ? noticeFlag : 0);
    const header = Uint8Array.of(field >> 8, field & 0xff);
    const sealed = sodium.crypto_aead_chacha20poly1305_ietf_encrypt(plain, header, null, nonceOf(this.counter), this.key);
    this.counter += 1n;
    return concat(header, sealed);
  }
}

export class RecordOpener {
  constructor(key) {
    this.key = key;
    this.counter = 0n;
  }

  // Bytes the record at the front takes in all, from its header; throws for a length past its limit.
  static recordSize(header) {
    const field = (header[0] << 8) | header[1];
    const length = field & ~noticeFlag;
    if (length > maxRecordPlaintext) throw new TunnelError(`record length ${length} exceeds the limit`);
    if (field & noticeFlag && (length === 0 || length > maxNoticeSize))
      throw new TunnelError(`notice length ${length} is outside 1 to ${maxNoticeSize}`);
    return headerSize + length + tagSize;
  }

  // { kind: 'stream' | 'notice', plain }; throws TunnelError when the record fails authentication.
  open(record) {
    const header = record.subarray(0, headerSize);
    let plain;
    try {
      plain = sodium.crypto_aead_chacha20poly1305_ietf_decrypt(
        null, record.subarray(headerSize), header, nonceOf(this.counter), this.key);
    } catch {
      throw new TunnelError('record failed authentication');
    }
    this.counter += 1n;
    return { kind: header[0] & (noticeFlag >> 8) ? 'notice' : 'stream', plain };
  }
}

// One session's viewer side, from the repeater's greeting to the closing record.
export class ViewerTunnel {
  constructor(number, { privateKey } = {}) {
    this.number = number;
    this.privateKey = privateKey ?? sodium.randombytes_buf(32);
    this.publicKey = announcingNotices(publicKeyOf(this.privateKey));
    this.state = 'repeater-greeting';
    this.pending = new Uint8Array(0);
    this.work = Promise.resolve();
    this.onsend = () => {};
    this.ondata = () => {};
    this.onjoined = () => {};
    this.onnotice = () => {};
    // reason: 'closed' (this side), 'peer-ended', or 'error' with a message
    this.onended = () => {};
  }

  receive(bytes) {
    this.work = this.work.then(() => this.take(bytes));
    return this.work;
  }

  // The network connection ended.
  networkEnded() {
    this.work = this.work.then(() => {
      if (this.state === 'joined') this.end('peer-ended', 'the connection ended without a closing record');
      else if (this.state !== 'ended') this.end('error', 'the connection ended before the session was joined');
    });
    return this.work;
  }

  send(plain) {
    if (this.state !== 'joined') return;
    for (let at = 0; at < plain.length; at += maxRecordPlaintext)
      this.onsend(this.sealer.seal(plain.subarray(at, at + maxRecordPlaintext)));
  }

  close() {
    if (this.state === 'joined') this.onsend(this.sealer.seal(new Uint8Array(0)));
    if (this.state !== 'ended') this.end('closed');
  }

  end(reason, message = '') {
    this.state = 'ended';
    this.pending = new Uint8Array(0);
    this.onended(reason, message);
  }

  async take(bytes) {
    if (this.state === 'ended') return;
    this.pending = concat(this.pending, bytes);
    try {
      while (this.state !== 'ended' && (await this.step()));
    } catch (error) {
      if (this.state === 'ended') return;
      this.end('error', error instanceof TunnelError ? error.message : String(error));
    }
  }

  takeExact(size) {
    if (this.pending.length < size) return null;
    const taken = this.pending.slice(0, size);
    this.pending = this.pending.slice(size);
    return taken;
  }

  expectText(expected, complaint) {
    const got = this.takeExact(expected.length);
    if (!got) return false;
    if (new TextDecoder().decode(got) !== expected) throw new TunnelError(complaint);
    return true;
  }

  // One step of the handshake or one record; false when more bytes are needed.
  async step() {
    switch (this.state) {
      case 'repeater-greeting':
        if (!this.expectText(viewerGreeting, 'the repeater did not greet as a repeater')) return false;
        this.onsend(idBlock(this.number));
        this.state = 'tunnel-greeting';
        return true;
      case 'tunnel-greeting':
        if (!this.expectText(tunnelGreeting, 'not an enciphering tunnel helper')) return false;
        this.onsend(helloMessage(this.publicKey));
        this.state = 'hello';
        return true;
      case 'hello': {
        const hello = this.takeExact(helloSize);
        if (!hello) return false;
        const peer = publicKeyOfHello(hello);
        const keys = await deriveSessionKeys(sharedSecret(this.privateKey, peer), this.number, this.publicKey, peer);
        this.sealer = new RecordSealer(keys.viewerToShared);
        this.opener = new RecordOpener(keys.sharedToViewer);
        this.state = 'joined';
        this.onjoined();
        return true;
      }
      case 'joined':
        return this.takeRecord();
      default:
        return false;
    }
  }

  takeRecord() {
    if (this.pending.length < headerSize) return false;
    const size = RecordOpener.recordSize(this.pending);
    const record = this.takeExact(size);
    if (!record) return false;
    const { kind, plain } = this.opener.open(record);
    if (kind === 'notice') this.onnotice(new TextDecoder().decode(plain));
    else if (plain.length === 0) this.end('peer-ended', 'the other side ended the session');
    else this.ondata(plain);
    return true;
  }
}
