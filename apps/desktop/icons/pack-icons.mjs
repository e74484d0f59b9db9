#!/usr/bin/env node
// Packs already-rendered PNG files into the two icon containers the installer lists.
//
//   node pack-icons.mjs ico  OUT.ico  16=a.png 24=b.png ...
//   node pack-icons.mjs icns OUT.icns icp4=a.png ic07=b.png ...
//
// Both containers hold the PNG bytes unchanged, so the output depends only on the inputs.
// ICO: the PNG-in-ICO form (readable by every Windows since Vista); a size of 256 is written as
// 0 in the one-byte width and height fields. ICNS: 'icns' + total length, then one chunk per
// image, each a four-letter type + chunk length (header included), all big-endian.
import { readFileSync, writeFileSync } from "node:fs";

const PNG_SIGNATURE = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);

function readPng(path) {
  const bytes = readFileSync(path);
  if (bytes.length < 24 || !bytes.subarray(0, 8).equals(PNG_SIGNATURE)) {
    throw new Error(`${path}: not a PNG file`);
  }
  // IHDR is always the first chunk: width and height follow its type.
  return { bytes, width: bytes.readUInt32BE(16), height: bytes.readUInt32BE(20) };
}

function parsePairs(args) {
  return args.map((arg) => {
    const eq = arg.indexOf("=");
    if (eq <= 0) throw new Error(`expected KEY=FILE, got ${arg}`);
    return { key: arg.slice(0, eq), image: readPng(arg.slice(eq + 1)) };
  });
}

function packIco(entries) {
  const header = Buffer.alloc(6 + 16 * entries.length);
  header.writeUInt16LE(0, 0); // reserved
  header.writeUInt16LE(1, 2); // 1 = icon
  header.writeUInt16LE(entries.length, 4);
  let offset = header.length;
  entries.forEach(({ key, image }, i) => {
    const size = Number(key);
    if (image.width !== size || image.height !== size || size < 1 || size > 256) {
      throw new Error(`ico entry ${key}: image is ${image.width}x${image.height}`);
    }
    const at = 6 + 16 * i;
    header.writeUInt8(size === 256 ? 0 : size, at);
    header.writeUInt8(size === 256 ? 0 : size, at + 1);
    header.writeUInt8(0, at + 2); // no palette
    header.writeUInt8(0, at + 3); // reserved
    header.writeUInt16LE(1, at + 4); // colour planes
    header.writeUInt16LE(32, at + 6); // bits per pixel
    header.writeUInt32LE(image.bytes.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += image.bytes.length;
  });
  return Buffer.concat([header, ...entries.map(({ image }) => image.bytes)]);
}

// Pixel size each PNG-carrying ICNS type must have.
const ICNS_TYPES = {
  icp4: 16,
  icp5: 32,
  ic11: 32, // 16 at double scale
  ic12: 64, // 32 at double scale
  ic07: 128,
  ic13: 256, // 128 at double scale
  ic08: 256,
  ic14: 512, // 256 at double scale
  ic09: 512,
};

function packIcns(entries) {
  const chunks = entries.map(({ key, image }) => {
    const size = ICNS_TYPES[key];
    if (size === undefined) throw new Error(`unknown icns type ${key}`);
    if (image.width !== size || image.height !== size) {
      throw new Error(`icns ${key}: image is ${image.width}x${image.height}, needs ${size}`);
    }
    const head = Buffer.alloc(8);
    head.write(key, 0, "latin1");
    head.writeUInt32BE(8 + image.bytes.length, 4);
    return Buffer.concat([head, image.bytes]);
  });
  const body = Buffer.concat(chunks);
  const head = Buffer.alloc(8);
  head.write("icns", 0, "latin1");
  head.writeUInt32BE(8 + body.length, 4);
  return Buffer.concat([head, body]);
}

const [kind, out, ...rest] = process.argv.slice(2);
if ((kind !== "ico" && kind !== "icns") || !out || rest.length === 0) {
  console.error("usage: pack-icons.mjs ico|icns OUT KEY=FILE...");
  process.exit(2);
}
const entries = parsePairs(rest);
writeFileSync(out, kind === "ico" ? packIco(entries) : packIcns(entries));
