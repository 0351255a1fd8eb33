// Random bytes and SHA-256 under the crypto shim, which builds the frozen `crypto` global
// over them. The two natives are handed to the shim and are not globals themselves.
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "script_host/embedded_scripts.h"
#include "script_host/run_state.h"

namespace qv::script {

namespace {

constexpr double kMaxRandomBytes = 65536;

// The kernel's generator: getrandom(2) blocks only until the pool is first seeded, and a
// large request may come back short or be interrupted, so keep asking.
bool fill_random(unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = ::getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

}  // namespace

Value install_crypto(RunState& run) {
  Engine& e = *run.engine;
  Value random_bytes = e.function("randomBytes", 1, [](Engine& e, const Args& args) -> Value {
    JSValueConst v = args.at(0);
    if (!JS_IsNumber(v)) return e.throw_error(ErrorKind::kTypeError, "随机字节数必须是数字");
    double d = 0;
    JS_ToFloat64(e.context(), &d, v);
    if (std::isnan(d)) d = 0;
    if (d < 0 || d >= 18446744073709551616.0)
      return e.throw_error(ErrorKind::kTypeError, "随机字节数超出无符号整数范围");
    d = std::trunc(d);
    if (d > kMaxRandomBytes) return e.throw_error(ErrorKind::kRangeError, "随机数请求超过 65536 字节");
    std::string bytes(static_cast<size_t>(d), '\0');
    if (!bytes.empty() && !fill_random(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size()))
      return e.throw_error(ErrorKind::kError, "系统随机数生成器不可用");
    return e.byte_array(bytes);
  });
  Value sha256 = e.function("sha256", 1, [](Engine& e, const Args& args) -> Value {
    auto bytes = e.integer_array(args.at(0), 255);
    if (!bytes) return e.throw_error(ErrorKind::kTypeError, "摘要输入必须是 0 到 255 的数字数组");
    std::string data(bytes->begin(), bytes->end());
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1)
      return e.throw_error(ErrorKind::kError, "SHA-256 计算失败");
    return e.byte_array(std::string_view(reinterpret_cast<char*>(digest), len));
  });
  if (random_bytes.is_exception()) return random_bytes;
  if (sha256.is_exception()) return sha256;
  Value shim = e.eval(embedded_script(EmbeddedScript::kCryptoShim));
  if (shim.is_exception()) return shim;
  if (!shim.is_function()) return e.throw_error(ErrorKind::kTypeError, "crypto 脚本不是函数");
  Value crypto = e.call(shim, e.undefined(), {std::move(random_bytes), std::move(sha256)});
  if (crypto.is_exception()) return crypto;
  if (!crypto.is_object()) return e.throw_error(ErrorKind::kTypeError, "crypto 脚本没有返回对象");
  if (!e.set_global("crypto", std::move(crypto))) return Value(e.context(), JS_EXCEPTION);
  return {};
}

}  // namespace qv::script
