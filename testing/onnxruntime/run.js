#!/usr/bin/env node
// node run.js MODEL.onnx INPUT.npy OUTPUT.npy
//
// Runs a one-input, one-output float32 model on ONNX Runtime's CPU provider, so
// the tests have an outside answer to compare the importer's results against.
// Only the .npy layout numpy writes for a little-endian float32 C-order array is
// read; anything else is refused rather than guessed at, since a silently
// misread input would make the comparison meaningless.
'use strict';

const fs = require('fs');
const path = require('path');

const MAGIC = Buffer.from([0x93, 0x4e, 0x55, 0x4d, 0x50, 0x59]);  // \x93NUMPY

class UsageError extends Error {}

function readNpy(file) {
  const bytes = fs.readFileSync(file);
  if (bytes.length < 10 || !bytes.subarray(0, 6).equals(MAGIC)) {
    throw new UsageError(`${file}: not a .npy file`);
  }
  const major = bytes[6];
  const minor = bytes[7];
  let headerLength;
  let headerStart;
  if (major === 1 && minor === 0) {
    headerLength = bytes.readUInt16LE(8);
    headerStart = 10;
  } else if (major === 2 && minor === 0) {
    if (bytes.length < 12) throw new UsageError(`${file}: truncated .npy header`);
    headerLength = bytes.readUInt32LE(8);
    headerStart = 12;
  } else {
    // Version 3.0 only changes the header's encoding to UTF-8, which numpy uses
    // for structured names a float32 array never has; refusing keeps this small.
    throw new UsageError(`${file}: .npy version ${major}.${minor} is not supported (1.0 or 2.0 only)`);
  }
  const dataStart = headerStart + headerLength;
  if (bytes.length < dataStart) throw new UsageError(`${file}: truncated .npy header`);
  const header = bytes.subarray(headerStart, dataStart).toString('latin1');

  const descr = /'descr'\s*:\s*'([^']*)'/.exec(header);
  const fortran = /'fortran_order'\s*:\s*(True|False)/.exec(header);
  const shape = /'shape'\s*:\s*\(([^)]*)\)/.exec(header);
  if (!descr || !fortran || !shape) {
    throw new UsageError(`${file}: unreadable .npy header ${JSON.stringify(header.trim())}`);
  }
  // '|' never goes with a four-byte type, and '=' would mean this machine's order,
  // which numpy spells out as '<' when it writes, so only '<f4' is float32 LE.
  if (descr[1] !== '<f4') {
    throw new UsageError(`${file}: element type '${descr[1]}' is not little-endian float32 ('<f4')`);
  }
  if (fortran[1] !== 'False') {
    throw new UsageError(`${file}: Fortran-order arrays are not supported (C order only)`);
  }
  const dims = shape[1].split(',').map((s) => s.trim()).filter((s) => s.length > 0).map((s) => {
    if (!/^\d+$/.test(s)) throw new UsageError(`${file}: bad dimension '${s}' in shape`);
    return Number(s);
  });
  const count = dims.reduce((a, b) => a * b, 1);
  const payload = bytes.length - dataStart;
  if (payload !== count * 4) {
    throw new UsageError(
        `${file}: shape (${dims.join(', ')}) needs ${count * 4} bytes of data, the file has ${payload}`);
  }
  // Copied so the Float32Array starts on a four-byte boundary, which the
  // header's length does not promise.
  const data = new Float32Array(count);
  for (let i = 0; i < count; ++i) data[i] = bytes.readFloatLE(dataStart + 4 * i);
  return {dims, data};
}

function writeNpy(file, dims, data) {
  const shape = dims.length === 1 ? `(${dims[0]},)` : `(${dims.join(', ')})`;
  let header = `{'descr': '<f4', 'fortran_order': False, 'shape': ${shape}, }`;
  // numpy pads the header with spaces so the data starts on a 64-byte boundary
  // and ends it with a newline; doing the same keeps numpy.load (and mmap) happy.
  const unpadded = 10 + header.length + 1;
  header += ' '.repeat((64 - (unpadded % 64)) % 64) + '\n';
  if (header.length > 0xffff) throw new UsageError(`${file}: shape too long for a version 1.0 header`);
  const prefix = Buffer.alloc(10);
  MAGIC.copy(prefix, 0);
  prefix[6] = 1;
  prefix[7] = 0;
  prefix.writeUInt16LE(header.length, 8);
  const body = Buffer.alloc(data.length * 4);
  for (let i = 0; i < data.length; ++i) body.writeFloatLE(data[i], 4 * i);
  fs.writeFileSync(file, Buffer.concat([prefix, Buffer.from(header, 'latin1'), body]));
}

function loadRuntime() {
  try {
    return require(path.join(__dirname, 'node_modules', 'onnxruntime-node'));
  } catch (error) {
    throw new UsageError(
        `onnxruntime-node is not installed in ${__dirname} (run scripts/setup): ${error.message}`);
  }
}

async function main(argv) {
  if (argv.length !== 3) {
    throw new UsageError('usage: node run.js MODEL.onnx INPUT.npy OUTPUT.npy');
  }
  const [modelFile, inputFile, outputFile] = argv;
  const input = readNpy(inputFile);
  const ort = loadRuntime();
  const session = await ort.InferenceSession.create(modelFile, {
    executionProviders: ['cpu'],
    logSeverityLevel: 3,
  });
  if (session.inputNames.length !== 1 || session.outputNames.length !== 1) {
    throw new UsageError(`${modelFile}: has ${session.inputNames.length} inputs and ` +
                         `${session.outputNames.length} outputs; one of each is supported`);
  }
  const feeds = {[session.inputNames[0]]: new ort.Tensor('float32', input.data, input.dims)};
  const results = await session.run(feeds);
  const output = results[session.outputNames[0]];
  if (output.type !== 'float32') {
    throw new UsageError(`${modelFile}: output is ${output.type}, not float32`);
  }
  writeNpy(outputFile, output.dims, output.data);
  if (typeof session.release === 'function') await session.release();
}

main(process.argv.slice(2)).catch((error) => {
  process.stderr.write(`run.js: ${error instanceof UsageError ? error.message : error.stack || error}\n`);
  process.exit(1);
});
