// UTF-8 text encoding under the text-encoding shim: encode (UTF-16 code units to bytes),
// encodeAscii (the one-copy path for pure ASCII text) and createDecoder (a streaming
// decoder owned by the function it answers). None of them is a global.
#include <memory>
#include <string>

#include "common/utf8.h"
#include "script_host/embedded_scripts.h"
#include "script_host/run_state.h"
#include "script_host/utf8_decoder.h"

namespace qv::script {

namespace {

// Each createDecoder call makes a fresh state captured by one decode function. Separate decoders
// never share partial byte sequences.
struct DecoderState {
  explicit DecoderState(bool ignore_bom) : decoder(ignore_bom) {}
  Utf8StreamDecoder decoder;
  bool fatal = false;
};

}  // namespace

Value install_text_encoding(RunState& run) {
  Engine& e = *run.engine;
  Value encode = e.function("encode", 1, [](Engine& e, const Args& args) -> Value {
    // Accepts only code units in 0..0xFFFF.
    auto units = e.integer_array(args.at(0), 0xFFFF);
    if (!units) return e.throw_error(ErrorKind::kTypeError, "编码输入必须是 UTF-16 码元数组");
    std::string out;
    // Three bytes per unit is enough: a single unit needs at most 3 bytes, and a surrogate pair
    // needs 4 bytes for 2 units.
    out.reserve(units->size() * 3);
    for (size_t i = 0; i < units->size(); ++i) {
      uint32_t u = (*units)[i];
      // A high surrogate followed by a low one makes one code point. 0xD83D 0xDE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600, which is written as four bytes, and both units are
      // consumed.
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 &&
          (*units)[i + 1] <= 0xDFFF) {
        utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + ((*units)[i + 1] - 0xDC00));
        ++i;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        utf8_append(out, 0xFFFD);  // an unpaired surrogate
      } else {
        utf8_append(out, u);
      }
    }
    return e.byte_array(out);
  });
  Value encode_ascii = e.function("encodeAscii", 1, [](Engine& e, const Args& args) -> Value {
    if (!JS_IsString(args.at(0))) return e.throw_error(ErrorKind::kTypeError, "ASCII 编码输入必须是字符串");
    size_t len = 0;
    const char* s = JS_ToCStringLen(e.context(), &len, args.at(0));
    if (!s) return Value(e.context(), JS_EXCEPTION);
    std::string_view bytes(s, len);
    bool ascii = true;
    for (char c : bytes) {
      // The check runs on the engine's UTF-8 form of the string, where any byte of 0x80 or more
      // means non-ASCII.
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    }
    // The array is built before the C string is freed, because bytes points into it. The non-ASCII
    // error is thrown only after freeing.
    Value out = ascii ? e.new_uint8_array(bytes) : Value();
    JS_FreeCString(e.context(), s);
    if (!ascii) return e.throw_error(ErrorKind::kTypeError, "ASCII 编码路径仅接受 ASCII");
    return out;
  });
  Value create_decoder = e.function("createDecoder", 2, [](Engine& e, const Args& args) -> Value {
    if (!JS_IsBool(args.at(0)) || !JS_IsBool(args.at(1)))
      return e.throw_error(ErrorKind::kTypeError, "解码器参数必须是布尔值");
    // The first argument sets fatal and the second sets ignore_bom.
    auto state = std::make_shared<DecoderState>(JS_ToBool(e.context(), args.at(1)) != 0);
    state->fatal = JS_ToBool(e.context(), args.at(0)) != 0;
    return e.function("decode", 2, [state](Engine& e, const Args& args) -> Value {
      bool detached = false;
      auto view = e.uint8_array_bytes(args.at(0), &detached);
      if (detached) return e.throw_error(ErrorKind::kTypeError, "输入缓冲区已分离");
      if (!view || !JS_IsBool(args.at(1)))
        return e.throw_error(ErrorKind::kTypeError, "解码参数必须是 Uint8Array 和布尔值");
      bool stream = JS_ToBool(e.context(), args.at(1)) != 0;
      std::string out;
      out.reserve(view->size * 3 + 16);
      // The final flag is !stream, so a non-streaming call ends the input and an incomplete
      // trailing sequence is handled at once.
      bool ok = state->decoder.decode(
          std::string_view(reinterpret_cast<const char*>(view->data), view->size), !stream,
          state->fatal, out);
      // The decoder is reset after a final call or an error, so the next call starts with no
      // carried bytes.
      if (!stream || !ok) state->decoder.reset();
      if (!ok) return e.throw_error(ErrorKind::kTypeError, "输入包含无效 UTF-8");
      return e.valid_string(out);
    });
  });
  if (encode.is_exception()) return encode;
  if (encode_ascii.is_exception()) return encode_ascii;
  if (create_decoder.is_exception()) return create_decoder;
  Value shim = e.eval(embedded_script(EmbeddedScript::kTextEncodingShim));
  if (shim.is_exception()) return shim;
  if (!shim.is_function()) return e.throw_error(ErrorKind::kTypeError, "文本编码脚本不是函数");
  // The shim takes encode, createDecoder and encodeAscii in that order. It must return an object
  // from which only TextEncoder and TextDecoder become globals.
  Value classes = e.call(shim, e.undefined(),
                         {std::move(encode), std::move(create_decoder), std::move(encode_ascii)});
  if (classes.is_exception()) return classes;
  if (!classes.is_object()) return e.throw_error(ErrorKind::kTypeError, "文本编码脚本没有返回对象");
  for (const char* name : {"TextEncoder", "TextDecoder"}) {
    Value cls = e.get(classes, name);
    if (cls.is_exception()) return cls;
    if (!e.set_global(name, std::move(cls))) return Value(e.context(), JS_EXCEPTION);
  }
  return {};
}

}  // namespace qv::script
