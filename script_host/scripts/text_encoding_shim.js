// TextEncoder and TextDecoder (UTF-8 only) over three natives: encode(codeUnits) and
// encodeAscii(text) give the UTF-8 bytes, createDecoder(fatal, ignoreBOM) a streaming
// decoding function decode(bytes, stream).
(function (encode, createDecoder, encodeAscii) {
  "use strict";
  const ASCII = /^[\x00-\x7f]*$/;
  class TextEncoder {
    get encoding() {
      return "utf-8";
    }
    encode(input = "") {
      const text = String(input);
      if (ASCII.test(text)) return encodeAscii(text);
      const units = new Array(text.length);
      for (let i = 0; i < text.length; i++) units[i] = text.charCodeAt(i);
      return new Uint8Array(encode(units));
    }
    encodeInto(input, destination) {
      if (!(destination instanceof Uint8Array)) throw new TypeError("目标必须为 Uint8Array");
      const text = String(input);
      const room = destination.byteLength;
      let read = 0;
      let written = 0;
      while (read < text.length) {
        const c = text.charCodeAt(read);
        let units = 1;
        let bytes;
        if (c < 0x80) bytes = 1;
        else if (c < 0x800) bytes = 2;
        else if (c >= 0xd800 && c <= 0xdbff && read + 1 < text.length &&
                 text.charCodeAt(read + 1) >= 0xdc00 && text.charCodeAt(read + 1) <= 0xdfff) {
          bytes = 4;
          units = 2;
        } else bytes = 3;
        if (written + bytes > room) break;
        written += bytes;
        read += units;
      }
      const encoded = this.encode(text.slice(0, read));
      destination.set(encoded, 0);
      return { read, written: encoded.length };
    }
  }
  const UTF8_LABELS = ["utf-8", "utf8", "unicode-1-1-utf-8"];
  class TextDecoder {
    #decode;
    #fatal;
    #ignoreBOM;
    constructor(label = "utf-8", options = {}) {
      const name = String(label).replace(/^[\t\n\f\r ]+|[\t\n\f\r ]+$/g, "").toLowerCase();
      if (!UTF8_LABELS.includes(name)) throw new RangeError("原生运行时当前仅支持 UTF-8 解码");
      this.#fatal = Boolean(options && options.fatal);
      this.#ignoreBOM = Boolean(options && options.ignoreBOM);
      this.#decode = createDecoder(this.#fatal, this.#ignoreBOM);
    }
    get encoding() {
      return "utf-8";
    }
    get fatal() {
      return this.#fatal;
    }
    get ignoreBOM() {
      return this.#ignoreBOM;
    }
    decode(input, options = {}) {
      let view;
      if (input === undefined) view = new Uint8Array(0);
      else if (ArrayBuffer.isView(input)) view = new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
      else if (input instanceof ArrayBuffer) view = new Uint8Array(input);
      else throw new TypeError("输入必须是 BufferSource");
      return this.#decode(view, Boolean(options && options.stream));
    }
  }
  return { TextEncoder, TextDecoder };
})
