// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the tunnel's interop table (tests/services/web/tunnel_vectors.txt).
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { webcrypto } from 'node:crypto';

// Node 18 keeps WebCrypto out of the global scope; the page finds it there.
globalThis.crypto ??= webcrypto;

export const vectorFile = fileURLToPath(new URL('../../tests/services/web/tunnel_vectors.txt', import.meta.url));

const bytes = (text) => (text === '-' ? new Uint8Array(0) : Uint8Array.from(Buffer.from(text, 'hex')));

export function readVectors(file = vectorFile) {
  const vectors = [];
  let current = null;
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const words = line.trim().split(' ');
    if (!line.trim() || line.startsWith('#')) continue;
    if (words[0] === 'vector') current = { records: [], tampered: [] };
    else if (words[0] === 'end') vectors.push(current);
    else if (words[0] === 'number') current.number = words[1];
    else if (words[0] === 'record')
      current.records.push({ direction: words[1], kind: words[2], plain: bytes(words[3]), record: bytes(words[4]) });
    else if (words[0] === 'tampered') current.tampered.push({ direction: words[1], record: bytes(words[2]) });
    else current[words[0]] = bytes(words[1]);
  }
  return vectors;
}
