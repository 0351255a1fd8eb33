// The built-in provider catalogue. Custom gateways ("oneapi-" ids) are copies of the
// generic gateway entry under their own id; the user's adjustments live in the provider
// settings (providerConfig), never here.

export type ProviderProtocol = "openai" | "anthropic" | "responses";

export interface ProviderInfo {
  id: string;
  grp: string;
  name: string;
  type: "official" | "relay";
  on: boolean;
  icon: string;
  color: string;
  protocol: "anthropic" | "openai";
  desc: string;
  base: string;
  endpoint: string;
  consoleUrl: string;
  models: string[];
  flagshipModel?: string;
}

// The placeholder model of the generic gateway entry; never sent as a model.
export const CUSTOM_MODEL_PLACEHOLDER = "自定义模型名称";
export const CUSTOM_GATEWAY_PREFIX = "oneapi-";

type Row = [id: string, grp: string, name: string, type: "official" | "relay", protocol: "anthropic" | "openai", icon: string, color: string,
  base: string, endpoint: string, consoleUrl: string, models: string[], flagship: string | undefined, desc: string];

const OVERSEAS = "海外官方";
const DOMESTIC = "中国官方";
const AGGREGATOR = "聚合平台";
const GATEWAY = "自定义网关";

const ROWS: Row[] = [
  ["anthropic", OVERSEAS, "Anthropic", "official", "anthropic", "pv-anthropic", "#D97757",
    "https://api.anthropic.com/v1", "https://api.anthropic.com/v1/messages", "https://console.anthropic.com/settings/keys",
    ["Claude Sonnet 4.5", "Claude Opus 4.1", "Claude Haiku 4"], "Claude Sonnet 4.5",
    "Claude 官方接口。适合代码生成、复杂推理与长文本任务。"],
  ["openai", OVERSEAS, "OpenAI", "official", "openai", "pv-openai", "#10A37F",
    "https://api.openai.com/v1", "https://api.openai.com/v1/chat/completions", "https://platform.openai.com/api-keys",
    ["GPT-5", "GPT-5 Codex", "GPT-4.1", "o4-mini"], "GPT-5 Codex",
    "OpenAI 官方接口。支持 GPT 与 Codex 系列模型。"],
  ["gemini", OVERSEAS, "Google Gemini", "official", "openai", "pv-gemini", "#8AB4F8",
    "https://generativelanguage.googleapis.com/v1beta/openai", "https://generativelanguage.googleapis.com/v1beta/openai/chat/completions",
    "https://aistudio.google.com/app/apikey",
    ["gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.0-flash"], "gemini-2.5-pro",
    "Gemini 官方接口，通过 OpenAI 兼容协议接入。"],
  ["deepseek", DOMESTIC, "DeepSeek 深度求索", "official", "openai", "pv-deepseek", "#6E8BFF",
    "https://api.deepseek.com", "https://api.deepseek.com/chat/completions", "https://platform.deepseek.com/api_keys",
    ["DeepSeek V3.2", "DeepSeek R2"], "DeepSeek R2",
    "DeepSeek 官方接口，代码与推理性价比突出。"],
  ["kimi", DOMESTIC, "月之暗面 Kimi", "official", "openai", "pv-kimi", "#6B73FF",
    "https://api.moonshot.cn/v1", "https://api.moonshot.cn/v1/chat/completions", "https://platform.moonshot.cn/console/api-keys",
    ["Kimi K2", "Kimi k1.5"], undefined,
    "Kimi 官方接口，适合长上下文与中文开发任务。"],
  ["qwen", DOMESTIC, "阿里云百炼 · 通义千问", "official", "openai", "pv-qwen", "#5B8FF9",
    "https://dashscope.aliyuncs.com/compatible-mode/v1", "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions",
    "https://bailian.console.aliyun.com/?apiKey=1",
    ["qwen3.7-plus", "qwen3.6-plus", "kimi-k2.5", "glm-5", "MiniMax-M2.5", "qwen3.5-plus", "qwen3-max-2026-01-23", "qwen3-coder-next", "qwen3-coder-plus", "glm-4.7"],
    "qwen3.7-plus",
    "阿里云百炼兼容接口，支持按量计费、Coding Plan 与 Token Plan。"],
  ["zhipu", DOMESTIC, "智谱 AI", "official", "openai", "pv-zhipu", "#4F7CFF",
    "https://open.bigmodel.cn/api/paas/v4", "https://open.bigmodel.cn/api/paas/v4/chat/completions", "https://open.bigmodel.cn/usercenter/apikeys",
    ["GLM-4.6", "GLM-4.5-Air", "CodeGeeX-4"], undefined,
    "GLM 系列官方接口，中文理解与工具调用能力完善。"],
  ["doubao", DOMESTIC, "火山方舟 · 豆包", "official", "openai", "pv-doubao", "#5B8CFF",
    "https://ark.cn-beijing.volces.com/api/v3", "https://ark.cn-beijing.volces.com/api/v3/chat/completions", "https://console.volcengine.com/ark",
    ["Doubao-Pro", "Doubao-Seed-Code"], undefined,
    "火山方舟兼容接口。请在控制台创建 Endpoint 后填写模型 ID。"],
  ["minimax", DOMESTIC, "MiniMax", "official", "openai", "pv-minimax", "#A78BFA",
    "https://api.minimax.chat/v1", "https://api.minimax.chat/v1/text/chatcompletion_v2", "https://platform.minimaxi.com/user-center/basic-information/interface-key",
    ["MiniMax-Text-01", "abab6.5s"], undefined,
    "MiniMax 官方接口，支持文本与多模态模型。"],
  ["baidu", DOMESTIC, "百度智能云 · 千帆", "official", "openai", "pv-baidu", "#3B82F6",
    "https://qianfan.baidubce.com/v2", "https://qianfan.baidubce.com/v2/chat/completions", "https://console.bce.baidu.com/iam/#/iam/apikey/list",
    ["ernie-4.5-turbo", "ernie-lite-pro-128k"], undefined,
    "百度千帆兼容接口，支持文心与平台聚合模型。"],
  ["hunyuan", DOMESTIC, "腾讯混元", "official", "openai", "pv-hunyuan", "#5B8FF9",
    "https://api.hunyuan.cloud.tencent.com/v1", "https://api.hunyuan.cloud.tencent.com/v1/chat/completions", "https://console.cloud.tencent.com/hunyuan/api-key",
    ["hunyuan-turbo", "hunyuan-pro"], undefined,
    "腾讯混元 OpenAI 兼容接口，适合中文内容和企业场景。"],
  ["spark", DOMESTIC, "讯飞星火", "official", "openai", "pv-spark", "#4DA3FF",
    "https://spark-api-open.xf-yun.com/v1", "https://spark-api-open.xf-yun.com/v1/chat/completions", "https://console.xfyun.cn/services/bm35",
    ["generalv3.5", "max-32k", "4.0Ultra"], undefined,
    "讯飞星火开放平台接口，支持中文与语音相关场景。"],
  ["yi", DOMESTIC, "零一万物 · Yi", "official", "openai", "pv-yi", "#7C83FD",
    "https://api.lingyiwanwu.com/v1", "https://api.lingyiwanwu.com/v1/chat/completions", "https://platform.lingyiwanwu.com/apikeys",
    ["yi-large", "yi-lightning"], undefined,
    "零一万物官方兼容接口。"],
  ["baichuan", DOMESTIC, "百川智能", "official", "openai", "pv-baichuan", "#4F8CFF",
    "https://api.baichuan-ai.com/v1", "https://api.baichuan-ai.com/v1/chat/completions", "https://platform.baichuan-ai.com/console/apikey",
    ["Baichuan4-Turbo", "Baichuan4-Air"], undefined,
    "百川智能官方兼容接口。"],
  ["openrouter", AGGREGATOR, "OpenRouter", "relay", "openai", "pv-relay", "#B8C1D9",
    "https://openrouter.ai/api/v1", "https://openrouter.ai/api/v1/chat/completions", "https://openrouter.ai/settings/keys",
    ["anthropic/claude-sonnet-4.5", "openai/gpt-5", "google/gemini-2.5-pro"], undefined,
    "聚合海外模型的统一 OpenAI 兼容接口。"],
  ["siliconflow", AGGREGATOR, "硅基流动", "relay", "openai", "pv-siliconflow", "#7C5CFC",
    "https://api.siliconflow.cn/v1", "https://api.siliconflow.cn/v1/chat/completions", "https://cloud.siliconflow.cn/account/ak",
    ["deepseek-ai/DeepSeek-V3.2", "Qwen/Qwen3-Coder"], undefined,
    "国内模型推理聚合平台，支持 DeepSeek、Qwen、GLM 等。"],
  ["modelscope", AGGREGATOR, "魔搭 ModelScope", "relay", "openai", "pv-modelscope", "#35A7FF",
    "https://api-inference.modelscope.cn/v1", "https://api-inference.modelscope.cn/v1/chat/completions", "https://modelscope.cn/my/myaccesstoken",
    ["Qwen/Qwen3-Coder-480B-A35B-Instruct", "deepseek-ai/DeepSeek-V3.2"], undefined,
    "模型社区推理服务，使用兼容 OpenAI 的推理地址。"],
  ["huggingface", AGGREGATOR, "Hugging Face", "relay", "openai", "pv-huggingface", "#FFD21E",
    "https://router.huggingface.co/v1", "https://router.huggingface.co/v1/chat/completions", "https://huggingface.co/settings/tokens",
    ["meta-llama/Llama-3.3-70B-Instruct", "Qwen/Qwen2.5-Coder-32B-Instruct"], undefined,
    "通过 Router 访问 Hugging Face 推理服务。"],
  ["oneapi", GATEWAY, "OneAPI / NewAPI", "relay", "openai", "pv-relay", "#8B95A8",
    "", "", "", [CUSTOM_MODEL_PLACEHOLDER], undefined,
    "自建网关或企业代理，填写完整 Base URL 和模型名称即可。"],
];

export const PROVIDERS: readonly ProviderInfo[] = ROWS.map(
  ([id, grp, name, type, protocol, icon, color, base, endpoint, consoleUrl, models, flagship, desc]) => {
    const info: ProviderInfo = { id, grp, name, type, on: false, icon, color, protocol, desc, base, endpoint, consoleUrl, models };
    if (flagship !== undefined) info.flagshipModel = flagship;
    return info;
  },
);

export function isCustomGatewayId(id: string): boolean {
  return id.startsWith(CUSTOM_GATEWAY_PREFIX);
}

function copyInfo(info: ProviderInfo, id: string): ProviderInfo {
  return { ...info, id, models: info.models.slice() };
}

// Unknown ids resolve to the first entry; callers that must know whether an id is real
// compare the returned id with the one they asked for.
export function providerById(id: string): ProviderInfo {
  for (const info of PROVIDERS) if (info.id === id) return copyInfo(info, id);
  if (isCustomGatewayId(id)) return copyInfo(PROVIDERS[PROVIDERS.length - 1]!, id);
  return copyInfo(PROVIDERS[0]!, PROVIDERS[0]!.id);
}

// The qwen provider's plan-specific keys and addresses. Coding-plan keys are served by
// their own base URL; workspace keys need a base URL of the user's own workspace.
export const QWEN_CODING_PLAN_KEY_PREFIX = "sk-sp-";
export const QWEN_WORKSPACE_KEY_PREFIX = "sk-ws-";
export const QWEN_CODING_PLAN_BASE_URL = "https://coding.dashscope.aliyuncs.com/v1";
export const QWEN_TOKEN_PLAN_BASE_URL = "https://token-plan.dashscope.aliyuncs.com/compatible-mode/v1";
