import assert from "node:assert/strict";
import { afterEach, test } from "node:test";
import { hasInvokeBackend, invokeNative, setInvokeBackend } from "./invoke";

afterEach(() => {
  setInvokeBackend(undefined);
  delete (globalThis as { invoke?: unknown }).invoke;
});

test("uses the host's global invoke, or an installed backend first", async () => {
  assert.equal(hasInvokeBackend(), false);
  assert.throws(() => invokeNative("x"), /原生命令桥不可用/);
  (globalThis as { invoke?: unknown }).invoke = async (c: string, a: unknown) => ({ c, a });
  assert.deepEqual(await invokeNative("get_workspace_info"), { c: "get_workspace_info", a: {} });
  setInvokeBackend(async () => {
    throw new Error("拒绝访问工作区外的路径");
  });
  await assert.rejects(invokeNative("read_file", { path: "../x" }), /拒绝访问工作区外的路径/);
});
