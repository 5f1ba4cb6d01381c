// Time-based one-time codes (RFC 6238: SHA-1, 30 s steps, 6 digits), as an
// authenticator app makes them from the secret the panel hands out.
'use strict';

const crypto = require('node:crypto');

const STEP_SECONDS = 30;
const BASE32 = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';

function base32Decode(text) {
  let bits = '';
  for (const char of text.replace(/=+$/, '').toUpperCase()) {
    const value = BASE32.indexOf(char);
    if (value < 0) throw new Error(`not base32: ${char}`);
    bits += value.toString(2).padStart(5, '0');
  }
  const bytes = [];
  for (let i = 0; i + 8 <= bits.length; i += 8) bytes.push(parseInt(bits.slice(i, i + 8), 2));
  return Buffer.from(bytes);
}

// The code of the step `offset` steps away from now.
function totpCode(secret, offset = 0) {
  const step = Math.floor(Date.now() / 1000 / STEP_SECONDS) + offset;
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const digest = crypto.createHmac('sha1', base32Decode(secret)).update(counter).digest();
  const at = digest[digest.length - 1] & 0x0f;
  const number = (digest.readUInt32BE(at) & 0x7fffffff) % 1000000;
  return String(number).padStart(6, '0');
}

module.exports = { totpCode };
