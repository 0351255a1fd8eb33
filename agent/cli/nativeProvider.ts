// `quelvarin provider list|test`: which providers have a credential, and one small probe
// request to one provider. Never prints addresses, headers, keys or upstream error text,
// and never falls over to another provider.

import { testProviderConnection } from "../providers/chatFailover";
import {
  getConfiguredModels,
  getProviderOverride,
  isProviderConnectionComplete,
  listCustomRelayIds,
} from "../providers/providerConfig";
import { PROVIDERS, providerById } from "../providers/providers";
import { listConfiguredProviders } from "../storage/keyring";
import { flushNativeCore, initializeNativeCore } from "./nativeCore";

export const PROBE_TIMEOUT_MS = 30_000;

const MSG_BAD_OPERATION = "供应商操作或 ID 无效";
const MSG_INCOMPLETE = "供应商凭据、地址或模型配置不完整";
const MSG_PROBE_FAILED = "供应商连接探测失败或超时；未切换到其他供应商，未输出上游敏感正文";
const LIST_NOTE = "仅列出有凭据的供应商；配置完整不代表连接已验证。未发送模型请求。";
const TEST_NOTE = "已完成单供应商小额连接探测，不代表项目开发或工具调用已验证。";

export interface ProviderListEntry {
  id: string;
  models: string[];
  enabled: boolean;
  connectionComplete: boolean;
}

export type ProviderResult = Record<string, unknown> & { success: boolean; exitCode: number };

function knownIds(): string[] {
  return Array.from(new Set(PROVIDERS.map((p) => p.id).concat(listCustomRelayIds())));
}

export async function cliProvider(operation: string, id: string | null): Promise<ProviderResult> {
  const ids = knownIds();
  if ((operation !== "list" && operation !== "test") || (operation === "test" && (!id || ids.indexOf(id) < 0))) {
    return { success: false, exitCode: 2, error: MSG_BAD_OPERATION };
  }
  if (operation === "list") {
    const configured = Array.from(new Set(await listConfiguredProviders(ids)));
    const providers: ProviderListEntry[] = configured.map((pid) => ({
      id: pid,
      models: getConfiguredModels(providerById(pid)),
      enabled: getProviderOverride(pid).enabled !== false,
      connectionComplete: isProviderConnectionComplete(pid, true),
    }));
    return { success: true, exitCode: 0, providers, note: LIST_NOTE };
  }

  const target = id as string;
  const configured = await listConfiguredProviders([target]);
  if (configured.indexOf(target) < 0 || !isProviderConnectionComplete(target, true)) {
    return { success: false, exitCode: 3, error: MSG_INCOMPLETE };
  }
  const model = getConfiguredModels(providerById(target))[0] as string;
  let requests = 0;
  // A host without abort support cannot bound the probe: that fails the run, not the provider.
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), PROBE_TIMEOUT_MS);
  try {
    await testProviderConnection(target, model, controller.signal, () => {
      requests++;
    });
    return { success: true, exitCode: 0, id: target, model, requests, note: TEST_NOTE };
  } catch {
    return { success: false, exitCode: 4, id: target, model, requests, error: MSG_PROBE_FAILED };
  } finally {
    clearTimeout(timer);
  }
}

export async function nativeProvider(operation: string, id: string | null): Promise<ProviderResult> {
  await initializeNativeCore();
  const result = await cliProvider(operation, id);
  await flushNativeCore();
  return result;
}
