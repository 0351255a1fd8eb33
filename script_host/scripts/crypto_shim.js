// The web `crypto` object over two natives: randomBytes(n) gives n random bytes and
// sha256(bytes) the 32-byte digest, both as arrays of numbers.
(function createCrypto(randomBytes, sha256) {
  "use strict";
  const MAX = 65536;
  const tagOf = Object.getOwnPropertyDescriptor(
    Object.getPrototypeOf(Uint8Array.prototype), Symbol.toStringTag).get;
  const INTEGER_KINDS = new Set(["Int8Array", "Uint8Array", "Uint8ClampedArray", "Int16Array",
    "Uint16Array", "Int32Array", "Uint32Array", "BigInt64Array", "BigUint64Array"]);
  function named(name, message) {
    const error = new Error(message);
    error.name = name;
    return error;
  }
  function getRandomValues(view) {
    if (!ArrayBuffer.isView(view) || !INTEGER_KINDS.has(tagOf.call(view))) {
      throw named("TypeMismatchError", "安全随机数只接受整数 TypedArray");
    }
    if (view.byteLength > MAX) throw named("QuotaExceededError", "随机数请求超过 65536 字节");
    const bytes = randomBytes(view.byteLength);
    new Uint8Array(view.buffer, view.byteOffset, view.byteLength).set(bytes);
    return view;
  }
  function randomUUID() {
    const b = getRandomValues(new Uint8Array(16));
    b[6] = (b[6] & 15) | 64;
    b[8] = (b[8] & 63) | 128;
    let hex = "";
    for (let i = 0; i < 16; i++) {
      hex += (b[i] < 16 ? "0" : "") + b[i].toString(16);
      if (i === 3 || i === 5 || i === 7 || i === 9) hex += "-";
    }
    return hex;
  }
  async function digest(algorithm, data) {
    const name = typeof algorithm === "string" ? algorithm : algorithm && algorithm.name;
    if (typeof name !== "string") throw new TypeError("摘要算法必须提供名称");
    if (name.toUpperCase() !== "SHA-256") throw named("NotSupportedError", "当前仅支持 SHA-256");
    let bytes;
    if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else throw new TypeError("摘要输入必须是 BufferSource");
    const out = new Uint8Array(sha256(Array.from(bytes)));
    return out.buffer;
  }
  const subtle = Object.freeze({ digest });
  return Object.freeze({ getRandomValues, randomUUID, subtle });
})
