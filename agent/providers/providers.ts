// The provider catalogue: one entry per model provider the engine knows. Callers outside
// the provider layer read `id`, `grp` (the group label shown in the settings) and `type`
// ("relay" marks an aggregator or gateway). Custom gateways are stored under ids that
// begin "oneapi-" and behave as the generic gateway entry under their own id.

export type ProviderGroup = "海外官方" | "中国官方" | "聚合平台" | "自定义网关";

export interface ProviderInfo {
  id: string;
  grp: ProviderGroup;
  name: string;
  type: "official" | "relay";
}

function entry(id: string, grp: ProviderGroup, name: string, type: "official" | "relay"): ProviderInfo {
  return { id, grp, name, type };
}

export const PROVIDERS: readonly ProviderInfo[] = [
  entry("anthropic", "海外官方", "Anthropic", "official"),
  entry("openai", "海外官方", "OpenAI", "official"),
  entry("gemini", "海外官方", "Google Gemini", "official"),
  entry("deepseek", "中国官方", "DeepSeek 深度求索", "official"),
  entry("kimi", "中国官方", "月之暗面 Kimi", "official"),
  entry("qwen", "中国官方", "阿里云百炼 · 通义千问", "official"),
  entry("zhipu", "中国官方", "智谱 AI", "official"),
  entry("doubao", "中国官方", "火山方舟 · 豆包", "official"),
  entry("minimax", "中国官方", "MiniMax", "official"),
  entry("baidu", "中国官方", "百度智能云 · 千帆", "official"),
  entry("hunyuan", "中国官方", "腾讯混元", "official"),
  entry("spark", "中国官方", "讯飞星火", "official"),
  entry("yi", "中国官方", "零一万物 · Yi", "official"),
  entry("baichuan", "中国官方", "百川智能", "official"),
  entry("openrouter", "聚合平台", "OpenRouter", "relay"),
  entry("siliconflow", "聚合平台", "硅基流动", "relay"),
  entry("modelscope", "聚合平台", "魔搭 ModelScope", "relay"),
  entry("huggingface", "聚合平台", "Hugging Face", "relay"),
  entry("oneapi", "自定义网关", "OneAPI / NewAPI", "relay"),
];

// The catalogue entry of a provider. An id beginning "oneapi-" gets a copy of the generic
// gateway entry carrying that id; any other unknown id gets the first entry, so callers
// that must know whether an id is real compare the answer's `id` with the one they asked.
export function providerById(id: string): ProviderInfo {
  const found = PROVIDERS.find((p) => p.id === id);
  if (found) return found;
  if (id.startsWith("oneapi-")) {
    const gateway = PROVIDERS.find((p) => p.id === "oneapi") as ProviderInfo;
    return { ...gateway, id };
  }
  return PROVIDERS[0] as ProviderInfo;
}

// Alibaba Cloud Bailian hands out keys of its Coding Plan with this prefix; such keys
// only work against the plan's own OpenAI-compatible endpoint.
export const QWEN_CODING_PLAN_KEY_PREFIX = "sk-sp-";
export const QWEN_CODING_PLAN_BASE_URL = "https://coding.dashscope.aliyuncs.com/v1";
