// Whether the local configuration is ready for development work, from local facts only
// (the same check the desktop shows before a task): workspace, execution mode, tools,
// provider and approval.

export interface ReadinessInput {
  workspacePath: string;
  mode: string;
  registeredTools: readonly string[];
  effectiveTools: readonly string[];
  isReadOnlyTool: (name: string) => boolean;
  filteredBy: string;
  providerConfigured: boolean;
  model: string;
  protocol: string | null;
  pendingCount: number;
}

export interface DevelopmentReadiness {
  workspace: { ok: boolean; hint: string };
  execMode: { mode: string; writesAllowed: boolean; hint: string };
  tools: { registered: number; available: number; writeTools: number; filteredBy: string; hint: string };
  provider: { configured: boolean; model: string; protocol: string | null; toolCallSupport: "unknown"; hint: string };
  approval: { policy: string; pendingCount: number };
}

function distinct(names: readonly string[]): string[] {
  return Array.from(new Set(names));
}

export function checkDevelopmentReadiness(input: ReadinessInput): DevelopmentReadiness {
  const tools = distinct(input.effectiveTools);
  const writeTools = tools.filter((name) => !input.isReadOnlyTool(name)).length;
  const configured = input.providerConfigured && String(input.model ?? "").trim() !== "";
  const workspaceOk = String(input.workspacePath ?? "").trim() !== "";
  return {
    workspace: {
      ok: workspaceOk,
      hint: workspaceOk ? "已选择项目文件夹；目录可用性与授权仍在发送时校验。" : "未选择项目文件夹，请先选择后再执行开发任务",
    },
    execMode: {
      mode: input.mode,
      writesAllowed: input.mode !== "plan",
      hint:
        input.mode === "plan"
          ? "当前为「先给我看方案」：先只读调研，同意方案后执行，默认逐次确认改动。"
          : "允许申请写入；权限策略、沙箱与审批仍然生效。",
    },
    tools: {
      registered: distinct(input.registeredTools).length,
      available: tools.length,
      writeTools,
      filteredBy: input.filteredBy,
      hint:
        writeTools > 0
          ? "工具白名单允许写入类操作，参数级权限仍在执行时校验。"
          : tools.length > 0
            ? "当前 Agent 为只读档位；需要开发时，请切换到具有写入权限的 Agent。"
            : "当前没有可用工具，请检查 Agent 的工具白名单。",
    },
    provider: {
      configured,
      model: input.model,
      protocol: input.protocol,
      toolCallSupport: "unknown",
      hint: configured ? "标准工具调用支持情况未知，需真实请求验证；本次自检不发起付费请求。" : "请先在模型中心配置供应商凭据并选择模型。",
    },
    approval: {
      policy: input.mode === "fullauto" ? "放手去做；须确认和禁止规则仍有效" : "按执行模式与权限策略审批",
      pendingCount: input.pendingCount,
    },
  };
}
