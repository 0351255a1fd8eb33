import assert from "node:assert/strict";
import { describe, test } from "node:test";
import {
  audioAttachmentBytes,
  capabilityMismatch,
  declaredCapabilityMismatch,
  describeRequestNeeds,
  getModelCapabilities,
  supportsDirectAudio,
  validateAudioAttachment,
  type RequestNeeds,
} from "./providerCapability";
import { FakeSettings } from "./testing/providerHarness";

const IMAGE = { role: "user" as const, content: [{ type: "image_url" as const, image_url: { url: "data:image/png;base64,AAAA" } }] };

describe("capabilities", () => {
  const settings = new FakeSettings();
  settings.overrides.p = {
    catalogCapabilities: { small: { contextTokens: 8000, tools: true }, "qwen-vl-max": { vision: true }, "named-vl": { vision: true } },
    modelCapabilities: { "named-vl": { vision: false }, audio: { audioInput: true, contextTokens: 0 }, small: { contextTokens: "9" } },
  };
  settings.protocols.anth = "anthropic";
  settings.overrides.anth = { modelCapabilities: { audio: { audioInput: true } } };
  const b = settings.bindings();
  const needs = (n: Partial<RequestNeeds>): RequestNeeds => ({ audio: false, vision: false, tools: false, estimatedTokens: 10, ...n });

  test("declarations: the name, then discovery, then the user", () => {
    assert.deepEqual(getModelCapabilities({ providerId: "p", model: "small" }, b), { contextTokens: 8000, tools: true });
    assert.deepEqual(getModelCapabilities({ providerId: "p", model: "Qwen2.5-VL" }, b), { vision: true });
    assert.deepEqual(getModelCapabilities({ providerId: "p", model: "named-vl" }, b), { vision: false });
    assert.deepEqual(getModelCapabilities({ providerId: "p", model: "vlarge" }, b), {});
    assert.deepEqual(getModelCapabilities({ providerId: "p", model: "audio" }, b), { audioInput: true });
    assert.equal(supportsDirectAudio({ providerId: "p", model: "audio" }, b), true);
    assert.equal(supportsDirectAudio({ providerId: "anth", model: "audio" }, b), false);
  });

  test("the two rules", () => {
    const rows: Array<[string, Partial<RequestNeeds>, string | undefined, string | undefined]> = [
      ["small", { estimatedTokens: 9000 }, "上下文窗口 8000 Token 小于本次输入估算 9000 Token", "上下文窗口 8000 Token 小于本次输入估算 9000 Token"],
      ["plain", { vision: true }, undefined, "未明确支持图片输入"],
      ["qwen-vl-max", { vision: true }, undefined, "上下文能力不明确"],
      ["named-vl", { vision: true }, "明确不支持图片输入", "未明确支持图片输入"],
      ["plain", { tools: true }, undefined, "未明确支持工具调用"],
      ["plain", { audio: true }, "未明确支持音频输入或当前协议未接入音频；请先通过 ASR 转写", "上下文能力不明确"],
      ["small", { tools: true }, undefined, undefined],
    ];
    for (const [model, n, explicit, declared] of rows) {
      const target = { providerId: "p", model };
      assert.equal(capabilityMismatch(target, needs(n), b), explicit, model + JSON.stringify(n));
      assert.equal(declaredCapabilityMismatch(target, needs(n), b), declared, model + JSON.stringify(n));
    }
  });

  test("request needs", () => {
    const tools = [{ name: "read", description: "d", inputSchema: { type: "object" } }];
    const toolTurn = { role: "assistant" as const, content: "", toolExchange: [{ call: { id: "1", name: "read", arguments: {} }, content: "x" }] };
    const n = describeRequestNeeds([{ role: "user", content: "12345678" }, IMAGE], tools);
    assert.deepEqual({ ...n, estimatedTokens: 0 }, { audio: false, vision: true, tools: true, estimatedTokens: 0 });
    assert.equal(n.estimatedTokens, 2 + 4 + Math.ceil("[图片附件]".length / 4) + 1024 + 4 + Math.ceil(JSON.stringify(tools).length / 4));
    assert.equal(describeRequestNeeds([toolTurn]).tools, true);
  });
});

function wav(size: number): string {
  const bytes = Buffer.alloc(size);
  bytes.write("RIFF", 0);
  bytes.write("WAVE", 8);
  return bytes.toString("base64");
}

describe("audio attachments", () => {
  const audio = (mime: string, content: string, size = Buffer.from(content, "base64").length) => ({ kind: "audio", mime, content, size });
  test("checks in order, each with its message", () => {
    const mp3 = Buffer.concat([Buffer.from("ID3"), Buffer.alloc(20)]).toString("base64");
    const sync = Buffer.from([255, 0xfb, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10]).toString("base64");
    const m4a = Buffer.concat([Buffer.from([0, 0, 0, 20]), Buffer.from("ftypM4A "), Buffer.alloc(8)]).toString("base64");
    const ogg = Buffer.from("OggS\0\0").toString("base64");
    assert.equal(validateAudioAttachment(audio("audio/wav", wav(44))), "wav");
    assert.equal(validateAudioAttachment(audio("audio/mpeg", mp3)), "mp3");
    assert.equal(validateAudioAttachment(audio("audio/mpeg", sync)), "mp3");
    assert.equal(validateAudioAttachment(audio("audio/mp4", m4a)), "m4a");
    assert.equal(validateAudioAttachment(audio("audio/ogg", ogg)), "ogg");
    const failures: Array<[unknown, string]> = [
      [{ ...audio("audio/wav", wav(44)), kind: "image" }, "音频必须为 mp3/wav/m4a/ogg"],
      [audio("audio/flac", wav(44)), "音频必须为 mp3/wav/m4a/ogg"],
      [audio("audio/wav", wav(44), 0), "音频必须非空且不超过25 MiB"],
      [audio("audio/wav", wav(44), 26_214_401), "音频必须非空且不超过25 MiB"],
      [audio("audio/wav", "UklGRg", 4), "音频 base64 无效或超限"],
      [audio("audio/wav", "UklG R==", 4), "音频 base64 无效或超限"],
      [audio("audio/wav", wav(44), 45), "音频 base64 不是规范编码或与字节数不符"],
      // "AB==" carries non-zero unused bits: not the canonical encoding of its byte.
      [{ kind: "audio", mime: "audio/ogg", content: "T2dnUwAB", size: 6 }, "ok"],
      [{ kind: "audio", mime: "audio/ogg", content: "T2dnUwAAAB==", size: 7 }, "音频 base64 不是规范编码或与字节数不符"],
      [audio("audio/wav", wav(43)), "音频文件头与声明格式不符；未发送"],
      [audio("audio/mpeg", Buffer.alloc(12).toString("base64")), "音频文件头与声明格式不符；未发送"],
    ];
    for (const [attachment, message] of failures) {
      if (message === "ok") {
        assert.equal(validateAudioAttachment(attachment as never), "ogg");
        continue;
      }
      assert.throws(() => validateAudioAttachment(attachment as never), { message }, JSON.stringify(attachment).slice(0, 80));
    }
    assert.deepEqual(Buffer.from(audioAttachmentBytes(audio("audio/wav", wav(44)))), Buffer.from(wav(44), "base64"));
  });
});
