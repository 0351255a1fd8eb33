#include "script_host/engine.h"

#include <gtest/gtest.h>

namespace qv::script {
namespace {

TEST(Engine, TextFromTheEngineIsValidUtf8) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain 中文", "plain 中文"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      // A lone surrogate (three bytes in the engine's form) is one replacement character.
      {"a\xED\xA0\x80" "b", "a\xEF\xBF\xBD" "b"},
      {"\xED\xB0\x80\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xFF", "x\xEF\xBF\xBD"},
      {"\xED\xA0", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_text_to_utf8(c.in), c.out);
}

TEST(Engine, StringsIntoTheEngineAreRepairedNotCut) {
  auto engine = Engine::create(64 << 20, 1 << 20);
  ASSERT_TRUE(engine.ok());
  Engine& e = **engine;
  {
    Value s = e.string("a\xFF" "bc");
    EXPECT_EQ(e.string_value(s.raw()), "a\xEF\xBF\xBD" "bc");
    Value len = e.get(s, "length");
    double n = 0;
    JS_ToFloat64(e.context(), &n, len.raw());
    EXPECT_EQ(n, 4);
  }
  EXPECT_EQ(e.shutdown(), std::optional<size_t>(0));
}

TEST(Engine, RegexpMatchAnswersTheInterruptHandler) {
  auto engine = Engine::create(64 << 20, 1 << 20);
  ASSERT_TRUE(engine.ok());
  Engine& e = **engine;
  int asked = 0;
  e.set_interrupt_check([&] { return ++asked > 3; });
  {
    Value v = e.eval("try { /(a+)+$/.test('a'.repeat(40) + 'b'); 'finished' } catch (e) { 'caught' }");
    EXPECT_TRUE(v.is_exception());
    Value exc = e.take_exception();
    Value msg = e.get(exc, "message");
    EXPECT_EQ(e.string_value(msg.raw()), "interrupted");
  }
  EXPECT_GT(asked, 3);
}

}  // namespace
}  // namespace qv::script
