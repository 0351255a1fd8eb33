#include "app/chat_cli.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "app/chat_input.h"
#include "common/json.h"
#include "common/terminal_text.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/test_support.h"

namespace qv {
namespace {

std::string parse(const CliArgs& args) {
  auto parsed = parse_chat_options(args);
  if (auto* e = std::get_if<ChatUsageError>(&parsed)) return "ERR:" + e->message;
  if (std::holds_alternative<ChatHelpRequested>(parsed)) return "HELP";
  const auto& o = std::get<ChatOptions>(parsed);
  return "w=" + o.workspace.value_or("-") + " s=" + o.session_id.value_or("-") +
         (o.allow_write ? " write" : "");
}

TEST(ChatOptions, Table) {
  const std::string id256(256, 'a');
  struct Case {
    CliArgs args;
    std::string expect;
  } cases[] = {
      {{}, "w=- s=-"},
      {{"--help"}, "HELP"},
      {{"-h"}, "HELP"},
      {{"-w", "/x", "--help"}, "ERR:chat 参数无效或重复"},
      {{"-w", " d ", "--session", " id ", "--allow-write"}, "w= d  s= id  write"},
      {{"--session"}, "ERR:缺少有效会话 ID"},
      {{"--session", "-x"}, "ERR:缺少有效会话 ID"},
      {{"--session", " \t"}, "ERR:缺少有效会话 ID"},
      {{"--session", id256 + "a"}, "ERR:缺少有效会话 ID"},
      {{"--session", id256}, "w=- s=" + id256},
      {{"--session", "a", "--session", "b"}, "ERR:chat 参数无效或重复"},
      {{"-w", "--allow-write"}, "ERR:缺少工作区目录"},
      {{"-w"}, "ERR:缺少工作区目录"},
      {{"--workspace", "a", "-w", "b"}, "ERR:chat 参数无效或重复"},
      {{"--allow-write", "--allow-write"}, "ERR:chat 参数无效或重复"},
      {{"task"}, "ERR:chat 参数无效或重复"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args), c.expect) << c.args.size();
}

TEST(ChatTexts, FixedTextsKeepTheirLength) {
  EXPECT_EQ(chat_usage_text().size(), 319u);
  EXPECT_EQ(filter_terminal_text(chat_usage_text()), chat_usage_text());
}

TEST(ChatDriver, PlacesRequestAndSessionAsLiterals) {
  std::string script = build_chat_driver_script("say \"hi\"\xE2\x80\xA8", "/w s", true, std::string("s\"1"));
  EXPECT_NE(script.find(R"(runNativeHeadless("{\"prompt\":\"say \\\"hi\\\"\u2028\",\"workspace\":\"/w s\",\"allowWrite\":true,\"outputFormat\":\"json\"}",{sessionId:"s\"1"??undefined,slashCommands:true,)"),
            std::string::npos)
      << script;
  std::string none = build_chat_driver_script("x", "/w", false, std::nullopt);
  EXPECT_NE(none.find("{sessionId:null??undefined,"), std::string::npos);
  EXPECT_EQ(none.find("{}"), std::string::npos);
  EXPECT_EQ(none.rfind("(async()=>{\n                const controller=new AbortController();", 0), 0u);
}

TEST(ChatOutcome, Table) {
  struct Case {
    const char* value;
    const char* text;
    const char* session;
  } cases[] = {
      {R"({"commands":[{"name":"explain","description":"分析并解释当前项目"},{"name":5},"x"]})",
       "/explain — 分析并解释当前项目\n/ — \n/ — \n", ""},
      {R"({"exitCode":0,"text":"done","payload":{"session":{"id":"s-2"}}})", "", "s-2"},
      {R"({"exitCode":1,"text":"没做完","payload":{"session":{"id":7}}})", "\n没做完\n", ""},
      {R"({"exitCode":"0"})", "\n任务未完成\n", ""},
      {R"([1])", "\n任务未完成\n", ""},
      {R"({"exitCode":2,"text":"未知或已停用的斜杠命令：/nope"})", "\n未知或已停用的斜杠命令：/nope\n", ""},
  };
  for (const auto& c : cases) {
    ChatOutcome o = chat_outcome(*parse_json(c.value));
    EXPECT_EQ(o.text, c.text) << c.value;
    EXPECT_EQ(o.session_id.value_or(""), c.session) << c.value;
  }
}

TEST(ChatEvents, Table) {
  struct Case {
    const char* event;
    const char* text;
  } cases[] = {
      {R"({"type":"text","text":"a\u001b[2Jb\r\tc\n"})", "a[2Jb\tc\n"},
      {R"({"type":"text"})", ""},
      {R"({"type":"tool","tool":"read_file","success":true})", "\n工具 read_file：成功\n"},
      {R"({"type":"tool","success":"true"})", "\n工具 未知：失败\n"},
      {R"({"type":"notice","message":"已压缩"})", "\n已压缩\n"},
      {R"({"type":"error"})", "\n任务通知\n"},
      {R"({"type":"approval","summary":"写入 a.txt","tool":{"name":"write_file","arguments":{"path":"a.txt"}}})",
       "\n写入 a.txt\n{\"name\":\"write_file\",\"arguments\":{\"path\":\"a.txt\"}}\n[y 允许 / n 拒绝 / a 本轮全部允许] > "},
      {R"({"type":"approval","tool":"t"})", "\n工具审批\n\"t\"\n[y 允许 / n 拒绝 / a 本轮全部允许] > "},
      {R"({"type":"approval"})", "\n工具审批\nnull\n[y 允许 / n 拒绝 / a 本轮全部允许] > "},
      {R"({"type":"result","text":"x"})", ""},
      {R"({"type":"usage"})", ""},
  };
  for (const auto& c : cases) {
    auto text = chat_event_text(c.event);
    ASSERT_TRUE(text) << c.event;
    EXPECT_EQ(filter_terminal_text(*text), c.text) << c.event;
  }
  auto bad = chat_event_text("{nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "运行事件格式无效");
}

// Polls until something other than "nothing" comes back (bounded).
std::string poll_text(ChatInput& input, int rounds = 1000) {
  for (int i = 0; i < rounds; ++i) {
    auto r = input.poll();
    if (!r) return "ERR:" + r.error();
    if (auto* l = std::get_if<PollLine>(&*r)) return "LINE:" + l->text;
    if (std::holds_alternative<PollEnded>(*r)) return "END";
    input.wait_for_input(10);
  }
  return "NOTHING";
}

struct PipePair {
  UniqueFd read, write;
  PipePair() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = UniqueFd(fds[0]);
    write = UniqueFd(fds[1]);
  }
};

TEST(ChatInputPipe, LinesEndingsAndEnd) {
  PipePair p;
  ChatInput input(p.read.get(), InputKind::kPipe);
  ASSERT_TRUE(write_all_fd(p.write.get(), "first\r\n\tsecond\tline"));
  EXPECT_EQ(poll_text(input), "LINE:first");
  auto none = input.poll();
  ASSERT_TRUE(none);
  EXPECT_TRUE(std::holds_alternative<PollNothing>(*none));
  p.write.reset();
  EXPECT_EQ(poll_text(input), "LINE:\tsecond\tline");
  EXPECT_EQ(poll_text(input), "END");
  EXPECT_EQ(poll_text(input), "END");
}

TEST(ChatInputPipe, LimitsAndEncoding) {
  struct Case {
    std::string data;
    std::string first;
    std::string then;
  } cases[] = {
      {std::string(65536, 'x') + "\n", "LINE:" + std::string(65536, 'x'), "END"},
      {std::string(65537, 'x') + "\n", "ERR:终端输入超过 64 KiB 上限", "END"},
      {"bad\xFF\nok\n", "ERR:终端输入不是有效 UTF-8", "LINE:ok"},
      {"中文\n", "LINE:中文", "END"},
  };
  for (const auto& c : cases) {
    PipePair p;
    ChatInput input(p.read.get(), InputKind::kPipe);
    // The writer runs beside the reader: a 64 KiB line does not fit the pipe at once.
    std::thread writer([&] {
      write_all_fd(p.write.get(), c.data);
      p.write.reset();
    });
    EXPECT_EQ(poll_text(input), c.first);
    EXPECT_EQ(poll_text(input), c.then);
    writer.join();
  }
}

TEST(ChatInputPipe, RegularFileIsRefused) {
  testing::ScratchDir dir;
  auto path = dir.path() / "in.txt";
  ASSERT_TRUE(write_file_atomic(path, "/help\n"));
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto kind = classify_input(fd.get());
  ASSERT_TRUE(kind);
  EXPECT_EQ(*kind, InputKind::kOther);
  ChatInput input(fd.get(), *kind);
  EXPECT_EQ(poll_text(input), "ERR:交互输入必须来自控制台或管道");
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  UniqueFd a(sv[0]), b(sv[1]);
  EXPECT_EQ(classify_input(a.get()).value(), InputKind::kPipe);
}

// A real terminal: keys go into the master side, the reader sits on the slave side in
// the chat's mode, and the echo is collected from a pipe.
struct Terminal {
  UniqueFd master, slave;
  PipePair echo;
  std::optional<TerminalModeGuard> mode;
  Terminal() {
    int m = -1, s = -1;
    EXPECT_EQ(::openpty(&m, &s, nullptr, nullptr, nullptr), 0);
    master = UniqueFd(m);
    slave = UniqueFd(s);
    auto entered = enter_line_editing_mode(slave.get());
    EXPECT_TRUE(entered);
    if (entered) mode.emplace(std::move(*entered));
    ::fcntl(echo.read.get(), F_SETFL, O_NONBLOCK);
  }
  void type(std::string_view keys) { ASSERT_TRUE(write_all_fd(master.get(), keys)); }
  std::string echoed() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(echo.read.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
};

TEST(ChatInputTerminal, EditingTable) {
  struct Case {
    std::string keys;
    std::string result;
    std::string echo;
  } cases[] = {
      {"ab\x7f" "c\r", "LINE:ac", "ab\b \bc\n"},
      {"ab\x08" "c\n", "LINE:ac", "ab\b \bc\n"},
      {"\xF0\x9F\x98\x80x\x7f\x7f" "y\r", "LINE:y", "\xF0\x9F\x98\x80x\b \b\b\b  \b\by\n"},
      {"中\x7f文\r", "LINE:文", "中\b\b  \b\b文\n"},
      {"é\x7f" "e\r", "LINE:e", "é\b \be\n"},
      {"a\x1b[Db\x1bOAc\x1b[1;5C\r", "LINE:abc", "abc\n"},
      {"\ta\x1b" "b\x01\r", "LINE:ab", "ab\n"},
      {"\x7f\r", "LINE:", "\n"},
      {"a\x04" "b\r", "LINE:ab", "ab\n"},
      {"\x04", "END", ""},
      {"\xE4\xB8\r", "ERR:终端输入包含不完整 Unicode 字符", "\n"},
  };
  for (const auto& c : cases) {
    Terminal t;
    ChatInput input(t.slave.get(), InputKind::kTerminal, t.echo.write.get());
    t.type(c.keys);
    EXPECT_EQ(poll_text(input), c.result) << c.keys;
    EXPECT_EQ(t.echoed(), c.echo) << c.keys;
  }
}

TEST(ChatInputTerminal, ModeIsSetAndRestored) {
  Terminal t;
  struct termios before {};
  ASSERT_EQ(::tcgetattr(t.master.get(), &before), 0);
  struct termios now {};
  ASSERT_EQ(::tcgetattr(t.slave.get(), &now), 0);
  EXPECT_EQ(now.c_lflag & (ICANON | ECHO), 0u);
  EXPECT_NE(now.c_lflag & ISIG, 0u);
  EXPECT_EQ(now.c_cc[VMIN], 0);
  EXPECT_EQ(now.c_cc[VTIME], 0);
  // One saved mode per process.
  EXPECT_FALSE(enter_line_editing_mode(t.slave.get()));
  t.mode.reset();
  ASSERT_EQ(::tcgetattr(t.slave.get(), &now), 0);
  EXPECT_NE(now.c_lflag & ICANON, 0u);
  EXPECT_NE(now.c_lflag & ECHO, 0u);
}

TEST(ChatInputTerminal, DiscardDropsTypedAndHalfSequences) {
  Terminal t;
  ChatInput input(t.slave.get(), InputKind::kTerminal, t.echo.write.get());
  t.type("abc\x1b[");
  EXPECT_EQ(poll_text(input, 20), "NOTHING");
  input.discard_pending();
  t.type("D\rx\r");
  EXPECT_EQ(poll_text(input), "LINE:D");
  EXPECT_EQ(poll_text(input), "LINE:x");
}

TEST(ChatInputSource, MapsOutcomes) {
  PipePair p;
  ChatInput input(p.read.get(), InputKind::kPipe);
  auto nothing = chat_input_source(input);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->has_value());
  ASSERT_TRUE(write_all_fd(p.write.get(), "y\n"));
  std::optional<std::string> got;
  for (int i = 0; i < 1000 && !got; ++i) {
    auto r = chat_input_source(input);
    ASSERT_TRUE(r);
    got = *r;
    if (!got) input.wait_for_input(10);
  }
  EXPECT_EQ(got.value_or(""), "y");
  p.write.reset();
  auto closed = chat_input_source(input);
  for (int i = 0; i < 1000 && closed && !closed->has_value(); ++i) closed = chat_input_source(input);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "标准输入已关闭");
}

}  // namespace
}  // namespace qv
